// Drives the Vault page's MCP servers in Debian's chromium: registers a
// server with a static token and an OAuth server, calls a tool on the
// first, tries to connect it (its probe asks for no OAuth: the reason is
// recorded and the row still offers to connect), connects the OAuth server
// through the authorization server's redirect back to the console's
// callback, calls a tool with the account connected, disconnects it and
// removes the first server. Accounts are off in the console under test.
//
//   node console_vault_mcp.mjs CONSOLE_URL OUT_DIR STATIC_BASE_URL STATIC_TOKEN OAUTH_BASE_URL [TICKET]
//
// With TICKET, the console answers only its owner: the page opens it first
// with its opening link (CONSOLE_URL + "/?ticket=" + TICKET).
//
// Prints one line on standard output: "done JSON" with the page source
// after each step and what the checks read, or "error MESSAGE" (exit 1).
// Screenshots go to OUT_DIR.
import { drive, errorFirstLine, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir, staticBase, staticToken, oauthBase, ticket] = process.argv.slice(2);
const oauthLabel = "team tools/1";

await drive(async (browser) => {
  // Only the servers of the test, all on the loopback address.
  const page = await openPage(browser, { width: 1280, height: 1100, only: ["http://127.0.0.1:", url + "/"] });
  if (ticket) await page.goto(url + "/?ticket=" + ticket);
  page.on("dialog", (d) => d.accept());
  const hops = [];
  page.on("request", (r) => {
    if (r.isNavigationRequest()) hops.push(r.url());
  });
  const row = (label) => page.locator(`#mcp-servers tr[data-label="${label}"]`);
  const report = {};

  const register = async (label, base, kind, secret) => {
    await page.fill("#mcp-label", label);
    await page.fill("#mcp-base-url", base);
    if (kind) {
      await page.click("#mcp-form summary");
      await page.selectOption("#mcp-auth-kind", kind);
      await page.fill("#mcp-secret", secret);
    }
    await Promise.all([page.waitForURL(/\/vault\?flash=registered/), page.click("#mcp-register")]);
  };
  const callTool = async (server, toolset, tool, params) => {
    await page.selectOption("#mcp-test-server", server);
    await page.fill("#mcp-test-toolset", toolset);
    await page.fill("#mcp-test-tool", tool);
    await page.fill("#mcp-test-params", params);
    await Promise.all([page.waitForURL(url + "/vault/mcp/test"), page.click("#mcp-test-call")]);
    const failed = await page.locator("#mcp-test-err").count();
    if (failed) throw new Error("the tool call failed: " + (await page.textContent("#mcp-test-err")));
    return page.textContent("#mcp-test-output");
  };

  await page.goto(url + "/vault");
  await register("static-tools", staticBase, "bearer", staticToken);
  await register(oauthLabel, oauthBase, "", "");
  report.registered = await page.content();
  await shot(page, outDir, "vault-mcp-registered.png");

  report.testOutput = await callTool("static-tools", "demo", "echo", '{"word": "<hi>", "n": 9007199254740993}');
  report.tested = await page.content();
  await shot(page, outDir, "vault-mcp-tested.png");

  // The static server's probe answers 401 without a challenge.
  await Promise.all([page.waitForURL(/\/vault\?flasherr=/), row("static-tools").locator(".account button").click()]);
  report.refused = await page.content();
  report.refusedConnectButtons = await row("static-tools").locator(".account button").count();
  await shot(page, outDir, "vault-mcp-refused.png");

  // Connect: the console sends the browser to the authorization server,
  // which approves and sends it back to the console's callback.
  hops.length = 0;
  await Promise.all([
    page.waitForURL(/\/vault\?flash=connected/),
    row(oauthLabel).locator(".account button").click(),
  ]);
  report.hops = [...hops];
  report.connected = await page.content();
  report.connectedPill = (await row(oauthLabel).locator(".account").textContent()).trim();
  await shot(page, outDir, "vault-mcp-connected.png");

  report.oauthTestOutput = await callTool(oauthLabel, "peer", "whoami", "");
  report.oauthTested = await page.content();
  await shot(page, outDir, "vault-mcp-oauth-tested.png");

  await Promise.all([
    page.waitForURL(/\/vault\?flash=disconnected/),
    row(oauthLabel).locator('form[action$="/disconnect"] button').click(),
  ]);
  report.disconnected = await page.content();
  await shot(page, outDir, "vault-mcp-disconnected.png");

  await Promise.all([
    page.waitForURL(/\/vault\?flash=removed/),
    row("static-tools").locator('form[action$="/delete"] button').click(),
  ]);
  report.removed = await page.content();
  await shot(page, outDir, "vault-mcp-removed.png");

  say("done " + JSON.stringify(report));
}, { describe: errorFirstLine });
