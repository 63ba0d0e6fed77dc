// The settings record and the page script the settings-page tests and screenshots start from.
import assert from "node:assert/strict";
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

// The A/B player: the original played from `at`, then "After filters": the original pauses and the processed
// version goes on from about the same place (before `upTo`); then paused.
export async function abSwitchKeepsPosition(page, at, upTo) {
  const original = page.locator("audio[data-version=original]");
  await page.getByRole("button", { name: "Original", exact: true }).click();
  await page.getByRole("button", { name: "Original *" }).waitFor();
  await original.evaluate((a, t) => (a.currentTime = t), at);
  await page.getByRole("button", { name: "After filters", exact: true }).click();
  await page.getByRole("button", { name: "After filters *" }).waitFor();
  const [origPaused, now] = await page.evaluate(() => [
    document.querySelector("audio[data-version=original]").paused,
    document.querySelector("audio[data-version=processed]").currentTime,
  ]);
  assert.equal(origPaused, true);
  assert.ok(now >= at && now < upTo, `the processed version starts at ${now}`);
  await page.getByRole("button", { name: "Pause" }).click();
}
