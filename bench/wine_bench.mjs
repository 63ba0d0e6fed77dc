// The Windows program under Wine beside the Linux program, in one sitting, for three figures:
//   - start-up to first page served: from starting the program to the first 200 answer of its main page's
//     address (a fresh data folder each start; under Wine the start includes Wine's own process start);
//   - idle memory and threads, read from /proc of the program's process once it has served its page and then sat
//     idle for a few seconds: VmRSS (the resident set; Windows would call it the working set) and RssAnon (its
//     anonymous pages, the nearest to Windows' private bytes that /proc shows), and Threads (under Wine every
//     Windows thread is a thread of the process, and Wine adds a few of its own);
//   - stop-to-text: from the second press of the shortcut to the transcript's last character in the editor, less
//     the time the request spent at the provider stand-in (the latency the program stores for the attempt), as
//     bench/dictation_bench.mjs measures it. The Linux program has its simulated microphone and editor; the
//     Windows program has the WASAPI test microphone (it delivers its file at up to three times real time, so
//     its recordings are longer for the same wait: each run's recorded duration is printed) and another
//     program's editor, pressed from inside it (tests/e2e/windows/wine_dictation.mjs).
// Wine adds its own cost, so the last line gives the ratios Windows-under-Wine to Linux, not an aim:
//   {"linux": {…}, "wine": {…}, "ratio": {…}}
// Needs build/ and build-windows/; runs inside scripts/test-windows's Wine set-up:
//   scripts/test-windows --run node bench/wine_bench.mjs [starts] [dictations] [seconds]
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { callCommand, openWindow, startProgram } from "../tests/e2e/program.mjs";
import { launchBrowser } from "../tests/e2e/support.mjs";
import { transcriptionAnswer } from "../tests/e2e/stand_in.mjs";
import { model, query as linuxQuery, sleep, until } from "../tests/e2e/dictation_world.mjs";
import { dictatingProgram, transcript } from "./dictation_runner.mjs";
import { startWindowsProgram } from "../tests/e2e/windows/wine_program.mjs";
import {
  makeMicrophoneHome,
  query as wineQuery,
  shortcutKeys,
  startDictatingProgram,
  startForeignEditor,
  startWineStandIn,
} from "../tests/e2e/windows/wine_dictation.mjs";

const starts = Number(process.argv[2] || 5);
const dictations = Number(process.argv[3] || 10);
const seconds = Number(process.argv[4] || 2);
const idleSettleMs = 5000;
const typedGuardMs = 120000;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const round = (x) => +x.toFixed(1);

function status(pid) {
  const fields = {};
  for (const line of readFileSync(`/proc/${pid}/status`, "utf8").split("\n")) {
    const [key, value] = line.split(":");
    if (value !== undefined) fields[key] = value.trim();
  }
  const mb = (key) => Number(fields[key].split(/\s+/)[0]) / 1024;
  return { rss_mb: mb("VmRSS"), anon_mb: mb("RssAnon"), threads: Number(fields.Threads) };
}

// Starts the program `starts` times: the time to its first page served, and its idle memory and threads.
async function startUpFigures(start) {
  const runs = [];
  for (let i = 0; i < starts; i++) {
    const started = performance.now();
    const program = await start();
    try {
      for (;;) {
        const response = await fetch(program.main).catch(() => null);
        if (response?.status === 200) {
          await response.arrayBuffer();
          break;
        }
        if (performance.now() - started > typedGuardMs) throw new Error("no page served");
        await sleep(5);
      }
      const served = performance.now() - started;
      await sleep(idleSettleMs);
      runs.push({ first_page_ms: served, ...status(program.child.pid) });
    } finally {
      await program.stop();
    }
  }
  return {
    first_page_ms: round(median(runs.map((r) => r.first_page_ms))),
    idle_rss_mb: round(median(runs.map((r) => r.rss_mb))),
    idle_anon_mb: round(median(runs.map((r) => r.anon_mb))),
    idle_threads: median(runs.map((r) => r.threads)),
  };
}

