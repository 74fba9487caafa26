// Drives the Store page in Debian's chromium while an install is slow:
// Get says that it is working until the install answers.
//
//   node console_store_busy.mjs CONSOLE_URL OUT_DIR
//
// Lines: "busy JSON" (the Get button while the install runs; the test
// then lets it finish), "done JSON" (the page after it). Any failure
// prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import * as fs from "node:fs";
import * as path from "node:path";
import { drive, openPage, say } from "./driver_common.mjs";

const [url, outDir] = process.argv.slice(2);
const get = "form[action='/store/install'] button";

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 800, only: url });
  await page.goto(url + "/store?q=slow");
  const before = await page.textContent(get);
  // The page reports the button once the form is on its way: while the
  // slow install holds the navigation back, the driver cannot look into
  // the page, but the page can still speak.
  await page.evaluate((s) => {
    document.addEventListener("submit", () => setTimeout(() => {
      const b = document.querySelector(s);
      console.log("busy-state " + JSON.stringify({ text: b.textContent, disabled: b.disabled, busy: b.getAttribute("aria-busy") }));
    }, 100));
  }, get);
  const state = new Promise((resolve) => page.on("console", (m) => {
    if (m.text().startsWith("busy-state ")) resolve(JSON.parse(m.text().slice("busy-state ".length)));
  }));
  await page.click(get, { noWaitAfter: true });
  const b = await state;
  // Straight from the browser: the driver's screenshot waits for the navigation.
  const cdp = await page.context().newCDPSession(page);
  const { data } = await cdp.send("Page.captureScreenshot", { format: "png" });
  fs.writeFileSync(path.join(outDir, "store-getting.png"), Buffer.from(data, "base64"));
  say("busy " + JSON.stringify({ before, ...b }));
  await page.waitForURL(/flash=/, { timeout: 60000 });
  say("done " + JSON.stringify({ flash: await page.textContent(".flash.ok"), url: page.url() }));
});
