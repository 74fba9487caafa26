// Drives the Vault page in Debian's chromium: adds a key, tests a local
// model server and saves it as an endpoint, then removes the endpoint by
// its purpose. Accounts are off in the console under test.
//
//   node console_vault.mjs CONSOLE_URL OUT_DIR MODEL_SERVER_BASE_URL
//
// Prints one line on standard output: "done JSON" with the page source
// after each step ("added", "tested", "saved", "removed"), or "error
// MESSAGE" (exit 1). Screenshots go to OUT_DIR.
import { drive, errorFirstLine, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir, modelBase] = process.argv.slice(2);

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 1000, only: url });
  // The page's confirmations are accepted.
  page.on("dialog", (d) => d.accept());
  const report = {};

  await page.goto(url + "/vault");
  await shot(page, outDir, "vault-empty.png");

  // A key for chat.
  await page.fill("#key-label", "GROQ_API_KEY");
  await page.selectOption("#key-provider", "groq");
  await page.fill("#key-value", "gsk_browserSECRETkey0001");
  await page.selectOption("#key-purpose", "chat");
  await Promise.all([page.waitForURL(/\/vault\?flash=/), page.click("#key-save")]);
  report.added = await page.content();
  await shot(page, outDir, "vault-key-added.png");

  // A local model server: choosing a runtime fills its address, which the
  // test then points at its own server; the test comes back with the form.
  await page.selectOption("#local-runtime", "vllm");
  const filled = await page.inputValue("#local-endpoint");
  if (filled !== "http://localhost:8000/v1") throw new Error("the runtime did not fill the address: " + filled);
  await page.fill("#local-endpoint", modelBase);
  await page.click("#local-form summary");
  await page.fill("#local-api-key", "sk-localSECRETkey0002");
  await page.selectOption("#local-purpose", "chat");
  await Promise.all([page.waitForURL(url + "/vault/local/test"), page.click("#local-test")]);
  report.tested = await page.content();
  await shot(page, outDir, "vault-endpoint-tested.png");

  // The key is never refilled: type it again.
  await page.click("#local-form summary");
  await page.fill("#local-api-key", "sk-localSECRETkey0002");
  await Promise.all([page.waitForURL(/\/vault\?flash=connected/), page.click("#local-save")]);
  report.saved = await page.content();
  await shot(page, outDir, "vault-endpoint-saved.png");

  // Remove the endpoint from its row (the form carries its purpose).
  await Promise.all([
    page.waitForURL(/\/vault\?flash=removed/),
    page.click("#endpoints button[type=submit]"),
  ]);
  report.removed = await page.content();
  await shot(page, outDir, "vault-endpoint-removed.png");

  say("done " + JSON.stringify(report));
}, { describe: errorFirstLine });
