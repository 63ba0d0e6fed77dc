// Measures whether the real program's memory settles over many dictations: with its simulated microphone
// speaking and the provider stand-in answering at once, 300 dictations of 1 s each by default, the program's
// resident set read from /proc after the first 20 and after the last. Aim: no more than 2 MB of growth past the
// first 20. The last line is {"rss_after_first_mb": …, "rss_after_last_mb": …, "growth_mb": …, "runs": …}.
//   node bench/dictation_memory_bench.mjs [runs] [seconds] [warm-up runs]
// Needs build/murmia and build/tests/murmia_stand_in_program; Linux only (it reads /proc).
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "../tests/e2e/support.mjs";
import { callCommand, openWindow } from "../tests/e2e/program.mjs";
import { transcriptionAnswer } from "../tests/e2e/stand_in.mjs";
import { makeSpeechWav, model, sleep, startWorld, until } from "../tests/e2e/dictation_world.mjs";

const runs = Number(process.argv[2] || 300);
const seconds = Number(process.argv[3] || 1);
const warmUp = Number(process.argv[4] || 20);
const transcript = "Привет, мир.";

function rssKib(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const line = status.split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(line.replace(/[^0-9]/g, ""));
}
const mb = (kib) => +(kib / 1024).toFixed(2);

const work = mkdtempSync(join(tmpdir(), "murmia-memory-bench-"));
const { standIn, program } = await startWorld(makeSpeechWav(work));
const browser = await launchBrowser();
const pid = program.child.pid;
let afterWarmUp = null;
let last = null;
try {
  const page = await openWindow(browser, program, "main");
  const ack = await callCommand(page, "acknowledge_first_run_disclosure");
  if (!ack.value) throw new Error(`the disclosure: ${JSON.stringify(ack)}`);
  const stored = await callCommand(page, "store_api_key", { provider: "openrouter", key: "sk-or-v1-bench-key" });
  if (stored.value !== true) throw new Error(`the key: ${JSON.stringify(stored)}`);
  await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.001 })]);
  const kind = async () => (await callCommand(page, "get_session_state")).value?.kind;
  console.log(JSON.stringify({ run: 0, rss_mb: mb(rssKib(pid)) }));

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
      if (performance.now() - pressed > 30000) throw new Error(`no text after 30 s (run ${i + 1})`);
      await sleep(5);
    }
    await until(async () => (await kind()) === "idle", "idle");
    await sleep(100);
    const rss = rssKib(pid);
    if (i + 1 === warmUp) afterWarmUp = rss;
    last = rss;
    if ((i + 1) % 20 === 0) console.log(JSON.stringify({ run: i + 1, rss_mb: mb(rss) }));
  }
} finally {
  await browser.close();
  await program.stop();
  await standIn.stop();
  rmSync(work, { recursive: true, force: true });
}
const first = afterWarmUp ?? last;
console.log(
  JSON.stringify({
    rss_after_first_mb: mb(first),
    rss_after_last_mb: mb(last),
    growth_mb: mb(last - first),
    aim_mb: 2,
    runs,
  }),
);
