// What every browser driver shares: Debian's chromium, headless, a page
// that reaches only the servers of the test, the line protocol on standard
// output, screenshots and bounded waits.
//
// The tests talk to loopback only: every host but localhost, the names
// under it (which the browser itself takes to loopback) and 127.0.0.1
// resolves to nothing, and the browser's own services (autofill, sign-in,
// component updates) stay off, so the browser sends nothing off the
// machine.
import * as fs from "node:fs";
import { createRequire } from "node:module";
import * as path from "node:path";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

export const chromiumArgs = [
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE *.localhost, EXCLUDE 127.0.0.1",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-pings",
  "--disable-features=AutofillServerCommunication,OptimizationHints,MediaRouter,Translate",
];

export function launchChromium() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
}

// One line of the protocol that the test reads: "WORD" or "WORD TEXT".
export const say = (s) => process.stdout.write(s + "\n");

// "WORD JSON", or the bare word when there is no value.
export const sayValue = (word, v) => say(word + (v === undefined ? "" : " " + JSON.stringify(v)));

// A new page of the size given that waits at most 30 s per step. With
// `only` (one address prefix or a list of them), every request whose
// address starts with none of them is aborted.
export async function openPage(browser, { width, height, only }) {
  const page = await browser.newPage({ viewport: { width, height } });
  page.setDefaultTimeout(30000);
  if (only) {
    const allowed = [].concat(only);
    await page.route((u) => !allowed.some((p) => u.href.startsWith(p)), (r) => r.abort());
  }
  return page;
}

// A whole-page screenshot into the folder of the test.
export const shot = (page, dir, name) => page.screenshot({ path: path.join(dir, name), fullPage: true });

// Waits until the test writes the file f and returns its text, trimmed;
// after timeoutMs throws an error saying `missing` ("no F" unless given).
export async function waitFile(f, timeoutMs, missing = "no " + f) {
  const end = Date.now() + timeoutMs;
  while (!fs.existsSync(f)) {
    if (Date.now() > end) throw new Error(missing);
    await new Promise((r) => setTimeout(r, 20));
  }
  return fs.readFileSync(f, "utf8").trim();
}

// The "error" line of a failure: the whole stack on one line.
export const errorStack = (e) => "error " + String(e && e.stack ? e.stack : e).replace(/\n/g, " | ");
// The "error" line with the first line of the message only.
export const errorFirstLine = (e) => "error " + (e && e.message ? e.message.split("\n")[0] : String(e));

// Runs a driver: starts chromium, awaits body(browser), closes the browser
// and exits 0. Any failure prints describe(error) and exits 1.
export async function drive(body, { describe = errorStack } = {}) {
  let browser;
  try {
    browser = await launchChromium();
    await body(browser);
    await browser.close();
    process.exit(0);
  } catch (e) {
    say(describe(e));
    if (browser) await browser.close().catch(() => {});
    process.exit(1);
  }
}
