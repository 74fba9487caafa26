// Drives Studio in Debian's chromium: creates a project, edits and saves
// its files, adds and deletes a module, shows a validation problem,
// test-runs it with an input and a vault credential while the run page
// streams, pushes it, shares it by e-mail and lists it publicly.
//
//   node studio.mjs CONSOLE_URL OUT_DIR GO_FILE
//
// GO_FILE is the file the agent waits for before it finishes; the test
// creates it after "live". Reports on standard output, one line each:
//   "live TEXT"    the run page shows streamed tokens
//   "done JSON"    every step went through; JSON holds the texts seen
// Any failure prints "error MESSAGE" and exits 1. Screenshots go to OUT_DIR.
import { drive, openPage, say, shot } from "./driver_common.mjs";

const [url, outDir, goFile] = process.argv.slice(2);

const agentYaml = `name: browser-bot
description: "Made in the browser"
version: "0.1.0"
runtime: "3.12"
inputs:
  - name: subject
    required: false
  - name: API_KEY
    type: api_secret
    description: "The service key"
    required: true
`;
const inference = `import os, time, qel_stream

def run(inputs):
    prev = inputs.get("previous_output") or {}
    qel_stream.token("thinking about ")
    qel_stream.token(str(prev.get("subject")) + " ")
    end = time.time() + 60
    while not os.path.exists(prev.get("go", "")) and time.time() < end:
        time.sleep(0.02)
    qel_stream.token("done")
    key = os.environ.get("API_KEY", "")
    return {"subject": prev.get("subject"), "key_from_vault": key == "vault-secret"}
`;

await drive(async (browser) => {
  const page = await openPage(browser, { width: 1280, height: 900, only: url });
  page.on("dialog", (d) => d.accept());
  const seen = {};
  const flash = async () => (await page.textContent(".flash.ok").catch(() => "")) || "";

  // Create.
  await page.goto(url + "/studio");
  await shot(page, outDir, "studio-home.png");
  await page.fill("#new-name", "browser-bot");
  await page.fill("#new-description", "Made in the browser");
  await Promise.all([page.waitForURL(/\/studio\/browser-bot\?/), page.click("text=Create agent")]);
  seen.created = await flash();

  // Edit inference.py and save.
  await page.fill("#body", inference);
  await Promise.all([page.waitForURL(/flash=Saved/), page.click("button:text-is('Save')")]);
  seen.saved = await flash();

  // A validation problem shows, then agent.yaml with a credential input.
  await page.goto(url + "/studio/browser-bot?file=agent.yaml");
  await page.fill("#body", "name: browser-bot\nnot_a_key: 1\n");
  await Promise.all([page.waitForURL(/flash=Saved/), page.click("button:text-is('Save')")]);
  seen.problem = await page.textContent("p.bad");
  await shot(page, outDir, "studio-problem.png");
  await page.fill("#body", agentYaml);
  await Promise.all([page.waitForURL(/flash=Saved/), page.click("button:text-is('Save')")]);
  seen.valid = await page.textContent("p.ok");

  // Add a module, then delete it (the browser asks first).
  await page.fill("input[name=name]", "helpers");
  await Promise.all([page.waitForURL(/file=helpers.py/), page.click("text=Add a file")]);
  seen.added = await flash();
  await Promise.all([page.waitForURL(/flash=Deleted/), page.click("text=Delete helpers.py")]);
  seen.deleted = await flash();
  await shot(page, outDir, "studio-editor.png");

  // Test-run it: the credential comes from the vault.
  await page.fill("#inputs", JSON.stringify({ subject: "cats", go: goFile }));
  await page.check("input[name=skip_deps]");
  await Promise.all([page.waitForURL(/\/runs\/\d+$/), page.click("text=Test it")]);
  await page.waitForFunction(() => {
    const t = document.getElementById("run-tokens");
    return t && t.textContent.includes("cats");
  });
  await shot(page, outDir, "studio-run-live.png");
  say("live " + JSON.stringify(await page.textContent("#run-tokens")));
  await page.waitForFunction(() => !document.getElementById("run-live"), null, { timeout: 60000 });
  await page.waitForLoadState("load");
  await shot(page, outDir, "studio-run-done.png");
  seen.run = await page.textContent("main");

  // Push, share by e-mail, list publicly.
  await page.goto(url + "/studio/browser-bot");
  await Promise.all([page.waitForURL(/flash=Pushed/), page.click("button:text-is('Push')")]);
  seen.pushed = await flash();
  await shot(page, outDir, "studio-pushed.png");
  await Promise.all([page.waitForURL(/\/studio\/share\//), page.click("text=Share…")]);
  await page.fill("#emails", "friend@example.com, other@example.org");
  await Promise.all([page.waitForURL(/flash=Shared/), page.click("button:text-is('Share')")]);
  seen.shared = await flash();
  seen.grants = await page.textContent("table");
  await shot(page, outDir, "studio-shared.png");
  await Promise.all([page.waitForURL(/flash=Listed/), page.click("text=List publicly")]);
  seen.listed = await flash();
  await shot(page, outDir, "studio-public.png");

  say("done " + JSON.stringify(seen));
});
