// The comparison clip in the real program: the main page's bridge starts and stops a clip while the simulated
// microphone loops a WAV named in platform.json, and the clip's two copies land in the program's audio folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname } from "node:path";
import { launchBrowser, wavBytes } from "./support.mjs";
import { startProgram, openWindow, callCommand } from "./program.mjs";

let program, browser, page;

const rate = (path) => readFileSync(path).readUInt32LE(24);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  program = await startProgram({ microphone: wavBytes(1.5, 48000) });
  browser = await launchBrowser();
  page = await openWindow(browser, program, "main");
  await page.evaluate(async () => {
    window.__states = [];
    await window.__MURMIA_BRIDGE__.listen("compare://state", (event) => window.__states.push(event.payload));
  });
});

after(async () => {
  await page?.close();
  await browser?.close();
  if (program) await program.stop();
});

test("a clip started and stopped through the bridge is stored as a 48 kHz and a 16 kHz copy", async () => {
  const started = await callCommand(page, "start_model_compare");
  assert.deepEqual(started, { value: 1 }, JSON.stringify(started));
  await page.waitForFunction(() => window.__states.some((s) => s.recording));
  await pause(500);

  const stopped = await callCommand(page, "stop_model_compare", { nonce: 1 });
  assert.ok(stopped.value, JSON.stringify(stopped));
  const state = stopped.value;
  const keys = ["revision", "recording", "running", "nonce", "listenPath", "sttPath", "runId", "slots"];
  assert.deepEqual(Object.keys(state), keys);
  assert.equal(state.recording, false);
  assert.equal(state.nonce, 1);
  assert.match(state.listenPath, /model-compare\.1\.listen\.wav$/);
  assert.match(state.sttPath, /model-compare\.1\.stt\.wav$/);
  assert.equal(rate(state.listenPath), 48000);
  assert.equal(rate(state.sttPath), 16000);
  const audio = dirname(state.listenPath);
  assert.deepEqual(readdirSync(audio).filter((n) => n.startsWith("model-compare.")).sort(), [
    "model-compare.1.listen.wav",
    "model-compare.1.raw.wav",
    "model-compare.1.stt.wav",
  ]);

  // The page hears the committed state after the reply, with a higher revision.
  await page.waitForFunction((r) => window.__states.some((s) => s.revision > r), state.revision);
  const states = await page.evaluate(() => window.__states);
  const last = states.at(-1);
  assert.equal(last.recording, false);
  assert.equal(last.sttPath, state.sttPath);
  for (let i = 1; i < states.length; i++) assert.ok(states[i].revision > states[i - 1].revision);
  assert.deepEqual(page.problems, []);
});

test("a refused stop argument is the framework's plain text and changes nothing", async () => {
  const before = await page.evaluate(() => window.__states.length);
  const refused = await callCommand(page, "stop_model_compare", { nonce: -1 });
  assert.deepEqual(refused, {
    rejected: "invalid args `nonce` for command `stop_model_compare`: invalid value: integer `-1`, expected u64",
  });
  await pause(200);
  assert.equal(await page.evaluate(() => window.__states.length), before);
  // A stop without a clip only answers the state; the files of the clip stay.
  const again = await callCommand(page, "stop_model_compare", {});
  assert.equal(again.value.recording, false);
  assert.ok(existsSync(again.value.sttPath));
});
