// The history, statistics and storage pages of the real program (build/murmia under its test switch) in headless
// Chromium, over a history database written through the program's own store (tests/e2e/host/history_fixture.cpp)
// and real WAV files in its audio folder. One program for the whole file, in New York's time zone, as is every
// browser context here; the statistics rows lie in March 2036, when daylight saving begins on the 9th.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium, chromiumArgs, hangGuardMs, repo, until, wavBytes } from "./support.mjs";
import { startProgram, callCommand } from "./program.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;
const ru = (await import(join(repo, "src/app/locale/embedded/ui_text_ru.json"), { with: { type: "json" } })).default;

const zone = "America/New_York";
const fixtureExe = join(repo, "build/tests/murmia_history_fixture");
const shots = join(repo, "build/screenshots/history-pages");
const now = Date.now();
const ago = (ms) => new Date(now - ms).toISOString();
const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const uuid = (group, n) => `${group}-0000-4000-8000-${String(n).padStart(12, "0")}`;

// Card states as the program stores them; the processing one is written once the program runs, since a start
// settles every processing row it finds.
const cards = {
  failed: uuid("c0000001", 1),
  blank: uuid("c0000001", 2),
  truncated: uuid("c0000001", 3),
  tone: uuid("c0000001", 4),
  processing: uuid("c0000001", 5),
};
const cardRows = [
  { id: cards.failed, createdAt: ago(1 * HOUR), status: "failed", transcript: null, lastErrorCode: "NetworkUnavailable", durationMs: 2000 },
  { id: cards.blank, createdAt: ago(2 * HOUR), transcript: "   ", processedAudioPath: "blank.wav", durationMs: 1000 },
  {
    id: cards.truncated,
    createdAt: ago(3 * HOUR),
    transcript: "Cut short at the size limit",
    lastErrorCode: "RecordingTruncated",
    rawAudioPath: "truncated.raw.wav",
    processedAudioPath: "truncated.wav",
    durationMs: 1000,
  },
  { id: cards.tone, createdAt: ago(4 * HOUR), transcript: "Three seconds of a steady tone", processedAudioPath: "tone.wav", durationMs: 3000 },
];
// Search rows: every seventh speaks of apples.
const searchRows = [...Array(70).keys()].map((i) => ({
  id: uuid("a0000002", i),
  createdAt: ago(5 * HOUR + i * 60_000),
  transcript: i % 7 === 0 ? `Note ${i}: buy apples and bread` : `Note ${i}: call the office about pears`,
}));
// Ten days old: kept under "30d", gone under "7d".
const oldRows = [1, 2, 3].map((i) => ({
  id: uuid("b0000003", i),
  createdAt: ago(10 * DAY + i * HOUR),
  transcript: `Old dictation ${i}`,
  processedAudioPath: `old-${i}.wav`,
}));
// Statistics: 15 March 2036 at noon in New York; "7" covers 9 March 00:00 EST to 16 March 00:00 EDT.
const stat = (n, createdAt, durationMs) => ({ id: uuid("d0000004", n), createdAt, durationMs, transcript: `Usage ${n}` });
const statRows = [
  stat(1, "2036-03-09T04:59:00Z", 1_000), // 8 March, 23:59 EST: in "30", not in "7"
  stat(2, "2036-03-09T05:00:00Z", 1_000_000), // 9 March, 00:00 EST
  stat(3, "2036-03-10T03:30:00Z", 1_599_000), // 9 March, 23:30 EDT
  stat(4, "2036-03-16T03:59:00Z", 1_000_000), // 15 March, 23:59 EDT
  stat(5, "2036-03-16T04:00:00Z", 7_000), // 16 March, 00:00 EDT: in neither
];
// Requests on most days before the seven, each with a reported price, so the thirty days have a chart to show.
const earlier = [...Array(22).keys()]
  .filter((d) => d % 5 !== 3)
  .flatMap((d) =>
    [...Array(1 + ((d * 7) % 4)).keys()].map((k) => ({
      recordingId: statRows[0].id,
      at: new Date(Date.UTC(2036, 1, 15 + d, 17, k)).toISOString(),
      cost: 0.0012 * (1 + ((d + k) % 3)),
    })),
  );
