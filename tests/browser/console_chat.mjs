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
import * as path from "node:path";
import { drive, openPage, say, shot, waitFile } from "./driver_common.mjs";

const [firstURL, outDir, attachment, nextFile] = process.argv.slice(2);

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 900, only: "http://127.0.0.1:" });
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
  await shot(page, outDir, "chat-answered.png");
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
  await shot(page, outDir, "flow-chat.png");
  say("flow " + JSON.stringify(await page.textContent("#thread")));

  // The console restarts; the thread comes back from the history.
  say("restart");
  url = await waitFile(nextFile, 60000);
  await page.goto(url + "/agents/id-streamer/chat");
  await shot(page, outDir, "chat-restored.png");
  say("restored " + JSON.stringify(await page.textContent("#thread")));

  // Remove from the agent page, after the confirmation.
  await page.goto(url + "/agents/id-upper");
  page.on("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(/\/library\?flash=/), page.click('form[action$="/remove"] button')]);
  await page.screenshot({ path: path.join(outDir, "removed.png") });
  say("removed " + page.url());
});
