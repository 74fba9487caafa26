// Drives the console's pages in Debian's chromium as a new user sees them:
// every confirmed form asks once (declined, nothing is sent), every
// request stays on this machine, the fonts come from the app, icons are
// inline drawings with names, disabled buttons look disabled, the sidebar
// spans a long page, a long description is clamped on its library card,
// destructive buttons share one quiet style, and Studio's name pattern is
// enforced.
//
//   node console_pages.mjs CONSOLE_URL OUT_DIR
//
// Prints one line "report JSON" with what it measured, or "error MESSAGE"
// (and exits 1). Screenshots go to OUT_DIR.
import * as path from "node:path";
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir] = process.argv.slice(2);
const report = { requests: [], confirms: {}, pages: {} };

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 720 });
  page.on("request", (r) => report.requests.push(r.method() + " " + r.url()));
  const dialogs = [];
  let answer = "dismiss";
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    if (answer === "accept") await d.accept();
    else await d.dismiss();
  });

  // What a page shows: emoji characters in its text, the font faces that
  // loaded, the icons and their controls' names.
  async function look(name) {
    report.pages[name] = await page.evaluate(async () => {
      await document.fonts.load('16px "Space Grotesk"');
      await document.fonts.load('16px "JetBrains Mono"');
      await document.fonts.ready;
      const emoji = (document.body.innerText.match(/[\u{1F000}-\u{1FAFF}]/gu) || []).join("");
      const fonts = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "") + " " + f.weight);
      const icons = [...document.querySelectorAll("svg.icon")].map((s) => {
        const r = s.getBoundingClientRect();
        const control = s.closest("button, label, [role=img], .pill");
        const named = control ? (control.getAttribute("aria-label") || control.innerText.trim()) : "";
        return { w: Math.round(r.width), h: Math.round(r.height), named, shapes: s.children.length };
      });
      return { emoji, fonts: [...new Set(fonts)].sort(), icons };
    });
  }

  // A confirmed form: declined, then accepted. Counts the dialogs of each
  // click and whether the declined one sent anything.
  async function confirmCase(name, target, selector, after) {
    await page.goto(url + target);
    await look(name);
    const action = await page.$eval(selector, (b) => b.form.getAttribute("action"));
    answer = "dismiss";
    let d0 = dialogs.length;
    const r0 = report.requests.length;
    await page.click(selector);
    // A round trip after the click: a submission the click started would
    // have been sent before it.
    await page.evaluate(() => fetch("/ping", { cache: "no-store" }));
    const declined = dialogs.length - d0;
    const sent = report.requests.slice(r0).filter((r) => r.startsWith("POST ") && r.includes(action));
    const stayed = page.url() === url + target;
    answer = "accept";
    d0 = dialogs.length;
    await Promise.all([page.waitForURL(after), page.click(selector)]);
    report.confirms[name] = {
      question: dialogs[dialogs.length - 1],
      declined,
      sentWhenDeclined: sent.length,
      stayed,
      accepted: dialogs.length - d0,
      landed: page.url().slice(url.length),
    };
  }

  // The library with a dozen agents: its sidebar spans the page, and the
  // navigation stays in view at the bottom.
  await page.goto(url + "/library");
  await look("library");
  await shot(page, outDir, "library.png");
  report.library = await page.evaluate(() => {
    const side = document.querySelector("aside.sidebar");
    const pageHeight = document.documentElement.scrollHeight;
    window.scrollTo(0, pageHeight);
    const nav = document.querySelector(".sidebar nav").getBoundingClientRect();
    const avatars = [...document.querySelectorAll(".avatar")].map((a) => ({
      letter: a.textContent,
      background: getComputedStyle(a).backgroundImage,
    }));
    return {
      sidebarHeight: Math.round(side.getBoundingClientRect().height),
      pageHeight,
      viewport: window.innerHeight,
      navInView: nav.top >= 0 && nav.bottom <= window.innerHeight,
      avatars,
    };
  });
  await page.screenshot({ path: path.join(outDir, "library-bottom.png") });

  // The chat composer, with attachments and without.
  await page.goto(url + "/agents/id-ete/chat");
  await look("chat");
  report.chat = await page.evaluate(() => {
    const mic = document.getElementById("micBtn");
    return { micName: mic.getAttribute("aria-label"), micIcon: !!mic.querySelector("svg.icon"), micText: mic.innerText };
  });
  await shot(page, outDir, "chat-composer.png");
  await page.goto(url + "/agents/id-01/chat");
  await look("chatTextOnly");
  await shot(page, outDir, "chat-text-only.png");

  // The Studio editor of a folder that does not validate: Test and Push
  // are disabled and look it; Save does not.
  await page.goto(url + "/studio/broken-bot");
  await look("studio");
  await shot(page, outDir, "studio-editor.png");
  report.disabled = await page.evaluate(() => {
    const style = (sel) => {
      const b = document.querySelector(sel);
      if (!b) return null;
      const s = getComputedStyle(b);
      return { disabled: b.disabled, opacity: Number(s.opacity), cursor: s.cursor, text: b.innerText.trim() };
    };
    return {
      test: style('form[action$="/test"] button'),
      push: style('form[action$="/push"] button'),
      save: style('form[action$="/save"] button'),
    };
  });

  // Studio's name field: the browser refuses a bad name and sends nothing;
  // a good one goes through.
  await page.goto(url + "/studio");
  await page.fill("#new-name", "Bad_Name");
  const r0 = report.requests.length;
  await page.click('form[action="/studio/new"] button');
  await page.evaluate(() => fetch("/ping", { cache: "no-store" }));
  report.pattern = await page.evaluate(() => {
    const el = document.getElementById("new-name");
    return { pattern: el.getAttribute("pattern"), mismatch: el.validity.patternMismatch, message: el.validationMessage };
  });
  report.pattern.sentBad = report.requests.slice(r0).filter((r) => r.startsWith("POST ")).length;
  report.pattern.stayed = page.url() === url + "/studio";
  await page.screenshot({ path: path.join(outDir, "studio-bad-name.png") });
  await page.fill("#new-name", "good-name-2");
  report.pattern.goodValid = await page.$eval("#new-name", (el) => el.validity.valid);
  await Promise.all([page.waitForURL(/\/studio\/good-name-2/), page.click('form[action="/studio/new"] button')]);
  report.pattern.landed = page.url().slice(url.length);

  // At 1280×800: a long description is clamped on its library card (its
  // whole text is the title), and every destructive button wears one
  // quiet style that is not the main action's gradient.
  const wide = await openPage(browser, { width: 1280, height: 800 });
  wide.on("request", (r) => report.requests.push(r.method() + " " + r.url()));
  await wide.goto(url + "/library");
  report.clamp = await wide.evaluate(() => {
    const cards = [...document.querySelectorAll(".card.agent")].map((c) => {
      const d = c.querySelector(".desc");
      return {
        card: c.getBoundingClientRect().height,
        desc: d.getBoundingClientRect().height,
        lineHeight: parseFloat(getComputedStyle(d).lineHeight),
        clipped: d.scrollHeight > d.clientHeight + 1,
        title: d.title,
        length: d.textContent.length,
      };
    });
    const long = cards.find((c) => c.length >= 600);
    const short = cards.filter((c) => c.length < 600);
    return { long, shortest: Math.min(...short.map((c) => c.card)), tallest: Math.max(...short.map((c) => c.card)) };
  });
  await shot(wide, outDir, "library-long-description.png");
  const styleOf = (sel) =>
    wide.$eval(sel, (b) => {
      const s = getComputedStyle(b);
      return { text: b.innerText.trim(), backgroundImage: s.backgroundImage, backgroundColor: s.backgroundColor, color: s.color, border: s.borderTopColor };
    });
  report.danger = {};
  report.primary = {};
  const buttons = [
    ["/agents/id-03", "agent-remove", 'form[action$="/remove"] button', "agent-open-chat", 'a.btn[href$="/chat"]', "agent-danger.png"],
    ["/flows/new", "compose-pop", "#compose-pop", "compose-run", "#compose-run", "compose-danger.png"],
    ["/flows/new", "compose-clear", "#compose-clear", "compose-add", "#compose-add", null],
    ["/vault", "vault-remove", 'form[data-confirm^="Remove the key"] button', "vault-save", "#key-save", "vault-danger.png"],
    ["/settings", "history-clear", 'form[action="/settings/history/clear"] button', null, null, "settings-danger.png"],
    ["/studio/broken-bot", "studio-file-delete", 'form[action$="/files/delete"] button', "studio-save", 'form[action$="/save"] button', "studio-danger.png"],
  ];
  for (const [target, dangerName, dangerSel, primaryName, primarySel, png] of buttons) {
    if (wide.url() !== url + target) await wide.goto(url + target);
    report.danger[dangerName] = await styleOf(dangerSel);
    if (primarySel) report.primary[primaryName] = await styleOf(primarySel);
    if (png) await shot(wide, outDir, png);
  }
  // The flows builder's turn-taking box wears the console's lines, not the
  // browser's own bright border.
  await wide.goto(url + "/flows/new");
  report.turns = await wide.$eval("fieldset.turns", (f) => {
    const s = getComputedStyle(f);
    return { style: s.borderTopStyle, width: s.borderTopWidth, color: s.borderTopColor };
  });
  await wide.close();

  // Every confirmed form asks once.
  await confirmCase("settings", "/settings", 'form[action="/settings/history/clear"] button', /\/settings\?/);
  await confirmCase("agent", "/agents/id-02", 'form[action$="/remove"] button', /\/library\?/);
  await confirmCase("vault", "/vault", 'form[data-confirm^="Remove the key"] button', /\/vault\?/);
  await confirmCase("studio", "/studio/broken-bot", 'form[action$="/files/delete"] button', /\/studio\/broken-bot\?/);

  say("report " + JSON.stringify(report));
});