const statAttempts = [
  ...earlier,
  { recordingId: statRows[0].id, at: statRows[0].createdAt, cost: 0.0125 },
  { recordingId: statRows[1].id, at: statRows[1].createdAt },
  { recordingId: statRows[3].id, at: statRows[3].createdAt },
  { recordingId: statRows[3].id, at: statRows[3].createdAt },
];

const writeHistory = (dir, fixture) =>
  execFileSync(fixtureExe, [join(dir, "appdata/Murmia/history.sqlite")], { input: JSON.stringify(fixture) });
const writeSettings = (dir, members) =>
  execFileSync(fixtureExe, ["--settings", join(dir, "appdata/Murmia/settings.json")], { input: JSON.stringify(members) });

let program, browser;
const baseSettings = { firstRunComplete: true, theme: "light", uiLanguage: "en", retention: "30d", storageLimit: "10gb", retentionPolicyConfirmed: true };

before(async () => {
  program = await startProgram({
    env: { TZ: zone },
    prepare(dir) {
      const audio = join(dir, "appdata/Murmia/audio");
      mkdirSync(audio, { recursive: true });
      writeSettings(dir, baseSettings);
      for (const name of ["blank.wav", "truncated.wav", "truncated.raw.wav", "old-1.wav", "old-2.wav", "old-3.wav"]) {
        writeFileSync(join(audio, name), wavBytes(1, 16000));
      }
      writeFileSync(join(audio, "tone.wav"), wavBytes(3, 48000));
      writeHistory(dir, { recordings: [...cardRows, ...searchRows, ...oldRows, ...statRows], attempts: statAttempts });
    },
  });
  writeHistory(program.dir, {
    recordings: [{ id: cards.processing, createdAt: ago(30 * 60_000), status: "processing", transcript: null, attemptCount: 1 }],
  });
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  if (program) {
    const ended = await program.stop();
    assert.equal(ended.code, 0, program.log.slice(-30).join("\n"));
  }
});


// A page of the main window on a section, with the bridge calls it sends; each in a context of its own, since a
// page clock belongs to the whole context. Closing the page closes its context.
async function open(section, { clock, timezoneId = zone } = {}) {
  const context = await browser.newContext({ timezoneId, locale: "en-US" });
  context.setDefaultTimeout(hangGuardMs);
  // The object URLs the page makes and releases, by address; a blob: address cannot be fetched under the CSP.
  await context.addInitScript(() => {
    const made = (window.__blobs = new Map());
    const released = (window.__released = new Set());
    const create = URL.createObjectURL.bind(URL);
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.createObjectURL = (b) => {
      const u = create(b);
      made.set(u, b);
      return u;
    };
    URL.revokeObjectURL = (u) => (released.add(u), revoke(u));
  });
  const page = await context.newPage();
  page.once("close", () => void context.close());
  const problems = [];
  const sent = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) sent.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || "null") });
  });
  if (clock) await page.clock.install({ time: clock });
  await page.goto(`${program.urls.main}?section=${section}`, { waitUntil: "load" });
  await page.getByRole("navigation").waitFor();
  return { page, problems, sent };
}

// Settings change the way the settings pages change them: the whole record under the next write number, saved
// through the bridge.
async function settle(page, changes) {
  const current = (await callCommand(page, "get_settings")).value;
  const settings = { ...current, ...changes, writeSeq: current.writeSeq + 1 };
  const saved = await callCommand(page, "save_settings", { settings });
  assert.deepEqual({ ...saved.value }, settings, JSON.stringify(saved.rejected));
}

