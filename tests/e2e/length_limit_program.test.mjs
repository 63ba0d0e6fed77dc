// A dictation that runs into the capture's length limit, through the real program: the simulated microphone moves
// on a clock of its own that the test advances, so the 13 minutes of sound pass without waiting for them. The
// provider stand-in fails the first transcription and answers the retry; the user's late "stop" press, the
// notifications and the history card are read as a user meets them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { hangGuardMs, launchBrowser, repo, wavBytes } from "./support.mjs";
import { startProgram, openWindow, callCommand } from "./program.mjs";
import { startStandIn, transcriptionAnswer } from "./stand_in.mjs";
import { query, sleep, until } from "./dictation_world.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;

// The capture's length limit: 37,499,934 frames at 48000 Hz.
const limitMs = 781248;
const unavailable = { status: 503, headers: [["Content-Type", "application/json"]], body: '{"error":{"message":"busy"}}' };

let standIn, program, browser, main;

before(async () => {
  standIn = await startStandIn();
  program = await startProgram({ config: standIn.config, microphone: wavBytes(1, 48000), microphoneClock: "manual" });
  browser = await launchBrowser();
  main = await openWindow(browser, program, "main");
  await main.setViewportSize({ width: 1100, height: 760 });
  assert.equal((await callCommand(main, "acknowledge_first_run_disclosure")).rejected, undefined);
  assert.deepEqual(await callCommand(main, "store_api_key", { provider: "openrouter", key: "sk-or-limit" }), { value: true });
  const current = (await callCommand(main, "get_settings")).value;
  const saved = await callCommand(main, "save_settings", {
    settings: {
      ...current,
      writeSeq: current.writeSeq + 1,
      uiLanguage: "en",
      notifications: true,
      retry: { ...current.retry, automaticRetries: false },
    },
  });
  assert.equal(saved.rejected, undefined, JSON.stringify(saved));
  // The dictation's one request fails; the retry from the history is answered.
  await standIn.script(current.model, [unavailable, transcriptionAnswer("the first thirteen minutes")]);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  await standIn?.stop();
});

const control = (path, body) => program.control(path, body);
const session = async () => (await callCommand(main, "get_session_state")).value?.kind;
const rows = () => query(program, "SELECT id, status, duration_ms, last_error_code FROM recordings ORDER BY created_at");
const toastBodies = async () => (await control("notifications")).map((n) => n.body);
const transcriptions = async () => (await standIn.requests()).filter((r) => r.target.endsWith("/audio/transcriptions")).length;

test("a dictation cut by the length limit says so, takes the late stop press as its stop, and a retry after its failure clears the stored error", async () => {
  try {
    assert.equal(await control("keys/shortcut"), true, "the shortcut is registered");
    await until(async () => (await session()) === "recording", "the recording");

    // Thirteen minutes of speech, two seconds of the microphone's clock at a time, until the capture stops itself.
    // The capture writer drains its queue between the steps; sound it could not take only moves the end later.
    let advanced = 0;
    const guard = Date.now() + hangGuardMs;
    while ((await session()) === "recording") {
      assert.ok(Date.now() < guard, "the capture stops by itself at its length limit");
      assert.equal(await control("microphone/advance", { ms: 2000 }), true);
      advanced += 2000;
      await sleep(20);
    }
    assert.ok(advanced >= limitMs, `the capture ran its whole length (${advanced} ms of sound)`);

    // The transcription fails; the session rests again with the cut and the failure both told.
    await until(async () => (await transcriptions()) === 1 && (await session()) === "idle", "the failed dictation at rest");
    const [cut] = rows();
    assert.deepEqual([cut.status, cut.duration_ms, cut.last_error_code], ["failed", limitMs, "ProviderUnavailable"]);
    const told = await toastBodies();
    assert.ok(told.includes(en.errTruncated), `the cut is notified: ${JSON.stringify(told)}`);
    assert.ok(told.includes(en.errProvider), `the failure is notified: ${JSON.stringify(told)}`);

    // The user, unaware, presses the shortcut to stop: no recording starts, and the notice comes again.
    assert.equal(await control("keys/shortcut"), true);
    await until(async () => (await toastBodies()).length === told.length + 1, "the repeated notice");
    assert.equal((await toastBodies()).at(-1), en.errTruncated);
    await sleep(300);
    assert.equal(await session(), "idle");
    assert.equal(rows().length, 1, "the late press made no new recording");

    // The retry from the history succeeds. The row's stored error is the provider's failure, which replaced the cut's
    // mark, so the success clears it: only a mark still stored is kept through a retry, never one the recording's
    // length would suggest.
    await main.getByRole("button", { name: en.navHistory, exact: true }).click();
    const card = main.locator(`article.history-card[data-id="${cut.id}"]`);
    await card.getByRole("button", { name: en.retry }).first().click();
    await until(() => rows()[0].status === "completed", "the retried recording completed", hangGuardMs);
    assert.equal(rows()[0].last_error_code, null);
    assert.equal(rows()[0].duration_ms, limitMs);
    await card.getByText("the first thirteen minutes").waitFor();
    assert.equal(await card.getByText(en.errTruncated).count(), 0);

    // The press after that is a new dictation as ever; it is cancelled here.
    assert.equal(await control("keys/shortcut"), true);
    await until(async () => (await session()) === "recording", "a new recording");
    assert.equal(await control("keys/escape"), true);
    await until(async () => (await session()) === "idle", "the cancelled recording at rest");
  } catch (error) {
    console.log(program.log.slice(-60).join("\n"));
    throw error;
  }
});
