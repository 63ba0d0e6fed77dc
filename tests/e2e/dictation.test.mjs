// Dictation end to end: the real program under its test switch, the simulated microphone speaking Russian, the
// simulated editor in front, the HTTPS provider stand-in on 127.0.0.1, and the program's own pages in headless
// Chromium. The test presses keys, reads the editor, the clipboard and the notifications through the control
// endpoint, and otherwise acts only through the pages.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, repo } from "./support.mjs";
import { callCommand, openWindow, startProgram } from "./program.mjs";
import { transcriptionAnswer } from "./stand_in.mjs";
import { acceptDisclosureAndStoreKey, audioFiles, dataDir, expectCompletedCardPlays, makeSpeechWav, model, query, sleep, startProgramFor, startWorld, until } from "./dictation_world.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;
const ru = (await import(join(repo, "src/app/locale/embedded/ui_text_ru.json"), { with: { type: "json" } })).default;

const transcript = "Привет, мир.";
const key = "sk-or-v1-e2e-dictation-key";
const shots = join(repo, "build/screenshots/dictation");
const failures = join(repo, "build/e2e-failures");

let work, wav, standIn, program, browser, main, overlay;
const control = (path, body) => program.control(path, body);

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-dictation-"));
  wav = makeSpeechWav(work);
  ({ standIn, program } = await startWorld(wav));
  browser = await launchBrowser();
  mkdirSync(shots, { recursive: true });
  await standIn.script("/models", [
    {
      status: 200,
      headers: [["Content-Type", "application/json"]],
      body: JSON.stringify({ data: [{ id: model, name: "GPT transcribe" }] }),
    },
  ]);
  main = await openWindow(browser, program, "main");
  await main.setViewportSize({ width: 1100, height: 760 });
  overlay = await openWindow(browser, program, "overlay");
  await overlay.setViewportSize({ width: 420, height: 120 });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await standIn?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// Runs one step; a failing one leaves its pages' screenshots and the program's log in build/e2e-failures/<name>/.
async function step(name, body) {
  try {
    await body();
  } catch (error) {
    const folder = join(failures, name.replace(/[^a-zA-Z0-9-]+/g, "-"));
    mkdirSync(folder, { recursive: true });
    for (const [label, page] of [
      ["main", main],
      ["overlay", overlay],
    ]) {
      await page?.screenshot({ path: join(folder, `${label}.png`), fullPage: true }).catch(() => {});
    }
    writeFileSync(join(folder, "program.log"), `${program?.log.join("\n") ?? ""}\n`);
    // After its set-up the program writes its log to daily files in the data folder.
    if (program && existsSync(join(dataDir(program), "logs"))) {
      cpSync(join(dataDir(program), "logs"), join(folder, "logs"), { recursive: true });
    }
    throw error;
  }
}

const shoot = async (name) => {
  await main.screenshot({ path: join(shots, `${name}-main.png`) });
  await overlay.screenshot({ path: join(shots, `${name}-overlay.png`) });
};
const overlayStatus = () => overlay.locator(".overlay-status").first();
const waitOverlay = (text) =>
  until(async () => (await overlayStatus().count()) > 0 && (await overlayStatus().innerText()) === text, `the overlay's "${text}"`);
const sessionKind = async () => (await callCommand(overlay, "get_session_state")).value?.kind;
const waitIdle = () => until(async () => (await sessionKind()) === "idle", "the session back to idle");
const newest = () => query(program, "SELECT * FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT 1")[0];
const editor = () => control("editor");
const go = async (section) => {
  await main.getByRole("button", { name: section, exact: true }).click();
};
const cardOf = (id) => main.locator(`article.history-card[data-id="${id}"]`);
const transcriptions = async () => (await standIn.requests()).filter((r) => r.target.endsWith("/audio/transcriptions"));