// The window scrolls inside its page area, so a whole-page picture needs a window as tall as that content.
async function shot(page, name, { whole = true, most = 4000 } = {}) {
  if (whole) {
    const tall = await page.evaluate(() =>
      Math.max(...[...document.querySelectorAll("*")].filter((e) => e.scrollHeight > e.clientHeight + 1).map((e) => e.scrollHeight - e.clientHeight)),
    );
    await page.setViewportSize({ width: 1280, height: Math.min(most, 720 + Math.max(0, tall)) });
    await page.evaluate(() => document.querySelectorAll("*").forEach((e) => e.scrollTop && (e.scrollTop = 0)));
  }
  await page.screenshot({ path: join(shots, `${name}.png`) });
  if (whole) await page.setViewportSize({ width: 1280, height: 720 });
}

const card = (page, id) => page.locator(`article.history-card[data-id="${id}"]`);
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

const cardStates = [
  { name: "processing", id: cards.processing, text: en.processingAudio, status: null },
  { name: "failed without audio", id: cards.failed, text: en.transcriptUnavailable, status: `${en.errNetwork} ${en.retryUnavailable}` },
  { name: "blank transcript", id: cards.blank, text: en.emptyTranscript, status: null },
  { name: "truncated but completed", id: cards.truncated, text: "Cut short at the size limit", status: en.errTruncated },
];

