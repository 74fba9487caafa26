// Drives the chat and run pages in Debian's chromium through a run whose
// environment is being prepared and through a run of an agent that raises.
//
//   node console_outcome.mjs CONSOLE_URL OUT_DIR
//
// Reports on standard output, one line each:
//   "preparing JSON"  the chat's status line and the run page's status
//                     while the environment is made (the test then lets
//                     the preparation finish)
//   "prepared TEXT"   the chat shows the answer (TEXT: the thread's text)
//   "failed JSON"     what the chat and the run page show of the failure:
//                     the banner's text, whether the traceback is folded,
//                     the traceback's text, and the order of the two
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import * as path from "node:path";
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir] = process.argv.slice(2);

// The failure as a page shows it: the banner (`banner`, a selector) and
// the traceback folded after it.
function failureOf(banner) {
  const b = document.querySelector(banner);
  const d = document.querySelector("details.traceback");
  return {
    message: b ? b.textContent : null,
    folded: d ? !d.open : null,
    summary: d ? d.querySelector("summary").textContent : null,
    traceback: d ? d.querySelector("pre").textContent : null,
    messageFirst: !!(b && d && (b.compareDocumentPosition(d) & Node.DOCUMENT_POSITION_FOLLOWING)),
    tracebackShown: d ? d.querySelector("pre").checkVisibility() : null,
  };
}

await drive(async (browser) => {
  const chat = await openPage(browser, { width: 1280, height: 800, only: url });

  // A first run: the environment is made before the agent starts.
  await chat.goto(url + "/agents/id-prep/chat");
  await chat.fill('textarea[name="in_prompt"]', "hello");
  await Promise.all([chat.waitForURL(/\/agents\/id-prep\/chat$/), chat.click('button[type="submit"]')]);
  await chat.waitForFunction(() => {
    const s = document.querySelector("[data-stream-status]");
    return s && s.textContent.includes("preparing the environment");
  });
  await chat.screenshot({ path: path.join(outDir, "chat-preparing.png") });
  const chatStatus = await chat.textContent("[data-stream-status]");
  const runHref = await chat.getAttribute(".bubble.agent .who a", "href");

  const run = await openPage(browser, { width: 1280, height: 800, only: url });
  await run.goto(url + runHref);
  await run.waitForFunction(() => {
    const s = document.getElementById("run-status");
    return s && !s.hidden && s.textContent.includes("preparing the environment");
  });
  await run.screenshot({ path: path.join(outDir, "run-preparing.png") });
  say("preparing " + JSON.stringify({ chat: chatStatus, run: await run.textContent("#run-status") }));

  await chat.waitForSelector(".answer", { timeout: 90000 });
  await shot(chat, outDir, "chat-prepared.png");
  say("prepared " + JSON.stringify(await chat.textContent("#thread")));

  // An agent that raises: the chat, then the run page.
  await chat.goto(url + "/agents/id-fail/chat");
  await chat.fill('textarea[name="in_prompt"]', "anything");
  await Promise.all([chat.waitForURL(/\/agents\/id-fail\/chat$/), chat.click('button[type="submit"]')]);
  await chat.waitForSelector(".bubble.agent.err .text.error", { timeout: 60000 });
  await shot(chat, outDir, "chat-failed.png");
  const inChat = await chat.evaluate(failureOf, ".bubble.agent.err .text.error");

  await Promise.all([chat.waitForURL(/\/runs\/\d+$/), chat.click(".bubble.agent.err .who a")]);
  await chat.waitForSelector(".flash.err");
  await shot(chat, outDir, "run-failed.png");
  const onRunPage = await chat.evaluate(failureOf, ".flash.err");
  await chat.click("details.traceback summary");
  await shot(chat, outDir, "run-failed-open.png");
  const opened = await chat.evaluate(failureOf, ".flash.err");
  say("failed " + JSON.stringify({ chat: inChat, run: onRunPage, opened }));
});
