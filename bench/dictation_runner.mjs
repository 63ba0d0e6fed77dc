// The real program dictating into its simulated editor, for the dictation benches: its simulated microphone
// speaks, the provider stand-in answers at once with one transcript, and a browser page holds the main window.
//   await dictatingProgram({ env }, async ({ program, dictate }) => { … });
// `dictate(seconds)` presses the shortcut, lets the microphone speak for `seconds`, presses it again and waits
// until the editor holds the transcript and the session is idle again; it returns the times of the second press
// and of the last character, as performance.now() values, and the same two on the machine's monotonic clock in
// nanoseconds (pressedNs, typedNs: the clock the stand-in's request times are on); pressedAt is the press on the
// wall clock (Date.now()), the clock of the program's log.
// Needs build/murmia and build/tests/murmia_stand_in_program.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "../tests/e2e/support.mjs";
import { callCommand, openWindow } from "../tests/e2e/program.mjs";
import { transcriptionAnswer } from "../tests/e2e/stand_in.mjs";
import { makeSpeechWav, model, sleep, startWorld, until } from "../tests/e2e/dictation_world.mjs";

export const transcript = "Привет, мир.";

// How long before the press the harness reads the editor once, to have its connection to the program open.
const warmUpMs = 50;

// A dictation that has not typed its text this long after the stop has hung: a hang guard, not a measure.
const typedGuardMs = 120000;

// `settleMs`: the pause after each dictation; `pollMs`: the pause between two looks at the editor; `executable`:
// another build of the program than build/murmia.
export async function dictatingProgram({ env = {}, settleMs = 300, pollMs = 0, executable } = {}, body) {
  const work = mkdtempSync(join(tmpdir(), "murmia-dictation-bench-"));
  const { standIn, program } = await startWorld(makeSpeechWav(work), { env, executable });
  const browser = await launchBrowser();
  try {
    const page = await openWindow(browser, program, "main");
    const ack = await callCommand(page, "acknowledge_first_run_disclosure");
    if (!ack.value) throw new Error(`the disclosure: ${JSON.stringify(ack)}`);
    const stored = await callCommand(page, "store_api_key", { provider: "openrouter", key: "sk-or-v1-bench-key" });
    if (stored.value !== true) throw new Error(`the key: ${JSON.stringify(stored)}`);
    await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.001 })]);
    const kind = async () => (await callCommand(page, "get_session_state")).value?.kind;
    let count = 0;
    const dictate = async (seconds) => {
      count += 1;
      const want = (await program.control("editor")).text + transcript;
      if ((await program.control("keys/shortcut")) !== true) throw new Error("the shortcut is not registered");
      await until(async () => (await kind()) === "recording", "recording");
      // The press goes out on a warm connection: after a quiet spell the harness's first request pays for a new
      // connection and for waking its own process, which is the harness's time, not the program's.
      await sleep(Math.max(0, seconds * 1000 - warmUpMs));
      await program.control("editor");
      await sleep(Math.min(warmUpMs, seconds * 1000));
      const pressedNs = process.hrtime.bigint();
      const pressed = performance.now();
      const pressedAt = Date.now();
      await program.control("keys/shortcut");
      for (;;) {
        const { text } = await program.control("editor");
        if (text === want) break;
        if (performance.now() - pressed > typedGuardMs) throw new Error(`no text after the stop (run ${count})`);
        if (pollMs > 0) await sleep(pollMs);
      }
      const typedNs = process.hrtime.bigint();
      const typed = performance.now();
      // Back to idle before the next start (the session refuses a start while its delivery is under way).
      await until(async () => (await kind()) === "idle", "idle");
      await sleep(settleMs);
      return { pressed, typed, pressedNs, typedNs, pressedAt };
    };
    return await body({ program, page, dictate, standIn });
  } finally {
    await browser.close();
    await program.stop();
    await standIn.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
