// The comparison page in headless Chromium: the comparison commands are answered by the host's scripted answers
// and its state events are emitted by the test.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, startHost, repo, until, wavBytes } from "./support.mjs";

let host, browser, dataRoot, clip;
const shots = process.env.MURMIA_SCREENSHOTS ?? join(repo, "build/screenshots/compare");
const plant = (s) => writeFileSync(join(dataRoot, "settings.json"), JSON.stringify(s));
const stored = () => JSON.parse(readFileSync(join(dataRoot, "settings.json"), "utf8"));
// The stored models once the save carrying them is in (the host replaces the file whole; a failed read is read
// again).
const storedModels = async (models) => {
  const read = () => {
    try {
      return stored().compareModels;
    } catch {
      return undefined;
    }
  };
  await until(() => JSON.stringify(read()) === JSON.stringify(models), `the stored models ${models.join(", ")}`);
};

before(async () => {
  dataRoot = mkdtempSync(join(tmpdir(), "murmia-compare-"));
  mkdirSync(join(dataRoot, "Murmia/audio"), { recursive: true });
  mkdirSync(shots, { recursive: true });
  clip = join(dataRoot, "Murmia/audio/clip.wav");
  writeFileSync(clip, wavBytes(1.5));
  host = await startHost(dataRoot);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataRoot, { recursive: true, force: true });
});

const state = (extra = {}) => ({
  revision: 1,
  recording: false,
  running: false,
  nonce: 4,
  listenPath: clip,
  sttPath: null,
  runId: null,
  slots: [],
  ...extra,
});

async function open({ models = ["a", "b"], key = true, compare = state(), width = 1100, extra = {} } = {}) {
  plant({ writeSeq: 1, theme: "light", uiLanguage: "en", model: "a", compareModels: models, ...extra });
  await host.script("api_key_configured", key);
  await host.script("get_model_compare", compare);
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 900 });
  const problems = [];
  const calls = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) calls.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || "{}") });
  });
  const read = page.waitForResponse((r) => r.url().endsWith("/ipc/get_model_compare"));
  await page.goto(host.main + "?section=compare", { waitUntil: "load" });
  await read;
  page.sent = (cmd) => calls.filter((c) => c.cmd === cmd);
  return { page, problems };
}
// Buttons of the page itself: the rail has its own "Compare".
const button = (page, name) => page.getByRole("main").getByRole("button", { name, exact: true });
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 200)));

test("the run is allowed only for 2 to 12 distinct, non-empty models", async () => {
  const cases = [
    ["two models", ["a", "b"], false],
    ["a and a with a space", ["a", "a "], true],
    ["an empty entry", ["a", ""], true],
    ["13 entries", Array.from({ length: 13 }, (_, i) => `m${i}`), true],
  ];
  for (const [name, models, disabled] of cases) {
    const { page } = await open({ models });
    await page.getByRole("textbox", { name: "model-1", exact: true }).waitFor();
    assert.equal(await button(page, "Compare").isDisabled(), disabled, name);
    assert.equal(await button(page, "Add model").count(), models.length >= 12 ? 0 : 1, name);
    assert.equal(await button(page, "Remove").count(), models.length > 2 ? models.length : 0, name);
    await page.close();
  }
});

test("a state of revision 7 outlives a later run answer of 6, and a revision past 2^53 - 1 is ignored", async () => {
  const { page } = await open({ compare: state({ revision: 2 }) });
  await host.send("hold run_model_compare");
  await host.script("run_model_compare", state({ revision: 6, runId: "r1", slots: [{ slotId: "s1", model: "a", status: "done", attempt: 1, clipNonce: 4, runId: "r1", text: "late" }] }));
  await button(page, "Compare").click();
  await host.emit("main", "compare://state", state({ revision: 7, running: true, runId: "r1", slots: [{ slotId: "s1", model: "a", status: "running", attempt: 1, clipNonce: 4, runId: "r1" }] }));
  await page.getByText("Running / Attempt 1 / Cost unknown").waitFor();
  const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/run_model_compare"));
  await host.send("release run_model_compare");
  await answered;
  await host.emit("main", "compare://state", { ...state({ runId: "r1" }), revision: 2 ** 53, slots: [] });
  await settle(page);
  assert.equal(await page.getByText("late").count(), 0);
  assert.equal(await page.getByText("Running / Attempt 1 / Cost unknown").count(), 1);
  assert.equal(await button(page, "Cancel").count(), 1);
  await host.send("forget run_model_compare");
  await page.close();
});

