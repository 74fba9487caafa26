// The Vault page in Debian's chromium at 800 by 800 pixels: every table
// stays inside its card, and every row's button is on the screen.
//
//   node console_vault_narrow.mjs CONSOLE_URL OUT_DIR
//
// Prints "done JSON" with the boxes of the viewport, of each table's card
// and table, and of each button in a table row; any failure prints "error
// MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir] = process.argv.slice(2);

await drive(async (browser) => {
  const page = await openPage(browser, { width: 800, height: 800, only: url });
  await page.goto(url + "/vault");
  const boxes = await page.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left + window.scrollX, right: r.right + window.scrollX, width: r.width };
    };
    const out = { viewport: document.documentElement.clientWidth, pageWidth: document.documentElement.scrollWidth, tables: [] };
    for (const t of document.querySelectorAll("table")) {
      const card = t.closest(".card");
      out.tables.push({
        id: t.id,
        card: card ? box(card) : null,
        table: box(t),
        buttons: [...t.querySelectorAll("button")].map((b) => ({ text: b.textContent, ...box(b) })),
      });
    }
    return out;
  });
  await shot(page, outDir, "vault-800.png");
  say("done " + JSON.stringify(boxes));
});
