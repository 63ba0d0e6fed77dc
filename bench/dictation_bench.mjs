// Measures a whole dictation's tail in the real program: with its simulated microphone speaking and the provider
// stand-in answering at once, the program's own time after the second shortcut press, in its two halves: from
// the press until the stand-in has the request's head (stop_to_request: the capture's stop, the streamed files
// moved into place, the rows, the request's start) and from the stand-in's answer until the last character is in
// the simulated editor (answer_to_text: the answer's way back, replacements, the row, typing). The two ends in the
// stand-in are its own times on the machine's monotonic clock, so neither the upload's transfer nor the stand-in's
// reading of it is in the figure, whatever the length. stop_to_text_ms is their sum.
// 20 dictations of 5 s each by default; the last line is {"seconds", "stop_to_text_ms" (median), "p95_ms",
// "stop_to_request_ms", "stop_to_request_p95_ms", "answer_to_text_ms", "answer_to_text_p95_ms", "upload_ms" (the
// stand-in's time from the head to its answer, median: outside the figure), "program_ms" (median, see below),
// "peak_rss_growth_mb" (the growth of the program's peak resident memory from before the first dictation to the
// end)}.
//   node bench/dictation_bench.mjs [runs] [seconds] [history]
// `history` (default 0) earlier recordings are put into the program's history before the first dictation, each
// with a raw and a processed file of 2 KB, one every five seconds back from a minute ago (inside the default
// three days of retention, under the default size limit), written into its database by another connection as
// any second writer does; one dictation then runs unmeasured, since the first retention pass after such a write
// measures every row it wrote. The last line then also has "history".
// The editor is looked at every MURMIA_BENCH_POLL_MS (default 1) milliseconds, so the bench's own looking does
// not take the processor from the program it measures. MURMIA_BENCH_PROGRAM names another build of the program
// (to compare two builds in turn); MURMIA_BENCH_PROGRAM_CPUS (e.g. "6,7") holds the program, all its threads, to
// those processors while the browser, node and the stand-in run where the caller put them.
// Each run's line also says what the stop waited for beyond its own work: the part of the recording the stream
// still had to do (stream_backlog_ms, stream_wait_ms, from the program's log) and whether the request needed a new
// connection (fresh_connection: none of the earlier requests came on its connection).
// MURMIA_BENCH_DEBUG_LOG=1 turns the program's debug logging on before the first dictation (its stop's steps are
// then in its log, with their times, and each run's line has program_ms: the program's own part of
// stop_to_request, from taking the press to sending the request, on its log's clock, and program_stop_to_text_ms:
// from taking the press to its line "unicode insert completed", the last character typed, beside the harness's
// press_to_typed_ms, which also holds the harness's press and its looks at the editor); MURMIA_BENCH_LOG_DIR names a
// folder the program's log files are copied into at the end, since the bench's data folder goes with the program.
// Needs build/murmia (or the other build) and build/tests/murmia_stand_in_program.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { callCommand } from "../tests/e2e/program.mjs";
import { dictatingProgram } from "./dictation_runner.mjs";

const runs = Number(process.argv[2] || 20);
const seconds = Number(process.argv[3] || 5);
const pollMs = Number(process.env.MURMIA_BENCH_POLL_MS ?? 1);
const executable = process.env.MURMIA_BENCH_PROGRAM || undefined;
const programCpus = process.env.MURMIA_BENCH_PROGRAM_CPUS || "";
const debugLog = process.env.MURMIA_BENCH_DEBUG_LOG === "1";
const keptLogs = process.env.MURMIA_BENCH_LOG_DIR || "";
const history = Number(process.argv[4] || 0);

const ms = (ns) => Number(ns) / 1e6;

