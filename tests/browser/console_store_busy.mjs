// Drives the Store page in Debian's chromium while an install is slow:
// Get says that it is working until the install answers.
//
//   node console_store_busy.mjs CONSOLE_URL OUT_DIR
//
// Lines: "busy JSON" (the Get button while the install runs; the test
// then lets it finish), "done JSON" (the page after it). Any failure
// prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir] = process.argv.slice(2);
const get = "form[action='/store/install'] button";

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 800, only: url });
  await page.goto(url + "/store?q=slow");
  const before = await page.textContent(get);
  await page.click(get);
  await page.waitForFunction((s) => {
    const b = document.querySelector(s);
    return b && b.disabled && b.getAttribute("aria-busy") === "true";
  }, get);
  await shot(page, outDir, "store-getting.png");
  const b = await page.$eval(get, (e) => ({ text: e.textContent, disabled: e.disabled, busy: e.getAttribute("aria-busy") }));
  say("busy " + JSON.stringify({ before, ...b }));
  await page.waitForURL(/flash=/, { timeout: 60000 });
  say("done " + JSON.stringify({ flash: await page.textContent(".flash.ok"), url: page.url() }));
});
