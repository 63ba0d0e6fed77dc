// Screenshots of the transcription, audio and word-replacement pages, light and dark, English and Russian, for a
// person to look at: node tests/e2e/screenshots.mjs OUT_DIR (needs a build with the page test host).
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launchBrowser, startHost, wavBytes } from "./support.mjs";

const out = resolve(process.argv[2] ?? "screenshots");
mkdirSync(out, { recursive: true });
const dataRoot = mkdtempSync(join(tmpdir(), "murmia-shots-"));
mkdirSync(join(dataRoot, "Murmia/audio"), { recursive: true });
writeFileSync(join(dataRoot, "Murmia/audio/sample-original.wav"), wavBytes(3));
writeFileSync(join(dataRoot, "Murmia/audio/sample-processed.wav"), wavBytes(3));
const { baseSettings, pageScript } = await import("./settings_pages.fixture.mjs");
writeFileSync(join(dataRoot, "page-script.json"), JSON.stringify(pageScript({ peak: 0.18 })));
const host = await startHost(dataRoot);
const browser = await launchBrowser();
try {
  for (const language of ["en", "ru"]) {
    for (const theme of ["light", "dark"]) {
      const groups = [
        { id: "system-russian-formal", name: "", enabled: false, presetId: "russian-formal", rules: [] },
        {
          id: "g1",
          name: language === "ru" ? "Мои правила" : "My rules",
          enabled: true,
          presetId: null,
          rules: [
            { from: "teh", alternatives: ["hte"], to: "the", caseSensitive: false },
            { from: "murmia", alternatives: [], to: "Murmia", caseSensitive: true },
          ],
        },
      ];
      writeFileSync(
        join(dataRoot, "settings.json"),
        JSON.stringify(baseSettings({ uiLanguage: language, theme, textReplacements: { enabled: true, groups } })),
      );
      for (const section of ["transcription", "audio", "filters"]) {
        const page = await browser.context.newPage();
        await page.setViewportSize({ width: 1100, height: section === "transcription" ? 1500 : 2000 });
        await page.goto(`${host.main}?section=${section}`, { waitUntil: "load" });
        await page.getByRole("heading", { level: 1 }).waitFor();
        await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
        await page.waitForTimeout(700);
        const file = join(out, `${section}-${language}-${theme}.png`);
        await page.locator(".page-column").screenshot({ path: file }).catch(() => page.screenshot({ path: file, fullPage: true }));
        console.log(file);
        await page.close();
      }
    }
  }
} finally {
  await browser.close();
  await host.stop();
  rmSync(dataRoot, { recursive: true, force: true });
}