test("history cards from the program's rows: each state shows its text, status line and actions", async () => {
  const { page, problems } = await open("history");
  for (const c of cardStates) {
    const el = card(page, c.id);
    await el.waitFor();
    assert.match(await el.locator(".transcript").innerText(), new RegExp(escape(c.text)), c.name);
    const status = el.getByRole("status").filter({ hasText: /./ }).locator("xpath=self::p");
    assert.equal((await status.count()) ? await status.innerText() : null, c.status, c.name);
  }
  const actions = async (id) => card(page, id).locator(".card-actions button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
  assert.deepEqual(await actions(cards.processing), [en.cancelRetry, en.details, en.delete]);
  assert.deepEqual(await actions(cards.failed), [en.details, en.delete]);
  assert.ok((await actions(cards.truncated)).includes(en.reprocessOriginal), "the original can be reprocessed");
  assert.ok((await actions(cards.blank)).includes(en.copy));
  const details = card(page, cards.truncated).getByRole("button", { name: en.details });
  await details.click();
  assert.equal(await details.getAttribute("aria-expanded"), "true");
  for (const theme of ["light", "dark"]) {
    await settle(page, { theme });
    await until(() => page.evaluate((t) => document.documentElement.classList.contains("dark") === (t === "dark"), theme), "the theme");
    await shot(page, `history-en-${theme}`, { most: 1900 });
  }
  await settle(page, { theme: "light" });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a typed query goes to the program once, after the wait, and shows only its matching cards", async () => {
  const { page, sent } = await open("history", { clock: new Date(now) });
  const shown = page.locator("article.history-card");
  await until(async () => (await shown.count()) === 50, "the first page");
  await page.getByRole("button", { name: en.loadMore }).click();
  await until(async () => (await shown.count()) > 50, "the second page");
  await page.clock.pauseAt(new Date(now + 60_000));
  const searches = () => sent.filter((c) => c.cmd === "list_history_summaries" && c.args?.query !== undefined);
  await page.getByRole("searchbox", { name: en.search }).pressSequentially("APPL");
  await page.clock.runFor(219);
  assert.equal(searches().length, 0, "nothing sent before the wait is over");
  await page.clock.runFor(1);
  const apples = searchRows.filter((r) => r.transcript.includes("apples"));
  await until(async () => (await shown.count()) === apples.length, "the search answer");
  assert.deepEqual(searches().map((c) => c.args.query), ["APPL"]);
  assert.deepEqual(await shown.evaluateAll((els) => els.map((e) => e.dataset.id)), apples.map((r) => r.id));
  await page.getByRole("button", { name: en.clearSearch }).click();
  await page.clock.runFor(300);
  await until(async () => (await shown.count()) === 50, "the whole list again");
  await page.close();
});

test("Full plays and seeks the program's file; For API plays its 16 kHz preview, released when the card goes", async () => {
  const { page, problems } = await open("history");
  const tone = card(page, cards.tone);
  const audio = tone.locator("audio");
  await tone.getByRole("button", { name: en.listen }).click();
  await tone.getByRole("button", { name: en.pause }).waitFor();
  const src = await audio.getAttribute("src");
  assert.match(src, /\/asset\//);
  assert.ok(src.endsWith("tone.wav"), src);
  await until(() => audio.evaluate((a) => a.duration > 2.9 && a.duration < 3.1), "the file's length");
  await audio.evaluate((a) => (a.currentTime = 2.5));
  await until(() => audio.evaluate((a) => a.currentTime >= 2.5 || a.ended), "the seek");
  await until(async () => (await tone.getByRole("button", { name: en.listen }).count()) === 1 || (await audio.evaluate((a) => a.ended)), "the end");

  await tone.getByRole("radio", { name: en.audioForApi }).click();
  await until(async () => ((await audio.getAttribute("src")) ?? "").startsWith("blob:"), "the preview");
  const blob = await audio.getAttribute("src");
  const header = await page.evaluate((u) => window.__blobs.get(u).arrayBuffer().then((b) => {
    const v = new DataView(b);
    return { type: String.fromCharCode(...new Uint8Array(b, 8, 4)), rate: v.getUint32(24, true), channels: v.getUint16(22, true) };
  }), blob);
  assert.deepEqual(header, { type: "WAVE", rate: 16000, channels: 1 });
  await tone.getByRole("button", { name: en.listen }).click();
  await until(() => audio.evaluate((a) => !a.paused && a.currentTime > 0), "the preview playing");
  await tone.getByRole("button", { name: en.pause }).click();

  await tone.getByRole("button", { name: en.delete }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: en.delete }).click();
  await until(async () => (await tone.count()) === 0, "the card to go");
  assert.equal(await page.evaluate((u) => window.__released.has(u), blob), true, "the preview's object URL is released");
  assert.equal(await card(page, cards.blank).count(), 1, "the other cards stay");
  assert.deepEqual(problems, []);
  await page.close();
});

test("statistics from the program's ledgers: local days sent as UTC across the change to summer time", async () => {
  const { page, sent, problems } = await open("history", { clock: new Date("2036-03-15T12:00:00-04:00") });
  const scripts = [];
  page.on("request", (r) => r.url().includes("/assets/statistics-") && scripts.push(r.url()));
  await card(page, cards.failed).waitFor();
  assert.equal(scripts.length, 0, "nothing of the statistics module before the section is shown");
  await page.getByRole("button", { name: en.navStatistics }).click();
  await page.getByRole("group", { name: en.statisticsPeriod }).waitFor();
  assert.ok(scripts.some((u) => u.endsWith(".js")) && scripts.some((u) => u.endsWith(".css")));
  const loads = () => sent.filter((c) => c.cmd === "get_usage_statistics").map((c) => c.args);
  const metric = (name) => page.locator(".metric-strip").getByRole("button", { name: new RegExp(`^${escape(name)}`) });

  await page.getByRole("button", { name: en.statisticsDays7 }).click();
  await until(() => loads().some((a) => a.start === "2036-03-09T05:00:00.000Z"), "the seven days");
  assert.deepEqual(loads().at(-1), { start: "2036-03-09T05:00:00.000Z", end: "2036-03-16T04:00:00.000Z" });
  await page.getByText("59 min.", { exact: true }).waitFor();
  assert.equal(await page.getByRole("columnheader", { name: en.statisticsModelCost }).count(), 0, "no cost reported in these days");
  assert.equal(await metric(en.statisticsMetricCost).count(), 0);
  await page.getByRole("img", { name: new RegExp(`^${en.statisticsMetricRequests}, ${en.statisticsChartUnitRequests}, `) }).waitFor();

  await page.getByRole("button", { name: en.statisticsDays30 }).click();
  await until(() => loads().at(-1).start === "2036-02-15T05:00:00.000Z", "the thirty days");
  assert.deepEqual(loads().at(-1), { start: "2036-02-15T05:00:00.000Z", end: "2036-03-16T04:00:00.000Z" });
  await page.getByText("1 hr 0 min.", { exact: true }).waitFor();
  await page.getByRole("columnheader", { name: en.statisticsModelCost }).waitFor();
  await metric(en.statisticsMetricCost).click();

  // A deletion elsewhere reaches the page as history://changed; it loads the same range again.
  const before = loads().length;
  const gone = await callCommand(page, "delete_history_item", { id: statRows[2].id });
  assert.ok(!gone.rejected, JSON.stringify(gone));
  await until(() => loads().length === before + 1, "the reload");
  assert.deepEqual(loads().at(-1), { start: "2036-02-15T05:00:00.000Z", end: "2036-03-16T04:00:00.000Z" });
  await page.getByText("33 min.", { exact: true }).waitFor();

  for (const theme of ["light", "dark"]) {
    await settle(page, { theme });
    await until(() => page.evaluate((t) => document.documentElement.classList.contains("dark") === (t === "dark"), theme), "the theme");
    await shot(page, `statistics-en-${theme}`);
  }
  await settle(page, { theme: "light" });

  // A range that ends before it begins asks nothing of the program.
  await page.getByRole("button", { name: en.statisticsCustom }).click();
  await page.getByLabel(en.dateFrom, { exact: true }).fill("2036-03-14");
  await until(() => loads().at(-1).start === "2036-03-14T04:00:00.000Z", "the custom range");
  const count = loads().length;
  await page.getByLabel(en.dateTo, { exact: true }).fill("2036-03-13");
  await page.getByText(en.statisticsChooseValidRange).waitFor();
  await page.clock.runFor(1000);
  assert.equal(loads().length, count);
  assert.deepEqual(problems, []);
  await page.close();
});

test("statistics where summer time begins at midnight: the day starts at 01:00 and the program takes the range", async () => {
  // In Santiago the clocks go from 00:00 to 01:00 on 7 September 2036.
  const { page, sent, problems } = await open("statistics", { clock: new Date("2036-09-13T12:00:00-03:00"), timezoneId: "America/Santiago" });
  await page.getByRole("button", { name: en.statisticsDays7 }).click();
  const range = { start: "2036-09-07T04:00:00.000Z", end: "2036-09-14T03:00:00.000Z" };
  await until(() => sent.some((c) => c.cmd === "get_usage_statistics" && c.args.start === range.start), "the seven days");
  assert.deepEqual(sent.filter((c) => c.cmd === "get_usage_statistics").at(-1).args, range);
  await page.getByText(en.statisticsEmpty).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0, "no refusal shown");
  assert.deepEqual(problems, []);
  await page.close();
});

