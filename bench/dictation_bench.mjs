// Measures a whole dictation's tail in the real program: with its simulated microphone speaking and the provider
// stand-in answering at once, the time from the second shortcut press to the last character in the simulated
// editor, less the time the request spent at the stand-in (the latency the program itself stores for the
// attempt). 20 dictations of 5 s each by default; the last line is {"seconds": …, "stop_to_text_ms": median,
// "p95_ms": …, "peak_rss_growth_mb": …}, the growth of the program's peak resident memory from before the first
// dictation to the end.
//   node bench/dictation_bench.mjs [runs] [seconds]
// Needs build/murmia and build/tests/murmia_stand_in_program.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "../tests/e2e/support.mjs";
import { callCommand, openWindow } from "../tests/e2e/program.mjs";
import { transcriptionAnswer } from "../tests/e2e/stand_in.mjs";
import { makeSpeechWav, model, query, sleep, startWorld, until } from "../tests/e2e/dictation_world.mjs";

const runs = Number(process.argv[2] || 20);
const seconds = Number(process.argv[3] || 5);
const transcript = "Привет, мир.";

const work = mkdtempSync(join(tmpdir(), "murmia-dictation-bench-"));
const { standIn, program } = await startWorld(makeSpeechWav(work));
const browser = await launchBrowser();
const figures = [];
const memory = (key) => {
  try {
    const line = readFileSync(`/proc/${program.child.pid}/status`, "utf8").split("\n").find((l) => l.startsWith(key));
    return line ? Number(line.split(/\s+/)[1]) / 1024 : 0;
  } catch {
    return 0;
  }
};
let rssBefore = 0;
let peakAfter = 0;
try {
  const page = await openWindow(browser, program, "main");
  const ack = await callCommand(page, "acknowledge_first_run_disclosure");
  if (!ack.value) throw new Error(`the disclosure: ${JSON.stringify(ack)}`);
  const stored = await callCommand(page, "store_api_key", { provider: "openrouter", key: "sk-or-v1-bench-key" });
  if (stored.value !== true) throw new Error(`the key: ${JSON.stringify(stored)}`);
  await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.001 })]);
  const kind = async () => (await callCommand(page, "get_session_state")).value?.kind;

  rssBefore = memory("VmHWM:");
  for (let i = 0; i < runs; i++) {
    const want = (await program.control("editor")).text + transcript;
    if ((await program.control("keys/shortcut")) !== true) throw new Error("the shortcut is not registered");
    await until(async () => (await kind()) === "recording", "recording");
    await sleep(seconds * 1000);
    const pressed = performance.now();
    await program.control("keys/shortcut");
    for (;;) {
      const { text } = await program.control("editor");
      if (text === want) break;
      if (performance.now() - pressed > 60000) throw new Error(`no text after 60 s (run ${i + 1})`);
    }
    const typed = performance.now();
    peakAfter = Math.max(peakAfter, memory("VmHWM:"));
    const [row] = query(program, "SELECT latency_ms FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT 1");
    const standInMs = Number(row?.latency_ms ?? 0);
    const figure = typed - pressed - standInMs;
    figures.push(figure);
    console.log(
      JSON.stringify({ run: i + 1, stop_to_text_ms: +(typed - pressed).toFixed(1), stand_in_ms: standInMs, net_ms: +figure.toFixed(1) }),
    );
    // Back to idle before the next start (the session refuses a start while its delivery is under way).
    await until(async () => (await kind()) === "idle", "idle");
    await sleep(300);
  }
} finally {
  await browser.close();
  await program.stop();
  await standIn.stop();
  rmSync(work, { recursive: true, force: true });
}
const sorted = [...figures].sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
console.log(
  JSON.stringify({
    seconds,
    stop_to_text_ms: +at(0.5).toFixed(1),
    p95_ms: +at(0.95).toFixed(1),
    peak_rss_growth_mb: +(peakAfter - rssBefore).toFixed(1),
  }),
);
