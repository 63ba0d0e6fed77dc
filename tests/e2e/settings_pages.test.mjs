// The transcription, audio and word-replacement pages in headless Chromium, against the page test host with its
// scripted device, provider, shortcut and filter-sample answers (tests/e2e/host/settings_pages_script.cpp).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hangGuardMs, launchBrowser, repo, startHost, until, wavBytes } from "./support.mjs";
import { abSwitchKeepsPosition, baseSettings, pageScript, previewRenderings } from "./settings_pages.fixture.mjs";

let host, browser, dataRoot;
// The host replaces the file whole (written beside, then renamed over); a failed read is still read again.
function stored() {
  for (let i = 0; ; i++) {
    try {
      return JSON.parse(readFileSync(join(dataRoot, "settings.json"), "utf8"));
    } catch (e) {
      if (i >= 50) throw e;
    }
  }
}
const script = (s) => writeFileSync(join(dataRoot, "page-script.json"), JSON.stringify(s));

const plant = (s) => writeFileSync(join(dataRoot, "settings.json"), JSON.stringify(s));

before(async () => {
  dataRoot = mkdtempSync(join(tmpdir(), "murmia-pages-"));
  mkdirSync(join(dataRoot, "Murmia/audio"), { recursive: true });
  writeFileSync(join(dataRoot, "Murmia/audio/sample-original.wav"), wavBytes(4));
  writeFileSync(join(dataRoot, "Murmia/audio/sample-processed.wav"), wavBytes(4));
  host = await startHost(dataRoot);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataRoot, { recursive: true, force: true });
});

// `before` runs on the new page before it loads: a route set there is in force from the page's first request, where
// one set while the page runs takes effect only some time after page.route() resolves.
async function open(section, { on = host, clock = false, within = browser, before } = {}) {
  const page = await within.context.newPage();
  const problems = [];
  const commands = [];
  const answered = [];
  const command = (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    return m ? decodeURIComponent(m[1]) : null;
  };
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const cmd = command(r);
    if (cmd) commands.push({ cmd, body: r.postData() });
  });
  // A command's answer has reached the page whole (or its request failed).
  for (const event of ["requestfinished", "requestfailed"]) {
    page.on(event, (r) => {
      const cmd = command(r);
      if (cmd) answered.push(cmd);
    });
  }
  // A paused clock: only the test moves it.
  if (clock) {
    await page.clock.install({ time: 1_000_000 });
    await page.clock.pauseAt(1_001_000);
  }
  if (before) await before(page);
  await page.goto(`${on.main}?section=${section}`, { waitUntil: "load" });
  // The settings load waits for a timer: under the paused clock it is moved along in small steps.
  for (const end = Date.now() + hangGuardMs; clock && Date.now() < end && (await page.getByRole("heading", { level: 1 }).count()) === 0; ) {
    await page.clock.runFor(10);
    await settle();
  }
  await page.getByRole("heading", { level: 1 }).waitFor();
  page.commands = commands;
  page.answered = answered;
  page.problems = problems;
  return page;
}
const sent = (page, cmd) => page.commands.filter((c) => c.cmd === cmd);
// Waits until every `cmd` the page has sent so far is answered, and the page has had a moment to take the answer.
async function answeredAll(page, cmd) {
  await until(() => page.answered.filter((c) => c === cmd).length >= sent(page, cmd).length, `the answers to ${cmd}`);
  await settle();
}
const settle = () => new Promise((r) => setTimeout(r, 40));

