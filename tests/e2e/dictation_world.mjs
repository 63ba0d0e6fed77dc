// The simulated world of a dictation through the real program: Russian speech made by espeak-ng with a pause added
// by sox for the simulated microphone, the provider stand-in, the program pointed at both, and small readers of
// what the program leaves behind (the editor, the history database, the audio folder). Shared by the browser
// tests and the dictation bench.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { startProgram } from "./program.mjs";
import { hangGuardMs } from "./support.mjs";
import { startStandIn } from "./stand_in.mjs";

export const spoken = "Привет, мир";
export const model = "openai/gpt-transcribe";

// "Привет, мир" spoken once, at the microphone's own 48 kHz mono 16-bit, with `pauseSeconds` of silence after it
// (the microphone loops its file; the pause keeps the loop from running words together).
export function makeSpeechWav(dir, { pauseSeconds = 1.5 } = {}) {
  const voice = join(dir, "voice.wav");
  const wav = join(dir, "speech.wav");
  execFileSync("espeak-ng", ["-v", "ru", "-s", "150", "-w", voice, spoken]);
  execFileSync("sox", [voice, "-r", "48000", "-c", "1", "-b", "16", wav, "pad", "0.2", String(pauseSeconds)]);
  return wav;
}

// The program under its test switch pointed at the stand-in, the microphone playing `wav`, keys in memory.
// `dataFrom` is an earlier run's folder whose data folder this start takes over, as the next start of the program;
// `executable` another build of the program (see startProgram).
export function startProgramFor(standIn, wav, { config = {}, dataFrom, env = {}, executable } = {}) {
  return startProgram({
    executable,
    // The update check goes to the stand-in too (it answers 404): no run reaches beyond 127.0.0.1.
    config: { ...standIn.config, updater_endpoint: `${standIn.base}/releases/latest.json`, ...config },
    env,
    microphone: wav,
    prepare: (folder) => {
      if (dataFrom) cpSync(join(dataFrom, "appdata"), join(folder, "appdata"), { recursive: true });
    },
  });
}

export async function startWorld(wav, options) {
  const standIn = await startStandIn();
  try {
    return { standIn, program: await startProgramFor(standIn, wav, options) };
  } catch (error) {
    await standIn.stop();
    throw error;
  }
}

export const dataDir = (program) => join(program.dir, "appdata", "Murmia");
export const audioFiles = (program) => {
  try {
    return readdirSync(join(dataDir(program), "audio")).sort();
  } catch {
    return [];
  }
};

// Rows of the program's history database, read by the sqlite3 shell (the program keeps it in WAL mode, so a
// reader sees every committed change).
export function query(program, sql) {
  const out = execFileSync("sqlite3", ["-json", "-readonly", join(dataDir(program), "history.sqlite"), sql], {
    encoding: "utf8",
  });
  return out.trim() === "" ? [] : JSON.parse(out);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it gives a truthy value; fails with `what` after `limitMs` (the hang guard unless asked for less).
export async function until(fn, what, limitMs = hangGuardMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// The history card of a completed dictation, as the page shows it: its status and transcript, and its recording
// playing from the page host once Listen is pressed (`texts` are the page's catalogue). Resolves with the card's
// audio element, still playing.
export async function expectCompletedCardPlays(card, transcript, texts) {
  await card.waitFor();
  assert.equal(await card.getAttribute("data-status"), "completed");
  assert.equal(await card.locator("p.transcript").innerText(), transcript);
  await card.getByRole("button", { name: texts.listen }).click();
  await card.getByRole("button", { name: texts.pause }).waitFor();
  const audio = card.locator("audio");
  await until(() => audio.evaluate((a) => a.currentTime > 0.2 || a.ended), "the recording playing");
  return audio;
}

// A first start's two steps on the main page: the disclosure acknowledged, then the provider key stored on the
// Transcription page (`go` opens a section by its name; `texts` are the page's catalogue).
export async function acceptDisclosureAndStoreKey(main, go, key, texts) {
  await main.getByRole("button", { name: texts.firstRunDisclosureAccept }).click();
  await main.locator("#disclosure-title").waitFor({ state: "detached" });
  await go(texts.navTranscription);
  await main.getByPlaceholder("sk-or-v1-…").fill(key);
  await main.getByRole("button", { name: texts.saveKey }).click();
  await main.getByRole("button", { name: texts.replaceKey }).waitFor();
}