// The lines of the program's log (its daily files), read once after each run.
function readLog(program) {
  const folder = join(program.dir, "appdata", "Murmia", "logs");
  try {
    return readdirSync(folder)
      .sort()
      .flatMap((file) => readFileSync(join(folder, file), "utf8").split("\n"));
  } catch {
    return [];
  }
}
const holding = (log, text) => log.filter((line) => line.includes(text));
// A log line's time on the wall clock, in milliseconds with the microseconds kept.
function lineTime(line) {
  const m = line.match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z/);
  return m ? Date.parse(`${m[1]}Z`) + Number(m[2] ?? 0) * 1000 : NaN;
}
// The program's own part of stop_to_request, from its debug lines: from taking the press off the control
// endpoint to handing the request's head to the connection. Null without debug logging.
function programPart(log, pressedAt) {
  const taken = holding(log, "test switch: keys requested").map(lineTime).find((t) => t >= pressedAt - 1);
  if (taken === undefined) return null;
  const sent = holding(log, "http request sent").map(lineTime).find((t) => t >= taken);
  return sent === undefined ? null : +(sent - taken).toFixed(1);
}
// From taking the press off the control endpoint to the program's line for the last character typed. Null without
// debug logging.
function programStopToText(log, pressedAt) {
  const taken = holding(log, "test switch: keys requested").map(lineTime).find((t) => t >= pressedAt - 1);
  if (taken === undefined) return null;
  const typed = holding(log, "unicode insert completed").map(lineTime).find((t) => t >= taken);
  return typed === undefined ? null : +(typed - taken).toFixed(1);
}
// `count` earlier recordings with their files in the running program's history (see the head of this file).
function seedHistory(program, count) {
  const data = join(program.dir, "appdata", "Murmia");
  const audio = join(data, "audio");
  mkdirSync(audio, { recursive: true });
  const id = "printf('00000000-0000-4000-8000-%012d', i)";
  const at = "strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-' || (60 + 5 * i) || ' seconds')";
  const sql = `.timeout 10000
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${count - 1})
INSERT INTO recordings (id, created_at, updated_at, duration_ms, raw_audio_path, processed_audio_path, transcript,
  status, provider, model, search_text)
SELECT ${id}, ${at}, ${at}, 2000, ${id} || '.raw.wav', ${id} || '.processed.wav', 'an earlier dictation',
  'completed', 'openrouter', 'm', 'an earlier dictation' FROM n;
`;
  execFileSync("sqlite3", [join(data, "history.sqlite")], { input: sql, stdio: ["pipe", "ignore", "inherit"] });
  const bytes = Buffer.alloc(2048, 97);
  for (let i = 0; i < count; i++) {
    const name = `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
    writeFileSync(join(audio, `${name}.raw.wav`), bytes);
    writeFileSync(join(audio, `${name}.processed.wav`), bytes);
  }
}
const rows = [];
let rssBefore = 0;
let peakAfter = 0;
await dictatingProgram({ pollMs, executable }, async ({ program, page, dictate, standIn }) => {
  const memory = (key) => {
    try {
      const line = readFileSync(`/proc/${program.child.pid}/status`, "utf8").split("\n").find((l) => l.startsWith(key));
      return line ? Number(line.split(/\s+/)[1]) / 1024 : 0;
    } catch {
      return 0;
    }
  };
  if (programCpus) execFileSync("taskset", ["-a", "-p", "-c", programCpus, String(program.child.pid)], { stdio: "ignore" });
  if (debugLog) {
    const current = (await callCommand(page, "get_settings")).value;
    const saved = await callCommand(page, "save_settings", {
      settings: { ...current, debugLogging: true, writeSeq: current.writeSeq + 1 },
    });
    if (saved.rejected !== undefined) {
      throw new Error(`the debug logging: ${JSON.stringify(saved)}`);
    }
  }
  if (history > 0) {
    seedHistory(program, history);
    await dictate(seconds);
  }
  rssBefore = memory("VmHWM:");
  let caughtUpLines = 0;
  try {
    await dictations();
  } finally {
    if (keptLogs) cpSync(join(program.dir, "appdata", "Murmia", "logs"), keptLogs, { recursive: true });
  }
  async function dictations() {
    for (let i = 0; i < runs; i++) {
      const { pressedAt, pressedNs, typedNs } = await dictate(seconds);
      peakAfter = Math.max(peakAfter, memory("VmHWM:"));
      const requests = await standIn.requests();
      // The transcription's upload: a warm-up's HEAD (or any other request the program makes meanwhile) may also
      // arrive after the press, and it has no scripted answer.
      const last = requests
        .filter((r) => r.method === "POST" && r.headAtNs !== undefined && BigInt(r.headAtNs) >= pressedNs)
        .at(-1);
      if (!last || last.answeredAtNs === undefined) throw new Error(`run ${i + 1}: the stand-in has no answered request`);
      // The stop's line of this run, none when the stream did not stand for the work.
      const log = readLog(program);
      const lines = holding(log, "dictation stream caught up");
      const caughtUp = lines.length > caughtUpLines ? lines.at(-1) : undefined;
      caughtUpLines = lines.length;
      const field = (name) => {
        const m = caughtUp?.match(new RegExp(`${name}=(\\d+)`));
        return m ? Number(m[1]) : null;
      };
      const toRequest = ms(BigInt(last.headAtNs) - pressedNs);
      const toText = ms(typedNs - BigInt(last.answeredAtNs));
      const row = {
        run: i + 1,
        stop_to_request_ms: +toRequest.toFixed(1),
        answer_to_text_ms: +toText.toFixed(1),
        stop_to_text_ms: +(toRequest + toText).toFixed(1),
        upload_ms: +ms(BigInt(last.answeredAtNs) - BigInt(last.headAtNs)).toFixed(1),
        press_to_typed_ms: +ms(typedNs - pressedNs).toFixed(1),
        program_ms: debugLog ? programPart(log, pressedAt) : null,
        program_stop_to_text_ms: debugLog ? programStopToText(log, pressedAt) : null,
        stream_backlog_ms: field("backlog_ms"),
        stream_wait_ms: field("wait_ms"),
        fresh_connection: !requests.some((r) => r !== last && r.connection === last.connection),
        // The press on the wall clock, to find the run's lines in the program's log.
        pressed_at: new Date(pressedAt).toISOString(),
      };
      rows.push(row);
      console.log(JSON.stringify(row));
    }
  }
});
const at = (key, q) => {
  const sorted = rows.map((r) => r[key]).sort((a, b) => a - b);
  return +sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)].toFixed(1);
};
console.log(
  JSON.stringify({
    seconds,
    history,
    stop_to_text_ms: at("stop_to_text_ms", 0.5),
    p95_ms: at("stop_to_text_ms", 0.95),
    stop_to_request_ms: at("stop_to_request_ms", 0.5),
    stop_to_request_p95_ms: at("stop_to_request_ms", 0.95),
    answer_to_text_ms: at("answer_to_text_ms", 0.5),
    answer_to_text_p95_ms: at("answer_to_text_ms", 0.95),
    upload_ms: at("upload_ms", 0.5),
    program_ms: rows.every((r) => r.program_ms !== null) ? at("program_ms", 0.5) : null,
    press_to_typed_ms: at("press_to_typed_ms", 0.5),
    program_stop_to_text_ms: rows.every((r) => r.program_stop_to_text_ms !== null)
      ? at("program_stop_to_text_ms", 0.5)
      : null,
    peak_rss_growth_mb: +(peakAfter - rssBefore).toFixed(1),
  }),
);