test("two quick record presses start one clip, and leaving the page stops it", async () => {
  const { page } = await open({ compare: state({ revision: 1, listenPath: null, nonce: 0 }) });
  await host.send("hold start_model_compare");
  await host.script("start_model_compare", 11);
  await button(page, "Record clip").click();
  await button(page, "Record clip").click();
  await host.script("get_model_compare", state({ revision: 2, recording: true, nonce: 11, listenPath: null }));
  await host.script("stop_model_compare", state({ revision: 3, nonce: 11 }));
  await host.send("release start_model_compare");
  await button(page, "Stop").waitFor();
  assert.equal(page.sent("start_model_compare").length, 1);
  await page.getByRole("button", { name: "General" }).click();
  await page.waitForFunction(() => !document.querySelector('[data-section="compare"]'));
  await until(() => page.sent("stop_model_compare").length > 0, "the stop");
  await settle(page);
  assert.deepEqual(page.sent("stop_model_compare").map((c) => c.args), [{ nonce: 11 }]);
  await host.send("forget start_model_compare");
  await page.close();
});

test("a run of two models fills both cards; set as default saves the model and tells so", async () => {
  for (const [theme, language] of [["light", "en"], ["dark", "ru"]]) {
    const { page, problems } = await open({ models: ["openai/gpt-transcribe", "openai/whisper-large-v3"], extra: { theme, uiLanguage: language, model: "openai/gpt-transcribe" } });
    const slot = (id, model, extra) => ({ slotId: id, model, status: "done", attempt: 1, clipNonce: 4, runId: "r9", ...extra });
    await host.script("run_model_compare", state({
      revision: 5,
      runId: "r9",
      slots: [
        slot("s1", "openai/gpt-transcribe", { text: "Hello there,\n  general Kenobi.", cost: 0.00042, latencyMs: 1234 }),
        slot("s2", "openai/whisper-large-v3", { status: "error", attempt: 3, error: "RateLimited", cost: null }),
      ],
    }));
    await page.locator(".compare-player").waitFor();
    assert.match(await page.locator(".compare-player").getAttribute("src"), /clip\.wav\?n=4$/);
    // The clip's address with its nonce is served: the player reads the clip's length.
    await page.waitForFunction(() => Math.abs(document.querySelector(".compare-player").duration - 1.5) < 0.01);
    await page.locator(".compare-run, .btn-primary", { hasText: language === "en" ? "Compare" : "Сравнить" }).last().click();
    if (language === "en") {
      await page.getByText("Completed / Attempt 1 / cost $0.00042 / 1.23 s").waitFor();
      await page.getByText("Error / Attempt 3 / Cost unknown").waitFor();
      assert.equal(await page.locator(".compare-text").textContent(), "Hello there,\n  general Kenobi.");
      assert.equal(await page.locator(".compare-slot-error").count(), 1);
      assert.equal(await page.getByRole("alert").count(), 0);
      assert.equal(await button(page, "Default").getAttribute("aria-pressed"), "true");
    } else {
      await page.getByText("Готово / Попытка 1 / стоимость 0,00042 $ / 1.23 с").waitFor();
    }
    await page.screenshot({ path: join(shots, `compare-after-run-${theme}-${language}.png`), fullPage: true });
    if (language === "en") {
      await button(page, "Set as default").click();
      await page.getByText("This model is now the default for dictation.").waitFor();
      await settle(page);
      assert.equal(stored().model, "openai/whisper-large-v3");
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
  await host.send("forget run_model_compare");
});

test("a refused run and a clip error show as the page's alert and keep the entries", async () => {
  const { page } = await open();
  await host.send('refuse run_model_compare {"code":"RequestValidationFailed","detail":"models"}');
  await button(page, "Compare").click();
  await page.getByRole("alert").getByText("Invalid request").waitFor();
  assert.equal(await page.getByRole("textbox", { name: "model-1", exact: true }).inputValue(), "a");
  assert.equal(await page.getByRole("textbox", { name: "model-2", exact: true }).inputValue(), "b");
  await host.emit("main", "compare://error", "AudioCaptureFailed");
  await page.getByRole("alert").getByText("Could not record audio").waitFor();
  await host.send("forget run_model_compare");
  await page.close();
});

test("keyboard moves: the first of [a, b, c] to the end saves [b, c, a]; Escape cancels a move", async () => {
  const { page } = await open({ models: ["a", "b", "c"], width: 700 });
  const handle = page.getByRole("button", { name: "Drag to reorder" }).first();
  await handle.focus();
  await page.keyboard.press("Space");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Escape");
  await settle(page);
  assert.equal(page.sent("save_settings").length, 0);
  await handle.focus();
  await page.keyboard.press("Space");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Space");
  await page.waitForFunction(() => document.querySelector('input[aria-label="model-1"]')?.value === "b");
  await storedModels(["b", "c", "a"]);
  await settle(page);
  assert.equal(page.sent("save_settings").length, 1);
  assert.equal(await page.getByRole("textbox", { name: "model-3", exact: true }).inputValue(), "a");
  await page.close();
});

test("without a key the notice leads to the transcription page, and recording still works", async () => {
  const { page } = await open({ key: false, compare: state({ listenPath: null, nonce: 0 }) });
  await page.getByText("Add an API key on the transcription page first.").waitFor();
  assert.equal(await button(page, "Compare").isDisabled(), true);
  await host.script("start_model_compare", 21);
  await host.script("get_model_compare", state({ revision: 2, recording: true, nonce: 21, listenPath: null }));
  await button(page, "Record clip").click();
  await button(page, "Stop").waitFor();
  await host.script("stop_model_compare", state({ revision: 3, nonce: 21 }));
  await button(page, "Stop").click();
  await page.locator(".compare-player").waitFor();
  assert.deepEqual(page.sent("stop_model_compare").map((c) => c.args), [{ nonce: 21 }]);
  await page.locator(".compare-link").click();
  await page.locator('[data-section="transcription"]').waitFor();
  await host.send("forget start_model_compare");
  await host.send("forget stop_model_compare");
  await page.close();
});

test("in two columns the arrows go to the card that way, Tab drops, and a pointer drag moves a card", async () => {
  const { page, problems } = await open({ models: ["a", "b", "c"], width: 1100 });
  const value = (n) => page.getByRole("textbox", { name: `model-${n}`, exact: true }).inputValue();
  const live = page.locator('.compare-page [role="status"]');
  // 0 1 / 2: down from the first card is the third, right of the first is the second.
  const handles = page.getByRole("button", { name: "Drag to reorder" });
  await handles.first().focus();
  await page.keyboard.press("Space");
  for (const [key, position] of [
    ["ArrowDown", 3],
    ["ArrowUp", 1],
    ["ArrowRight", 2],
    ["ArrowDown", 3],
  ]) {
    await page.keyboard.press(key);
    await live.getByText(`Position ${position}.`).waitFor();
  }
  await page.keyboard.press("Tab");
  await page.waitForFunction(() => document.querySelector('input[aria-label="model-1"]')?.value === "b");
  assert.deepEqual([await value(1), await value(2), await value(3)], ["b", "c", "a"]);

  // The third card's handle dragged past 6 px onto the first card's place.
  const from = await handles.nth(2).boundingBox();
  const to = await page.locator(".compare-card").first().boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 10, from.y + from.height / 2, { steps: 2 });
  await page.locator(".compare-card.dragging").waitFor();
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 5 });
  await page.locator(".compare-card.drop-target").first().waitFor();
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('input[aria-label="model-1"]')?.value === "a");
  await storedModels(["a", "b", "c"]);
  await settle(page);
  assert.equal(await page.locator(".compare-card.dragging").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});