async function linuxStopToText() {
  const figures = [];
  await dictatingProgram({}, async ({ program, dictate }) => {
    for (let i = 0; i < dictations; i++) {
      const { pressed, typed } = await dictate(seconds);
      const [row] = linuxQuery(program, "SELECT latency_ms, duration_ms FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT 1");
      figures.push(typed - pressed - Number(row?.latency_ms ?? 0));
      console.log(JSON.stringify({ build: "linux", run: i + 1, net_ms: round(figures.at(-1)), recorded_ms: row?.duration_ms }));
    }
  });
  return round(median(figures));
}

async function wineStopToText() {
  const work = mkdtempSync(join(tmpdir(), "murmia-wine-bench-"));
  const standIn = await startWineStandIn();
  const program = await startDictatingProgram(standIn, makeMicrophoneHome(work));
  const browser = await launchBrowser();
  const editor = await startForeignEditor();
  const figures = [];
  try {
    const page = await openWindow(browser, { urls: { main: program.main } }, "main");
    if (!(await callCommand(page, "acknowledge_first_run_disclosure")).value) throw new Error("the disclosure");
    if ((await callCommand(page, "store_api_key", { provider: "openrouter", key: "sk-or-v1-bench-key" })).value !== true)
      throw new Error("the key");
    await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.001 })]);
    let shortcut;
    await until(async () => (shortcut = await program.control("shortcut"))?.state === "registered", "the shortcut");
    const keys = shortcutKeys(shortcut.combination);
    const kind = async () => (await callCommand(page, "get_session_state")).value?.kind;
    for (let i = 0; i < dictations; i++) {
      await editor.focus();
      const want = (await editor.state()).text + transcript;
      await editor.press(keys);
      await until(async () => (await kind()) === "recording", "recording");
      await sleep(seconds * 1000);
      const pressed = performance.now();
      await editor.press(keys);
      while ((await editor.state()).text !== want) {
        if (performance.now() - pressed > typedGuardMs) throw new Error(`no text after the stop (run ${i + 1})`);
        await sleep(5);
      }
      const typed = performance.now();
      await until(async () => (await kind()) === "idle", "idle");
      const [row] = wineQuery("SELECT latency_ms, duration_ms FROM recordings ORDER BY created_at DESC, rowid DESC LIMIT 1");
      figures.push(typed - pressed - Number(row?.latency_ms ?? 0));
      console.log(JSON.stringify({ build: "wine", run: i + 1, net_ms: round(figures.at(-1)), recorded_ms: row?.duration_ms }));
      await sleep(300);
    }
  } finally {
    await editor.stop();
    await browser.close();
    await program.stop();
    await standIn.stop();
    rmSync(work, { recursive: true, force: true });
  }
  return round(median(figures));
}

// MURMIA_BENCH_BUILDS=linux (or wine) measures one build alone, to try the bench out.
const builds = (process.env.MURMIA_BENCH_BUILDS ?? "linux,wine").split(",");
const figures = {};
if (builds.includes("linux")) {
  figures.linux = await startUpFigures(() => startProgram());
  console.log(JSON.stringify({ build: "linux", ...figures.linux }));
}
if (builds.includes("wine")) {
  figures.wine = await startUpFigures(() => startWindowsProgram());
  console.log(JSON.stringify({ build: "wine", ...figures.wine }));
}
if (figures.linux) figures.linux.stop_to_text_ms = await linuxStopToText();
if (figures.wine) figures.wine.stop_to_text_ms = await wineStopToText();
if (figures.linux && figures.wine) {
  figures.ratio = Object.fromEntries(
    Object.keys(figures.linux).map((k) => [k, +(figures.wine[k] / figures.linux[k]).toFixed(2)]),
  );
}
console.log(JSON.stringify(figures));