// Shortcut, a moment of speech, shortcut: resolves once the session has taken the stop.
async function speak(ms = 2000, copy = en) {
  assert.equal(await control("keys/shortcut"), true, "the shortcut is registered");
  await waitOverlay(copy.overlayRecording);
  await sleep(ms);
  assert.equal(await control("keys/shortcut"), true);
}

test("one dictation through the pages types the transcript into the editor on a Russian layout", async () => {
  await step("first-dictation-setup", async () => {
    // A first start: the disclosure comes first, and the shortcut is refused until it is acknowledged.
    await main.locator("#disclosure-title").waitFor();
    await shoot("01-first-start");
    assert.equal(await control("keys/shortcut"), true);
    await sleep(500);
    assert.equal(await sessionKind(), "idle");
    assert.deepEqual(query(program, "SELECT id FROM recordings"), []);
    await acceptDisclosureAndStoreKey(main, go, key, en);
    assert.ok(!(await main.content()).includes(key), "the stored key shows in the page");
    await shoot("02-key-stored");
    await go(en.navHistory);

    assert.equal(await control("editor/layout", { layout: "russian" }), "russian");
    assert.deepEqual(await editor(), { text: "", layout: "russian", focused: true });
  });

  let id;
  await step("first-dictation-run", async () => {
    // The answer takes a moment, so the overlay's transcribing state can be seen.
    await standIn.script(model, [{ ...transcriptionAnswer(transcript, { cost: 0.42 }), delayMs: 1500 }]);
    assert.equal(await control("keys/shortcut"), true);
    await waitOverlay(en.overlayRecording);
    await sleep(2400);
    await shoot("03-recording");
    assert.equal(await control("keys/shortcut"), true);
    await waitOverlay(en.overlayTranscribing);
    await shoot("04-transcribing");
    await until(async () => (await editor()).text === transcript, "the transcript in the editor");
    await waitIdle();
    await sleep(300);
    await shoot("05-delivered");
    assert.deepEqual(await editor(), { text: transcript, layout: "russian", focused: true });
    // Typed as Unicode units, never through the layout: the clipboard stayed untouched.
    assert.equal(await control("clipboard"), null);
  });

  await step("first-dictation-request", async () => {
    const row = newest();
    id = row.id;
    const [request, ...more] = await transcriptions();
    assert.equal(more.length, 0, "one transcription request");
    assert.equal(request.method, "POST");
    assert.equal(request.target, "/api/v1/audio/transcriptions");
    const header = (name) => request.headers.filter(([n]) => n === name).map(([, v]) => v);
    assert.deepEqual(header("authorization"), [`Bearer ${key}`]);
    assert.deepEqual(header("x-title"), ["Murmia"]);
    assert.match(header("content-type")[0], /^multipart\/form-data; boundary=[0-9a-f]{16}(-[0-9a-f]{16}){3}$/);
    // The speech language is "auto": no language field.
    assert.deepEqual(Object.keys(request.fields).sort(), ["file", "model"]);
    assert.equal(request.fields.model, model);
    const { filename, contentType, size } = request.fields.file;
    assert.deepEqual({ filename, contentType }, { filename: `${id}.processed.stt.wav`, contentType: "audio/wav" });
    // 16 kHz mono 16-bit: the header and at least half a second of speech, never more than the recording
    // itself (pauses are only shortened). How long the recording ran is up to how fast the machine pressed stop.
    const recorded_ms = newest().duration_ms;
    assert.ok(size > 44 + 16000 && size <= 44 + Math.ceil((recorded_ms * 16000 * 2) / 1000) + 2 * 16000,
      `upload size ${size} for ${recorded_ms} ms`);
  });

  await step("first-dictation-store", async () => {
    const row = newest();
    assert.equal(row.status, "completed");
    assert.equal(row.transcript, transcript);
    assert.equal(row.provider, "openrouter");
    assert.equal(row.model, model);
    assert.equal(row.attempt_count, 1);
    assert.equal(row.cost, 0.42);
    assert.equal(row.raw_audio_path, `${id}.raw.wav`);
    assert.equal(row.processed_audio_path, `${id}.processed.wav`);
    // At least the 2.4 s the test waited between the presses; the upper bound is only a guard against a runaway.
    assert.ok(row.duration_ms >= 2000 && row.duration_ms < 120000, `duration ${row.duration_ms}`);
    const attempts = query(program, `SELECT attempt_number, outcome FROM transcription_attempts WHERE recording_id='${id}'`);
    assert.equal(attempts.length, 1);
    // The originals are kept, the upload copy is gone, no temporary is left.
    assert.deepEqual(audioFiles(program), [`${id}.processed.wav`, `${id}.raw.wav`]);
    for (const name of [`${id}.raw.wav`, `${id}.processed.wav`]) {
      const bytes = readFileSync(join(dataDir(program), "audio", name));
      assert.equal(bytes.toString("latin1", 0, 4), "RIFF");
      assert.equal(bytes.readUInt16LE(22), 1, `${name} is mono`);
      assert.equal(bytes.readUInt32LE(24), 48000, `${name} is at 48 kHz`);
      assert.equal(bytes.readUInt32LE(4), bytes.length - 8, `${name}'s RIFF size`);
      assert.ok(Math.abs(((bytes.length - 44) / 2 / 48) - row.duration_ms) < 50, `${name} holds the duration`);
    }
  });

  await step("first-dictation-history", async () => {
    await go(en.navHistory);
    const card = cardOf(id);
    const audio = await expectCompletedCardPlays(card, transcript, en);
    await shoot("06-history-playing");
    await card.getByRole("button", { name: en.pause }).click();
    await card.getByRole("radio", { name: en.audioForApi }).click();
    await until(async () => ((await audio.getAttribute("src")) ?? "").startsWith("blob:"), "the upload version");
    await card.getByRole("button", { name: en.listen }).click();
    await until(() => audio.evaluate((a) => a.currentTime > 0.2 || a.ended), "the upload version playing");
    // The upload version is the 16 kHz copy the provider got, made again from the processed file.
    assert.equal(await audio.evaluate((a) => Math.round(a.duration)), Math.round((await newestUploadSeconds())));
    await card.getByRole("button", { name: en.pause }).click();
  });

  await step("first-dictation-statistics", async () => {
    // What the page itself was answered: one dictation, one request, its cost.
    const answered = main.waitForResponse((r) => r.url().endsWith("/get_usage_statistics"));
    await go(en.navStatistics);
    const stats = await (await answered).json();
    assert.equal(stats.dictations, 1, JSON.stringify(stats));
    assert.equal(stats.apiRequests, 1, JSON.stringify(stats));
    assert.equal(stats.reportedCostUsd, 0.42, JSON.stringify(stats));
    await main.locator("#metric-total-apiRequests").waitFor();
    assert.equal((await main.locator("#metric-total-apiRequests").innerText()).trim(), "1");
    assert.match(await main.locator("#metric-total-reportedCostUsd").innerText(), /\$0[.,]42/);
    await shoot("07-statistics");
    await go(en.navHistory);
  });
  assert.deepEqual([...main.problems, ...overlay.problems], []);
});

