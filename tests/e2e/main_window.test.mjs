// The main window's shell and its general, diagnostics and about pages in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { hangGuardMs, launchBrowser, startHost } from "./support.mjs";

let host, browser, dataRoot;
const settingsFile = () => join(dataRoot, "settings.json");
const plant = (s) => writeFileSync(settingsFile(), JSON.stringify(s));
const catalogueFile = (lang) => new URL(`../../src/app/locale/embedded/ui_text_${lang}.json`, import.meta.url);
const catalogue = {
  en: JSON.parse(readFileSync(catalogueFile("en"), "utf8")),
  ru: JSON.parse(readFileSync(catalogueFile("ru"), "utf8")),
};

before(async () => {
  dataRoot = mkdtempSync(join(tmpdir(), "murmia-main-"));
  mkdirSync(join(dataRoot, "Murmia"), { recursive: true });
  host = await startHost(dataRoot);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataRoot, { recursive: true, force: true });
});

// Opens the main page; `locale` replaces the system language the native side defines.
// Opens the main page and records the commands it sends, as they go over the wire.
async function open(query = "", on = host) {
  const page = await browser.context.newPage();
  const problems = [];
  const commands = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) commands.push(decodeURIComponent(m[1]));
  });
  await page.goto(on.main + query, { waitUntil: "load" });
  await page.getByRole("navigation").waitFor();
  page.commands = commands;
  return { page, problems };
}
const sent = (page, cmd) => page.commands.filter((x) => x === cmd).length;
const until = async (fn) => {
  const end = Date.now() + hangGuardMs;
  while (!fn() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.ok(fn());
};

test("a planted unknown key survives a theme change into the settings file, and the look changes at once", async () => {
  plant({ writeSeq: 4, theme: "light", uiLanguage: "en", insertionMode: "paste", micTune: { gain: 3 }, configRevision: 9 });
  const { page, problems } = await open("?section=general");
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
  await page.getByRole("radio", { name: "Dark" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await until(() => sent(page, "save_settings") === 1);
  // The host writes the record whole (beside, then renamed over); the test reads it once the save is in.
  const read = () => {
    try {
      return JSON.parse(readFileSync(settingsFile(), "utf8"));
    } catch {
      return null;
    }
  };
  await until(() => read()?.theme === "dark");
  const stored = read();
  assert.deepEqual(
    { ...stored, writeSeq: undefined },
    { writeSeq: undefined, theme: "dark", uiLanguage: "en", insertionMode: "paste", micTune: { gain: 3 }, configRevision: 9 },
  );
  assert.equal(stored.writeSeq, 5);
  // Arrow keys move the theme choice.
  await page.getByRole("radio", { name: "Dark" }).press("ArrowLeft");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  assert.deepEqual(problems, []);
  await page.close();
});

test("a refused save rolls the change back and reports the failure's text", async () => {
  plant({ writeSeq: 2, theme: "light", uiLanguage: "en", refuseSave: true, debugLogging: false });
  const { page } = await open("?section=advanced");
  const logs = page.getByRole("switch", { name: "Debug logs" });
  await logs.click();
  await page.getByText("Could not save data").waitFor();
  assert.equal(await logs.getAttribute("aria-checked"), "false");
  await page.close();
});

test("the section parameter and app://navigate choose the page", async () => {
  plant({ writeSeq: 1, theme: "light", uiLanguage: "en" });
  const cases = [
    ["?section=appearance", "General"],
    ["?section=advanced", "Diagnostics"],
    ["?section=about", "About"],
    ["?section=nonsense", "History"],
    ["", "History"],
  ];
  for (const [query, heading] of cases) {
    const { page } = await open(query);
    assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), heading, query);
    assert.equal(await page.locator("[aria-current=page]").getAttribute("aria-label"), heading === "General" ? "General" : heading, query);
    await page.close();
  }
  const { page } = await open("?section=about");
  assert.equal(await host.emit("main", "app://navigate", "history"), "emitted");
  await page.getByRole("heading", { level: 1, name: "History" }).waitFor();
  await page.close();
});

test("Escape sends one cancel_dictation per press, none for a repeat, and closes the import dialog", async () => {
  plant({ writeSeq: 1, theme: "dark", uiLanguage: "en" });
  const { page } = await open("?section=historySettings");
  await page.keyboard.press("Escape");
  await page.evaluate(() =>
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", repeat: true, bubbles: true })),
  );
  await until(() => sent(page, "cancel_dictation") === 1);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await sent(page, "cancel_dictation"), 1);

  // A failed import keeps its dialog open; Escape then closes it, and still cancels the dictation once.
  await page.getByRole("button", { name: "Import" }).click();
  const dialog = page.getByRole("alertdialog", { name: "Replace settings from this file?" });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Import", exact: true }).click();
  await page.getByText("Error: Invalid request").waitFor();
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.getByRole("button", { name: "Import", exact: true }).isEnabled(), true);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await sent(page, "cancel_dictation"), 2);
  await page.close();
});

