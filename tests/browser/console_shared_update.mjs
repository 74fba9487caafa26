// Drives the console in Debian's chromium through the trust notice of a
// shared agent and the update pages.
//
//   node console_shared_update.mjs CONSOLE_URL OUT_DIR AGENT_ID VERSION
//
// Reports to the test on standard output, one line each:
//   "trusted URL"   the trust notice was accepted; URL: where it led
//   "updating TEXT" the update was confirmed; TEXT: the page's heading
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import * as path from "node:path";
import { launchChromium } from "./launch.mjs";

const [url, outDir, agentID, version] = process.argv.slice(2);
const say = (s) => process.stdout.write(s + "\n");

let browser;
try {
  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1280, height: 840 } });
  page.setDefaultTimeout(30000);
  await page.route((u) => !u.href.startsWith(url), (r) => r.abort());

  // The first run of a shared agent meets the notice; accepting goes on.
  await page.goto(url + "/agents/" + agentID + "/trust?next=" + encodeURIComponent("/updates"));
  await page.screenshot({ path: path.join(outDir, "shared-trust.png"), fullPage: true });
  await Promise.all([page.waitForURL(url + "/updates"), page.click("section.trust button[type=submit]")]);
  say("trusted " + page.url());

  // The release table, the confirmation, the updating page.
  await page.screenshot({ path: path.join(outDir, "updates.png"), fullPage: true });
  await Promise.all([page.waitForURL(url + "/updates/apply"), page.click("text=Update to " + version)]);
  await page.screenshot({ path: path.join(outDir, "update-confirm.png"), fullPage: true });
  await Promise.all([page.waitForURL(url + "/updates/confirm"), page.click("text=Yes, update and restart")]);
  await page.screenshot({ path: path.join(outDir, "updating.png"), fullPage: true });
  say("updating " + JSON.stringify(await page.textContent("h1")));
  await browser.close();
  process.exit(0);
} catch (e) {
  say("error " + String(e && e.stack ? e.stack : e).replace(/\n/g, " | "));
  if (browser) await browser.close().catch(() => {});
  process.exit(1);
}
