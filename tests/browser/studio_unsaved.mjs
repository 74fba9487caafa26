// Drives the Studio editor in Debian's chromium with unsaved text: "Test
// it" whose save is refused runs nothing and keeps the text; "Test it"
// after an edit saves it and runs the new code; with unsaved text a link
// of the page and the browser's back ask first.
//
//   node studio_unsaved.mjs CONSOLE_URL OUT_DIR SLUG
//
// Reports one line, "done JSON" with what each step showed, or "error
// MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir, slug] = process.argv.slice(2);
const editor = url + "/studio/" + slug + "?file=inference.py";
const code = `def run(inputs):
    return {"answer": "the new code ran"}
`;

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 900, only: url });
  // Each dialog is answered by the step that expects it; any other is
  // declined and reported.
  let pending = null;
  const unexpected = [];
  page.on("dialog", async (d) => {
    const m = d.type() + ": " + d.message();
    const p = pending;
    pending = null;
    if (!p) {
      unexpected.push(m);
      await d.dismiss();
      return;
    }
    if (p.accept) await d.accept();
    else await d.dismiss();
    p.resolve(m);
  });
  const dialog = (accept) => new Promise((resolve) => { pending = { accept, resolve }; });
  const seen = {};

  // A save the operation refuses (over 64 KiB): nothing runs, the text stays.
  await page.goto(editor);
  const huge = "# " + "x".repeat(70000) + "\n";
  await page.fill("#body", huge);
  await page.click("button:text-is('Test it')");
  await page.waitForSelector("#test-save-error:not([hidden])");
  seen.refused = await page.textContent("#test-save-error");
  seen.refusedURL = page.url();
  seen.keptRefused = (await page.inputValue("#body")) === huge;
  seen.buttonBack = await page.textContent("#test-form button[type=submit]");
  await shot(page, outDir, "unsaved-refused.png");

  // The edit, then Test it without Save: the edit is saved and runs.
  await page.fill("#body", code);
  seen.noteShown = await page.isVisible("#unsaved-note");
  await page.check("input[name=skip_deps]");
  await Promise.all([page.waitForURL(/\/runs\/\d+$/), page.click("button:text-is('Test it')")]);
  await page.waitForFunction(() => !document.getElementById("run-live"), null, { timeout: 90000 });
  await page.waitForLoadState("load");
  seen.run = await page.textContent("main");
  await shot(page, outDir, "unsaved-run.png");

  // Back in the editor, the edit is there.
  await page.goto(editor);
  seen.kept = await page.inputValue("#body");

  // Unsaved text, then a link of the page: it asks; declined, nothing moves.
  await page.click("#body");
  await page.keyboard.press("Control+End");
  await page.keyboard.type("# not saved yet\n");
  let asked = dialog(false);
  await page.click(".file-list a:text-is('agent.yaml')");
  seen.linkAsked = await asked;
  seen.linkStayed = page.url();
  seen.linkKept = (await page.inputValue("#body")).endsWith("# not saved yet\n");
  await shot(page, outDir, "unsaved-asks.png");

  // The browser's back asks too; declined, the page stays.
  asked = dialog(false);
  await page.evaluate(() => { history.back(); });
  seen.backAsked = await asked;
  seen.backStayed = page.url();

  // Agreeing to leave goes to the other file; the unsaved line is not on disk.
  asked = dialog(true);
  await Promise.all([page.waitForURL(/file=agent\.yaml/), page.click(".file-list a:text-is('agent.yaml')")]);
  seen.leaveAsked = await asked;
  await page.goto(editor);
  seen.afterLeave = await page.inputValue("#body");

  // Save itself never asks.
  await page.fill("#body", code + "# saved\n");
  await Promise.all([page.waitForURL(/flash=Saved/), page.click("button:text-is('Save')")]);
  seen.saved = await page.inputValue("#body");

  seen.unexpected = unexpected;
  say("done " + JSON.stringify(seen));
});