test("transcription: a pending provider change locks the key row; keys are sent, never shown, and stay with their provider", async () => {
  plant(baseSettings());
  script(pageScript());
  // While `held` is set, the page's saves wait for it, so the pending state can be seen.
  let held = null;
  const page = await open("transcription", {
    before: (p) =>
      p.route("**/ipc/save_settings", async (route) => {
        if (held) await held;
        await route.continue().catch(() => {});
      }),
  });
  const provider = page.getByRole("combobox", { name: "Transcription provider" });
  const key = page.locator("input[type=password]");
  await page.getByPlaceholder("sk-or-v1-…").fill("sk-or-v1-typed-for-openrouter");

  // Hold the provider's save.
  let release;
  held = new Promise((r) => (release = r));
  await provider.selectOption("openai");
  await page.getByText("Saving the provider. Wait before starting a recording.").waitFor();
  assert.equal(await provider.isDisabled(), true);
  assert.equal(await page.getByPlaceholder("sk-or-v1-…").isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Save key" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "Test connection" }).isDisabled(), true);
  // The model group still shows the confirmed provider's rows and stays usable.
  assert.equal(await page.getByRole("textbox", { name: "Model" }).isEnabled(), true);
  release();
  held = null;
  await page.getByText("gpt-transcribe", { exact: true }).waitFor();
  assert.equal(await provider.isDisabled(), false);
  assert.equal(await page.getByPlaceholder("sk-proj-…").inputValue(), "");
  assert.equal(stored().transcriptionProvider, "openai");

  // The OpenAI key is saved and emptied; the stored key never reaches the page.
  await page.getByPlaceholder("sk-proj-…").fill("sk-proj-secret-value-1234");
  await page.getByRole("button", { name: "Save key" }).click();
  await page.getByText("Key saved", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Replace key" }).waitFor();
  assert.equal(await key.inputValue(), "");
  const html = await page.content();
  assert.ok(!html.includes("secret-value"), "the stored key shows in the page");
  assert.deepEqual(JSON.parse(sent(page, "store_api_key")[0].body), { key: "sk-proj-secret-value-1234", provider: "openai" });
  await page.getByText(/key saved\. The connection test checks access/).waitFor();

  // Back to OpenRouter: its typed key is still there, the OpenAI one was never carried over.
  await provider.selectOption("openrouter");
  await page.getByRole("button", { name: "OpenRouter catalog" }).waitFor();
  assert.equal(await page.getByPlaceholder("sk-or-v1-…").inputValue(), "sk-or-v1-typed-for-openrouter");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("transcription: the catalogue in label order, reloaded after a key save; retry fields commit on blur", async () => {
  plant(baseSettings());
  script(pageScript());
  const page = await open("transcription");
  const suggestion = page.getByRole("combobox", { name: "Catalog suggestion" });
  await suggestion.waitFor();
  assert.deepEqual(await suggestion.locator("option").allTextContents(), ["GPT transcribe", "Model 2", "Model 10"]);
  assert.equal(await suggestion.inputValue(), "openai/gpt-transcribe");
  const loads = sent(page, "discover_models").length;
  await page.getByPlaceholder("sk-or-v1-…").fill("sk-or-v1-another-key");
  await page.getByRole("button", { name: "Save key" }).click();
  await until(() => sent(page, "discover_models").length >= loads + 1, "the catalogue reloads after the key save");
  // A key stored elsewhere: "credentials://changed" changes the key flag, and the catalogue loads again.
  const before = sent(page, "discover_models").length;
  script(pageScript({ openRouterKey: false }));
  assert.equal(await host.emit("main", "credentials://changed", null), "emitted");
  await until(() => sent(page, "discover_models").length > before, "the catalogue reloads on a changed key flag");
  await page.getByRole("button", { name: "Save key" }).waitFor();
  await suggestion.selectOption("a/model-2");
  await until(() => stored().model === "a/model-2" && stored().customModel === "a/model-2");

  // Speech languages: auto first, the table's codes, English labels in English order.
  const labels = await page.getByRole("combobox", { name: "Speech language" }).locator("option").allTextContents();
  assert.equal(labels[0], "Auto-detect");
  assert.equal(labels.length, 101);
  for (const l of ["Javanese (jw)", "Cantonese (yue)", "Hawaiian (haw)"]) assert.ok(labels.includes(l), l);
  const sorted = [...labels.slice(1)].sort(new Intl.Collator("en-US", { sensitivity: "base" }).compare);
  assert.deepEqual(labels.slice(1), sorted);

  await page.getByText("Retries and timeouts").click();
  const connect = page.getByRole("spinbutton", { name: "Connect timeout (ms)" });
  await connect.fill("7999");
  await connect.blur();
  assert.equal(await connect.inputValue(), "8000");
  await connect.fill("12000");
  await connect.blur();
  await until(() => stored().retry.connectTimeoutMs === 12000);
  assert.equal(stored().retry.requestTimeoutMs, 20000);

  // The model field left empty shows the model again and says so.
  const model = page.getByRole("textbox", { name: "Model" });
  await model.fill("  ");
  await model.blur();
  await page.getByText("Enter a model").waitFor();
  assert.equal(await model.inputValue(), "a/model-2");
  await page.close();
});

test("at the window's least size in Russian the theme tiles stay inside their card and a group's name stays readable", async () => {
  plant(
    baseSettings({
      uiLanguage: "ru",
      textReplacements: {
        enabled: true,
        groups: [
          { id: "system-russian-formal", name: "", enabled: true, presetId: "russian-formal", rules: [] },
          { id: "own", name: "Мои слова", enabled: true, rules: [] },
        ],
      },
    }),
  );
  for (const section of ["general", "filters"]) {
    const page = await open(section);
    await page.setViewportSize({ width: 720, height: 520 });
    if (section === "general") {
      const card = page.locator(".settings-group").filter({ has: page.locator(".theme-tiles") });
      const cardBox = await card.boundingBox();
      for (const tile of await page.locator(".theme-tile").all()) {
        const box = await tile.boundingBox();
        assert.ok(box.x + box.width <= cardBox.x + cardBox.width, `a tile ends at ${box.x + box.width}, its card at ${cardBox.x + cardBox.width}`);
        assert.ok(await tile.evaluate((t) => t.scrollWidth <= t.clientWidth), "a tile's name is cut");
      }
    } else {
      const names = page.locator(".group-name.plain");
      await names.first().waitFor();
      for (const name of await names.all()) {
        assert.ok(await name.evaluate((n) => n.scrollWidth <= n.clientWidth), `"${await name.innerText()}" is cut`);
      }
    }
    await page.screenshot({ path: join(repo, `build/screenshots/least-size-ru-${section}.png`) });
    await page.close();
  }
});

test("transcription in Russian: native names in Russian order, no English text", async () => {
  plant(baseSettings({ uiLanguage: "ru" }));
  script(pageScript({ models: "ProviderError" }));
  const page = await open("transcription");
  await page.getByText("Каталог моделей недоступен", { exact: false }).waitFor();
  const labels = await page.getByRole("combobox", { name: "Язык речи" }).locator("option").allTextContents();
  assert.ok(labels.includes("Русский (ru)"));
  for (const l of ["Basa Jawa (jw)", "粵語 (yue)", "ʻŌlelo Hawaiʻi (haw)"]) assert.ok(labels.includes(l), l);
  const sorted = [...labels.slice(1)].sort(new Intl.Collator("ru-RU", { sensitivity: "base" }).compare);
  assert.deepEqual(labels.slice(1), sorted);
  await page.close();
});

test("audio: a hotkey capture suspends the global shortcut and saves the combination; a reload ends it", async () => {
  plant(baseSettings());
  script(pageScript());
  const page = await open("audio");
  const button = page.getByRole("button", { name: "Ctrl+Shift+Space" });
  await button.click();
  await page.getByRole("button", { name: "Press a shortcut… Esc cancels" }).waitFor();
  await until(async () => (await host.shortcut()) === "suspended", "the shortcut is suspended");
  await page.keyboard.press("Shift");
  await page.keyboard.press("KeyK");
  assert.equal(await host.shortcut(), "suspended");
  await page.keyboard.press("Control+Shift+KeyK");
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).waitFor();
  await until(() => stored().hotkey === "Ctrl+Shift+K");
  assert.equal(await host.shortcut(), "registered");

  // Escape ends a capture, keeps the hotkey, and still asks to cancel a dictation.
  const cancels = sent(page, "cancel_dictation").length;
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).click();
  await until(async () => (await host.shortcut()) === "suspended");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).waitFor();
  await until(async () => (await host.shortcut()) === "registered");
  assert.equal(sent(page, "cancel_dictation").length, cancels + 1);

  // A reload in the middle of a capture leaves the shortcut registered again.
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).click();
  await until(async () => (await host.shortcut()) === "suspended");
  await page.reload({ waitUntil: "load" });
  await until(async () => (await host.shortcut()) === "registered", "registered after the reload");

  // So does closing the tab.
  await page.getByRole("button", { name: "Ctrl+Shift+K" }).click();
  await until(async () => (await host.shortcut()) === "suspended");
  await page.close({ runBeforeUnload: true });
  await until(async () => (await host.shortcut()) === "registered", "registered after the tab closed");
});

