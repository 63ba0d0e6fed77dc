// The history, statistics and storage pages in headless Chromium, over the test host with scripted answers for
// the history, usage and retention commands (tests/e2e/host/scripted_native.mjs) and real WAV files served
// through the host's asset scope.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, rmSync, mkdirSync, unlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, chromiumArgs, hangGuardMs, launchBrowser, repo, startHost, until, wavBytes } from "./support.mjs";
import { listPage, makeHistory, scriptCommands, usageOf } from "./host/scripted_native.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;
const ru = (await import(join(repo, "src/app/locale/embedded/ui_text_ru.json"), { with: { type: "json" } })).default;

let host, browser, dataRoot, audioDir;
const plant = (s) => writeFileSync(join(dataRoot, "settings.json"), JSON.stringify({ writeSeq: 1, theme: "light", hotkey: "Ctrl+Shift+Space", ...s }));
const shots = join(repo, "build/screenshots");

before(async () => {
  dataRoot = mkdtempSync(join(tmpdir(), "murmia-pages-"));
  audioDir = join(dataRoot, "Murmia", "audio");
  mkdirSync(audioDir, { recursive: true });
  mkdirSync(shots, { recursive: true });
  host = await startHost(dataRoot);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataRoot, { recursive: true, force: true });
});


// A page clock belongs to the whole browser context, so a page with one gets a context of its own.
async function open(section, handlers, { context, clock } = {}) {
  let own = null;
  if (!context && clock) own = await zoneContext("UTC");
  const page = await (context ?? own?.context ?? browser.context).newPage();
  if (own) {
    const close = page.close.bind(page);
    page.close = async () => (await close(), await own.close());
  }
  const problems = [];
  const sent = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) sent.push(decodeURIComponent(m[1]));
  });
  const calls = await scriptCommands(page, handlers);
  if (clock) await page.clock.install({ time: clock });
  await page.goto(`${host.main}?section=${section}`, { waitUntil: "load" });
  await page.getByRole("navigation").waitFor();
  return { page, calls, problems, sent };
}

const cardStates = [
  { name: "processing", row: { status: "processing", transcript: null }, text: en.processing, status: null, actions: [en.cancelRetry, en.details, en.delete] },
  {
    name: "failed without audio",
    row: { status: "failed", transcript: null, processedAudioPath: null, lastErrorCode: "NetworkUnavailable" },
    text: en.transcriptUnavailable,
    status: `${en.errNetwork} ${en.retryUnavailable}`,
    actions: [en.details, en.delete],
  },
  { name: "blank transcript", row: { transcript: "   " }, text: en.emptyTranscript, status: null, actions: [en.copy, en.retry, en.details, en.delete] },
  {
    name: "truncated but completed",
    row: { transcript: "Cut short", lastErrorCode: "RecordingTruncated", rawAudioPath: "C:\\a\\raw.wav" },
    text: "Cut short",
    status: en.errTruncated,
    actions: [en.copy, en.retry, en.reprocessOriginal, en.details, en.delete],
  },
];

test("history cards: every state shows its text, status line and actions", async () => {
  plant({ uiLanguage: "en" });
  const rows = makeHistory(cardStates.length, (i) => cardStates[i].row);
  const { page, problems } = await open("history", {
    list_history_summaries: (a) => listPage(rows, a),
    api_key_configured: () => true,
  });
  const cards = page.locator("article.history-card");
  await until(async () => (await cards.count()) === cardStates.length, "the cards");
  for (const [i, c] of cardStates.entries()) {
    const card = cards.nth(i);
    assert.match(await card.locator(".transcript").innerText(), new RegExp(c.text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), c.name);
    const status = card.getByRole("status").filter({ hasText: /./ }).locator("xpath=self::p");
    assert.equal((await status.count()) ? await status.innerText() : null, c.status, c.name);
    const names = await card.locator(".card-actions button").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")));
    assert.deepEqual(names, c.actions, c.name);
  }
  await cards.nth(0).getByRole("button", { name: en.details }).click();
  assert.equal(await cards.nth(0).getByRole("button", { name: en.details }).getAttribute("aria-expanded"), "true");
  assert.deepEqual(problems, []);
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
    await page.screenshot({ path: join(shots, `history-en-${theme}.png`), fullPage: true });
  }
  await page.close();
});

