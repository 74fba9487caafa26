// An unchanged MCP SDK client against the console's MCP endpoint.
//
//   node mcp_client.mjs <endpoint URL> <plan JSON>
//
// The plan: {"calls": [{"name", "arguments"}...]}. Connects, lists the
// tools, makes the calls in order and prints one line
//   ready <JSON: server version, tools, call results or errors>
// then stays connected until its standard input ends, closes, and prints
//   closed <JSON: every HTTP request the transport made, as "METHOD status">
// Failures print "error <message>" and exit 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [endpoint, planText] = process.argv.slice(2);
const plan = JSON.parse(planText || '{}');
const traffic = [];

// The transport's own fetch, with each answer noted.
async function noting(url, init) {
  const method = (init && init.method) || 'GET';
  const res = await fetch(url, init);
  traffic.push(`${method} ${res.status}`);
  return res;
}

function stdinEnded() {
  return new Promise((resolve) => {
    process.stdin.on('data', () => {});
    process.stdin.on('end', resolve);
    process.stdin.on('close', resolve);
    process.stdin.resume();
  });
}

try {
  // The console's key (its console-secret file) as a bearer token.
  const key = process.env.ORVEL_CONSOLE_KEY;
  const requestInit = key ? { headers: { Authorization: `Bearer ${key}` } } : undefined;
  const transport = new StreamableHTTPClientTransport(new URL(endpoint), { fetch: noting, requestInit });
  const client = new Client({ name: 'orvel-e2e', version: '0.0.1' });
  await client.connect(transport);
  const server = client.getServerVersion();
  const { tools } = await client.listTools();
  const calls = [];
  for (const c of plan.calls || []) {
    try {
      calls.push({ result: await client.callTool({ name: c.name, arguments: c.arguments }, undefined, { timeout: 240000 }) });
    } catch (e) {
      calls.push({ error: String(e && e.message || e) });
    }
  }
  console.log('ready ' + JSON.stringify({ server, tools, calls }));
  await stdinEnded();
  await client.close();
  console.log('closed ' + JSON.stringify({ traffic }));
  process.exit(0);
} catch (e) {
  console.log('error ' + String(e && e.stack || e).replace(/\n/g, ' | '));
  process.exit(1);
}
