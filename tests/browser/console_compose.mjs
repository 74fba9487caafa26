// Drives the flows builder's page script in Debian's chromium: the
// converter path it finds between members of different media, the labels,
// reordering by dragging, and the address of the flow's chat.
//
//   node console_compose.mjs CONSOLE_URL OUT_DIR PAIRS_JSON
//
// PAIRS_JSON is a list of [from, to] media pairs. Reports on standard
// output, one line each, with a JSON value after the word:
//   "paths V"    the converter path of each pair, as the script finds it
//   "options V"  the picker's option texts
//   "drawn V"    the pipeline's entries (members and links) after adding
//                the members named by the test
//   "dragged V"  the entries after the second member was dragged onto the
//                first
//   "popped V"   the entries after "remove last"
//   "chat V"     the address the run button led to (loop mode, max turns
//                typed as 250)
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, sayValue as say, shot } from "./driver_common.mjs";

const [url, outDir, pairsJSON] = process.argv.slice(2);
const entries = (page) =>
  page.$$eval("#compose-pipeline > li", (lis) => lis.map((li) => li.className + ": " + li.textContent));

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 900, only: url });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));

  await page.goto(url + "/flows/new");
  const pairs = JSON.parse(pairsJSON);
  say("paths", await page.evaluate((ps) => ps.map(([a, b]) => window.orvelConverterPath(a, b)), pairs));
  say("options", await page.$$eval("#compose-pick option", (os) => os.map((o) => o.textContent)));
  if (!(await page.isDisabled("#compose-run"))) throw new Error("the run button is enabled with no members");

  for (const id of ["id-painter", "id-listener", "id-film", "id-reader"]) {
    await page.selectOption("#compose-pick", id);
    await page.click("#compose-add");
  }
  await shot(page, outDir, "flows-builder-converters.png");
  say("drawn", await entries(page));

  await page.dragAndDrop("#compose-pipeline > li.member[data-index='1']", "#compose-pipeline > li.member[data-index='0']");
  say("dragged", await entries(page));

  await page.click("#compose-pop");
  say("popped", await entries(page));

  // Max turns is shown only while "loop" is chosen.
  if (!(await page.isHidden("#compose-turns-row"))) throw new Error("max turns shown in chain mode");
  await page.check('input[name="strategy_mode"][value="loop"]');
  if (await page.isHidden("#compose-turns-row")) throw new Error("max turns hidden in loop mode");
  await page.fill("#compose-turns", "250");
  await shot(page, outDir, "flows-builder-loop.png");
  await Promise.all([page.waitForURL(/\/flows\/chat\?/), page.click("#compose-run")]);
  say("chat", page.url().slice(url.length));
  if (errors.length) throw new Error("page errors: " + errors.join("; "));
});
