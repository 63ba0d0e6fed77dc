// A dictation end to end through murmia.exe under Wine: the shortcut pressed in another program's editor, Wine's
// WASAPI microphone speaking a Russian sentence, the transcript from the provider stand-in over HTTPS (Schannel,
// the stand-in's own CA) typed into that editor, the history row and its audio written, and the program's pages
// in headless Chromium showing the dictation; then a provider answer that fails the recording, kept with its
// audio, and a retry from the history page that completes it. scripts/test-windows runs it (wine_dictation.mjs
// says what stands in for what).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endAll, launchBrowser, repo } from "../support.mjs";
import { buildDir, pageRecord } from "./wine_program.mjs";
import { callCommand, openWindow } from "../program.mjs";
import { transcriptionAnswer } from "../stand_in.mjs";
import { acceptDisclosureAndStoreKey, expectCompletedCardPlays, model, sleep, until } from "../dictation_world.mjs";
import {
  audioBytes,
  audioFiles,
  makeMicrophoneHome,
  query,
  shortcutKeys,
  startDictatingProgram,
  startForeignEditor,
  startWineStandIn,
} from "./wine_dictation.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;

const transcript = "Привет, мир.";
const key = "sk-or-v1-wine-dictation-key";

let work, standIn, program, browser, main, editor, keys;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-wine-dictation-"));
  const home = makeMicrophoneHome(work);
  standIn = await startWineStandIn();
  program = await startDictatingProgram(standIn, home);
  browser = await launchBrowser({ record: pageRecord("dictation") });
  main = await openWindow(browser, { urls: { main: program.main } }, "main");
  await main.setViewportSize({ width: 1100, height: 760 });
  // Another program, whose editor each dictation brings in front with the focus, as a user would have it.
  editor = await startForeignEditor();
});

after(async () => {
  // The program's own log of the run, for a failing test to be read by.
  if (program) {
    mkdirSync(join(buildDir, "e2e-logs"), { recursive: true });
    writeFileSync(join(buildDir, "e2e-logs", "dictation.wine.log"), `${program.log.join("\n")}\n`);
  }
  await endAll(
    () => editor?.stop(),
    () => browser?.close(),
    () => program?.stop(),
    () => standIn?.stop(),
    () => work && rmSync(work, { recursive: true, force: true }),
  );
});

const sessionKind = async () => (await callCommand(main, "get_session_state")).value?.kind;
const newest = () => query("SELECT * FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT 1")[0];
const transcriptions = async () => (await standIn.requests()).filter((r) => r.target.endsWith("/audio/transcriptions"));
const go = (section) => main.getByRole("button", { name: section, exact: true }).click();
const cardOf = (id) => main.locator(`article.history-card[data-id="${id}"]`);
const toastsAfter = async (count) => (await program.control("notifications")).slice(count).map((n) => n.body);

// The shortcut pressed in the editor, a moment of speech, the shortcut again; resolves with the new recording's
// id once the recording has reached its end and the session is idle.
async function dictate() {
  const before = new Set(query("SELECT id FROM recordings").map((r) => r.id));
  const front = await editor.focus();
  assert.deepEqual([front.focused, front.foreground], [true, true], "the editor has the focus before the shortcut");
  assert.equal((await editor.press(keys)).sent, keys.length * 2);
  await until(async () => (await sessionKind()) === "recording", "the recording");
  await sleep(1500);
  assert.equal((await editor.press(keys)).sent, keys.length * 2);
  const id = await until(() => query("SELECT id FROM recordings").map((r) => r.id).find((i) => !before.has(i)), "the new recording");
  await until(() => ["completed", "failed"].includes(query(`SELECT status FROM recordings WHERE id='${id}'`)[0]?.status), "the recording's end");
  await until(async () => (await sessionKind()) === "idle", "the session back to idle");
  return id;
}

