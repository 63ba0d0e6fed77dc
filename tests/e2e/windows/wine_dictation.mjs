// The world of a dictation through murmia.exe under Wine, shared by the Windows dictation test and its bench:
//   - the microphone: Wine's WASAPI capture over ALSA, whose default capture device a private HOME's .asoundrc
//     makes a `file` plugin reading the Russian sentence (espeak-ng, then sox to the float32 stereo 48 kHz the
//     plugin is opened with, followed by 20 s of silence so the device does not repeat old sound past the end);
//     ALSA's null device has no clock, so Wine delivers the file at up to three times real time;
//   - the provider stand-in: the Windows build's, under Wine too, on 127.0.0.1 with its own CA, which the program
//     is given as its CA file (verification stays on: the program's libcurl speaks TLS over Schannel);
//   - another program's editor (foreign_editor.cpp): a Windows process of its own with an EDIT control that has
//     the focus, and the shortcut pressed from inside it with SendInput, as a user's keys.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { hangGuardMs } from "../support.mjs";
import { spoken } from "../dictation_world.mjs";
import { startStandIn } from "../stand_in.mjs";
import { buildDir, dataFolder, startWindowsProgram, wineRun } from "./wine_program.mjs";

export const helpers = join(buildDir, "tests");

// A HOME for murmia.exe whose .asoundrc makes the sentence in `dir` the default capture device. Returns the folder.
export function makeMicrophoneHome(dir) {
  const home = join(dir, "home");
  mkdirSync(home, { recursive: true });
  const voice = join(dir, "voice.wav");
  const raw = join(home, "microphone.f32");
  execFileSync("espeak-ng", ["-v", "ru", "-s", "150", "-w", voice, spoken]);
  execFileSync("sox", [voice, "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", "-t", "raw", raw, "pad", "0.2", "20"]);
  writeFileSync(
    join(home, ".asoundrc"),
    [
      "# Written by the Windows dictation test: the sentence as the default capture device, output discarded.",
      'pcm.!default { type asym  playback.pcm "murmia_test_output"  capture.pcm "murmia_test_microphone" }',
      "pcm.murmia_test_output { type null }",
      'pcm.murmia_test_microphone { type plug  slave { pcm "murmia_test_file"  format FLOAT_LE  channels 2  rate 48000 } }',
      `pcm.murmia_test_file { type file  slave.pcm "null"  file "/dev/null"  format "raw"  infile "${raw}" }`,
      "",
    ].join("\n"),
  );
  return home;
}

// The Windows build's provider stand-in under Wine.
export const startWineStandIn = () =>
  startStandIn({ command: [wineRun, join(helpers, "murmia_stand_in_program.exe")] });

// murmia.exe pointed at the stand-in (its update check too: nothing leaves 127.0.0.1), with the microphone HOME;
// `env` and `cores` as startWindowsProgram takes them.
export const startDictatingProgram = (standIn, home, { config = {}, keepData = false, env = {}, cores } = {}) =>
  startWindowsProgram({
    config: { ...standIn.config, updater_endpoint: `${standIn.base}/releases/latest.json`, ...config },
    env: { HOME: home, ...env },
    keepData,
    cores,
  });

// Resolves with the first value `promise` gives, or fails with `what` after the hang guard.
function guarded(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), hangGuardMs);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// Starts the foreign editor; resolves once its window exists (`focus` brings it in front). Each call answers the
// EDIT's text, whether it has the focus and whether its window is in front.
export async function startForeignEditor() {
  const child = spawn(wineRun, [join(helpers, "murmia_foreign_editor.exe")], { stdio: ["pipe", "pipe", "pipe"] });
  const waiting = [];
  let ended;
  const exited = new Promise((res) => child.on("exit", (code, signal) => res({ code, signal })));
  const gone = exited.then(({ code, signal }) => {
    ended = new Error(`the foreign editor ended with ${code ?? signal}`);
    for (const w of waiting.splice(0)) w.reject(ended);
  });
  createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()?.resolve(JSON.parse(line)));
  child.stderr.resume();
  const next = (what) =>
    guarded(
      new Promise((resolve, reject) => (ended ? reject(ended) : waiting.push({ resolve, reject }))),
      what,
    );
  const ready = await next("the foreign editor's window");
  if (!ready.ready) throw new Error(`the foreign editor: ${JSON.stringify(ready)}`);
  const send = async (command) => {
    const answer = next(`the foreign editor's answer to ${command}`);
    child.stdin.write(`${command}\n`);
    const value = await answer;
    if (value.error) throw new Error(`the foreign editor refused ${command}: ${value.error}`);
    return value;
  };
  return {
    pid: ready.pid,
    child,
    state: () => send("text"),
    focus: () => send("focus"),
    press: (keys) => send(`press ${keys.map((k) => k.toString(16)).join(" ")}`),
    windows: async () => (await send("windows")).windows,
    iconHeld: async (hwnd, id) => (await send(`icon ${hwnd.toString(16)} ${id.toString(16)}`)).held,
    // The end of the user's session for the process `pid`, as the system tells it at a log-off (see
    // foreign_editor.cpp); `journal` is the Windows path of the journal file read the moment it was told.
    endSession: (pid, journal) => send(`endsession ${pid} ${journal}`),
    // The user's generic credential `target` as another program reads it ({ found, blob }), and its removal.
    credential: (target) => send(`credential ${target}`),
    forgetCredential: (target) => send(`forget ${target}`),
    async stop() {
      child.stdin.end();
      await gone;
    },
  };
}

// The virtual keys a user holds for a shortcut's text ("Ctrl+Shift+Space"): the left-hand modifiers in the order
// Ctrl, Alt, Win, Shift, then the main key.
const modifierKeys = [
  [["ctrl", "control"], 0xa2],
  [["alt"], 0xa4],
  [["win", "super", "meta", "cmd", "command"], 0x5b],
  [["shift"], 0xa0],
];
const namedKeys = { space: 0x20, enter: 0x0d, return: 0x0d, tab: 0x09, escape: 0x1b, backspace: 0x08 };
export function shortcutKeys(combination) {
  const parts = combination.split("+").map((p) => p.trim().toLowerCase());
  const main = parts.at(-1);
  const keys = modifierKeys.filter(([names]) => parts.slice(0, -1).some((p) => names.includes(p))).map(([, vk]) => vk);
  let vk = namedKeys[main];
  if (vk === undefined && /^[a-z0-9]$/.test(main)) vk = main.toUpperCase().charCodeAt(0);
  if (vk === undefined && /^f([1-9]|1[0-9]|2[0-4])$/.test(main)) vk = 0x6f + Number(main.slice(1));
  if (vk === undefined) throw new Error(`no virtual key for the shortcut ${combination}`);
  return [...keys, vk];
}

// Rows of the program's history database, read by the sqlite3 shell.
export function query(sql) {
  const out = execFileSync("sqlite3", ["-json", "-readonly", join(dataFolder(), "history.sqlite"), sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
}

export const audioFiles = () => {
  const folder = join(dataFolder(), "audio");
  return existsSync(folder) ? readdirSync(folder).sort() : [];
};
export const audioBytes = (name) => readFileSync(join(dataFolder(), "audio", name));
