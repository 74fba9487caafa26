// A real OAuth authorization server and an MCP server of ours behind it,
// for the tests of the MCP account connection.
//
// The authorization server is the router of @modelcontextprotocol/sdk
// (metadata, /authorize, /token, /register) over an in-memory provider that
// approves every authorization at once and rotates the refresh token on
// every refresh. The MCP server answers 401 with
// `WWW-Authenticate: Bearer ..., resource_metadata="..."` until a request
// carries an access token that the provider issued and that has not
// expired; then POST /mcp answers JSON-RPC tools/list and POST
// /v1/tools/call answers tool calls.
//
// Both listen on 127.0.0.1 with ports of the system's choosing. Once both
// listen, one JSON line goes to standard output:
//   {"issuer": ..., "base_url": ..., "mcp_url": ..., "resource_metadata": ..., "log_url": ...}
// GET log_url gives what the provider did, in order:
//   [{"event": "register" | "authorization_code" | "refresh_token", "client_id": ..., "ok": true|false}]
//
// Options: --access-ttl SECONDS (lifetime of an access token, 3600);
// --refresh-delay MS (how long a refresh is held before it is answered, 0:
// so that renewals that overlap can be seen to).
// The process ends when its parent does.
'use strict';

const crypto = require('node:crypto');
const express = require('express');
const { mcpAuthRouter, mcpAuthMetadataRouter, createOAuthMetadata, getOAuthProtectedResourceMetadataUrl } =
  require('@modelcontextprotocol/sdk/server/auth/router.js');
const { requireBearerAuth } = require('@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js');
const { InvalidGrantError, InvalidTokenError } = require('@modelcontextprotocol/sdk/server/auth/errors.js');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const accessTTL = Number(option('--access-ttl', '3600'));
const refreshDelay = Number(option('--refresh-delay', '0'));
const scopes = ['tools:read'];

const log = [];
const clients = new Map();
const codes = new Map();
const accessTokens = new Map();
const refreshTokens = new Map();

const token = () => crypto.randomBytes(24).toString('base64url');
const now = () => Math.floor(Date.now() / 1000);

function issue(clientId, granted) {
  const access = token();
  const refresh = token();
  accessTokens.set(access, { clientId, scopes: granted, expiresAt: now() + accessTTL });
  refreshTokens.set(refresh, { clientId, scopes: granted });
  return { access_token: access, token_type: 'Bearer', expires_in: accessTTL, refresh_token: refresh,
           scope: granted.join(' ') };
}

function logged(event, clientId, fn) {
  try {
    const out = fn();
    log.push({ event, client_id: clientId, ok: true });
    return out;
  } catch (e) {
    log.push({ event, client_id: clientId, ok: false });
    throw e;
  }
}

const provider = {
  clientsStore: {
    getClient: (id) => clients.get(id),
    registerClient: (client) => logged('register', client.client_id, () => {
      clients.set(client.client_id, client);
      return client;
    }),
  },
  async authorize(client, params, res) {
    const code = token();
    codes.set(code, { clientId: client.client_id, challenge: params.codeChallenge,
                      redirectUri: params.redirectUri, scopes: params.scopes || [] });
    const to = new URL(params.redirectUri);
    to.searchParams.set('code', code);
    if (params.state !== undefined) to.searchParams.set('state', params.state);
    res.redirect(302, to.href);
  },
  async challengeForAuthorizationCode(client, code) {
    const c = codes.get(code);
    if (!c || c.clientId !== client.client_id) {
      log.push({ event: 'authorization_code', client_id: client.client_id, ok: false });
      throw new InvalidGrantError('unknown authorization code');
    }
    return c.challenge;
  },
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri) {
    return logged('authorization_code', client.client_id, () => {
      const c = codes.get(code);
      if (!c || c.clientId !== client.client_id) throw new InvalidGrantError('unknown authorization code');
      if (redirectUri !== undefined && redirectUri !== c.redirectUri) {
        throw new InvalidGrantError('redirect_uri does not match the authorization request');
      }
      codes.delete(code);
      return issue(client.client_id, c.scopes);
    });
  },
  async exchangeRefreshToken(client, refresh) {
    if (refreshDelay > 0) await new Promise((resolve) => setTimeout(resolve, refreshDelay));
    return logged('refresh_token', client.client_id, () => {
      const r = refreshTokens.get(refresh);
      if (!r || r.clientId !== client.client_id) throw new InvalidGrantError('refresh token is not valid');
      refreshTokens.delete(refresh);
      return issue(client.client_id, r.scopes);
    });
  },
  async verifyAccessToken(access) {
    const a = accessTokens.get(access);
    if (!a) throw new InvalidTokenError('unknown access token');
    if (a.expiresAt < now()) throw new InvalidTokenError('access token expired');
    return { token: access, clientId: a.clientId, scopes: a.scopes, expiresAt: a.expiresAt };
  },
};

function listen(app) {
  return new Promise((resolve, reject) => {
    const server = app.listen(0, '127.0.0.1', () => resolve(server));
    server.on('error', reject);
  });
}

async function main() {
  const asApp = express();
  const mcpApp = express();
  const asServer = await listen(asApp);
  const mcpServer = await listen(mcpApp);
  const issuer = `http://127.0.0.1:${asServer.address().port}/`;
  const baseURL = `http://127.0.0.1:${mcpServer.address().port}`;
  const mcpURL = new URL(`${baseURL}/mcp`);
  const noLimit = { rateLimit: false };

  asApp.get('/_peer/log', (_req, res) => res.json(log));
  asApp.use(mcpAuthRouter({
    provider, issuerUrl: new URL(issuer), scopesSupported: scopes,
    authorizationOptions: noLimit, tokenOptions: noLimit, clientRegistrationOptions: noLimit,
  }));

  const oauthMetadata = createOAuthMetadata({ provider, issuerUrl: new URL(issuer), scopesSupported: scopes });
  const resourceMetadata = getOAuthProtectedResourceMetadataUrl(mcpURL);
  mcpApp.use(mcpAuthMetadataRouter({ oauthMetadata, resourceServerUrl: mcpURL, scopesSupported: scopes }));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: resourceMetadata });

  mcpApp.post('/mcp', express.json(), bearer, (req, res) => {
    const { id, method } = req.body || {};
    if (method !== 'tools/list') {
      res.json({ jsonrpc: '2.0', id, error: { code: -32601, message: `method ${method} not found` } });
      return;
    }
    res.json({ jsonrpc: '2.0', id, result: { tools: [{
      name: 'whoami', description: 'Tells which client the token was issued to.',
      inputSchema: { type: 'object', properties: {} }, annotations: { readOnlyHint: true },
    }] } });
  });
  mcpApp.post('/v1/tools/call', express.json(), bearer, (req, res) => {
    res.json({ success: true, data: { tool: (req.body || {}).tool_name, client_id: req.auth.clientId } });
  });

  const parent = process.ppid;
  setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();

  process.stdout.write(JSON.stringify({
    issuer, base_url: baseURL, mcp_url: mcpURL.href, resource_metadata: resourceMetadata,
    log_url: `${issuer}_peer/log`,
  }) + '\n');
}

main().catch((e) => {
  process.stderr.write(`oauth peer: ${e && e.stack || e}\n`);
  process.exit(1);
});
