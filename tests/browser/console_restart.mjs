// A console restarted under the pages open in Debian's chromium: a chat
// tab whose turn runs, the run page of that turn, and orvel-master's page,
// each with text typed in it (which a reload keeps). Each says the console was restarted (not
// that it is lost) and keeps the text; a reload shows the styled page with
// the way back and the kept text to copy; a bookmark of the old name
// shows the same page; the new launch's link opens the console again.
//
//   node console_restart.mjs OLD_ORIGIN OUT_DIR TICKET NEXT_FILE
//
// OLD_ORIGIN is "http://k….localhost:PORT" of the first launch, TICKET its
// ticket. The test writes the second launch's opening link into NEXT_FILE
// once it serves. Lines:
//   "restart"        the turn streams and the text is typed; the test
//                    stops the console and starts another on the same port
//   "said JSON"      what the three pages say and keep after the restart
//   "reloaded JSON"  the chat tab reloaded: the page it shows
//   "bookmark JSON"  a new tab on a bookmark of the old name
//   "sent JSON"      orvel-master's Send pressed after the restart
//   "reopened JSON"  the new link opened the console again
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, say, shot, waitFile } from "./driver_common.mjs";

const [origin, outDir, ticket, nextFile] = process.argv.slice(2);
const port = new URL(origin).port;
const box = 'textarea[name="in_prompt"]';
const typed = "notes typed before the restart\nsecond line";
const earlierText = "the console was restarted \u2014 this page is from an earlier launch";

// Waits until the page keeps `text` as the draft of its field `name`.
const kept = (page, name, text) =>
  page.waitForFunction(([n, t]) => Object.keys(sessionStorage).some((k) => {
    if (!k.startsWith("orvel-draft:")) return false;
    try { return JSON.parse(sessionStorage.getItem(k)).fields[n] === t; } catch (e) { return false; }
  }), [name, text]);

// What a page of the restarted console shows.
const restartedPage = (page) =>
  page.evaluate(() => ({
    title: document.title,
    h1: (document.querySelector("h1") || {}).textContent || "",
    text: document.body.innerText,
    background: getComputedStyle(document.body).backgroundColor,
    keptShown: !document.getElementById("kept").hidden,
    kept: Array.from(document.querySelectorAll("textarea[data-kept]")).map((t) => t.value),
  }));

await drive(async (browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  // Only the consoles' names on the test's port are reached.
  await context.route((u) => !(u.hostname.endsWith(".localhost") && u.port === port), (r) => r.abort());
  const open = async () => {
    const p = await context.newPage();
    p.setDefaultTimeout(30000);
    return p;
  };

  // Signed in through the ticket, as the opening page does.
  const chat = await open();
  await chat.goto(origin + "/?ticket=" + ticket);
  await chat.waitForURL(origin + "/");
  await chat.goto(origin + "/agents/id-streamer/chat");
  await chat.fill(box, "wait");
  await Promise.all([chat.waitForURL(/\/agents\/id-streamer\/chat$/), chat.click("#sendBtn")]);
  await chat.waitForFunction(() => {
    const b = document.querySelector("[data-stream-run]");
    return b && b.textContent.includes("two");
  });
  // What was sent is not kept for the page it leads to.
  const afterSend = await chat.inputValue(box);
  // What is typed outlives a reload of the page.
  await chat.fill(box, typed);
  await kept(chat, "in_prompt", typed);
  await chat.reload();
  await chat.waitForSelector("[data-stream-run]");
  const keptOnReload = { afterSend, chat: await chat.inputValue(box) };

  const run = await open();
  await run.goto(origin + "/runs/1");
  await run.waitForSelector("#run-live");
  const master = await open();
  // Typed before the page's script has run: no event it could hear told
  // of it, and it is kept all the same.
  let letScript;
  const scriptHeld = new Promise((r) => { letScript = r; });
  const masterScript = (u) => u.pathname === "/static/master.js";
  await master.route(masterScript, async (r) => {
    await scriptHeld;
    await r.continue();
  });
  await master.goto(origin + "/master", { waitUntil: "commit" });
  await master.fill('textarea[name="text"]', "plan my week");
  letScript();
  await kept(master, "text", "plan my week");
  await master.unroute(masterScript);
  await master.reload();
  keptOnReload.master = await master.inputValue('textarea[name="text"]');
  say("restart");

  // The pages find the console answering again, but not for them.
  await chat.waitForFunction((t) => {
    const s = document.querySelector("[data-stream-status]");
    return s && s.textContent === t;
  }, earlierText, { timeout: 90000 });
  await run.waitForFunction((t) => document.getElementById("run-status").textContent.startsWith(t), earlierText,
    { timeout: 90000 });
  await master.waitForSelector("#master-note:not([hidden])", { timeout: 90000 });
  await shot(chat, outDir, "chat-restarted.png");
  await shot(run, outDir, "run-restarted.png");
  await shot(master, outDir, "master-restarted.png");
  say("said " + JSON.stringify({
    keptOnReload,
    chat: {
      status: await chat.textContent("[data-stream-status]"),
      note: await chat.textContent("#composerError"),
      noteShown: await chat.isVisible("#composerError"),
      text: await chat.inputValue(box),
      send: await chat.$eval("#sendBtn", (b) => ({ disabled: b.disabled, text: b.textContent })),
    },
    run: await run.textContent("#run-status"),
    master: { note: await master.textContent("#master-note"), text: await master.inputValue('textarea[name="text"]') },
  }));

  // A reload: the styled page with the way back, and the text to copy.
  const answer = await chat.reload();
  await chat.waitForSelector("#kept:not([hidden])");
  await shot(chat, outDir, "restarted-page.png");
  await chat.click(".kept-item button");
  await chat.waitForFunction(() => document.querySelector(".kept-item button").textContent === "Copied");
  say("reloaded " + JSON.stringify({
    status: answer.status(),
    ...(await restartedPage(chat)),
    copied: await chat.evaluate(() => navigator.clipboard.readText()),
  }));

  // A bookmark of the old name, opened in a tab of its own.
  const bookmark = await open();
  const marked = await bookmark.goto(origin + "/library");
  await shot(bookmark, outDir, "restarted-bookmark.png");
  say("bookmark " + JSON.stringify({ status: marked.status(), ...(await restartedPage(bookmark)) }));

  // orvel-master's Send after the restart leads to the same page, which
  // shows what was sent.
  await Promise.all([master.waitForNavigation(), master.click("#master-send")]);
  await master.waitForSelector("#kept:not([hidden])");
  say("sent " + JSON.stringify(await restartedPage(master)));

  // The way back: the new launch's link.
  const next = await waitFile(nextFile, 60000);
  const again = await open();
  await again.goto(next);
  await again.waitForURL(new URL(next).origin + "/");
  await again.goto(new URL(next).origin + "/agents/id-streamer/chat");
  await shot(again, outDir, "reopened-chat.png");
  say("reopened " + JSON.stringify({
    url: again.url(),
    title: await again.title(),
    send: await again.$eval("#sendBtn", (b) => ({ disabled: b.disabled, text: b.textContent })),
  }));
  await context.close();
});
