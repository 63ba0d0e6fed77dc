// Screenshots of every page of the main window from the real program, light and dark, English and Russian, as a
// new user meets them (the first-run card first, then each section with a small history), with the dialogs a
// user opens most (reset settings, delete all history), for a person to look at:
//   node tests/e2e/all_pages_screenshots.mjs [OUT_DIR]     (default build/screenshots/all-pages)
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { launchBrowser, repo, wavBytes } from "./support.mjs";
import { startProgram, callCommand } from "./program.mjs";

const out = resolve(process.argv[2] ?? join(repo, "build/screenshots/all-pages"));
mkdirSync(out, { recursive: true });
const fixtureExe = join(repo, "build/tests/murmia_history_fixture");
const ago = (ms) => new Date(Date.now() - ms).toISOString();
const uuid = (n) => `e0000001-0000-4000-8000-${String(n).padStart(12, "0")}`;
const rows = [
  { id: uuid(1), createdAt: ago(600_000), transcript: "Please send the report by Friday.", processedAudioPath: "one.wav", durationMs: 3000 },
  { id: uuid(2), createdAt: ago(3_600_000), status: "failed", transcript: null, lastErrorCode: "NetworkUnavailable", processedAudioPath: "two.wav", durationMs: 2000 },
  {
    id: uuid(3),
    createdAt: ago(7_200_000),
    transcript: "A long dictation cut at the size limit",
    lastErrorCode: "RecordingTruncated",
    processedAudioPath: "three.wav",
    durationMs: 781_248,
  },
];
const catalogue = (lang) => JSON.parse(readFileSync(join(repo, `src/app/locale/embedded/ui_text_${lang}.json`), "utf8"));
const sections = ["history", "statistics", "compare", "audio", "transcription", "filters", "general", "historySettings", "advanced", "about"];

const program = await startProgram({
  prepare(dir) {
    const audio = join(dir, "appdata/Murmia/audio");
    mkdirSync(audio, { recursive: true });
    for (const name of ["one.wav", "two.wav", "three.wav"]) writeFileSync(join(audio, name), wavBytes(1, 16000));
    execFileSync(fixtureExe, [join(dir, "appdata/Murmia/history.sqlite")], {
      input: JSON.stringify({ recordings: rows, attempts: [{ recordingId: uuid(1), at: rows[0].createdAt, cost: 0.0021 }] }),
    });
  },
});
const browser = await launchBrowser();
const shot = async (page, name) => {
  const file = join(out, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  console.log(file);
};
try {
  const setup = await browser.context.newPage();
  await setup.goto(program.urls.main, { waitUntil: "load" });
  await callCommand(setup, "acknowledge_first_run_disclosure");
  const save = async (changes) => {
    const current = (await callCommand(setup, "get_settings")).value;
    await callCommand(setup, "save_settings", { settings: { ...current, ...changes, writeSeq: current.writeSeq + 1 } });
  };
  for (const language of ["en", "ru"]) {
    for (const theme of ["light", "dark"]) {
      await save({ uiLanguage: language, theme });
      const tag = `${language}-${theme}`;
      for (const section of sections) {
        const page = await browser.context.newPage();
        await page.setViewportSize({ width: 1100, height: 760 });
        await page.goto(`${program.urls.main}?section=${section}`, { waitUntil: "load" });
        await page.getByRole("heading", { level: 1 }).waitFor();
        await page.waitForTimeout(section === "statistics" ? 1200 : 500);
        await shot(page, `${section}-${tag}`);
        if (section === "historySettings") {
          // The reset dialog and the delete-all dialog, as a user opens them.
          const copy = catalogue(language);
          for (const [name, key] of [["reset", "resetSettings"], ["reset-all", "resetAll"], ["delete-all", "deleteAllHistory"]]) {
            await page.getByRole("main").getByRole("button", { name: copy[key], exact: true }).click();
            await page.getByRole("alertdialog").waitFor();
            await shot(page, `dialog-${name}-${tag}`);
            await page.keyboard.press("Escape");
            await page.getByRole("alertdialog").waitFor({ state: "detached" });
          }
        }
        await page.close();
      }
      // The overlay page as a dictation shows it.
      const overlay = await browser.context.newPage();
      await overlay.setViewportSize({ width: 420, height: 120 });
      await overlay.goto(program.urls.overlay, { waitUntil: "load" });
      await overlay.waitForTimeout(500);
      await shot(overlay, `overlay-${tag}`);
      await overlay.close();
    }
  }
  await setup.close();
} finally {
  await browser.close();
  await program.stop();
}

// A fresh program for the first-run card in both languages.
const fresh = await startProgram();
const browser2 = await launchBrowser();
try {
  for (const language of ["en", "ru"]) {
    const page = await browser2.context.newPage();
    await page.setViewportSize({ width: 1100, height: 760 });
    await page.goto(fresh.urls.main, { waitUntil: "load" });
    const current = (await callCommand(page, "get_settings")).value;
    await callCommand(page, "save_settings", { settings: { ...current, uiLanguage: language, writeSeq: current.writeSeq + 1 } });
    await page.reload({ waitUntil: "load" });
    await page.locator("#disclosure-title").waitFor();
    await page.waitForTimeout(400);
    const file = join(out, `first-run-${language}-dark.png`);
    await page.screenshot({ path: file, fullPage: true });
    console.log(file);
    await page.close();
  }
} finally {
  await browser2.close();
  await fresh.stop();
}