test("audio: microphones as text, the tone moves the level bar, cues load, the pause label", async () => {
  plant(baseSettings({ inputDevice: "gone" }));
  script(pageScript({ peak: 1.0 }));
  const page = await open("audio");
  const device = page.getByRole("combobox", { name: "Input device" });
  await until(async () => (await device.locator("option").count()) === 3);
  assert.deepEqual(await device.locator("option").allTextContents(), ["System default", "USB <b>Mic</b>", "Desk mic (unavailable)"]);
  assert.equal(await device.inputValue(), "gone");
  const bar = page.getByRole("meter", { name: "Microphone level" });
  await until(async () => (await bar.getAttribute("aria-valuenow")) === "100", "full scale fills the bar");
  await page.getByText("Clipping", { exact: true }).waitFor();
  script(pageScript({ peak: 0.001 }));
  await until(async () => (await bar.getAttribute("aria-valuenow")) === "0", "−60 dBFS empties the bar");
  assert.equal(await page.getByText("Clipping", { exact: true }).count(), 0);
  await device.selectOption("default");
  await until(() => stored().inputDevice === "default");

  const cues = page.getByRole("radiogroup", { name: "Dictation sounds" });
  await cues.getByRole("button", { name: "Classic – Start", exact: true }).waitFor();
  assert.equal(await cues.getByRole("button", { name: "Warm – End / cancel" }).isEnabled(), true);
  await cues.getByRole("button", { name: "Soft – Start → end" }).waitFor();
  assert.equal(await cues.getByRole("radio", { name: "Soft" }).isChecked(), true);
  await cues.getByRole("radio", { name: "Warm" }).check();
  await until(() => stored().cuePreset === "warm");
  await page.getByRole("slider", { name: "Retain pauses: 1.5 s" }).waitFor();
  assert.deepEqual(page.problems, []);
  await page.close();

  script(pageScript({ cueBank: "broken" }));
  const broken = await open("audio");
  await broken.getByText("Couldn't load sound previews.").waitFor();
  script(pageScript());
  await broken.getByRole("button", { name: "Retry" }).click();
  await broken.getByRole("button", { name: "Classic – Start", exact: true }).waitFor();
  await broken.close();
});

