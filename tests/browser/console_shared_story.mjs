// Drives a shared agent's whole story through the console in Debian's
// chromium: it appears in the library's "Shared with me" section, is
// installed from there, meets the trust notice when its chat is opened,
// answers once accepted; after the store stops sharing it, "Check for
// changes" switches it off and its chat shows the blocked page; the home
// page shows the update banner.
//
//   node console_shared_story.mjs CONSOLE_URL OUT_DIR AGENT_ID GO_FILE
//
// Reports on standard output, one line each, a JSON value after the word:
//   "section V"   the shared section's text before the install
//   "installed V" the library's flash after the install
//   "trust V"     the address the agent card's Chat link led to
//   "answered V"  the chat thread once the agent has answered
//   "revoke"      (no value) the test now stops the sharing and then
//                 creates GO_FILE
//   "checked V"   [the flash after "Check for changes", the agent's card]
//   "blocked V"   [the chat page's status, its heading]
//   "banner V"    the home page's update banner
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, sayValue as say, shot, waitFile } from "./driver_common.mjs";

const [url, outDir, agentID, goFile] = process.argv.slice(2);

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 900, only: url });
  const chat = url + "/agents/" + agentID + "/chat";

  // The library lists what is shared; Install puts it among the agents.
  await page.goto(url + "/library");
  await shot(page, outDir, "library-shared.png");
  say("section", await page.textContent("#shared"));
  await Promise.all([
    page.waitForURL(/\/library\?flash=/),
    page.click('#shared form[action="/shared/install"] button[type="submit"]'),
  ]);
  await shot(page, outDir, "library-installed.png");
  say("installed", await page.textContent(".flash"));

  // Its chat first shows the notice; accepting leads to the chat.
  await Promise.all([page.waitForURL(/\/trust\?/), page.click('a[href="/agents/' + agentID + '/chat"]')]);
  await shot(page, outDir, "chat-trust.png");
  say("trust", page.url().slice(url.length));
  await Promise.all([page.waitForURL(chat), page.click("section.trust button[type=submit]")]);
  await page.fill('textarea[name="prompt"]', "hello there");
  await Promise.all([page.waitForURL(chat), page.click('form.composer button[type="submit"]')]);
  // The first run makes the agent's Python environment.
  await page.waitForSelector(".answer", { timeout: 120000 });
  await shot(page, outDir, "chat-shared-answered.png");
  say("answered", await page.textContent("#thread"));

  // The store stops sharing it; "Check for changes" switches it off.
  say("revoke");
  await waitFile(goFile, 60000);
  await page.goto(url + "/library");
  await Promise.all([
    page.waitForURL(/\/library\?flash=/),
    page.click('form[action="/shared/refresh"] button[type="submit"]'),
  ]);
  await shot(page, outDir, "library-revoked.png");
  const card = await page.$eval('a[href="/agents/' + agentID + '"]', (a) => a.closest(".card").textContent);
  say("checked", [await page.textContent(".flash"), card]);

  // Its next run meets the blocked page.
  const blocked = await page.goto(chat);
  await shot(page, outDir, "chat-blocked.png");
  say("blocked", [blocked.status(), await page.textContent("h1")]);

  // A newer release is listed: the home page says so.
  await page.goto(url + "/");
  await shot(page, outDir, "home-update-banner.png");
  say("banner", await page.textContent(".flash.info"));
});
