// Drives the orvel-master page in Debian's chromium: a message, the
// proposal card, Run it, the run's live output and the answer; then a new
// conversation whose proposal is cancelled.
//
//   node master_chat.mjs CONSOLE_URL OUT_DIR GO_FILE
//
// Reports to the test on standard output, one line each:
//   "card TEXT"      the proposal card is shown (TEXT: the card's text)
//   "live TEXT"      the live bubble's status line shows the agent's printed
//                    output;
//                    the test then lets the agent finish by writing GO_FILE
//   "answer TEXT"    the turn ended; TEXT: the thread's text
//   "reset TEXT"     after New conversation; TEXT: the thread's text
//   "cancelled TEXT" the second proposal was cancelled; TEXT: the thread
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import * as fs from "node:fs";
import { drive, openPage, say as sayLine, shot } from "./driver_common.mjs";

const [url, outDir, goFile] = process.argv.slice(2);
const say = (s) => sayLine(s.replace(/\n/g, " "));

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 900, only: url });
  const thread = async () => (await page.textContent("#master-thread")).trim();

  await page.goto(url + "/master");
  await shot(page, outDir, "master-empty.png");
  await page.fill("textarea[name=text]", "shout hi <there>");
  await page.click("#master-send");
  // The page reloads on "approval_required" and shows the card.
  await page.waitForSelector("#master-approval");
  await shot(page, outDir, "master-card.png");
  say("card " + (await page.textContent("#master-approval")));

  await page.click("button[name=decision][value=run]");
  // The agent's live output reaches the status line of the live bubble.
  await page.waitForFunction(() => {
    const s = document.querySelector("#master-live .live-status");
    return s && s.textContent.includes("plain line");
  });
  await shot(page, outDir, "master-running.png");
  say("live " + (await page.textContent("#master-live .live-status")));
  fs.writeFileSync(goFile, "");
  // The stream ends, the page reloads and shows the answer.
  await page.waitForFunction(() => !document.getElementById("master-live") &&
    document.getElementById("master-thread").textContent.includes("It says"));
  await shot(page, outDir, "master-answer.png");
  say("answer " + (await thread()));

  await page.click("#master-reset");
  await page.waitForFunction(() => document.getElementById("master-thread").textContent.includes("No conversation yet"));
  say("reset " + (await thread()));

  await page.fill("textarea[name=text]", "shout no");
  await page.click("#master-send");
  await page.waitForSelector("#master-approval");
  await page.click("button[name=decision][value=cancel]");
  await page.waitForFunction(() => !document.getElementById("master-approval") &&
    !document.getElementById("master-live") &&
    document.getElementById("master-thread").textContent.includes("won't"));
  await shot(page, outDir, "master-cancelled.png");
  say("cancelled " + (await thread()));
});
