// murmia.exe under Wine for a user whose profile folder is not ASCII (a Cyrillic name with a space and an
// apostrophe): a whole dictation, its settings, log, journal, history and audio all land in that user's data
// folder under their right names, nothing in a folder of garbled letters, and the history card's audio plays
// from the page (the page host's asset scope names the same folder). scripts/test-windows runs it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, repo } from "../support.mjs";
import { callCommand, openWindow } from "../program.mjs";
import { transcriptionAnswer } from "../stand_in.mjs";
import { acceptDisclosureAndStoreKey, expectCompletedCardPlays, model, sleep, until } from "../dictation_world.mjs";
import { dataFolder, prefix, registryValue, runWindows, windowsPath } from "./wine_program.mjs";
import { makeMicrophoneHome, shortcutKeys, startDictatingProgram, startForeignEditor, startWineStandIn } from "./wine_dictation.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;

const user = "Иван Д'Арк";
const users = join(prefix, "drive_c", "users");
const roaming = join(users, user, "AppData", "Roaming");
const murmiaFolder = join(roaming, "Murmia");
const transcript = "Привет, мир.";
const environment = "HKCU\\Volatile Environment";

let work, standIn, program, browser, editor, previous;

// The user's environment as Wine gives it to every program (the value of the registry's volatile environment),
// written as a registry file in UTF-16, so that no code page touches the name on its way.
async function setRoaming(value) {
  const file = join(work, "roaming.reg");
  const escaped = value.replaceAll("\\", "\\\\");
  const text = `Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Volatile Environment]\r\n"APPDATA"="${escaped}"\r\n`;
  writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, "utf16le")]));
  const { code, err } = await runWindows(["regedit", "/s", windowsPath(file)]);
  assert.equal(code, 0, err);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-wine-profile-"));
  previous = (await registryValue(environment, "APPDATA"))?.data;
  assert.ok(previous, "Wine's volatile environment names APPDATA");
  mkdirSync(roaming, { recursive: true });
  rmSync(murmiaFolder, { recursive: true, force: true });
  await setRoaming(`C:\\users\\${user}\\AppData\\Roaming`);
  const home = makeMicrophoneHome(work);
  standIn = await startWineStandIn();
  program = await startDictatingProgram(standIn, home);
  browser = await launchBrowser();
  editor = await startForeignEditor();
});

after(async () => {
  await editor?.stop();
  await browser?.close();
  await program?.stop();
  await standIn?.stop();
  if (previous) await setRoaming(previous);
  rmSync(join(users, user), { recursive: true, force: true });
  if (work) rmSync(work, { recursive: true, force: true });
});

const query = (sql) => {
  const out = execFileSync("sqlite3", ["-json", "-readonly", join(murmiaFolder, "history.sqlite"), sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
};

test("a user under a Cyrillic name with a space and an apostrophe: every file in that user's data folder", async () => {
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  await main.setViewportSize({ width: 1100, height: 760 });
  const go = (section) => main.getByRole("button", { name: section, exact: true }).click();
  await main.locator("#disclosure-title").waitFor();
  await acceptDisclosureAndStoreKey(main, go, "sk-or-v1-profile-name", en);
  await go(en.navHistory);
  let shortcut;
  await until(async () => (shortcut = await program.control("shortcut"))?.state === "registered", "the shortcut registered");
  const keys = shortcutKeys(shortcut.combination);

  await standIn.script(model, [transcriptionAnswer(transcript, { cost: 0.02 })]);
  await editor.focus();
  await editor.press(keys);
  await until(async () => (await callCommand(main, "get_session_state")).value?.kind === "recording", "the recording");
  await sleep(1500);
  await editor.press(keys);
  const id = await until(() => query("SELECT id FROM recordings")[0]?.id, "the recording's row");
  await until(() => query(`SELECT status FROM recordings WHERE id='${id}'`)[0]?.status === "completed", "the recording completed");
  await until(async () => (await editor.state()).text === transcript, "the transcript typed");

  // The settings save, the history, the audio, the log and the journal, each in the user's own folder.
  const names = readdirSync(murmiaFolder);
  for (const name of ["settings.json", "history.sqlite", "audio", "logs", "diagnostics"]) assert.ok(names.includes(name), names.join(", "));
  assert.deepEqual(readdirSync(join(murmiaFolder, "audio")).filter((n) => n.startsWith(id)).sort(), [`${id}.processed.wav`, `${id}.raw.wav`]);
  assert.ok(readdirSync(join(murmiaFolder, "logs")).length > 0);
  assert.ok(existsSync(join(murmiaFolder, "diagnostics", "runtime-journal-00.jsonl")));
  // Nothing went to the prefix's other profile or to a folder named by the name's bytes read one by one.
  assert.equal(existsSync(dataFolder()), false, "no data folder in the prefix's default profile");
  assert.deepEqual(readdirSync(users).filter((n) => /[ÐÑ]/.test(n)), []);

  // The history card's audio plays from the page host, whose asset scope is the same folder.
  await go(en.navStatistics);
  await go(en.navHistory);
  const card = main.locator(`article.history-card[data-id="${id}"]`);
  await expectCompletedCardPlays(card, transcript, en);
  await card.getByRole("button", { name: en.pause }).click();
  assert.deepEqual(main.problems, []);
});