// Steps the page clock one meter tick at a time and notes the fake time of each meter start.
async function meterStartTimes(page, ticks) {
  const times = [];
  let seen = sent(page, "start_input_meter").length;
  for (let i = 0; i < ticks; i++) {
    // A start still unanswered at a tick is not asked again, so each tick comes once the page has its answers.
    await answeredAll(page, "start_input_meter");
    await page.clock.runFor(120);
    await settle();
    const now = await page.evaluate(() => Date.now());
    const count = sent(page, "start_input_meter").length;
    for (; seen < count; seen++) times.push(now);
  }
  return times;
}

test("audio: failing meter starts back off 0.5, 1, 2, 4, 8, 8 s; false answers ask again every tick", async () => {
  plant(baseSettings());
  script(pageScript({ meterStarts: ["AudioCaptureFailed"] }));
  // The clock belongs to the whole browser context: this test has a browser of its own.
  const timed = await launchBrowser();
  after(() => timed.close());
  const page = await open("audio", { clock: true, within: timed });
  await page.getByRole("meter", { name: "Microphone level" }).waitFor();
  await until(() => sent(page, "start_input_meter").length > 0, "the first meter start");
  assert.equal(sent(page, "start_input_meter").length, 1);
  await settle();
  const t0 = await page.evaluate(() => Date.now());
  const times = [t0, ...(await meterStartTimes(page, 200))];
  const gaps = times.slice(1, 7).map((t, i) => t - times[i]);
  if (process.env.MURMIA_DEBUG) console.log(times.map((t) => t - t0), page.commands.filter((c) => c.cmd.includes("meter")).slice(0, 12));
  const expected = [500, 1000, 2000, 4000, 8000, 8000];
  gaps.forEach((g, i) => assert.ok(g >= expected[i] && g <= expected[i] + 240, `gap ${i}: ${g} for ${expected[i]}`));
  await page.getByText("Could not capture audio", { exact: false }).or(page.locator(".field-error[role=alert]")).first().waitFor();
  await page.close();

  script(pageScript({ meterStarts: [false] }));
  const quiet = await open("audio", { clock: true, within: timed });
  await until(() => sent(quiet, "start_input_meter").length === 1);
  const more = await meterStartTimes(quiet, 10);
  assert.ok(more.length >= 9, `false answers asked again ${more.length} times in 10 ticks`);
  assert.equal(await quiet.locator(".field-error[role=alert]").count(), 0);
  await quiet.close();
});

