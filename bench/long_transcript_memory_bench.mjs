// Measures what a long transcript costs the real program in memory: its simulated microphone speaks for a second,
// the provider stand-in answers with one transcript of `chars` characters ("w" repeated; 4,194,284 by default,
// so the answer is exactly the 4 MiB the program accepts), and the program types it into its simulated editor.
// Read from /proc: the resident set before the dictation, the peak (VmHWM) and the resident set still held three
// seconds after the session is idle again. Aim: a peak of no more than a small multiple of the text's
// size above the start, and a kept set within 16 MB of the start. The last line is
// {"chars": …, "rss_start_mb": …, "peak_mb": …, "kept_mb": …, "peak_over_start_mb": …, "kept_over_start_mb": …}.
//   node bench/long_transcript_memory_bench.mjs [chars] [executable]
// Needs build/murmia (or the executable named) and build/tests/murmia_stand_in_program; Linux only.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "../tests/e2e/support.mjs";
import { callCommand, openWindow } from "../tests/e2e/program.mjs";
import { transcriptionAnswer } from "../tests/e2e/stand_in.mjs";
import { makeSpeechWav, model, sleep, startWorld, until } from "../tests/e2e/dictation_world.mjs";

const chars = Number(process.argv[2] || 4194284);
const executable = process.argv[3];

function statusKib(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, "utf8")
    .split("\n")
    .find((l) => l.startsWith(`${field}:`));
  return Number(line.replace(/[^0-9]/g, ""));
}
const mb = (kib) => +(kib / 1024).toFixed(1);

const work = mkdtempSync(join(tmpdir(), "murmia-long-transcript-bench-"));
const { standIn, program } = await startWorld(makeSpeechWav(work), { executable });
const browser = await launchBrowser();
let figures;
try {
  const page = await openWindow(browser, program, "main");
  const ack = await callCommand(page, "acknowledge_first_run_disclosure");
  if (!ack.value) throw new Error(`the disclosure: ${JSON.stringify(ack)}`);
  const stored = await callCommand(page, "store_api_key", { provider: "openrouter", key: "sk-or-v1-bench-key" });
  if (stored.value !== true) throw new Error(`the key: ${JSON.stringify(stored)}`);
  await standIn.script(model, [transcriptionAnswer("w".repeat(chars))]);
  const kind = async () => (await callCommand(page, "get_session_state")).value?.kind;
  const pid = program.child.pid;
  await sleep(1000);
  const start = statusKib(pid, "VmRSS");

  if ((await program.control("keys/shortcut")) !== true) throw new Error("the shortcut is not registered");
  await until(async () => (await kind()) === "recording", "recording");
  await sleep(1000);
  await program.control("keys/shortcut");
  await until(async () => (await kind()) === "transcribing" || (await kind()) === "idle", "the stop");
  await until(async () => (await kind()) === "idle", "idle after the typing");
  const samples = [];
  for (let i = 0; i < 6; i++) {
    samples.push(mb(statusKib(pid, "VmRSS")));
    await sleep(500);
  }
  console.log(JSON.stringify({ rss_after_idle_mb: samples }));
  const peak = statusKib(pid, "VmHWM");
  const kept = statusKib(pid, "VmRSS");
  // Read after the figures: the control's answer holds the whole editor text.
  const { text } = await program.control("editor");
  if (text.length !== chars) throw new Error(`the editor holds ${text.length} characters, not ${chars}`);
  figures = {
    chars,
    rss_start_mb: mb(start),
    peak_mb: mb(peak),
    kept_mb: mb(kept),
    peak_over_start_mb: mb(peak - start),
    kept_over_start_mb: mb(kept - start),
  };
} finally {
  await browser.close();
  await program.stop();
  await standIn.stop();
  rmSync(work, { recursive: true, force: true });
}
console.log(JSON.stringify(figures));
