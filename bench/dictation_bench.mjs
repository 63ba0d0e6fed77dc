// Measures a whole dictation's tail in the real program: with its simulated microphone speaking and the provider
// stand-in answering at once, the time from the second shortcut press to the last character in the simulated
// editor, less the time the request spent at the stand-in (the latency the program itself stores for the
// attempt). 20 dictations of 5 s each by default; the last line is {"seconds": …, "stop_to_text_ms": median,
// "p95_ms": …, "peak_rss_growth_mb": …}, the growth of the program's peak resident memory from before the first
// dictation to the end.
//   node bench/dictation_bench.mjs [runs] [seconds]
// Needs build/murmia and build/tests/murmia_stand_in_program.
import { readFileSync } from "node:fs";
import { query } from "../tests/e2e/dictation_world.mjs";
import { dictatingProgram } from "./dictation_runner.mjs";

const runs = Number(process.argv[2] || 20);
const seconds = Number(process.argv[3] || 5);

const figures = [];
let rssBefore = 0;
let peakAfter = 0;
await dictatingProgram({}, async ({ program, dictate }) => {
  const memory = (key) => {
    try {
      const line = readFileSync(`/proc/${program.child.pid}/status`, "utf8").split("\n").find((l) => l.startsWith(key));
      return line ? Number(line.split(/\s+/)[1]) / 1024 : 0;
    } catch {
      return 0;
    }
  };
  rssBefore = memory("VmHWM:");
  for (let i = 0; i < runs; i++) {
    const { pressed, typed } = await dictate(seconds);
    peakAfter = Math.max(peakAfter, memory("VmHWM:"));
    const [row] = query(program, "SELECT latency_ms FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT 1");
    const standInMs = Number(row?.latency_ms ?? 0);
    const figure = typed - pressed - standInMs;
    figures.push(figure);
    console.log(
      JSON.stringify({ run: i + 1, stop_to_text_ms: +(typed - pressed).toFixed(1), stand_in_ms: standInMs, net_ms: +figure.toFixed(1) }),
    );
  }
});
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
