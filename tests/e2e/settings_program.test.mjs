// The transcription, audio and word-replacement pages against the real program under its test switch: the
// simulated microphone loops a WAV that alternates silence and a loud tone, the global shortcut is read back
// through the control endpoint, and the providers are the HTTPS stand-in on 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { launchBrowser, monoWav, until } from "./support.mjs";
import { startProgram, openWindow, callCommand } from "./program.mjs";
import { startStandIn } from "./stand_in.mjs";
import { abSwitchKeepsPosition, previewRenderings } from "./settings_pages.fixture.mjs";

let program, browser, standIn;

// 48 kHz mono 16-bit: `silent` seconds of silence, then `loud` seconds of a 440 Hz tone at half scale (-6 dBFS).
function microphoneWav(silent, loud, rate = 48000) {
  const quiet = Math.round(silent * rate);
  return monoWav(quiet + Math.round(loud * rate), rate, (i) =>
    i < quiet ? 0 : Math.round(16384 * Math.sin((2 * Math.PI * 440 * i) / rate)),
  );
}

before(async () => {
  standIn = await startStandIn();
  program = await startProgram({
    config: standIn.config,
    microphone: microphoneWav(1.2, 1.2),
  });
  browser = await launchBrowser();
  // Past the first-run notice, so each page stands alone as a returning user sees it.
  const page = await openWindow(browser, program, "main");
  assert.ok((await callCommand(page, "acknowledge_first_run_disclosure")).value !== undefined);
  await page.close();
});

after(async () => {
  await browser?.close();
  const ended = await program?.stop();
  await standIn?.stop();
  if (ended) assert.equal(ended.code, 0, `murmia ended with ${ended.code ?? ended.signal}\n${program.log.slice(-30).join("\n")}`);
});

async function save(page, changes) {
  const current = await callCommand(page, "get_settings");
  // The pages number their writes: a record that does not come after the stored one is stale and changes nothing.
  const settings = { ...current.value, ...changes, writeSeq: current.value.writeSeq + 1 };
  const saved = await callCommand(page, "save_settings", { settings });
  assert.equal(saved.value?.writeSeq, settings.writeSeq, JSON.stringify(saved));
  return saved.value;
}
const stored = async (page) => (await callCommand(page, "get_settings")).value;

// Opens the main window's page on a section and notes the commands it sends.
async function open(section) {
  const page = await browser.context.newPage();
  const problems = [];
  const commands = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  const answered = [];
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) commands.push(decodeURIComponent(m[1]));
  });
  page.on("requestfinished", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) answered.push(decodeURIComponent(m[1]));
  });
  await page.goto(`${program.urls.main}?section=${section}`, { waitUntil: "load" });
  await page.getByRole("heading", { level: 1 }).waitFor();
  page.commands = commands;
  page.answered = answered;
  page.problems = problems;
  return page;
}
const sent = (page, cmd) => page.commands.filter((c) => c === cmd).length;
const shortcut = () => program.control("shortcut");
const shortcutIs = async (state, combination) => {
  const s = await shortcut();
  return s.state === state && (combination === undefined || s.combination === combination);
};

test("audio: a hotkey capture suspends the global shortcut and saves the combination; a reload or a closed tab ends it", async () => {
  assert.deepEqual(await shortcut(), {
    state: "registered",
    combination: "Ctrl+Shift+Space",
    capturing: false,
    hotkey: "Ctrl+Shift+Space",
  });
  const page = await open("audio");
  await page.getByRole("button", { name: "Ctrl+Shift+Space" }).click();
  await page.getByRole("button", { name: "Press a shortcut… Esc cancels" }).waitFor();
  await until(() => shortcutIs("suspended"), "the capture suspends the shortcut");
  assert.deepEqual(await shortcut(), { state: "suspended", combination: null, capturing: true, hotkey: "Ctrl+Shift+Space" });
  // A modifier alone, or a key without one, is no combination: the capture goes on.
  await page.keyboard.press("Shift");
  await page.keyboard.press("KeyK");
  assert.equal((await shortcut()).state, "suspended");
  await page.keyboard.press("Control+Shift+KeyK");
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).waitFor();
  await until(() => shortcutIs("registered", "Ctrl+Shift+K"), "the new combination is registered");
  assert.equal((await stored(page)).hotkey, "Ctrl+Shift+K");

  // Escape ends a capture and keeps the combination.
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).click();
  await until(() => shortcutIs("suspended"));
  const cancels = sent(page, "cancel_dictation");
  await page.keyboard.press("Escape");
  await until(() => shortcutIs("registered", "Ctrl+Shift+K"), "Escape registers the shortcut again");
  assert.equal(sent(page, "cancel_dictation"), cancels + 1, "Escape still asks to cancel a dictation");

  // A reload in the middle of a capture never runs the page's teardown; the shortcut comes back all the same.
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).click();
  await until(() => shortcutIs("suspended"));
  await page.reload({ waitUntil: "load" });
  await until(() => shortcutIs("registered", "Ctrl+Shift+K"), "registered again after the reload");

  await page.getByRole("button", { name: "Ctrl+Shift+K" }).click();
  await until(() => shortcutIs("suspended"));
  await page.close({ runBeforeUnload: true });
  await until(() => shortcutIs("registered", "Ctrl+Shift+K"), "registered again after the tab closed");

  // A capture whose page died without a word (a crashed renderer sends nothing) ends when the main page mounts.
  const stray = await open("history");
  // Its own mount's end of capture is answered first, so it cannot undo the stray start below.
  await until(() => stray.answered.includes("set_hotkey_capture"));
  assert.deepEqual(await callCommand(stray, "set_hotkey_capture", { capturing: true }), { value: null });
  assert.equal((await shortcut()).state, "suspended");
  const back = await open("audio");
  await until(() => shortcutIs("registered", "Ctrl+Shift+K"), "registered again once the main page mounts");
  await stray.close();
  await save(back, { hotkey: "Ctrl+Shift+Space" });
  await until(() => shortcutIs("registered", "Ctrl+Shift+Space"));
  assert.deepEqual(page.problems, []);
  await back.close();
});

