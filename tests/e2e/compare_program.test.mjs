// The comparison page against the real program (build/murmia under its test switch): a clip recorded from the
// simulated microphone through the page's buttons, and a run of two models answered by the HTTPS provider stand-in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { hangGuardMs, launchBrowser, repo, wavBytes } from "./support.mjs";
import { startProgram, openWindow, callCommand } from "./program.mjs";
import { startStandIn, transcriptionAnswer } from "./stand_in.mjs";

let standIn, program, browser, page;
const sent = [];
const shots = join(repo, "build/screenshots/compare");
const models = ["vendor/alpha-listen", "vendor/beta-listen"];

before(async () => {
  standIn = await startStandIn();
  program = await startProgram({
    config: standIn.config,
    microphone: wavBytes(1.5, 48000),
  });
  browser = await launchBrowser();
  const setup = await openWindow(browser, program, "main");
  assert.equal((await callCommand(setup, "acknowledge_first_run_disclosure")).rejected, undefined);
  assert.deepEqual(await callCommand(setup, "store_api_key", { provider: "openrouter", key: "sk-or-compare" }), { value: true });
  await saveSettings(setup, { theme: "light", uiLanguage: "en", compareModels: models, model: models[0] });
  await setup.close();

  page = await browser.context.newPage();
  await page.setViewportSize({ width: 1100, height: 900 });
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy|Refused to/i.test(m.text())) page.problems.push(m.text());
  });
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) sent.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || "{}") });
  });
  await page.goto(`${program.urls.main}?section=compare`, { waitUntil: "load" });
  await page.getByRole("textbox", { name: "model-1", exact: true }).waitFor();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await standIn?.stop();
});

async function saveSettings(on, patch) {
  const current = (await callCommand(on, "get_settings")).value;
  const saved = await callCommand(on, "save_settings", { settings: { ...current, writeSeq: current.writeSeq + 1, ...patch } });
  assert.equal(saved.rejected, undefined, JSON.stringify(saved));
  return saved.value;
}
// Buttons of the page itself: the rail has its own "Compare".
const button = (name) => page.getByRole("main").getByRole("button", { name, exact: true });
const calls = (cmd) => sent.filter((c) => c.cmd === cmd);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const compareState = async () => (await callCommand(page, "get_model_compare")).value;

test("two quick record presses record one clip from the microphone, and the page plays it", async () => {
  // Both presses in one go, before the program could answer the first.
  await button("Record clip").evaluate((b) => {
    b.click();
    b.click();
  });
  await button("Stop").waitFor();
  assert.equal(calls("start_model_compare").length, 1);
  await pause(1500);
  await button("Stop").click();
  const player = page.locator(".compare-player");
  await player.waitFor();
  const state = await compareState();
  assert.equal(state.recording, false);
  assert.deepEqual(calls("stop_model_compare").map((c) => c.args), [{ nonce: state.nonce }]);
  assert.match(await player.getAttribute("src"), new RegExp(`\\?n=${state.nonce}$`));
  // The program serves the clip at that address: the player reads its length.
  await page.waitForFunction(() => {
    const d = document.querySelector(".compare-player").duration;
    return Number.isFinite(d) && d > 1;
  });
  assert.equal(await button("Compare").isDisabled(), false);
  assert.deepEqual(page.problems, []);
});

test("a run of two models against the stand-in fills both cards, a per-model failure stays in its card", async () => {
  await standIn.script(models[0], [transcriptionAnswer("Alpha heard the tone.", { cost: 0.00042 })]);
  await standIn.script(models[1], [{ status: 401, headers: [["Content-Type", "application/json"]], body: "{}" }]);
  const before = (await standIn.requests()).filter((r) => r.target.endsWith("/audio/transcriptions")).length;
  await button("Compare").click();
  const cards = page.locator(".compare-card");
  await cards.nth(0).locator(".compare-status", { hasText: /^Completed \/ Attempt 1 \/ cost \$0\.00042 \/ \d+\.\d\d s$/ }).waitFor();
  await cards.nth(1).locator(".compare-status", { hasText: /^Error \/ Attempt 1 \/ Cost unknown/ }).waitFor();
  assert.equal(await cards.nth(0).locator(".compare-text").textContent(), "Alpha heard the tone.");
  assert.equal(await cards.nth(1).locator(".compare-slot-error").textContent(), "The provider API key is missing or invalid");
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.equal(await button("Cancel").count(), 0);

  // One request per model, each with the clip.
  const requests = (await standIn.requests()).filter((r) => r.target.endsWith("/audio/transcriptions")).slice(before);
  assert.deepEqual(requests.map((r) => r.fields.model).sort(), [...models].sort());
  for (const r of requests) assert.ok(r.fields.file?.size > 1000, JSON.stringify(r.fields.file));

  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, "program-after-run-light-en.png"), fullPage: true });
  // The same results in the other look and language, the page taking the settings change.
  await saveSettings(page, { theme: "dark", uiLanguage: "ru" });
  await page.getByText("Готово / Попытка 1 / стоимость 0,00042 $", { exact: false }).waitFor();
  await page.screenshot({ path: join(shots, "program-after-run-dark-ru.png"), fullPage: true });
  await saveSettings(page, { theme: "light", uiLanguage: "en" });
  await button("Record clip").waitFor();
  assert.deepEqual(page.problems, []);
});

test("leaving the page while recording stops the clip; coming back shows it", async () => {
  const before = (await compareState()).nonce;
  await button("Record clip").click();
  await button("Stop").waitFor();
  await pause(500);
  const stopsBefore = calls("stop_model_compare").length;
  await page.getByRole("button", { name: "General" }).click();
  await page.waitForFunction(() => !document.querySelector(".compare-page"));
  const deadline = Date.now() + hangGuardMs;
  let state = await compareState();
  while (state.recording && Date.now() < deadline) {
    await pause(50);
    state = await compareState();
  }
  assert.equal(state.recording, false);
  assert.equal(state.nonce, before + 1);
  assert.deepEqual(calls("stop_model_compare").slice(stopsBefore).map((c) => c.args), [{ nonce: before + 1 }]);
  // The older run's results belong to the older clip: the cards no longer show them.
  await page.getByRole("navigation").getByRole("button", { name: "Compare", exact: true }).click();
  await page.locator(".compare-player").waitFor();
  assert.match(await page.locator(".compare-player").getAttribute("src"), new RegExp(`\\?n=${before + 1}$`));
  assert.equal(await page.locator(".compare-status").count(), 0);
  assert.deepEqual(page.problems, []);
});
