// Drives one chat in Debian's chromium while its agent runs: Send is off
// and says so, a second page's send is refused and keeps its text and
// attachment with the reason (naming the agent) beside Send, and Send
// comes back when the run ends; a console that stops answering makes the
// running turn say so, and the page picks the run up when it answers
// again; a console stopped mid-run makes the chat say the connection is
// lost.
//
//   node console_chat_busy.mjs CONSOLE_URL OUT_DIR ATTACHMENT
//
// A message "waitN" holds its run until the test lets it finish. Lines:
//   "live JSON"      page A's first run streams; Send's state while it runs,
//                    what A typed while its message was on its way, and
//                    what B typed before its scripts ran, after a reload
//   "refused JSON"   page B's send was refused (the test then ends the run)
//   "resent JSON"    the run ended: Send is back, B's kept message was sent
//   "outage JSON"    page A said the console is lost and picked the run up
//                    (the test then ends that run)
//   "resumed JSON"   that run's answer arrived
//   "stop"           the second run streams; the test stops the console
//   "lost JSON"      page A says the connection is lost
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir, attachment] = process.argv.slice(2);
const chat = url + "/agents/id-streamer/chat";
const box = 'textarea[name="in_prompt"]';

const sendState = (page) =>
  page.$eval("#sendBtn", (b) => ({ disabled: b.disabled, text: b.textContent, title: b.title }));
const streaming = (page, text) =>
  page.waitForFunction((t) => {
    const b = document.querySelector("[data-stream-run]");
    return b && b.textContent.includes(t);
  }, text);

await drive(async (browser) => {
  const a = await openPage(browser, { width: 1280, height: 900, only: "http://127.0.0.1:" });
  const b = await openPage(browser, { width: 1280, height: 900, only: "http://127.0.0.1:" });
  await a.goto(chat);
  // What B types before the page's scripts have run is kept as well: a
  // reload puts it back.
  let letScript;
  const scriptHeld = new Promise((resolve) => { letScript = resolve; });
  const chatScript = url + "/static/chat.js";
  const holdScript = (r) => scriptHeld.then(() => r.continue());
  await b.route(chatScript, holdScript);
  await b.goto(chat, { waitUntil: "commit" });
  await b.fill(box, "typed before the scripts ran");
  letScript();
  await b.waitForFunction(() => Array.isArray(window.orvelChatEvents));
  await b.unroute(chatScript, holdScript);
  await b.reload();
  const typedEarly = await b.inputValue(box);
  await b.fill(box, "");

  // A starts a run that waits; what A types while the message is on its
  // way is in its box on the page that shows the new turn. While the run
  // goes on, A's Send is off and says so, and what A types meanwhile stays
  // in its box.
  await a.fill(box, "wait");
  let letGo;
  const held = new Promise((resolve) => { letGo = resolve; });
  const holdPost = (r) => (r.request().method() === "POST" ? held.then(() => r.continue()) : r.continue());
  await a.route(chat, holdPost);
  await a.click("#sendBtn");
  await a.waitForFunction(() => document.getElementById("sendBtn").textContent === "Sending\u2026");
  await a.fill(box, "typed while sending");
  await Promise.all([a.waitForNavigation(), letGo()]);
  await a.unroute(chat, holdPost);
  await streaming(a, "two");
  const typedWhileSending = await a.inputValue(box);
  await a.fill(box, "typed during the run");
  say("live " + JSON.stringify({ send: await sendState(a), before: await sendState(b), typedWhileSending, typedEarly }));

  // B was opened before the run: its send is refused, and everything typed stays.
  await b.fill(box, "second message");
  await b.setInputFiles('input[name="file_doc"]', attachment);
  await b.click("#sendBtn");
  await b.waitForSelector("#composerError:not([hidden])");
  await b.waitForFunction(() => document.getElementById("sendBtn").disabled);
  await shot(b, outDir, "chat-refused.png");
  say("refused " + JSON.stringify({
    error: await b.textContent("#composerError"),
    url: b.url(),
    text: await b.inputValue(box),
    file: await b.$eval('input[name="file_doc"]', (f) => (f.files.length ? f.files[0].name : "")),
    send: await sendState(b),
    thread: await b.textContent("#thread"),
  }));

  // The run ends (the test's cue): Send comes back on both pages; B's kept
  // message goes out with its attachment.
  await a.waitForFunction(() => !document.getElementById("sendBtn").disabled, null, { timeout: 60000 });
  await b.waitForFunction(() => !document.getElementById("sendBtn").disabled, null, { timeout: 60000 });
  const back = { a: await sendState(a), aText: await a.inputValue(box) };
  await Promise.all([b.waitForURL(/\/agents\/id-streamer\/chat$/), b.click("#sendBtn")]);
  await b.waitForFunction(() => (document.getElementById("thread").textContent || "").includes("echo second message"),
    null, { timeout: 60000 });
  say("resent " + JSON.stringify({ ...back, thread: await b.textContent("#thread") }));

  // The console stops answering A while a run goes on: the turn says so;
  // once it answers, the page follows the run again to its answer.
  await a.fill(box, "wait1");
  await Promise.all([a.waitForURL(/\/agents\/id-streamer\/chat$/), a.click("#sendBtn")]);
  await streaming(a, "two");
  const toConsole = (u) => u.href.startsWith(url);
  const down = (r) => r.abort();
  await a.route(toConsole, down);
  await a.waitForFunction(() => {
    const s = document.querySelector("[data-stream-status]");
    return s && s.textContent === "connection to the console lost";
  }, null, { timeout: 30000 });
  await shot(a, outDir, "chat-console-lost.png");
  const whileDown = await a.textContent("[data-stream-status]");
  await a.unroute(toConsole, down);
  // The next thread poll brings the run back with a fresh stream.
  await a.waitForFunction(() => {
    const s = document.querySelector("[data-stream-status]");
    return s && !s.classList.contains("lost");
  }, null, { timeout: 30000 });
  say("outage " + JSON.stringify({ whileDown, after: await a.textContent("[data-stream-status]") }));
  await a.waitForFunction(() => (document.getElementById("thread").textContent || "").includes("echo wait1"),
    null, { timeout: 60000 });
  say("resumed " + JSON.stringify({ thread: await a.textContent("#thread"), send: await sendState(a) }));

  // A run that the console's stop cuts off.
  await a.fill(box, "wait2");
  await Promise.all([a.waitForURL(/\/agents\/id-streamer\/chat$/), a.click("#sendBtn")]);
  await streaming(a, "two");
  say("stop");
  await a.waitForFunction(() => {
    const s = document.querySelector("[data-stream-status]");
    return s && s.textContent === "connection to the console lost";
  }, null, { timeout: 60000 });
  await shot(a, outDir, "chat-stopped.png");
  say("lost " + JSON.stringify({ status: await a.textContent("[data-stream-status]"), text: await a.inputValue(box) }));
});