test("audio: the microphone's tone moves the level bar; the simulated microphone is listed by name", async () => {
  const page = await open("audio");
  const device = page.getByRole("combobox", { name: "Input device" });
  await until(async () => (await device.locator("option").allTextContents()).includes("Murmia Simulated Microphone"));
  const bar = page.getByRole("meter", { name: "Microphone level" });
  const seen = new Set();
  // The WAV loops 1.2 s of silence and 1.2 s of a -6 dBFS tone: the bar reads both within a few loops.
  await until(async () => {
    seen.add(Number(await bar.getAttribute("aria-valuenow")));
    return [...seen].some((v) => v <= 5) && [...seen].some((v) => v >= 80 && v < 100);
  }, "the bar follows silence and the tone");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("audio: a filter sample recorded and previewed, the A/B player keeps its position, leaving stops a recording", async () => {
  const page = await open("audio");
  const previews = previewRenderings(page);
  await page.evaluate(() => {
    window.__samples = [];
    return window.__MURMIA_BRIDGE__.listen("filter://sample", (e) => window.__samples.push(e.payload));
  });
  await page.getByText("Audio processing").click();
  // The record button and the player's stop share the text "Stop": the record button is found by its place.
  const record = page.locator(".sample-block > .btn").first();
  const recordShows = (text) =>
    until(async () => (await record.textContent()) === text && (await record.isEnabled()), text);
  await page.getByRole("button", { name: "Record sample" }).click();
  await recordShows("Stop");
  // Over a loop and a half, so the sample holds the tone.
  await new Promise((r) => setTimeout(r, 3200));
  const rendered = previews.count;
  await record.click();
  await page.getByRole("button", { name: "Record sample" }).waitFor();
  await page.getByText(/^Peak -?\d+\.\d dBFS, RMS \d/).first().waitFor();
  await until(async () => (await page.evaluate(() => window.__samples)).includes(false), "the stop is announced");

  // The stop's preview is followed by a fresh rendering once the recording flag has settled; the player is used
  // once that rendering is in place.
  await previews.settled(rendered + 1);
  const original = page.locator("audio[data-version=original]");
  const processed = page.locator("audio[data-version=processed]");
  await until(async () => (await original.evaluate((a) => a.readyState)) >= 1, "the original loads");
  await until(async () => (await processed.evaluate((a) => a.readyState)) >= 1, "the processed version loads");
  assert.ok((await original.evaluate((a) => a.duration)) >= 3, "the sample holds the whole recording");
  await abSwitchKeepsPosition(page, 1);

  // Recording again, then leaving the section: the program ends the recording.
  await page.evaluate(() => (window.__samples = []));
  await record.click();
  await recordShows("Stop");
  await until(async () => (await page.evaluate(() => window.__samples)).includes(true), "the recording is announced");
  const stops = sent(page, "stop_filter_sample");
  await page.getByRole("navigation").getByRole("button", { name: "Word replacement" }).click();
  await until(async () => (await page.evaluate(() => window.__samples)).at(-1) === false, "leaving stops the recording");
  assert.equal(sent(page, "stop_filter_sample"), stops + 1);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("word replacement: copying the system group reaches settings://changed in both windows; a pasted tab is rolled back", async () => {
  const overlay = await openWindow(browser, program, "overlay");
  const page = await open("filters");
  for (const p of [page, overlay]) {
    await p.evaluate(() => {
      window.__changes = [];
      return window.__MURMIA_BRIDGE__.listen("settings://changed", (e) => window.__changes.push(e.payload));
    });
  }
  const before = await stored(page);
  await page.getByRole("button", { name: "Create custom copy" }).click();
  await until(async () => (await stored(page)).textReplacements.groups.length === before.textReplacements.groups.length + 1);
  const after = await stored(page);
  const copy = after.textReplacements.groups.find((g) => g.name === "Russian formal (copy)");
  assert.ok(copy, JSON.stringify(after.textReplacements.groups.map((g) => g.name)));
  assert.equal(after.textReplacements.enabled, true);
  // The copy holds the 16 built-in rules, each a lower-case form and its capitalised formal form.
  assert.equal(copy.rules.length, 16);
  assert.deepEqual(copy.rules.slice(0, 2).map((r) => [r.from, r.to]), [["вы", "Вы"], ["вас", "Вас"]]);
  for (const r of copy.rules) assert.equal(r.to, r.from[0].toUpperCase() + r.from.slice(1), r.from);
  for (const p of [page, overlay]) {
    await until(async () => (await p.evaluate(() => window.__changes.at(-1)?.textReplacements?.enabled)) === true);
    const last = await p.evaluate(() => window.__changes.at(-1));
    assert.equal(last.writeSeq, after.writeSeq);
  }
  // A pasted tab is refused by the program's own check; the page shows the stored term again and says why.
  const region = page.getByRole("region", { name: "Russian formal (copy)" });
  if ((await region.getByRole("textbox", { name: "Find 1", exact: true }).count()) === 0) {
    await region.getByRole("button", { name: "Show rules" }).click();
  }
  const find = region.getByRole("textbox", { name: "Find 1", exact: true });
  await find.focus();
  await page.evaluate(() => {
    const el = document.activeElement;
    el.value = "в\tы";
    el.dispatchEvent(new InputEvent("input", { bubbles: true }));
  });
  await page.getByText("Invalid request").first().waitFor();
  await until(async () => (await find.inputValue()) === "вы", "the refused term is rolled back");
  const kept = (await stored(page)).textReplacements.groups.find((g) => g.name === "Russian formal (copy)");
  assert.equal(kept.rules[0].from, "вы");

  // Undo, so the other tests see the record they started with.
  await save(page, { textReplacements: before.textReplacements });
  assert.deepEqual([...page.problems, ...overlay.problems], []);
  await overlay.close();
  await page.close();
});

const catalogue = {
  status: 200,
  headers: [["Content-Type", "application/json"]],
  body: JSON.stringify({
    data: [
      { id: "z/model-10", name: "Model 10" },
      { id: "a/model-2", name: "Model 2" },
      { id: "openai/gpt-4o-transcribe", name: "GPT-4o <b>transcribe</b>" },
      { id: "x/unnamed" },
    ],
  }),
};

test("transcription: keys are sent, never shown, and stay with their provider; the catalogue loads after the key save", async () => {
  await standIn.script("/models", [catalogue]);
  const page = await open("transcription");
  const provider = page.getByRole("combobox", { name: "Transcription provider" });
  assert.equal(await provider.inputValue(), "openrouter");
  const openRouterKey = "sk-or-v1-stored-secret-4411";
  await page.getByPlaceholder("sk-or-v1-…").fill(openRouterKey);
  await page.getByRole("button", { name: "Save key" }).click();
  await page.getByText("Key saved", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Replace key" }).waitFor();
  assert.equal(await page.locator("input[type=password]").inputValue(), "");
  // The hint names the store this build keeps the key in: the test switch's memory store, not Windows.
  await page.getByText("The key is kept in memory until the program closes. The interface only shows: key saved.").waitFor();
  assert.ok(!(await page.evaluate(() => document.body.innerText)).includes("Credential Manager"));

  // The key flag turned on: the catalogue comes from the stand-in with the stored key, and shows in label order
  // with the names as text.
  const suggestion = page.getByRole("combobox", { name: "Catalog suggestion" });
  await suggestion.waitFor();
  assert.deepEqual(await suggestion.locator("option").allTextContents(), [
    "GPT-4o <b>transcribe</b>",
    "Model 2",
    "Model 10",
    "x/unnamed",
  ]);
  const asked = (await standIn.requests()).filter((r) => r.target.includes("/models"));
  assert.ok(asked.length >= 1, "the catalogue is asked for");
  assert.ok(
    asked.every((r) => r.headers.some(([n, v]) => n.toLowerCase() === "authorization" && v === `Bearer ${openRouterKey}`)),
    "the catalogue request carries the stored key",
  );
  await suggestion.selectOption("a/model-2");
  await until(async () => (await stored(page)).model === "a/model-2");

  // Speech languages: auto first, then the table's codes in English order.
  const labels = await page.getByRole("combobox", { name: "Speech language" }).locator("option").allTextContents();
  assert.equal(labels[0], "Auto-detect");
  assert.equal(labels.length, 101);
  for (const l of ["Javanese (jw)", "Cantonese (yue)", "Hawaiian (haw)"]) assert.ok(labels.includes(l), l);
  assert.deepEqual(labels.slice(1), [...labels.slice(1)].sort(new Intl.Collator("en-US", { sensitivity: "base" }).compare));

  // A key typed for OpenAI and not saved stays with OpenAI: the OpenRouter field never shows it.
  await provider.selectOption("openai");
  await until(async () => (await stored(page)).transcriptionProvider === "openai");
  const openAiField = page.getByPlaceholder("sk-proj-…");
  assert.equal(await openAiField.inputValue(), "");
  await openAiField.fill("sk-proj-typed-not-saved");
  await provider.selectOption("openrouter");
  await until(async () => (await stored(page)).transcriptionProvider === "openrouter");
  // With its key stored, the OpenRouter field offers a replacement and starts empty.
  await page.getByPlaceholder("Replace key").waitFor();
  assert.equal(await page.locator("input[type=password]").inputValue(), "");
  await provider.selectOption("openai");
  await until(async () => (await stored(page)).transcriptionProvider === "openai");
  assert.equal(await openAiField.inputValue(), "sk-proj-typed-not-saved");
  await provider.selectOption("openrouter");
  await until(async () => (await stored(page)).transcriptionProvider === "openrouter");

  // The stored key is in no page: neither in the markup nor in a field's value, here or after a reload.
  for (const p of [page, await open("transcription")]) {
    const everything = await p.evaluate(() => [
      document.documentElement.outerHTML,
      ...[...document.querySelectorAll("input, textarea, select")].map((e) => e.value),
    ].join("\n"));
    assert.ok(!everything.includes("stored-secret"), "the stored key shows in the page");
    assert.deepEqual(p.problems, []);
    await p.close();
  }
});

test("Russian: the pages carry no English text; Вы / Ваш, 1,5 and the languages in Russian order", async () => {
  const first = await open("filters");
  await save(first, { uiLanguage: "ru" });
  await first.close();
  const page = await open("filters");
  await save(page, { silenceCompression: { enabled: true, maxPauseMs: 1500 } });
  await page.getByText("Вы / Ваш", { exact: true }).waitFor();
  const english = ["Russian formal", "Create group", "Word replacement", "Retain pauses", "Input device",
    "Dictation sounds", "Transcription provider", "Record sample", "Speech language", "Global hotkey", "Connection",
    "Auto-detect", "Microphone level"];
  const texts = [await page.evaluate(() => document.body.innerText)];
  await page.getByRole("navigation").getByRole("button", { name: "Запись и звук" }).click();
  await page.getByRole("slider", { name: "Оставлять паузы: 1,5 с" }).waitFor();
  await page.getByText("Обработка звука").click();
  texts.push(await page.evaluate(() => document.body.innerText));
  await page.getByRole("navigation").getByRole("button", { name: "Расшифровка" }).click();
  await page.getByText("Повторы и тайм-ауты").click();
  await page.getByText("Ключ хранится в памяти до закрытия программы.", { exact: false }).waitFor();
  texts.push(await page.evaluate(() => document.body.innerText));
  for (const text of texts) {
    for (const e of english) assert.ok(!text.includes(e), e);
    assert.ok(!text.includes("диспетчере учётных данных"), "the Windows key store is named");
    assert.ok(!/\{[a-z]+\}/.test(text), "a placeholder left unfilled");
  }
  const labels = await page.getByRole("combobox", { name: "Язык речи" }).locator("option").allTextContents();
  assert.equal(labels.length, 101);
  for (const l of ["Русский (ru)", "Basa Jawa (jw)", "粵語 (yue)", "ʻŌlelo Hawaiʻi (haw)"]) assert.ok(labels.includes(l), l);
  assert.deepEqual(labels.slice(1), [...labels.slice(1)].sort(new Intl.Collator("ru-RU", { sensitivity: "base" }).compare));
  await save(page, { uiLanguage: "en" });
  assert.deepEqual(page.problems, []);
  await page.close();
});