test("a 2,000,000-character transcript shows a bounded part, the whole on demand, and the page stays responsive", async () => {
  plant({ uiLanguage: "en" });
  const long = "w".repeat(1_999_991) + " the end.";
  const rows = makeHistory(3, (i) => (i === 1 ? { transcript: long } : {}));
  const { page, problems } = await open("history", {
    list_history_summaries: (a) => listPage(rows, a),
    api_key_configured: () => true,
  });
  const cards = page.locator("article.history-card");
  await until(async () => (await cards.count()) === 3, "the cards");
  const card = cards.nth(1);
  const shown = await card.locator(".transcript").innerText();
  assert.ok(shown.length < 2000, `the card shows ${shown.length} characters`);
  assert.ok(shown.startsWith("w".repeat(1500) + "…"));
  const showAll = card.getByRole("button", { name: /^Show all/ });
  assert.equal(await showAll.innerText(), en.transcriptShowAll.replace("{count}", "2,000,000"));
  // The other cards answer at once: the details of the card below open.
  await cards.nth(2).getByRole("button", { name: en.details }).click();
  assert.equal(await cards.nth(2).getByRole("button", { name: en.details }).getAttribute("aria-expanded"), "true");

  await showAll.click();
  const whole = card.locator(".transcript-whole");
  await whole.waitFor();
  assert.equal(await whole.evaluate((e) => e.textContent.length), long.length);
  assert.ok(await whole.evaluate((e) => e.textContent.endsWith(" the end.")));
  // The whole text scrolls inside its card; the page still answers a click elsewhere.
  const box = await whole.boundingBox();
  assert.ok(box.height < 600, `the whole text takes ${box.height}px`);
  await cards.nth(0).getByRole("button", { name: en.details }).click();
  assert.equal(await cards.nth(0).getByRole("button", { name: en.details }).getAttribute("aria-expanded"), "true");
  await card.getByRole("button", { name: en.transcriptShowLess }).click();
  assert.equal(await card.locator(".transcript-whole").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a failed retry or reprocessing is one desktop notification (the native side's) and one toast in the window", async () => {
  plant({ uiLanguage: "en" });
  const rows = makeHistory(1, () => ({ rawAudioPath: "C:\\a\\raw.wav", status: "failed", lastErrorCode: "NetworkUnavailable" }));
  const { page, sent, problems } = await open("history", {
    list_history_summaries: (a) => listPage(rows, a),
    api_key_configured: () => true,
    retry_recording: () => {
      throw { code: "NetworkUnavailable" };
    },
    manual_reprocess: () => {
      throw { code: "NetworkUnavailable" };
    },
  });
  const card = page.locator("article.history-card");
  await card.waitFor();
  for (const [i, action] of [en.retry, en.reprocessOriginal].entries()) {
    await card.locator(".card-actions").getByRole("button", { name: action }).click();
    await until(async () => (await page.getByText(en.errNetwork, { exact: true }).count()) === i + 1, `the toast of ${action}`);
    await until(async () => (await card.locator(".card-actions").getByRole("button", { name: action }).count()) === 1, "the card free again");
  }
  assert.equal(sent.filter((c) => c === "show_system_notification").length, 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a card being recorded says so, then shows its processing and the stored length in its player", async () => {
  plant({ uiLanguage: "en" });
  const rows = makeHistory(1, () => ({ status: "processing", durationMs: 0, processedAudioPath: null, rawAudioPath: "rec.raw.wav", transcript: null, cost: null }));
  const { page, problems } = await open("history", {
    list_history_summaries: (a) => listPage(rows, a),
    api_key_configured: () => true,
  });
  const card = page.locator("article.history-card");
  await card.locator(".transcript").getByText(en.historyRecording).waitFor();
  assert.equal(await card.locator(".player-time-shown").innerText(), "0 sec. / --:--");
  await page.screenshot({ path: join(shots, "history-recording-en-light.png") });

  // The stop stores the length; the card now processes and its player knows the length.
  Object.assign(rows[0], { durationMs: 7000 });
  await host.emit("main", "history://changed", null);
  await card.locator(".transcript").getByText(en.processingAudio).waitFor();
  assert.equal(await card.locator(".card-meta").innerText().then((t) => t.includes("7 sec.")), true);
  await until(async () => (await card.locator(".player-time-shown").innerText()) === "0 sec. / 7 sec.", "the player's length");
  await page.screenshot({ path: join(shots, "history-processing-en-light.png") });
  assert.deepEqual(problems, []);
  await page.close();
});

// Colours as the page paints them, through a canvas (computed styles may be in oklch), and their WCAG contrast.
const contrastOf = (page, a, b) =>
  page.evaluate(
    ([a, b]) => {
      const lum = (css) => {
        const c = document.createElement("canvas");
        c.width = c.height = 1;
        const g = c.getContext("2d");
        g.fillStyle = css;
        g.fillRect(0, 0, 1, 1);
        const [r, gr, bl] = g.getImageData(0, 0, 1, 1).data;
        const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r) + 0.7152 * lin(gr) + 0.0722 * lin(bl);
      };
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    },
    [a, b],
  );

test("controls stand out 3:1 from their background, the search field has one focus ring, and the rail keeps its layout", async () => {
  plant({ uiLanguage: "ru" });
  const rows = makeHistory(2);
  const { page, problems } = await open("history", { list_history_summaries: (a) => listPage(rows, a), api_key_configured: () => true });
  const card = page.locator("article.history-card").first();
  await card.waitFor();
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
    const cardColour = await card.evaluate((e) => getComputedStyle(e).backgroundColor);
    const pageColour = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const track = await card.locator(".progress").evaluate((e) => getComputedStyle(e).backgroundColor);
    const searchEdge = await page.locator(".search-box").evaluate((e) => getComputedStyle(e).borderTopColor);
    assert.ok((await contrastOf(page, track, cardColour)) >= 3, `${theme}: the seek track`);
    assert.ok((await contrastOf(page, searchEdge, pageColour)) >= 3, `${theme}: the search field's edge`);
  }
  await page.evaluate(() => document.documentElement.classList.remove("dark"));

  await page.getByRole("searchbox").focus();
  await page.keyboard.press("a");
  assert.equal(await page.getByRole("searchbox").evaluate((e) => getComputedStyle(e).outlineStyle), "none");
  assert.equal(await page.locator(".search-box").evaluate((e) => getComputedStyle(e).outlineStyle), "solid");

  // Each item keeps its height when it becomes the current one, so nothing below it moves.
  const items = page.locator(".rail-item");
  const heights = async () => items.evaluateAll((all) => all.map((i) => i.getBoundingClientRect().height));
  const before = await heights();
  for (const label of ["Запись и звук", "Хранение и данные"]) {
    await page.getByRole("navigation").getByRole("button", { name: label }).click();
    await page.locator(".rail-item.current").filter({ hasText: label }).waitFor();
    assert.deepEqual(await heights(), before, label);
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("a typed query loads once, after the wait, and shows only the matching cards", async () => {
  plant({ uiLanguage: "en" });
  const rows = makeHistory(120);
  const { page, calls } = await open("history", { list_history_summaries: (a) => listPage(rows, a) }, { clock: new Date("2026-03-15T12:00:00Z") });
  const cards = page.locator("article.history-card");
  await until(async () => (await cards.count()) === 50, "the first page");
  await page.getByRole("button", { name: en.loadMore }).click();
  await until(async () => (await cards.count()) === 100, "the second page");
  await page.clock.pauseAt(new Date("2026-03-15T12:10:00Z"));
  const searches = () => calls.filter((c) => c.cmd === "list_history_summaries" && c.args.query !== undefined);
  await page.getByRole("searchbox", { name: en.search }).pressSequentially("APPL");
  await page.getByText(en.noSearchResults).waitFor();
  await page.clock.runFor(219);
  assert.equal(searches().length, 0);
  await page.clock.runFor(1);
  await until(async () => (await cards.count()) === 50, "the search answer");
  assert.deepEqual(searches().map((c) => c.args), [{ query: "APPL" }]);
  assert.ok((await cards.allInnerTexts()).every((t) => t.includes("apples")));
  await page.getByRole("button", { name: en.clearSearch }).click();
  await page.close();
});

test("copy shows Copied for 1,400 ms, and a second copy starts the time again", async () => {
  plant({ uiLanguage: "en" });
  const rows = makeHistory(1);
  const { page, calls } = await open(
    "history",
    { list_history_summaries: (a) => listPage(rows, a), copy_transcript: () => null },
    { clock: new Date("2026-03-15T12:00:00Z") },
  );
  await page.getByRole("button", { name: en.copy }).waitFor();
  // The time starts when the page has the copy's answer, a while after the host saw the call, and the paused clock
  // sets a timer at the time it shows then: the timers of 1,400 ms are counted, so the clock moves only once the
  // second copy's is set, never before it (its time would then start after the moves and never end).
  await page.evaluate(() => {
    const set = window.setTimeout;
    window.copiedTimers = 0;
    window.setTimeout = (fn, delay, ...rest) => {
      if (delay === 1400) window.copiedTimers += 1;
      return set.call(window, fn, delay, ...rest);
    };
  });
  const copiedTimers = () => page.evaluate(() => window.copiedTimers);
  await page.clock.pauseAt(new Date("2026-03-15T12:01:00Z"));
  await page.getByRole("button", { name: en.copy }).click();
  await page.getByRole("button", { name: en.copied }).waitFor();
  assert.equal(await copiedTimers(), 1);
  await page.clock.runFor(1000);
  await page.getByRole("button", { name: en.copied }).click();
  await until(() => calls.filter((c) => c.cmd === "copy_transcript").length === 2, "the second copy");
  await until(async () => (await copiedTimers()) === 2, "the second copy's answer");
  await page.clock.runFor(1399);
  assert.equal(await page.getByRole("button", { name: en.copied }).count(), 1);
  await page.clock.runFor(1);
  await page.getByRole("button", { name: en.copy }).waitFor();
  assert.deepEqual(calls.find((c) => c.cmd === "copy_transcript").args, { text: rows[0].transcript });
  await page.close();
});

test("Full plays and seeks the file the native side names; For API plays the preview bytes; a gone file disables play", async () => {
  plant({ uiLanguage: "en" });
  const file = join(audioDir, "rec-full.wav");
  writeFileSync(file, wavBytes(3, 16000));
  let rows = makeHistory(2, (i) => ({ durationMs: 3000, attemptCount: 1, processedAudioPath: i === 0 ? file : join(audioDir, "gone.wav") }));
  const { page, problems } = await open("history", {
    list_history_summaries: (a) => listPage(rows, a),
    // Windows separators, as the native side answers them.
    recording_audio_url: ({ id }) => (id === rows[0].id ? file.replaceAll("/", "\\") : null),
    recording_api_audio: () => wavBytes(1, 16000),
  });
  const first = page.locator("article.history-card").nth(0);
  const second = page.locator("article.history-card").nth(1);
  await first.getByRole("button", { name: en.listen }).click();
  await first.getByRole("button", { name: en.pause }).waitFor();
  const audio = first.locator("audio");
  assert.match(await audio.getAttribute("src"), /\/asset\//);
  await audio.evaluate((a) => (a.currentTime = 2));
  await until(() => audio.evaluate((a) => a.currentTime >= 2 || a.ended), "the seek");
  await first.getByRole("button", { name: en.pause }).click();
  await first.getByRole("button", { name: en.listen }).waitFor();

  // The provider version: an object URL, not started by itself, released when the card reloads its audio.
  await first.getByRole("radio", { name: en.audioForApi }).click();
  await until(async () => ((await audio.getAttribute("src")) ?? "").startsWith("blob:"), "the preview");
  const blob = await audio.getAttribute("src");
  assert.equal(await audio.evaluate((a) => a.paused), true);
  await until(async () => (await first.locator(".player-time-shown").innerText()).endsWith("1 sec."), "the preview's length");
  rows = rows.map((r, i) => (i === 0 ? { ...r, attemptCount: 2 } : r));
  await host.emit("main", "history://changed", null);
  await until(async () => (await audio.getAttribute("src")) !== blob, "the reload");
  const fetched = await page.evaluate((u) => fetch(u).then(() => "kept", () => "revoked"), blob);
  assert.equal(fetched, "revoked");

  // A file the native side no longer finds disables play until the card changes.
  const play = second.getByRole("button", { name: en.listen });
  await play.click();
  await until(() => play.isDisabled(), "play disabled");
  rows = rows.map((r, i) => (i === 1 ? { ...r, status: "failed", lastErrorCode: "StorageFailed" } : r));
  await host.emit("main", "history://changed", null);
  await until(async () => !(await play.isDisabled()) || (await second.getAttribute("data-status")) === "failed", "the reload");
  assert.deepEqual(problems, []);
  unlinkSync(file);
  await page.close();
});

async function zoneContext(timezoneId, locale = "en-US") {
  const profile = mkdtempSync(join(tmpdir(), "murmia-chromium-tz-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
    timezoneId,
    locale,
  });
  context.setDefaultTimeout(hangGuardMs);
  return { context, close: async () => (await context.close(), rmSync(profile, { recursive: true, force: true })) };
}

test("statistics: the module loads on first show; periods are local days sent as UTC, in any zone", async () => {
  plant({ uiLanguage: "en" });
  const zones = [
    ["Asia/Tokyo", "2026-03-15T12:00:00+09:00", "7", "2026-03-08T15:00:00.000Z", "2026-03-15T15:00:00.000Z"],
    ["America/New_York", "2026-03-15T12:00:00-04:00", "7", "2026-03-09T04:00:00.000Z", "2026-03-16T04:00:00.000Z"],
    // Daylight saving began on 8 March: the first day still starts at a winter midnight.
    ["America/New_York", "2026-03-15T12:00:00-04:00", "30", "2026-02-14T05:00:00.000Z", "2026-03-16T04:00:00.000Z"],
  ];
  for (const [zone, now, period, start, end] of zones) {
    const z = await zoneContext(zone);
    const days = [];
    const { page, calls } = await open(
      "history",
      {
        list_history_summaries: () => ({ items: [], nextCursor: null, hasMore: false }),
        get_usage_statistics: () => usageOf(days),
      },
      { context: z.context, clock: new Date(now) },
    );
    const scripts = [];
    page.on("request", (r) => r.url().includes("/assets/statistics-") && scripts.push(r.url()));
    await page.getByText(en.emptyHistory.split("{")[0]).waitFor();
    assert.equal(scripts.length, 0, "nothing of the statistics module before the section is shown");
    await page.getByRole("button", { name: en.navStatistics }).click();
    await page.getByRole("group", { name: en.statisticsPeriod }).waitFor();
    assert.ok(scripts.some((u) => u.endsWith(".js")) && scripts.some((u) => u.endsWith(".css")));
    await page.getByRole("button", { name: period === "7" ? en.statisticsDays7 : en.statisticsDays30 }).click();
    await until(() => calls.some((c) => c.cmd === "get_usage_statistics" && c.args.start === start), `the ${zone} range`);
    assert.deepEqual(calls.filter((c) => c.args.start === start).at(-1).args, { start, end });
    assert.equal(await page.getByRole("button", { name: period === "7" ? en.statisticsDays7 : en.statisticsDays30 }).getAttribute("aria-pressed"), "true");
    await page.close();
    await z.close();
  }
});

test("statistics: figures, hidden cost, invalid range, and a reload on history://changed that keeps the figures", async () => {
  plant({ uiLanguage: "en" });
  const day = (i) => `2026-03-${String(i + 1).padStart(2, "0")}`;
  let answer = usageOf([...Array(15).keys()].map(day), { cost: false, audioMs: 3_599_000 });
  let release;
  const { page, calls, problems } = await open(
    "statistics",
    {
      get_usage_statistics: async () => {
        if (release === undefined) return answer;
        await new Promise((r) => (release = r));
        return answer;
      },
    },
    { clock: new Date("2026-03-15T12:00:00Z") },
  );
  await page.getByText(en.statisticsAudio).waitFor();
  assert.equal(await page.getByText("59 min.", { exact: true }).count(), 1);
  assert.equal(await page.getByRole("columnheader", { name: en.statisticsModelCost }).count(), 0);
  assert.equal(await page.getByRole("button", { name: new RegExp(en.statisticsMetricCost) }).count(), 0);
  await page.getByRole("img", { name: new RegExp(`^${en.statisticsMetricRequests}, ${en.statisticsChartUnitRequests}, `) }).waitFor();

  // A reload keeps what is shown until its answer comes.
  answer = { ...answer, audioDurationMs: 3_600_000 };
  release = null;
  const before = calls.length;
  await host.emit("main", "history://changed", null);
  await until(() => calls.length === before + 1 && release !== null, "the reload");
  assert.equal(await page.getByText("59 min.", { exact: true }).count(), 1);
  release();
  await page.getByText("1 hr 0 min.", { exact: true }).waitFor();

  // An invalid custom range sends nothing.
  release = undefined;
  await page.getByRole("button", { name: en.statisticsCustom }).click();
  await page.getByLabel(en.dateFrom, { exact: true }).fill("2026-03-14");
  await until(() => calls.at(-1).args.start !== calls.at(-2).args.start, "the narrower range's load");
  const sentBefore = calls.length;
  await page.getByLabel(en.dateTo, { exact: true }).fill("2026-03-13");
  await page.getByText(en.statisticsChooseValidRange).waitFor();
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(calls.length, sentBefore);
  assert.deepEqual(problems, []);
  await page.close();
});

test("statistics over 30 days and with cost, for the screenshots in both themes and languages", async () => {
  for (const lang of ["en", "ru"]) {
    plant({ uiLanguage: lang });
    const c = lang === "en" ? en : ru;
    const days = [...Array(30).keys()].map((i) => new Date(Date.UTC(2026, 1, 14 + i)).toISOString().slice(0, 10));
    const { page } = await open("statistics", { get_usage_statistics: () => usageOf(days) }, { clock: new Date("2026-03-15T12:00:00Z") });
    await page.getByText(c.statisticsAudio).waitFor();
    await page.getByRole("columnheader", { name: c.statisticsModelCost }).waitFor();
    await page.getByRole("button", { name: new RegExp(c.statisticsMetricCost) }).click();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
      await page.screenshot({ path: join(shots, `statistics-${lang}-${theme}.png`), fullPage: true });
    }
    await page.close();
  }
});

const previewOf = (ids) => ({
  recordingIdsToDelete: ids,
  entriesToDelete: ids.length,
  filesToDelete: ids.length * 2,
  bytesToFree: ids.length * 1_572_864,
  totalAudioBytes: 524_288_000,
  protectedEntries: 0,
  protectedBytes: 0,
});

test("storage: a recording deleted before the confirmation is refused, the fresh figures shown, then applied", async () => {
  plant({ uiLanguage: "en", retention: "30d", storageLimit: "10gb", keepOriginalRecordings: false });
  let doomed = ["a", "b", "c"];
  const { page, calls, problems } = await open("historySettings", {
    preview_retention_settings: () => previewOf(doomed),
    apply_retention_settings: ({ settings, expectedPreview }) => {
      if (JSON.stringify(expectedPreview) !== JSON.stringify(previewOf(doomed))) {
        throw { code: "RequestValidationFailed", detail: "retention preview changed; review the updated preview before applying" };
      }
      return { settings: { ...settings }, deleted: doomed, failed: [] };
    },
    list_history_summaries: () => ({ items: [], nextCursor: null, hasMore: false }),
  });
  await page.getByLabel(en.keepRecordings).selectOption("7d");
  await page.getByText(en.retentionEntriesToDelete).waitFor();
  await page.getByRole("button", { name: en.retentionApply }).click();
  const dialog = page.getByRole("alertdialog", { name: en.retentionConfirmTitle });
  await dialog.getByText(`${en.retentionEntriesToDelete}: 3;`).waitFor();
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
    await page.screenshot({ path: join(shots, `storage-dialog-en-${theme}.png`) });
  }
  doomed = ["a", "b"];
  await dialog.getByRole("button", { name: en.retentionApply }).click();
  await dialog.getByRole("alert").filter({ hasText: en.retentionApplyFailed }).waitFor();
  await dialog.getByText(`${en.retentionEntriesToDelete}: 2;`).waitFor();
  await dialog.getByRole("button", { name: en.retentionApply }).click();
  await page.getByText("Storage settings applied. Deleted entries: 2.").waitFor();
  assert.equal(await dialog.count(), 0);
  assert.equal(await page.getByText(en.retentionPreviewTitle).count(), 0);
  const applies = calls.filter((c) => c.cmd === "apply_retention_settings");
  assert.equal(applies.length, 2);
  assert.equal(applies[1].args.confirmed, true);
  assert.equal(applies[1].args.settings.retention, "7d");
  assert.deepEqual(problems, []);
  await page.close();
});

test("storage: a late fresh preview of an abandoned choice is dropped; Escape closes the dialog and cancels dictation once", async () => {
  plant({ uiLanguage: "en", retention: "30d", storageLimit: "10gb" });
  let hold = null;
  const { page, sent } = await open("historySettings", {
    preview_retention_settings: async ({ settings }) => {
      if (hold && settings.retention === "7d") await hold.promise;
      return previewOf(settings.retention === "7d" ? ["a"] : ["x", "y", "z", "w", "v"]);
    },
    apply_retention_settings: () => {
      throw { code: "RequestValidationFailed", detail: "retention preview changed; review the updated preview before applying" };
    },
  });
  await page.getByLabel(en.keepRecordings).selectOption("7d");
  await page.getByRole("button", { name: en.retentionApply }).click();
  const dialog = page.getByRole("alertdialog");
  let release;
  hold = { promise: new Promise((r) => (release = r)) };
  await dialog.getByRole("button", { name: en.retentionApply }).click();
  await dialog.getByText(en.retentionApplyFailed).waitFor();
  const cancels = sent.filter((c) => c === "cancel_dictation").length;
  await page.keyboard.press("Escape");
  await until(async () => (await dialog.count()) === 0, "the dialog to close");
  assert.equal(await page.getByLabel(en.keepRecordings).inputValue(), "30d");
  await until(() => sent.filter((c) => c === "cancel_dictation").length === cancels + 1, "one cancel");
  await page.getByLabel(en.keepRecordings).selectOption("3d");
  await page.locator(".preview-figures").getByText("5", { exact: true }).first().waitFor();
  release();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.locator(".preview-figures dd").first().innerText(), "5");
  assert.equal(sent.filter((c) => c === "cancel_dictation").length, cancels + 1);
  await page.close();
});

test("in Russian no page shows an English text of the catalogue", async () => {
  plant({ uiLanguage: "ru", retention: "30d", storageLimit: "500mb" });
  const rows = makeHistory(cardStates.length, (i) => cardStates[i].row);
  const english = Object.entries(en)
    .filter(([k, v]) => ru[k] !== v && v.length > 3 && !v.includes("{"))
    .map(([, v]) => v);
  const handlers = {
    list_history_summaries: (a) => listPage(rows, a),
    get_usage_statistics: () => usageOf(["2026-03-14", "2026-03-15"]),
    preview_retention_settings: () => previewOf(["a"]),
  };
  for (const section of ["history", "statistics", "historySettings"]) {
    const { page } = await open(section, handlers, { clock: new Date("2026-03-15T12:00:00Z") });
    await page.waitForTimeout(400);
    if (section === "history") await page.getByRole("searchbox", { name: ru.search }).waitFor();
    if (section === "statistics") await page.getByText(ru.statisticsAudio).waitFor();
    if (section === "historySettings") {
      await page.getByLabel(ru.storageLimit).fill("2");
      await page.getByLabel(ru.storageLimit).blur();
      await page.getByText(ru.retentionEntriesToDelete).waitFor();
      await page.getByRole("button", { name: ru.retentionApply }).click();
    }
    const shown = await page.evaluate(() => document.body.innerText + " " + [...document.querySelectorAll("[aria-label],[title],[placeholder]")].map((e) => e.getAttribute("aria-label") ?? e.getAttribute("title") ?? e.getAttribute("placeholder")).join(" "));
    const leaked = english.filter((t) => shown.includes(t));
    assert.deepEqual(leaked, [], section);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => document.documentElement.classList.toggle("dark", t === "dark"), theme);
      await page.screenshot({ path: join(shots, `${section}-ru-${theme}.png`), fullPage: section !== "historySettings" });
    }
    await page.close();
  }
});