// The size in seconds of what the first request uploaded (16 kHz mono 16-bit).
async function newestUploadSeconds() {
  const [first] = await transcriptions();
  return (first.fields.file.size - 44) / 32000;
}

// One dictation with the stand-in answering `answers`; `whileTranscribing` runs once the stop was taken, while the
// answer is on its way. Resolves with the new recording's id once the session is back to idle.
async function dictate({ answers, whileTranscribing, language }) {
  await standIn.script(model, answers);
  const before = new Set(query(program, "SELECT id FROM recordings").map((r) => r.id));
  // Every status the overlay shows, noted in the page as it changes, so none is missed however briefly it shows.
  await overlay.evaluate(() => {
    window.__statuses = [];
    const note = () => {
      const text = document.querySelector(".overlay-status")?.textContent ?? "";
      if (text !== "" && window.__statuses.at(-1) !== text) window.__statuses.push(text);
    };
    window.__statusWatch?.disconnect();
    window.__statusWatch = new MutationObserver(note);
    window.__statusWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
    note();
  });
  try {
    await speak(1500, language === "ru" ? ru : en);
    if (whileTranscribing) {
      // The stop has taken its insertion target once the request is under way.
      await until(async () => ["transcribing", "retryWaiting"].includes(await sessionKind()), "the transcription");
      await whileTranscribing();
    }
    const id = await until(
      () => query(program, "SELECT id FROM recordings").map((r) => r.id).find((i) => !before.has(i)),
      "the new recording",
    );
    await until(async () => ["completed", "failed"].includes(query(program, `SELECT status FROM recordings WHERE id='${id}'`)[0]?.status), "the recording's end");
    await waitIdle();
    return { id, seen: new Set(await overlay.evaluate(() => window.__statuses)) };
  } finally {
    await overlay.evaluate(() => window.__statusWatch?.disconnect()).catch(() => {});
  }
}

