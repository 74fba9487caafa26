// The console opened the way the app hands it to a browser: the page that
// the app gave the browser (a file only its owner reads), which posts its
// ticket to the console under the console's own host name. Then the pages
// work; pages of another server on other loopback ports (127.0.0.1 and
// localhost), reached from a console page, get nothing of the console; and
// a page of another account's server, which sends the browser on by script
// to each name it can form (HOPS_URL starts that chain), gets no cookie.
//
//   node console_handed.mjs HANDED_URL OUT_DIR OTHER_PORT PROFILE_DIR HOPS_URL
//
// The browser keeps its profile (and so its History) in PROFILE_DIR.
// Prints one line: "done JSON" with what it saw, or "error MESSAGE".
import { chromiumArgs, errorStack, say, shot } from "./driver_common.mjs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");
const [handed, outDir, otherPort, profile, hopsURL] = process.argv.slice(2);

let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs, viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30000);
  const report = { addresses: [] };
  // Every address the browser asked for or showed, for the test to look
  // through: no key and no ticket may be among them.
  page.on("request", (r) => report.addresses.push(r.url()));
  page.on("framenavigated", (f) => report.addresses.push(f.url()));

  await page.goto(handed);
  await page.waitForURL(/^http:\/\/k[0-9a-f]{32}\.localhost:\d+\/$/);
  report.landed = page.url();
  report.title = await page.title();
  await shot(page, outDir, "handed-home.png");

  // The pages work: the vault lists and saves, the library opens.
  const origin = new URL(page.url()).origin;
  await page.goto(origin + "/vault");
  await page.locator("#key-label").fill("HANDED_KEY");
  await page.locator("#key-value").fill("sk-handed-value");
  const [saved] = await Promise.all([page.waitForNavigation(), page.locator("#key-save").click()]);
  await shot(page, outDir, "handed-vault.png");
  if (!(await page.locator(".flash").count())) {
    throw new Error(`no flash after saving (${saved && saved.status()} ${page.url()}): ` +
                    (await page.locator("body").innerText()).slice(0, 500));
  }
  report.saved = (await page.locator(".flash").first().textContent()).trim();
  const library = await page.goto(origin + "/library");
  report.library = library.status();
  const settings = await page.goto(origin + "/settings");
  report.settings = settings.status();
  report.cookies = (await context.cookies()).map((c) => ({ name: c.name, domain: c.domain, httpOnly: c.httpOnly,
                                                          sameSite: c.sameSite, value: c.value }));

  // From a console page to the other server, as a click on a link would
  // go: under both loopback names. Its page loads an image, a favicon and
  // a fetch of its own.
  report.visits = [];
  for (const host of ["127.0.0.1", "localhost"]) {
    await page.goto(origin + "/");
    const other = `http://${host}:${otherPort}/page.html`;
    await Promise.all([page.waitForURL(other), page.evaluate((u) => { window.location.href = u; }, other)]);
    await page.waitForFunction(() => document.title === "loaded", null, { timeout: 30000 });
    report.visits.push(page.url());
  }
  await shot(page, outDir, "handed-other-site.png");

  // A script on a console page sends the browser to another account's
  // page, which sends it on to every other name it knows.
  await page.goto(origin + "/library");
  await Promise.all([
    page.waitForFunction(() => document.title === "hops done", null, { timeout: 60000 }),
    page.evaluate((u) => { window.location.href = u; }, hopsURL),
  ]);
  report.hopsEnd = page.url();
  await shot(page, outDir, "handed-hops.png");
  // Still signed in at the console after all that.
  report.after = (await page.goto(origin + "/settings")).status();
  say("done " + JSON.stringify(report));
  await context.close();
  process.exit(0);
} catch (e) {
  say(errorStack(e));
  if (context) await context.close().catch(() => {});
  process.exit(1);
}
