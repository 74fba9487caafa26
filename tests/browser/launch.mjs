// Debian's chromium, headless, for the browser tests. The tests talk to
// loopback only: every host but localhost and 127.0.0.1 resolves to
// nothing, and the browser's own services (autofill, sign-in, component
// updates) stay off, so the browser sends nothing off the machine.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

export const chromiumArgs = [
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-pings",
  "--disable-features=AutofillServerCommunication,OptimizationHints,MediaRouter,Translate",
];

export function launchChromium() {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
}
