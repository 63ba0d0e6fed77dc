// murmia.exe under Wine, started afresh twenty times on two cores, makes its first recording each time: the
// shortcut pressed, Wine's WASAPI microphone recorded, the recording stopped, saved and sent to the provider
// stand-in; no start may crash or end the program, and Wine's heap checks (on for these runs: every heap call
// validates the heap) report nothing. The threads a first recording starts and ends (capture start and stop,
// the capture writer, the stream thread, cue playback, delivery) are where freed or overrun memory shows.
// scripts/test-windows runs it; MURMIA_FIRST_RECORDING_STARTS sets another count for a longer hunt.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endAll, launchBrowser, repo } from "../support.mjs";
import { callCommand, openWindow } from "../program.mjs";
import { transcriptionAnswer } from "../stand_in.mjs";
import { acceptDisclosureAndStoreKey, model, sleep, until } from "../dictation_world.mjs";
import { buildDir, pageRecord, runWindows } from "./wine_program.mjs";
import { makeMicrophoneHome, query, startDictatingProgram, startWineStandIn } from "./wine_dictation.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;

const starts = Number(process.env.MURMIA_FIRST_RECORDING_STARTS || 20);
const transcript = "Первая запись.";
const key = "sk-or-v1-first-recording";

// What Wine prints when the program's heap is found broken or the program crashes.
const trouble = /(err|warn):heap|Unhandled (exception|page fault)|page fault on|wine: (Unhandled|Call from)|Backtrace:|assertion failed/i;

let work, home, standIn, browser;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-wine-first-recording-"));
  home = makeMicrophoneHome(work);
  standIn = await startWineStandIn();
  browser = await launchBrowser({ record: pageRecord("first_recording") });
  // A crash ends the program with Wine's report on its error output instead of a dialog waiting on the screen.
  const set = await runWindows(["reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"]);
  assert.equal(set.code, 0, set.err);
});

after(async () => {
  await endAll(
    () => browser?.close(),
    () => standIn?.stop(),
    () => work && rmSync(work, { recursive: true, force: true }),
  );
});

const rows = () => query("SELECT id, status FROM recordings");

test(`${starts} fresh starts, each making its first recording, none crashing`, async () => {
  const logs = join(buildDir, "e2e-logs");
  mkdirSync(logs, { recursive: true });
  for (let run = 1; run <= starts; run++) {
    const program = await startDictatingProgram(standIn, home, {
      keepData: run > 1,
      env: { WINEDEBUG: "-all,err+heap,warn+heap" },
      cores: "0,1",
    });
    let ended = null;
    program.exited.then((how) => (ended = how));
    const alive = () => assert.equal(ended, null, `start ${run}: the program ended (${JSON.stringify(ended)})`);
    try {
      const main = await openWindow(browser, { urls: { main: program.main } }, "main");
      const go = (section) => main.getByRole("button", { name: section, exact: true }).click();
      if (run === 1) {
        // The first start acknowledges the disclosure, which the settings keep for the later starts.
        await main.locator("#disclosure-title").waitFor();
        await acceptDisclosureAndStoreKey(main, go, key, en);
      } else {
        // The test switch keeps keys in memory only, so each start is given its key again.
        await go(en.navTranscription);
        await main.getByPlaceholder("sk-or-v1-…").fill(key);
        await main.getByRole("button", { name: en.saveKey }).click();
        await main.getByRole("button", { name: en.replaceKey }).waitFor();
      }
      const session = async () => (alive(), (await callCommand(main, "get_session_state")).value?.kind);
      await until(async () => (alive(), (await program.control("shortcut"))?.state === "registered"), `start ${run}: the shortcut`);
      await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.01 })]);
      const known = new Set(rows().map((r) => r.id));
      assert.equal(await program.control("keys/shortcut"), true);
      await until(async () => (await session()) === "recording", `start ${run}: recording`);
      const id = rows().find((r) => !known.has(r.id))?.id;
      assert.ok(id, `start ${run}: the recording's row`);
      await sleep(800);
      assert.equal(await program.control("keys/shortcut"), true);
      await until(
        () => (alive(), ["completed", "failed"].includes(rows().find((r) => r.id === id)?.status)),
        `start ${run}: the recording's end`,
      );
      // A failed recording says why in the message: its stored error, cut short.
      const [end] = query(`SELECT status, last_error_code, last_error_message FROM recordings WHERE id = '${id}'`);
      const why = `${end.last_error_code ?? ""} ${end.last_error_message ?? ""}`.slice(0, 300);
      assert.equal(end.status, "completed", `start ${run}: ${why}`);
      await until(async () => (await session()) === "idle", `start ${run}: the session back to idle`);
      await main.close();
    } finally {
      writeFileSync(join(logs, `first_recording.wine.${run}.log`), `${program.log.join("\n")}\n`);
      await program.stop();
    }
    const bad = program.log.filter((line) => trouble.test(line));
    assert.deepEqual(bad.slice(0, 20), [], `start ${run}: Wine reported trouble (log in build-windows/e2e-logs)`);
  }
});