const toastsAfter = async (count) => (await control("notifications")).slice(count).map((n) => n.body);
const slow = (text = transcript) => [{ ...transcriptionAnswer(text, { cost: 0.01 }), delayMs: 1200 }];

// Clipboard formats as the control endpoint takes and reports them: the format id and its bytes in hex. Unicode
// text is UTF-16LE with its terminating zero unit.
const unicodeText = (text) => ({ format: 13, data: Buffer.from(`${text}\0`, "utf16le").toString("hex") });
// What another program copied: its text, the same as ANSI text, a device-independent bitmap and a format it
// registered for itself.
const outsideFormats = [
  { format: 1, data: Buffer.from("Their text\0", "latin1").toString("hex") },
  { format: 8, data: "28000000010000000100000001002000" },
  unicodeText("Their text"),
  { format: 0xc1f0, data: Buffer.from("<b>Their text</b>", "utf8").toString("hex") },
];
const copyOutside = async () => assert.equal(await control("clipboard/copy", { formats: outsideFormats }), true);

// What each case does while the answer is on its way, and what the user then meets: in the editor, on the
// clipboard, in the page and as a desktop notification.
const deliveryCases = [
  {
    name: "the editor runs as administrator: nothing typed, the transcript copied, the missing privileges named",
    arrange: () => control("window/elevated", { window: "editor", elevated: true }),
    // Run as the user again, the editor is typed into by the next case.
    cleanup: () => control("window/elevated", { window: "editor", elevated: false }),
    answers: slow("Окно администратора."),
    clipboard: "Окно администратора.",
    page: en.copiedInsert,
    notification: en.insertCopyIntegrityBlocked,
    check: async () => assert.equal((await editor()).focused, true, "the editor kept the focus"),
  },
  {
    name: "503 with Retry-After 1, then 200: the retry shows in the overlay, two attempts are stored",
    answers: [
      { status: 503, headers: [["Retry-After", "1"], ["Content-Type", "application/json"]], body: '{"error":{"message":"overloaded"}}' },
      transcriptionAnswer("Второй раз.", { cost: 0.01 }),
    ],
    typed: "Второй раз.",
    check: async ({ id, seen }) => {
      assert.ok(seen.has(en.overlayRetry.replace("{attempt}", "2")), [...seen].join(" | "));
      const attempts = query(program, `SELECT attempt_number, outcome FROM transcription_attempts WHERE recording_id='${id}' ORDER BY attempt_number`);
      assert.deepEqual(attempts.map((a) => a.attempt_number), [1, 2]);
      assert.equal(query(program, `SELECT attempt_count FROM recordings WHERE id='${id}'`)[0].attempt_count, 2);
      assert.equal((await transcriptions()).filter((r) => r.fields.file.filename.startsWith(id)).length, 2);
    },
  },
  {
    name: "the user switched windows: the transcript alone on the clipboard, another program's formats gone",
    arrange: copyOutside,
    answers: slow("Другое окно."),
    whileTranscribing: () => control("focus", { to: "other" }),
    clipboard: "Другое окно.",
    formats: [unicodeText("Другое окно.")],
    page: en.copiedInsert,
    notification: en.insertCopyUserSwitched,
  },
  {
    name: "switched windows with the clipboard held past 200 ms: delivery failed, another program's formats kept",
    arrange: copyOutside,
    answers: slow("Занятый буфер."),
    whileTranscribing: async () => {
      await control("focus", { to: "other" });
      await control("clipboard", { holdMs: 4000 });
    },
    formats: outsideFormats,
    page: en.errInsert,
    notification: en.insertDeliveryFailed,
    never: [en.copiedInsert, en.insertCopyUserSwitched],
  },
  {
    name: "the same in Russian: both texts from the catalogue",
    language: "ru",
    answers: slow("Занятый буфер."),
    whileTranscribing: async () => {
      await control("focus", { to: "other" });
      await control("clipboard", { holdMs: 4000 });
    },
    page: ru.errInsert,
    notification: ru.insertDeliveryFailed,
    never: [ru.copiedInsert, ru.insertCopyUserSwitched],
  },
];