test("in Russian the three pages show no English text of the catalogue, and read by role and name", async () => {
  const english = Object.entries(en)
    .filter(([k, v]) => ru[k] !== v && v.length > 3 && !v.includes("{"))
    .map(([, v]) => v);
  const { page: first } = await open("history");
  await settle(first, { uiLanguage: "ru" });
  await first.close();
  for (const section of ["history", "statistics", "historySettings"]) {
    const { page, problems } = await open(section, { clock: new Date("2036-03-15T12:00:00-04:00") });
    if (section === "history") {
      await page.getByRole("searchbox", { name: ru.search }).waitFor();
      await card(page, cards.truncated).getByRole("button", { name: ru.details }).waitFor();
    }
    if (section === "statistics") {
      await page.getByRole("group", { name: ru.statisticsPeriod }).waitFor();
      await page.getByRole("button", { name: ru.statisticsDays30 }).click();
      await page.getByRole("columnheader", { name: ru.statisticsModelCost }).waitFor();
    }
    if (section === "historySettings") {
      await page.getByLabel(ru.keepRecordings).selectOption("7d");
      await page.getByText(ru.retentionEntriesToDelete).first().waitFor();
      await page.getByRole("button", { name: ru.retentionApply }).click();
      await page.getByRole("alertdialog", { name: ru.retentionConfirmTitle }).waitFor();
    }
    const shown = await page.evaluate(
      () =>
        document.body.innerText +
        " " +
        [...document.querySelectorAll("[aria-label],[title],[placeholder]")]
          .map((e) => e.getAttribute("aria-label") ?? e.getAttribute("title") ?? e.getAttribute("placeholder"))
          .join(" "),
    );
    assert.deepEqual(english.filter((t) => shown.includes(t)), [], section);
    const name = section === "historySettings" ? "storage-dialog" : section;
    for (const theme of ["light", "dark"]) {
      await settle(page, { theme });
      await until(() => page.evaluate((t) => document.documentElement.classList.contains("dark") === (t === "dark"), theme), "the theme");
      await shot(page, `${name}-ru-${theme}`, { whole: section !== "historySettings", most: 1900 });
    }
    await settle(page, { theme: "light" });
    if (section === "historySettings") await page.keyboard.press("Escape");
    assert.deepEqual(problems, [], section);
    await page.close();
  }
  const { page: last } = await open("history");
  await settle(last, { uiLanguage: "en" });
  await last.close();
});

