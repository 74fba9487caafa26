// Drives the console in Debian's chromium: signs in through the sign-in
// pages, opens the page of a run that the test starts, and records the
// events that reach the page over "/runs/{id}/events".
//
//   node console_run.mjs CONSOLE_URL OUT_DIR EMAIL CODE RUN_FILE
//
// Reports to the test on standard output, one line each:
//   "signed-in"    after the sign-in pages led back to "/"; the test then
//                  starts a run and writes its id to RUN_FILE
//   "live TEXT"    the run page shows streamed tokens (TEXT: what it shows)
//   "done JSON"    the stream's done frame came and the page shows the
//                  outcome; JSON: every event the page received, and the
//                  final page's text
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import * as path from "node:path";
import { drive, openPage, say, shot, waitFile } from "./driver_common.mjs";

const [url, outDir, email, code, runFile] = process.argv.slice(2);

await drive(async (browser) => {
  // Only the console: the web-font service is out of reach here.
  const page = await openPage(browser, { width: 1280, height: 840, only: url });
  // Every event the page's EventSource receives, as the page sees it.
  const received = [];
  await page.exposeBinding("orvelTestEvent", (_src, type, data) => received.push({ type, data }));
  await page.addInitScript(() => {
    const Native = window.EventSource;
    window.EventSource = function (u, o) {
      const es = new Native(u, o);
      for (const t of ["token", "log", "progress", "done"]) {
        es.addEventListener(t, (e) => window.orvelTestEvent(t, e.data));
      }
      return es;
    };
    window.EventSource.prototype = Native.prototype;
  });

  // Signed out: the console sends the browser to the sign-in page.
  await page.goto(url + "/");
  if (!page.url().endsWith("/signin")) throw new Error("not sent to /signin: " + page.url());
  await page.screenshot({ path: path.join(outDir, "signin.png") });
  await page.fill("#email", email);
  await Promise.all([page.waitForURL(/\/signin\?.*sent=1/), page.click("button[type=submit]")]);
  await page.fill("#code", code);
  await page.screenshot({ path: path.join(outDir, "signin-code.png") });
  await Promise.all([page.waitForURL(url + "/"), page.click("button[type=submit]")]);
  say("signed-in");

  const id = await waitFile(runFile, 60000, "the test started no run");
  await page.goto(url + "/runs/" + id);
  // Tokens appear while the run goes on: the page follows the stream.
  await page.waitForFunction(() => {
    const t = document.getElementById("run-tokens");
    return t && t.textContent.includes("two");
  });
  await page.screenshot({ path: path.join(outDir, "run-live.png") });
  say("live " + JSON.stringify(await page.textContent("#run-tokens")));

  // The run finishes; the done frame makes the page reload with the outcome.
  await page.waitForFunction(() => !document.getElementById("run-live"), null, { timeout: 60000 });
  await page.waitForLoadState("load");
  await shot(page, outDir, "run-done.png");
  say("done " + JSON.stringify({ events: received, page: await page.textContent("main") }));
});
