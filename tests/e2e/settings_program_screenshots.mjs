// Screenshots of the transcription, audio input, audio presets and word-replacement pages from the real program,
// light and dark, English and Russian, for a person to look at:
//   node tests/e2e/settings_program_screenshots.mjs [OUT_DIR]     (default build/screenshots/settings)
// The simulated microphone loops a tone, and the catalogue comes from the provider stand-in.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { launchBrowser, monoWav, repo } from "./support.mjs";
import { startProgram, callCommand } from "./program.mjs";
import { startStandIn } from "./stand_in.mjs";

const out = resolve(process.argv[2] ?? join(repo, "build/screenshots/settings"));
mkdirSync(out, { recursive: true });

// A 220 Hz tone whose level rises and falls like speech (peaks about -15 dBFS), 48 kHz mono 16-bit.
function toneWav(seconds, rate = 48000) {
  return monoWav(Math.round(seconds * rate), rate, (i) => {
    const envelope = 0.55 + 0.45 * Math.sin((2 * Math.PI * 1.7 * i) / rate);
    return Math.round(5800 * envelope * Math.sin((2 * Math.PI * 220 * i) / rate));
  });
}

const standIn = await startStandIn();
await standIn.script("/models", [
  {
    status: 200,
    headers: [["Content-Type", "application/json"]],
    body: JSON.stringify({
      data: [
        { id: "openai/gpt-4o-transcribe", name: "OpenAI: GPT-4o Transcribe" },
        { id: "openai/whisper-1", name: "OpenAI: Whisper" },
        { id: "mistralai/voxtral-small", name: "Mistral: Voxtral Small" },
      ],
    }),
  },
]);
let program, browser;
try {
  program = await startProgram({
    config: standIn.config,
    microphone: toneWav(2),
  });
  browser = await launchBrowser();
  const setup = await browser.context.newPage();
  await setup.goto(program.urls.main, { waitUntil: "load" });
  await setup.waitForFunction(() => !!window.__MURMIA_BRIDGE__);
  await callCommand(setup, "acknowledge_first_run_disclosure");
  await callCommand(setup, "store_api_key", { provider: "openrouter", key: "sk-or-v1-screenshot" });
  const base = (await callCommand(setup, "get_settings")).value;
  for (const language of ["en", "ru"]) {
    for (const theme of ["light", "dark"]) {
      const current = (await callCommand(setup, "get_settings")).value;
      const groups = [
        base.textReplacements.groups.find((g) => g.presetId),
        {
          id: "screens-1",
          name: language === "ru" ? "Мои правила" : "My rules",
          enabled: true,
          presetId: null,
          rules: [
            { from: "teh", alternatives: ["hte"], to: "the", caseSensitive: false },
            { from: "murmia", alternatives: [], to: "Murmia", caseSensitive: true },
          ],
        },
      ].filter(Boolean);
      const saved = await callCommand(setup, "save_settings", {
        settings: {
          ...current,
          // The pages number their writes; the same number again would be a stale write.
          writeSeq: current.writeSeq + 1,
          uiLanguage: language,
          theme,
          model: "openai/gpt-4o-transcribe",
          textReplacements: { enabled: true, groups },
        },
      });
      if (!saved.value) throw new Error(JSON.stringify(saved));
      for (const shot of ["transcription", "audio", "presets", "filters"]) {
        const section = shot === "presets" ? "audio" : shot;
        const page = await browser.context.newPage();
        await page.setViewportSize({ width: 1100, height: shot === "filters" ? 900 : 1600 });
        await page.goto(`${program.urls.main}?section=${section}`, { waitUntil: "load" });
        await page.getByRole("heading", { level: 1 }).waitFor();
        if (shot !== "audio") await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
        if (shot === "presets") {
          // A recorded sample, so the A/B player and its figures show.
          const record = page.locator(".sample-block > .btn").first();
          await record.click();
          await page.waitForTimeout(1500);
          await record.click();
          await page.locator(".preview-figures").waitFor();
        }
        // The level bar and the catalogue settle.
        await page.waitForTimeout(1200);
        const file = join(out, `${shot}-${language}-${theme}.png`);
        const target = page.locator(shot === "presets" ? ".processing-card" : ".page-column");
        await target.first().screenshot({ path: file });
        console.log(file);
        await page.close();
      }
    }
  }
} finally {
  await browser?.close();
  await program?.stop();
  await standIn.stop();
}