test("a dictation: the shortcut pressed in another program types the Russian transcript into its editor", async () => {
  // A first start: the disclosure is acknowledged and the key stored through the page.
  await main.locator("#disclosure-title").waitFor();
  await acceptDisclosureAndStoreKey(main, go, key, en);
  await go(en.navHistory);
  let shortcut;
  await until(async () => (shortcut = await program.control("shortcut"))?.state === "registered", "the shortcut registered");
  keys = shortcutKeys(shortcut.combination);

  await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.42 })]);
  const shown = (await program.control("notifications")).length;
  const id = await dictate();
  // Typed into the other program's editor, which kept the focus; the shortcut's own keys typed nothing there.
  await until(async () => (await editor.state()).text === transcript, "the transcript in the editor");
  const after = await editor.state();
  assert.deepEqual(after, { text: transcript, focused: true, foreground: true });
  // Typed as Unicode units: the clipboard stayed untouched, and no notification was needed.
  assert.equal(await program.control("clipboard"), null);
  assert.deepEqual(await toastsAfter(shown), []);

  // The one request, over HTTPS to the stand-in: the key, the model and the 16 kHz upload of the recording.
  const [request, ...more] = await transcriptions();
  assert.equal(more.length, 0, "one transcription request");
  assert.equal(request.target, "/api/v1/audio/transcriptions");
  assert.deepEqual(request.headers.filter(([n]) => n === "authorization").map(([, v]) => v), [`Bearer ${key}`]);
  assert.equal(request.fields.model, model);
  assert.deepEqual([request.fields.file.filename, request.fields.file.contentType], [`${id}.processed.stt.wav`, "audio/wav"]);
  assert.ok(request.fields.file.size > 44 + 16000, `upload size ${request.fields.file.size}: at least half a second`);

  // The history row and its audio.
  const row = newest();
  assert.equal(row.id, id);
  assert.deepEqual(
    [row.status, row.transcript, row.provider, row.model, row.attempt_count, row.cost],
    ["completed", transcript, "openrouter", model, 1, 0.42],
  );
  assert.deepEqual([row.raw_audio_path, row.processed_audio_path], [`${id}.raw.wav`, `${id}.processed.wav`]);
  assert.ok(row.duration_ms > 500, `duration ${row.duration_ms}`);
  assert.deepEqual(audioFiles(), [`${id}.processed.wav`, `${id}.raw.wav`]);
  for (const name of [`${id}.raw.wav`, `${id}.processed.wav`]) {
    const bytes = audioBytes(name);
    assert.equal(bytes.toString("latin1", 0, 4), "RIFF");
    assert.deepEqual([bytes.readUInt16LE(22), bytes.readUInt32LE(24)], [1, 48000], `${name} is mono at 48 kHz`);
    assert.equal(bytes.readUInt32LE(4), bytes.length - 8, `${name}'s RIFF size`);
    assert.ok(Math.abs((bytes.length - 44) / 2 / 48 - row.duration_ms) < 50, `${name} holds the duration`);
  }
  // The microphone's sound reached the file: the recording is not silence.
  const raw = audioBytes(`${id}.raw.wav`);
  let peak = 0;
  for (let at = 44; at + 1 < raw.length; at += 2) peak = Math.max(peak, Math.abs(raw.readInt16LE(at)));
  assert.ok(peak > 1000, `the recording's peak ${peak}`);

  // The page shows the dictation, and its audio plays from the page host.
  await go(en.navStatistics);
  await go(en.navHistory);
  const card = cardOf(id);
  await expectCompletedCardPlays(card, transcript, en);
  await card.getByRole("button", { name: en.pause }).click();
  assert.deepEqual(main.problems, []);
});

test("the provider failing: the recording kept with its audio, the error shown, a retry from History completes it", async () => {
  const typed = (await editor.state()).text;
  const shown = (await program.control("notifications")).length;
  await standIn.script(model, [{ status: 200, headers: [["Content-Type", "application/json"]], body: "<html>upstream page</html>" }]);
  const id = await dictate();
  const row = query(`SELECT * FROM recordings WHERE id='${id}'`)[0];
  assert.deepEqual([row.status, row.last_error_code], ["failed", "ResponseMalformed"]);
  assert.ok(audioFiles().includes(`${id}.raw.wav`) && audioFiles().includes(`${id}.processed.wav`), audioFiles().join(", "));
  await until(async () => (await toastsAfter(shown)).length > 0, "the failure's notification");
  assert.deepEqual(await toastsAfter(shown), [en.errMalformed]);
  const card = cardOf(id);
  await card.waitFor();
  assert.equal(await card.getAttribute("data-status"), "failed");
  await card.getByText(en.errMalformed).waitFor();
  assert.equal((await editor.state()).text, typed, "nothing typed for a failed recording");

  await standIn.script(model, [transcriptionAnswer("Со второй попытки.", { cost: 0.01 })]);
  await card.getByRole("button", { name: en.retry }).first().click();
  await until(async () => (await card.getAttribute("data-status")) === "completed", "the retried card completed");
  assert.equal(await card.locator("p.transcript").innerText(), "Со второй попытки.");
  const retried = query(`SELECT * FROM recordings WHERE id='${id}'`)[0];
  assert.deepEqual([retried.status, retried.transcript, retried.attempt_count], ["completed", "Со второй попытки.", 2]);
  // A retry types nothing and copies nothing, and keeps the audio.
  assert.equal((await editor.state()).text, typed);
  assert.equal(await program.control("clipboard"), null);
  assert.ok(audioFiles().includes(`${id}.raw.wav`) && audioFiles().includes(`${id}.processed.wav`));
  assert.deepEqual(main.problems, []);
});
