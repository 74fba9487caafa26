// Drives the console in Debian's chromium through the trust notice of a
// shared agent and the update pages.
//
//   node console_shared_update.mjs CONSOLE_URL OUT_DIR AGENT_ID VERSION
//
// Reports to the test on standard output, one line each:
//   "trusted URL"   the trust notice was accepted; URL: where it led
//   "progress N TEXT" the updating page shows the download half-way: its
//                   progress lines in N places, TEXT the last one
//   "updating TEXT" the update was installed; TEXT: the page's heading
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir, agentID, version] = process.argv.slice(2);

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 840, only: url });

  // The first run of a shared agent meets the notice; accepting goes on.
  await page.goto(url + "/agents/" + agentID + "/trust?next=" + encodeURIComponent("/updates"));
  await shot(page, outDir, "shared-trust.png");
  await Promise.all([page.waitForURL(url + "/updates"), page.click("section.trust button[type=submit]")]);
  say("trusted " + page.url());

  // The release table, the confirmation, the updating page.
  await shot(page, outDir, "updates.png");
  await Promise.all([page.waitForURL(url + "/updates/apply"), page.click("text=Update to " + version)]);
  await shot(page, outDir, "update-confirm.png");
  // The updating page is there at once and follows the download, which
  // the test holds half-way: its last line counts what came.
  await Promise.all([
    page.waitForURL(url + "/updates/confirm", { waitUntil: "commit" }),
    page.click("text=Yes, update and restart"),
  ]);
  const last = page.locator(".update-progress p").last();
  await page.waitForFunction(
    () => {
      const lines = document.querySelectorAll(".update-progress p");
      return lines.length > 1 && lines[lines.length - 1].textContent.includes(" of ");
    },
    null,
    { timeout: 60000 },
  );
  await shot(page, outDir, "update-progress.png");
  // The lines share one place: the last covers the others.
  const places = await page.evaluate(() => {
    const lines = [...document.querySelectorAll(".update-progress p")];
    return new Set(lines.map((p) => { const r = p.getBoundingClientRect(); return `${r.top},${r.left}`; })).size;
  });
  say("progress " + places + " " + JSON.stringify(await last.textContent()));
  await page.waitForLoadState("load", { timeout: 120000 });
  await shot(page, outDir, "updating.png");
  say("updating " + JSON.stringify(await page.textContent("h1")));
});
