// The settings record and the page script the settings-page tests and screenshots start from.
import assert from "node:assert/strict";
import { until } from "./support.mjs";
const fast = {
  id: "stt-fast",
  name: "",
  order: [
    { id: "highPass", kind: "highPass", enabled: true },
    { id: "gain", kind: "gain", enabled: true },
    { id: "limiter", kind: "limiter", enabled: true },
  ],
  gain: { db: 1.5 },
  highPass: { cutoffHz: 80, sampleRate: 16000 },
  compressor: { thresholdDb: -18 },
};
const optimized = { ...fast, id: "stt-optimized", rnnoiseMix: 0.8 };
export const baseSettings = (extra = {}) => ({
  writeSeq: 1,
  theme: "light",
  uiLanguage: "en",
  firstRunComplete: true,
  transcriptionProvider: "openrouter",
  model: "openai/gpt-transcribe",
  customModel: null,
  language: "auto",
  retry: {
    automaticRetries: true,
    additionalRetries: 3,
    connectTimeoutMs: 8000,
    requestTimeoutMs: 20000,
    initialRetryDelayMs: 500,
    maxRetryDelayMs: 3000,
    totalOperationTimeoutMs: 720000,
  },
  hotkey: "Ctrl+Shift+Space",
  inputDevice: "default",
  cuePreset: "soft",
  notifications: true,
  silenceCompression: { enabled: true, maxPauseMs: 1500 },
  activePresetId: "stt-fast",
  presets: [fast, optimized],
  textReplacements: {
    enabled: false,
    groups: [{ id: "system-russian-formal", name: "", enabled: false, presetId: "russian-formal", rules: [] }],
  },
  ...extra,
});
export const pageScript = (extra = {}) => ({
  microphones: [
    { id: "usb-1", name: "USB <b>Mic</b>", isDefault: false, sampleRate: 48000, channels: 1, available: true },
    { id: "gone", name: "Desk mic", isDefault: false, sampleRate: null, channels: null, available: false },
  ],
  meterStarts: [true],
  peak: 0.5,
  cueBank: "good",
  models: [
    { id: "z/model-10", name: "Model 10" },
    { id: "a/model-2", name: "Model 2" },
    { id: "openai/gpt-transcribe", name: "GPT transcribe" },
  ],
  ...extra,
});

// The preview renderings the page asks for from now on. `settled(n)` waits until at least `n` were asked, every
// one of them is answered, and the player holds the files of the last answer: a rendering still on its way would
// put fresh files in place and reset the player under a test that already uses it.
export function previewRenderings(page) {
  const asked = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/preview_dsp")) asked.push(r);
  });
  return {
    get count() {
      return asked.length;
    },
    async settled(n) {
      await until(() => asked.length >= n, `${n} preview rendering(s) asked`);
      const answers = await Promise.all(asked.map((r) => r.response()));
      const last = await answers.at(-1).json();
      assert.equal(typeof last?.nonce, "number", JSON.stringify(last));
      for (const which of ["original", "processed"]) {
        await page.locator(`audio[data-version=${which}][src$="?n=${last.nonce}"]`).waitFor({ state: "attached" });
      }
    },
  };
}

// The A/B player: the original plays from `at`, then "After filters": the original pauses and the processed
// version goes on from where the original was at the switch. The positions are read at the switch itself (the
// original's as the click arrives, the processed version's once the page has handled it), and what the players
// did is noted in the page as it happens, so how long the steps take does not matter and a failure names it. The
// original plays at a quarter of its speed, so the steps of a loaded machine never outrun its end.
export async function abSwitchKeepsPosition(page, at) {
  const original = page.locator("audio[data-version=original]");
  await original.evaluate((a, t) => {
    a.currentTime = t;
    a.playbackRate = 0.25;
    const processed = document.querySelector("audio[data-version=processed]");
    const seen = (window.__switch = { events: [] });
    for (const el of [a, processed]) {
      for (const type of ["playing", "pause", "ended", "error", "emptied", "abort"]) {
        el.addEventListener(type, () =>
          seen.events.push(`${el.dataset.version} ${type}${type === "error" ? ` ${el.error?.code} ${el.error?.message}` : ""}`),
        );
      }
    }
  }, at);
  await page.getByRole("button", { name: "Original", exact: true }).click();
  await page.waitForFunction(() => window.__switch.events.length > 0);
  let seen = await page.evaluate(() => window.__switch);
  assert.deepEqual(seen.events, ["original playing"], "the original plays");
  await page.getByRole("button", { name: "Original *" }).waitFor();
  await original.evaluate((a) => {
    const processed = document.querySelector("audio[data-version=processed]");
    const seen = window.__switch;
    window.addEventListener("click", () => Object.assign(seen, { from: a.currentTime, playing: !a.paused && !a.ended }), {
      capture: true,
      once: true,
    });
    window.addEventListener("click", () => Object.assign(seen, { to: processed.currentTime, paused: a.paused, started: !processed.paused }), {
      once: true,
    });
  });
  await page.getByRole("button", { name: "After filters", exact: true }).click();
  await page.waitForFunction(() => window.__switch.events.some((e) => e.startsWith("processed ")));
  seen = await page.evaluate(() => window.__switch);
  const why = JSON.stringify(seen);
  assert.equal(seen.playing, true, `the original plays up to the switch: ${why}`);
  assert.ok(seen.from >= at, `the original went on from ${at}: ${why}`);
  assert.equal(seen.paused, true, `the original pauses: ${why}`);
  assert.equal(seen.started, true, `the processed version starts: ${why}`);
  assert.ok(Math.abs(seen.to - seen.from) < 0.1, `the processed version goes on from the original's place: ${why}`);
  assert.equal(seen.events.find((e) => e.startsWith("processed ")), "processed playing", `the processed version plays: ${why}`);
  await page.getByRole("button", { name: "Pause" }).click();
}