for (const c of deliveryCases) {
  test(`delivery: ${c.name}`, async () => {
    await step(`delivery-${c.name.slice(0, 40)}`, async () => {
      if (c.language) {
        await go(en.navGeneral);
        await main.getByRole("combobox", { name: en.uiLanguage }).selectOption(c.language);
        await main.getByRole("button", { name: ru.navHistory, exact: true }).click();
      }
      // The toasts of the case before have gone.
      await until(async () => (await main.locator(".toaster .toast").count()) === 0, "an empty toaster");
      await c.arrange?.();
      const editorBefore = (await editor()).text;
      const clipboardBefore = await control("clipboard");
      const shown = (await control("notifications")).length;
      const { id, seen } = await dictate(c);
      // The row is completed whatever became of the delivery.
      assert.equal(query(program, `SELECT status FROM recordings WHERE id='${id}'`)[0].status, "completed");
      if (c.page) await main.locator(".toaster").getByText(c.page, { exact: true }).waitFor();
      if (c.notification) {
        await until(async () => (await toastsAfter(shown)).length > 0, "the notification");
        assert.deepEqual(await toastsAfter(shown), [c.notification]);
      } else {
        assert.deepEqual(await toastsAfter(shown), []);
      }
      for (const text of c.never ?? []) assert.equal(await main.locator(".toaster").getByText(text, { exact: true }).count(), 0, text);
      if (c.typed) assert.equal((await editor()).text, editorBefore + c.typed);
      else assert.equal((await editor()).text, editorBefore, "nothing typed into the editor");
      assert.equal(await control("clipboard"), c.clipboard ?? clipboardBefore);
      if (c.formats) assert.deepEqual(await control("clipboard/formats"), c.formats);
      await c.check?.({ id, seen });
    }).finally(async () => {
      await c.cleanup?.();
      await control("focus", { to: "editor" });
      if (c.language) {
        await go(ru.navGeneral);
        await main.getByRole("combobox", { name: ru.uiLanguage }).selectOption("en");
        await main.getByRole("button", { name: en.navHistory, exact: true }).click();
      }
      // A held clipboard is let go before the next case.
      if (c.never) await sleep(2500);
    });
  });
}

