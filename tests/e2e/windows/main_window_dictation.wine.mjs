// A dictation started while the main window, the browser's adopted window, is in front under Wine: the program's
// own window is no place to type into, so the transcript is copied to the clipboard with the notice that says so.
// The browser is the tests' stand-in registered as msedge.exe; the provider is the Windows build's stand-in.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endAll, launchBrowser, repo } from "../support.mjs";
import { buildDir, pageRecord, runWindows, windowsPath } from "./wine_program.mjs";
import { callCommand, openWindow } from "../program.mjs";
import { transcriptionAnswer } from "../stand_in.mjs";
import { acceptDisclosureAndStoreKey, model, sleep, until } from "../dictation_world.mjs";
import { makeMicrophoneHome, shortcutKeys, startDictatingProgram, startForeignEditor, startWineStandIn } from "./wine_dictation.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;
const appPaths = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
const transcript = "Привет, мир.";

let work, records, standIn, program, browser, keyboard;

before(async () => {
  const added = await runWindows(["reg", "add", appPaths, "/ve", "/d", windowsPath(join(buildDir, "tests", "browser", "msedge.exe")), "/f"]);
  assert.equal(added.code, 0, added.err);
  work = mkdtempSync(join(tmpdir(), "murmia-wine-main-dictation-"));
  records = mkdtempSync(join(tmpdir(), "murmia-browser-"));
  standIn = await startWineStandIn();
  program = await startDictatingProgram(standIn, makeMicrophoneHome(work), {
    config: { open_pages_in_browser: true },
    env: { MURMIA_BROWSER_STAND_IN_DIR: windowsPath(records) },
  });
  browser = await launchBrowser({ record: pageRecord("main_window_dictation") });
  // The user's keys, pressed through another program of the prefix (key events of the X display reach no hotkey).
  keyboard = await startForeignEditor();
});

after(async () => {
  await endAll(
    () => keyboard?.stop(),
    () => browser?.close(),
    () => program?.stop(),
    () => standIn?.stop(),
    () => runWindows(["reg", "delete", appPaths, "/f"]),
    () => [work, records].forEach((dir) => dir && rmSync(dir, { recursive: true, force: true })),
  );
});

test("a dictation started while the browser's main window is in front is copied to the clipboard, not typed", async () => {
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  const go = (section) => main.getByRole("button", { name: section, exact: true }).click();
  await main.locator("#disclosure-title").waitFor();
  await acceptDisclosureAndStoreKey(main, go, "sk-or-v1-wine-main-window-key", en);
  let shortcut;
  await until(async () => (shortcut = await program.control("shortcut"))?.state === "registered", "the shortcut registered");
  const keys = shortcutKeys(shortcut.combination);

  // The main window brought in front, as from the tray.
  // The program started as at logon: "Open" from the tray opens the main window, the browser's, in front.
  await program.control("tray/choose", { item: "open" });
  await until(() => existsSync(records) && readdirSync(records).some((n) => /^browser-\d+\.json$/.test(n)), "the browser started");
  await sleep(1000);

  await standIn.script(model, [transcriptionAnswer(transcript)]);
  const shown = (await program.control("notifications")).length;
  const sessionKind = async () => (await callCommand(main, "get_session_state")).value?.kind;
  assert.equal((await keyboard.press(keys)).sent, keys.length * 2);
  await until(async () => (await sessionKind()) === "recording", "the recording");
  await sleep(1500);
  assert.equal((await keyboard.press(keys)).sent, keys.length * 2);
  await until(async () => (await program.control("clipboard")) === transcript, "the transcript on the clipboard");
  await until(async () => (await program.control("notifications")).length > shown, "the notice");
  const notices = (await program.control("notifications")).slice(shown).map((n) => n.body);
  assert.deepEqual(notices, [en.insertCopyNoTarget]);
  // Nothing was typed into the other program's editor either.
  assert.equal((await keyboard.state()).text, "");
  // One browser window the whole time.
  assert.equal(readdirSync(records).filter((n) => /^browser-\d+\.json$/.test(n)).length, 1);
});
