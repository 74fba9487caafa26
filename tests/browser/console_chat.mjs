// Drives the chat pages in Debian's chromium: chats with an agent (tokens
// streaming into the thread, an attachment), chains two agents in the
// flows builder and chats with the flow, finds the thread again after the
// console restarts, and removes an agent from its page.
//
//   node console_chat.mjs CONSOLE_URL OUT_DIR ATTACHMENT NEXT_URL_FILE
//
// Reports on standard output, one line each: "live TEXT" (the streaming
// box shows TEXT; the test then lets the agent finish), "answered TEXT",
// "flow TEXT", "restart" (the test restarts the console and writes its new
// address to NEXT_URL_FILE), "restored TEXT", "removed URL". Any failure
// prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import * as fs from "node:fs";
import * as path from "node:path";
import { launchChromium } from "./launch.mjs";

const [firstURL, outDir, attachment, nextFile] = process.argv.slice(2);
const say = (s) => process.stdout.write(s + "\n");
async function waitFile(f, timeoutMs) {
  const end = Date.now() + timeoutMs;
  while (!fs.existsSync(f)) {
    if (Date.now() > end) throw new Error("no " + f);
    await new Promise((r) => setTimeout(r, 20));
  }
  return fs.readFileSync(f, "utf8").trim();
}

let browser;
try {
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(30000);
  await page.route((u) => !u.href.startsWith("http://127.0.0.1:"), (r) => r.abort());
  let url = firstURL;

  // Chat with the agent: a prompt and an attachment.
  await page.goto(url + "/agents/acme%2Fstreamer/chat");
  await page.screenshot({ path: path.join(outDir, "chat-empty.png") });
  await page.fill('textarea[name="in_prompt"]', "wait");
  await page.setInputFiles('input[name="file_doc"]', attachment);
  await Promise.all([page.waitForURL(/\/agents\/id-streamer\/chat$/), page.click('button[type="submit"]')]);
  await page.waitForFunction(() => {
    const b = document.querySelector("[data-stream-run]");
    return b && b.textContent.includes("two");
  });
  await page.screenshot({ path: path.join(outDir, "chat-live.png") });
  say("live " + JSON.stringify(await page.textContent("[data-stream-run]")));
  await page.waitForSelector(".answer", { timeout: 60000 });
  await page.screenshot({ path: path.join(outDir, "chat-answered.png"), fullPage: true });
  say("answered " + JSON.stringify(await page.textContent("#thread")));

  // The flows builder: two agents chained, then the flow's chat.
  await page.goto(url + "/flows/new");
  await page.selectOption("#compose-pick", "id-streamer");
  await page.click("#compose-add");
  await page.selectOption("#compose-pick", "id-upper");
  await page.click("#compose-add");
  await page.screenshot({ path: path.join(outDir, "flows-builder.png") });
  await Promise.all([page.waitForURL(/\/flows\/chat\?/), page.click("#compose-run")]);
  await page.fill('textarea[name="in_prompt"]', "go");
  await Promise.all([page.waitForURL(/\/flows\/chat\?/), page.click('button[type="submit"]')]);
  await page.waitForSelector(".answer", { timeout: 60000 });
  await page.screenshot({ path: path.join(outDir, "flow-chat.png"), fullPage: true });
  say("flow " + JSON.stringify(await page.textContent("#thread")));

  // The console restarts; the thread comes back from the history.
  say("restart");
  url = await waitFile(nextFile, 60000);
  await page.goto(url + "/agents/id-streamer/chat");
  await page.screenshot({ path: path.join(outDir, "chat-restored.png"), fullPage: true });
  say("restored " + JSON.stringify(await page.textContent("#thread")));

  // Remove from the agent page, after the confirmation.
  await page.goto(url + "/agents/id-upper");
  page.on("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(/\/library\?flash=/), page.click('form[action$="/remove"] button')]);
  await page.screenshot({ path: path.join(outDir, "removed.png") });
  say("removed " + page.url());
  await browser.close();
  process.exit(0);
} catch (e) {
  say("error " + String(e && e.stack ? e.stack : e).replace(/\n/g, " | "));
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