test("Escape while recording: no card, no audio file, nothing typed", async () => {
  await step("escape", async () => {
    const files = audioFiles(program);
    const cards = await main.locator("article.history-card").count();
    const typed = (await editor()).text;
    const shown = (await control("notifications")).length;
    assert.equal(await control("keys/shortcut"), true);
    await waitOverlay(en.overlayRecording);
    await sleep(800);
    assert.equal(await control("keys/escape"), true);
    await waitIdle();
    await until(() => JSON.stringify(audioFiles(program)) === JSON.stringify(files), "the cancelled capture's files gone");
    await sleep(500);
    assert.deepEqual(audioFiles(program), files);
    assert.equal(await main.locator("article.history-card").count(), cards);
    assert.equal((await editor()).text, typed);
    // A cancel is never notified.
    assert.deepEqual(await toastsAfter(shown), []);
  });
});

test("bad input: an answer that is not JSON fails the card with its audio kept; a retry from History completes it", async () => {
  await step("malformed", async () => {
    const typed = (await editor()).text;
    const clipboard = await control("clipboard");
    const shown = (await control("notifications")).length;
    const { id } = await dictate({
      answers: [{ status: 200, headers: [["Content-Type", "application/json"]], body: "<html>upstream page</html>" }],
    });
    const row = query(program, `SELECT * FROM recordings WHERE id='${id}'`)[0];
    assert.equal(row.status, "failed");
    assert.equal(row.last_error_code, "ResponseMalformed");
    assert.ok(audioFiles(program).includes(`${id}.raw.wav`) && audioFiles(program).includes(`${id}.processed.wav`));
    await until(async () => (await toastsAfter(shown)).length > 0, "the failure's notification");
    assert.deepEqual(await toastsAfter(shown), [en.errMalformed]);
    const card = cardOf(id);
    await card.waitFor();
    assert.equal(await card.getAttribute("data-status"), "failed");
    await card.getByText(en.errMalformed).waitFor();
    await main.screenshot({ path: join(shots, "08-malformed-main.png") });

    await standIn.script(model, [transcriptionAnswer("Со второй попытки.", { cost: 0.01 })]);
    await card.getByRole("button", { name: en.retry }).first().click();
    await until(async () => (await card.getAttribute("data-status")) === "completed", "the retried card completed");
    assert.equal(await card.locator("p.transcript").innerText(), "Со второй попытки.");
    await main.screenshot({ path: join(shots, "09-retried-main.png") });
    const retried = query(program, `SELECT * FROM recordings WHERE id='${id}'`)[0];
    assert.equal(retried.transcript, "Со второй попытки.");
    assert.equal(retried.attempt_count, 2);
    // Nothing is typed or copied by a retry, and nothing is lost.
    assert.equal((await editor()).text, typed);
    assert.equal(await control("clipboard"), clipboard);
    assert.ok(audioFiles(program).includes(`${id}.raw.wav`) && audioFiles(program).includes(`${id}.processed.wav`));
  });
});

test("quitting while recording: the next start shows the recording as an interrupted card", async () => {
  await step("quit-while-recording", async () => {
    assert.equal(await control("keys/shortcut"), true);
    await waitOverlay(en.overlayRecording);
    await sleep(1200);
    const id = newest().id;
    await main.close();
    await overlay.close();
    const first = program;
    program = undefined;
    const ended = await first.stop({ keep: true });
    assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null });
    try {
      program = await startProgramFor(standIn, wav, { dataFrom: first.dir });
    } finally {
      rmSync(first.dir, { recursive: true, force: true });
    }
    main = await openWindow(browser, program, "main");
    await main.setViewportSize({ width: 1100, height: 760 });
    overlay = await openWindow(browser, program, "overlay");
    const card = cardOf(id);
    await card.waitFor();
    assert.equal(await card.getAttribute("data-status"), "interrupted");
    await card.getByText(en.errInterrupted).first().waitFor();
    await main.screenshot({ path: join(shots, "10-interrupted-main.png") });
    const row = query(program, `SELECT status, last_error_code, raw_audio_path FROM recordings WHERE id='${id}'`)[0];
    assert.deepEqual(row, { status: "interrupted", last_error_code: "Interrupted", raw_audio_path: `${id}.raw.wav` });
    assert.ok(audioFiles(program).includes(`${id}.raw.wav`));
  });
});