test("a Russian system with the automatic language shows the Russian texts only", async () => {
  plant({ writeSeq: 1, theme: "light", uiLanguage: "auto" });
  // The general page's own texts, as each catalogue has them; the English ones are first seen on the English page,
  // so the check cannot pass on words that were never there.
  const keys = ["navGeneral", "theme", "primaryColor", "checkUpdates", "closeToTray", "settingsInterface",
    "settingsBehavior", "notifications", "autoUpdate", "settingsManualUpdate", "resetWindow", "uiAuto"];
  const english = await startHost(dataRoot, { LANGUAGE: "en_US" });
  const en = await open("?section=general", english);
  // The words as written (textContent), before the group headings' capitals.
  const enText = await en.page.evaluate(() => document.body.textContent);
  for (const key of keys) assert.ok(enText.includes(catalogue.en[key]), `${key} on the English page`);
  await en.page.close();
  await english.stop();

  const russian = await startHost(dataRoot, { LANGUAGE: "ru_RU" });
  const { page } = await open("?section=general", russian);
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
  const text = await page.evaluate(() => document.body.textContent);
  for (const key of keys) {
    assert.notEqual(catalogue.ru[key], catalogue.en[key], key);
    assert.ok(text.includes(catalogue.ru[key]), `${key} in Russian`);
    assert.ok(!text.includes(catalogue.en[key]), `${key} left in English`);
  }
  assert.ok(!/\{[a-z]+\}/.test(text), "a placeholder left unfilled");
  await page.getByRole("navigation", { name: "Настройки" }).waitFor();
  await page.close();
  await russian.stop();
});

test("the frame, rail, pages and their controls are found by role and name", async () => {
  plant({ writeSeq: 1, theme: "light", uiLanguage: "en", accentColor: { family: "rose", shade: 600 } });
  const { page } = await open("?section=general");
  for (const name of ["Minimize", "Maximize", "Close", /^Version \S+$/]) await page.getByRole("button", { name }).waitFor();
  await page.getByRole("navigation", { name: "Settings" }).getByRole("button", { name: "General" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "rose" }).getAttribute("aria-pressed"), "true");
  assert.equal(await page.getByRole("button", { name: "sky" }).getAttribute("aria-pressed"), "false");
  assert.equal(await page.getByRole("radiogroup", { name: "Theme" }).getByRole("radio").count(), 3);
  // The rose accent is written onto the root; choosing slate leaves no rose value behind.
  const rose = await page.evaluate(() => document.documentElement.style.getPropertyValue("--primary"));
  assert.equal(rose, "#ec003f");
  await page.getByRole("button", { name: "slate" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--primary")), "#45556c");

  await page.getByRole("button", { name: /^Version/ }).click();
  await page.getByRole("button", { name: /^Report a problem\. / }).waitFor();
  await page.getByRole("button", { name: /^Source code\. / }).waitFor();

  await page.getByRole("navigation").getByRole("button", { name: "Diagnostics" }).click();
  await page.getByRole("button", { name: "Open logs" }).click();
  await page.getByText("Error: Could not open the logs folder").waitFor();
  // The host's runtime answer carries no build date.
  await page.getByText("Unavailable", { exact: true }).waitFor();
  await page.close();
});

// The colours of an element as sRGB bytes (the page's oklch values drawn on a canvas) and their WCAG contrast.
async function labelContrast(locator) {
  const [fg, bg] = await locator.evaluate((el) => {
    const ctx = document.createElement("canvas").getContext("2d");
    const bytes = (colour) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
      return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const style = getComputedStyle(el);
    return [bytes(style.color), bytes(style.backgroundColor)];
  });
  const lum = (c) => {
    const [r, g, b] = c.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test("destructive buttons read at 4.5:1 in both looks", async () => {
  for (const theme of ["light", "dark"]) {
    plant({ writeSeq: 1, theme, uiLanguage: "en", firstRunComplete: true });
    const { page } = await open("?section=historySettings");
    for (const name of ["Reset everything", "Delete all history"]) {
      const button = page.getByRole("main").getByRole("button", { name, exact: true });
      await button.waitFor();
      const ratio = await labelContrast(button);
      assert.ok(ratio >= 4.5, `${name} in ${theme}: ${ratio.toFixed(2)}:1`);
    }
    await page.close();
  }
});