test("storage: a recording deleted between preview and confirmation is refused, the fresh figures shown, then applied", async () => {
  const { page, sent, problems } = await open("historySettings");
  const cancels = () => sent.filter((c) => c.cmd === "cancel_dictation").length;
  const keep = page.getByLabel(en.keepRecordings);
  await keep.selectOption("7d");
  const figures = page.locator(".preview-figures dd").first();
  await until(async () => (await figures.count()) && (await figures.innerText()) === String(oldRows.length), "the preview");
  await page.getByRole("button", { name: en.retentionApply }).click();
  const dialog = page.getByRole("alertdialog", { name: en.retentionConfirmTitle });
  await dialog.getByText(`${en.retentionEntriesToDelete}: ${oldRows.length};`).waitFor();

  // Escape closes the dialog, puts the stored choice back and cancels dictation once.
  const before = cancels();
  await page.keyboard.press("Escape");
  await until(async () => (await dialog.count()) === 0, "the dialog to close");
  assert.equal(await keep.inputValue(), "30d");
  await until(() => cancels() === before + 1, "one cancel");

  await keep.selectOption("7d");
  await until(async () => (await figures.count()) && (await figures.innerText()) === String(oldRows.length), "the preview again");
  await page.getByRole("button", { name: en.retentionApply }).click();
  await dialog.getByText(`${en.retentionEntriesToDelete}: ${oldRows.length};`).waitFor();
  for (const theme of ["light", "dark"]) {
    await settle(page, { theme });
    await until(() => page.evaluate((t) => document.documentElement.classList.contains("dark") === (t === "dark"), theme), "the theme");
    await shot(page, `storage-dialog-en-${theme}`, { whole: false });
  }
  await settle(page, { theme: "light" });
  await until(async () => (await dialog.count()) === 1, "the dialog kept through the theme");

  const deleted = await callCommand(page, "delete_history_item", { id: oldRows[0].id });
  assert.ok(!deleted.rejected, JSON.stringify(deleted));
  await dialog.getByRole("button", { name: en.retentionApply }).click();
  await dialog.getByRole("alert").filter({ hasText: en.retentionApplyFailed }).waitFor();
  await dialog.getByText(`${en.retentionEntriesToDelete}: ${oldRows.length - 1};`).waitFor();
  await dialog.getByRole("button", { name: en.retentionApply }).click();
  await page.getByText(`Storage settings applied. Deleted entries: ${oldRows.length - 1}.`).waitFor();
  assert.equal(await dialog.count(), 0);
  const applies = sent.filter((c) => c.cmd === "apply_retention_settings");
  assert.equal(applies.length, 2);
  assert.equal(applies[1].args.settings.retention, "7d");

  const stored = await callCommand(page, "get_settings");
  assert.equal(stored.value.retention, "7d");
  const left = await callCommand(page, "list_history_summaries", {});
  const ids = new Set(left.value.items.map((r) => r.id));
  assert.ok(oldRows.every((r) => !ids.has(r.id)), "the old recordings are gone");
  assert.ok(ids.has(cards.blank), "the recent ones stay");
  assert.deepEqual(problems, []);
  await page.close();
});
