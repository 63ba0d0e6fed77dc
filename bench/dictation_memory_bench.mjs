// Measures whether the real program's memory settles over many dictations: with its simulated microphone
// speaking and the provider stand-in answering at once, 300 dictations of 1 s each by default, the program's
// resident set read from /proc after the first 20 and after the last. Aim: no more than 2 MB of growth past the
// first 20. The last line is {"rss_after_first_mb": …, "rss_after_last_mb": …, "growth_mb": …, "runs": …}.
//   node bench/dictation_memory_bench.mjs [runs] [seconds] [warm-up runs]
// Needs build/murmia and build/tests/murmia_stand_in_program; Linux only (it reads /proc). MALLOC_ARENA_MAX in
// the bench's environment is handed to the program, to compare the growth with the C library's allocator held to
// fewer arenas.
import { readFileSync } from "node:fs";
import { dictatingProgram } from "./dictation_runner.mjs";

const runs = Number(process.argv[2] || 300);
const seconds = Number(process.argv[3] || 1);
const warmUp = Number(process.argv[4] || 20);

function rssKib(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const line = status.split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.replace(/[^0-9]/g, ""));
}
const mb = (kib) => +(kib / 1024).toFixed(2);

const env = process.env.MALLOC_ARENA_MAX ? { MALLOC_ARENA_MAX: process.env.MALLOC_ARENA_MAX } : {};
let afterWarmUp = null;
let last = null;
await dictatingProgram({ env, settleMs: 100, pollMs: 5 }, async ({ program, dictate }) => {
  const pid = program.child.pid;
  console.log(JSON.stringify({ run: 0, rss_mb: mb(rssKib(pid)) }));
  for (let i = 0; i < runs; i++) {
    await dictate(seconds);
    const rss = rssKib(pid);
    if (i + 1 === warmUp) afterWarmUp = rss;
    last = rss;
    if ((i + 1) % 20 === 0) console.log(JSON.stringify({ run: i + 1, rss_mb: mb(rss) }));
  }
});
const first = afterWarmUp ?? last;
console.log(
  JSON.stringify({
    rss_after_first_mb: mb(first),
    rss_after_last_mb: mb(last),
    growth_mb: mb(last - first),
    aim_mb: 2,
    runs,
    ...env,
  }),
);