test("audio: a filter sample recorded and previewed, the A/B player keeps its position, leaving stops a recording", async () => {
  plant(baseSettings());
  script(pageScript());
  const page = await open("audio");
  const renderings = previewRenderings(page);
  await page.getByText("Audio processing").click();
  await page.getByText("Record a sample on this page first.").waitFor();
  // The record button and the player's stop share the text "Stop": the record button is found by its place.
  const record = page.locator(".sample-block > .btn").first();
  const recordShows = (text) => until(async () => (await record.textContent()) === text && (await record.isEnabled()), text);
  await page.getByRole("button", { name: "Record sample" }).click();
  await recordShows("Stop");
  await page.getByText("This microphone is audible now.").waitFor();
  const rendered = renderings.count;
  await record.click();
  await page.getByText("Peak -6.0 dBFS, RMS 0.125").waitFor();
  await page.getByRole("button", { name: "Record sample" }).waitFor();
  // The stop's preview is replaced by a fresh rendering once the recording flag has settled; the player is used
  // once that rendering is in place.
  await renderings.settled(rendered + 1);

  const original = page.locator("audio[data-version=original]");
  await until(async () => (await original.evaluate((a) => a.readyState)) >= 1, "the original loads");
  await abSwitchKeepsPosition(page, 1);

  // A switch saves the preset's order, and the preview follows.
  const previews = sent(page, "preview_dsp").length;
  await page.getByRole("switch", { name: "Noise reduction", exact: true }).click();
  await until(() => stored().presets[0].order.at(-1)?.kind === "rnnoise");
  await until(() => sent(page, "preview_dsp").length > previews, "the preview runs again");

  // Recording, then leaving the section, stops the sample.
  await record.click();
  await recordShows("Stop");
  const stops = sent(page, "stop_filter_sample").length;
  await page.getByRole("navigation").getByRole("button", { name: "Word replacement" }).click();
  await until(() => sent(page, "stop_filter_sample").length === stops + 1, "leaving stops the recording");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("word replacement: copying the system group, a keyboard reorder with its announcement, a pasted tab rolled back", async () => {
  plant(
    baseSettings({
      textReplacements: {
        enabled: false,
        groups: [
          { id: "system-russian-formal", name: "", enabled: false, presetId: "russian-formal", rules: [] },
          { id: "g-b", name: "Beta", enabled: true, presetId: null, rules: [{ from: "teh", to: "the", caseSensitive: false }] },
        ],
      },
    }),
  );
  script(pageScript({ refuseControlCharacters: true }));
  const page = await open("filters");
  await page.getByRole("button", { name: "Create custom copy" }).click();
  await until(() => stored().textReplacements.groups.length === 3);
  const groups = stored().textReplacements.groups;
  assert.equal(stored().textReplacements.enabled, true);
  assert.deepEqual(
    groups.map((g) => [g.name, g.enabled, g.rules.length]),
    [["", false, 0], ["Russian formal (copy)", true, 16], ["Beta", true, 1]],
  );

  // Third group onto the first, from the keyboard.
  const handle = page.getByRole("button", { name: "Move group Beta" });
  await handle.focus();
  await page.keyboard.press("Space");
  await page.getByText("Group 3 picked up.").waitFor();
  await page.keyboard.press("ArrowUp");
  await page.getByText("Group position 2.").waitFor();
  await page.keyboard.press("ArrowUp");
  await page.getByText("Group position 1.").waitFor();
  await page.keyboard.press("Space");
  await page.getByText("Group order saved.").waitFor();
  await until(() => stored().textReplacements.groups[0].name === "Beta");
  assert.deepEqual(
    stored().textReplacements.groups.map((g) => g.id.startsWith("g-b") ? "Beta" : g.presetId ?? "copy"),
    ["Beta", "russian-formal", "copy"],
  );
  // Escape cancels a move and still asks the window to cancel a dictation.
  const cancels = sent(page, "cancel_dictation").length;
  await page.getByRole("button", { name: "Move group Beta" }).focus();
  await page.keyboard.press("Space");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Escape");
  await page.getByText("Group move cancelled.").waitFor();
  assert.equal(sent(page, "cancel_dictation").length, cancels + 1);
  assert.equal(stored().textReplacements.groups[0].name, "Beta");

  // A pasted tab is refused by the native check; the page shows the stored rule again.
  const find = page.getByRole("region", { name: "Beta" }).getByRole("textbox", { name: "Find 1" });
  await find.focus();
  await page.evaluate(() => {
    const el = document.activeElement;
    el.value = "te\th";
    el.dispatchEvent(new InputEvent("input", { bubbles: true }));
  });
  await page.getByText("Invalid request").first().waitFor();
  await until(async () => (await find.inputValue()) === "teh", "the refused term is rolled back");
  assert.equal(stored().textReplacements.groups[0].rules[0].from, "teh");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("a change on a page reaches settings://changed in the main window and the overlay", async () => {
  plant(baseSettings());
  script(pageScript({ announceSaves: true }));
  const overlay = await browser.context.newPage();
  await overlay.goto(host.overlay, { waitUntil: "load" });
  await overlay.evaluate(() =>
    window.__MURMIA_BRIDGE__.listen("settings://changed", (e) => (window.__changed = e.payload)),
  );
  const page = await open("filters");
  await page.evaluate(() =>
    window.__MURMIA_BRIDGE__.listen("settings://changed", (e) => (window.__changed = e.payload)),
  );
  await page.getByRole("switch", { name: "Enable word replacement" }).click();
  for (const p of [page, overlay]) {
    await until(async () => (await p.evaluate(() => window.__changed?.textReplacements?.enabled)) === true);
  }
  await overlay.close();
  await page.close();
});

test("Russian: the four pages carry no English text; Вы / Ваш and 1,5", async () => {
  plant(baseSettings({ uiLanguage: "ru" }));
  script(pageScript());
  const page = await open("filters");
  await page.getByText("Вы / Ваш", { exact: true }).waitFor();
  const english = ["Russian formal", "Create group", "Word replacement", "Retain pauses", "Input device", "Dictation sounds",
    "Transcription provider", "Record sample", "Speech language", "Global hotkey", "Connection", "Auto-detect"];
  const texts = [];
  for (const [section, rail] of [["filters", null], ["audio", "Запись и звук"], ["transcription", "Расшифровка"]]) {
    if (rail) await page.getByRole("navigation").getByRole("button", { name: rail }).click().catch(() => {});
    await page.locator(`[data-section=${section}]`).waitFor().catch(async () => {
      await page.goto(`${host.main}?section=${section}`);
    });
    await page.getByRole("heading", { level: 1 }).waitFor();
    if (section === "audio") {
      await page.getByRole("slider", { name: "Оставлять паузы: 1,5 с" }).waitFor();
      await page.getByText("Обработка звука").click();
    }
    if (section === "transcription") await page.getByText("Повторы и тайм-ауты").click();
    texts.push(await page.evaluate(() => document.body.innerText));
  }
  for (const text of texts) {
    for (const e of english) assert.ok(!text.includes(e), e);
    assert.ok(!/\{[a-z]+\}/.test(text), "a placeholder left unfilled");
  }
  await page.close();
});
