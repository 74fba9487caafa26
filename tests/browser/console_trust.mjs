// Another local site against a running console, in Debian's chromium: a
// page served on another loopback port auto-submits forms to the console,
// frames a console page and clicks inside the frame, and sends no-cors
// fetches to the interop endpoints. Then the console's own pages, under
// its browser host name, post a form that must work.
// The browser holds the console's cookie first (its opening link, used
// under both spellings of the loopback host, which send it on to the
// browser host name), as the user's own browser would.
// argv: the console's port, its launch key, the attacker page's address, a
// folder for screenshots. Prints one JSON object of what it saw.
import { launchChromium } from "./driver_common.mjs";

const [port, key, attack, shots] = process.argv.slice(2);
const browser = await launchChromium();
const out = {};
try {
  const page = await browser.newPage();
  page.on("console", (m) => m.type() === "error" && (out.pageErrors = (out.pageErrors || 0) + 1));
  out.opened = [];
  out.landed = [];
  for (const host of ["127.0.0.1", "localhost"]) {
    await page.goto(`http://${host}:${port}/?key=${key}`);
    out.opened.push(new URL(page.url()).pathname + new URL(page.url()).search);
    out.landed.push(new URL(page.url()).origin);
  }
  const origin = out.landed[0];

  // The forms and fetches of the attacking page: it says when every one
  // of them has been answered (or refused).
  await page.goto(attack + "/forms.html");
  await page.waitForFunction(() => document.title === "sent", null, { timeout: 60000 });
  out.fetches = await page.evaluate(() => window.fetchResults);

  // A console page in a frame: the browser refuses to show it, so there is
  // nothing inside to click.
  await page.goto(attack + "/frame.html");
  await page.waitForFunction(() => document.title === "framed", null, { timeout: 60000 });
  try {
    await page.frameLocator("#console").locator("form[action='/store/install'] button").first()
      .click({ timeout: 3000 });
    out.framedClick = "clicked";
  } catch (e) {
    out.framedClick = "no button";
  }
  await page.screenshot({ path: shots + "/attack-frame.png" });

  // The console's own pages keep working under its browser host name; on
  // the loopback names the browser holds no cookie.
  out.own = [];
  for (const label of ["OWN_KEY_ONE", "OWN_KEY_TWO"]) {
    await page.goto(`${origin}/vault`);
    await page.locator("#key-label").fill(label);
    await page.locator("#key-value").fill("sk-own-value");
    await Promise.all([page.waitForNavigation(), page.locator("#key-save").click()]);
    out.own.push({ url: page.url(), flash: await page.locator(".flash").first().textContent() });
  }
  await page.screenshot({ path: shots + "/own-vault.png" });
  out.loopback = [];
  for (const host of ["127.0.0.1", "localhost"]) {
    out.loopback.push((await page.goto(`http://${host}:${port}/vault`)).status());
  }
  out.cookieDomains = (await page.context().cookies()).map((c) => c.domain);

  // A browser that never opened the link is told how to open the console.
  const fresh = await browser.newContext();
  const stranger = await fresh.newPage();
  const res = await stranger.goto(`http://127.0.0.1:${port}/vault`);
  out.stranger = { status: res.status(), heading: await stranger.locator("h1").textContent() };
  await stranger.screenshot({ path: shots + "/no-key.png" });
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
