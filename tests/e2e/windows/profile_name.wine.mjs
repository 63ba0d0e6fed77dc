// murmia.exe under Wine for a user whose profile folder is not ASCII (a Cyrillic name with a space and an
// apostrophe): a whole dictation, its settings, log, journal, history and audio all land in that user's data
// folder under their right names, nothing in a folder of garbled letters, and the history card's audio plays
// from the page (the page host's asset scope names the same folder). The API key goes to the user's Credential
// Manager, never in clear into the data folder, and the next run reads it back; the retention pass deletes a
// recording past the limit with its WAV files in that folder; a signed update lands its setup program in that
// user's temporary folder. scripts/test-windows runs it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endAll, launchBrowser, repo } from "../support.mjs";
import { callCommand, openWindow } from "../program.mjs";
import { transcriptionAnswer } from "../stand_in.mjs";
import { acceptDisclosureAndStoreKey, expectCompletedCardPlays, model, sleep, until } from "../dictation_world.mjs";
import {
  buildDir,
  dataFolder,
  pageRecord,
  prefix,
  registryValue,
  runWindows,
  startWindowsProgram,
  windowsPath,
} from "./wine_program.mjs";
import { helpers, makeMicrophoneHome, shortcutKeys, startDictatingProgram, startForeignEditor, startWineStandIn } from "./wine_dictation.mjs";
import { makeReleaseKeys, signedManifest, startReleaseHost } from "./release_host.mjs";

const en = (await import(join(repo, "src/app/locale/embedded/ui_text_en.json"), { with: { type: "json" } })).default;

const user = "Иван Д'Арк";
const users = join(prefix, "drive_c", "users");
const profile = join(users, user);
const roaming = join(profile, "AppData", "Roaming");
const murmiaFolder = join(roaming, "Murmia");
const temp = join(profile, "Temp");
const transcript = "Привет, мир.";
const apiKey = "sk-or-v1-profile-name";
// The key's entry in the user's Credential Manager.
const credentialTarget = "openrouter-api-key.com.murmia.desktop";
const nextVersion = readFileSync(join(buildDir, "next-release", "murmia-version.txt"), "utf8").trim();

let work, standIn, program, browser, editor, previous, releaseHost, manifest, setupProgram, recordingId;

// The user's environment as Wine gives it to every program (the values of the registry's volatile environment, and
// the temporary folders of the user's environment), written as a registry file in UTF-16, so that no code page
// touches the name on its way.
const environmentKeys = {
  "HKCU\\Volatile Environment": ["APPDATA", "LOCALAPPDATA", "USERPROFILE"],
  "HKCU\\Environment": ["TEMP", "TMP"],
};
async function setEnvironment(values) {
  const file = join(work, "environment.reg");
  let text = "Windows Registry Editor Version 5.00\r\n";
  for (const [key, names] of Object.entries(environmentKeys)) {
    text += `\r\n[${key.replace("HKCU", "HKEY_CURRENT_USER")}]\r\n`;
    for (const name of names) text += `"${name}"="${values[name].replaceAll("\\", "\\\\")}"\r\n`;
  }
  writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(text, "utf16le")]));
  const { code, err } = await runWindows(["regedit", "/s", windowsPath(file)]);
  assert.equal(code, 0, err);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-wine-profile-"));
  previous = {};
  for (const [key, names] of Object.entries(environmentKeys)) {
    for (const name of names) {
      previous[name] = (await registryValue(key, name))?.data;
      assert.ok(previous[name], `Wine's ${key} names ${name}`);
    }
  }
  // The test's own helpers start first, with the prefix's own user's folders: the stand-in keeps its certificates
  // in its temporary folder.
  standIn = await startWineStandIn();
  editor = await startForeignEditor();
  // The prefix's Credential Manager outlives a run: a key another run left there (program.wine.mjs keeps one across
  // its program's runs) would make this first run's key field a "Replace key" button.
  await editor.forgetCredential(credentialTarget).catch(() => {});
  mkdirSync(roaming, { recursive: true });
  mkdirSync(temp, { recursive: true });
  rmSync(murmiaFolder, { recursive: true, force: true });
  await setEnvironment({
    APPDATA: `C:\\users\\${user}\\AppData\\Roaming`,
    LOCALAPPDATA: `C:\\users\\${user}\\AppData\\Local`,
    USERPROFILE: `C:\\users\\${user}`,
    TEMP: `C:\\users\\${user}\\Temp`,
    TMP: `C:\\users\\${user}\\Temp`,
  });
  const home = makeMicrophoneHome(work);
  // The key goes to the system's store: the Credential Manager, not the stand-in's memory store.
  program = await startDictatingProgram(standIn, home, { config: { credential_store: undefined } });
  browser = await launchBrowser({ record: pageRecord("profile_name") });

  // The release: a Windows program of the build standing in for the next version's setup program (its launch is
  // only recorded), signed with a key the program is given, on the release host.
  makeReleaseKeys(work, ["release"]);
  setupProgram = join(work, "murmia-setup.exe");
  copyFileSync(join(helpers, "murmia_foreign_editor.exe"), setupProgram);
  releaseHost = await startReleaseHost(work, {
    answer: (url) => {
      if (url === "/latest.json") return { type: "application/json", body: JSON.stringify(manifest) };
      if (url === "/next/murmia-setup.exe") return { type: "application/octet-stream", body: readFileSync(setupProgram) };
      return undefined;
    },
  });
  manifest = signedManifest(work, "release", setupProgram, nextVersion, `${releaseHost.base}/next/murmia-setup.exe`);
});

after(async () => {
  await endAll(
    () => editor?.forgetCredential(credentialTarget).catch(() => {}),
    () => editor?.stop(),
    () => browser?.close(),
    () => program?.stop(),
    () => standIn?.stop(),
    () => releaseHost?.server.close(),
    () => previous && Object.values(previous).every(Boolean) && setEnvironment(previous),
    () => rmSync(profile, { recursive: true, force: true }),
    () => work && rmSync(work, { recursive: true, force: true }),
  );
});

const query = (sql) => {
  const out = execFileSync("sqlite3", ["-json", "-readonly", join(murmiaFolder, "history.sqlite"), sql], { encoding: "utf8" });
  return out.trim() === "" ? [] : JSON.parse(out);
};

// Every file under `dir`, with its path.
function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    return entry.isDirectory() ? filesUnder(path) : [path];
  });
}

test("a user under a Cyrillic name with a space and an apostrophe: every file in that user's data folder", async () => {
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  await main.setViewportSize({ width: 1100, height: 760 });
  const go = (section) => main.getByRole("button", { name: section, exact: true }).click();
  await main.locator("#disclosure-title").waitFor();
  await acceptDisclosureAndStoreKey(main, go, apiKey, en);
  // The user turns automatic updates off (only the next run's command updates), saved into that user's folder.
  const current = (await callCommand(main, "get_settings")).value;
  const saved = await callCommand(main, "save_settings", { settings: { ...current, writeSeq: current.writeSeq + 1, autoUpdateEnabled: false } });
  assert.equal(saved.rejected, undefined, JSON.stringify(saved));
  assert.equal(JSON.parse(readFileSync(join(murmiaFolder, "settings.json"), "utf8")).autoUpdateEnabled, false);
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
  recordingId = id;
  let row;
  await until(
    () => (row = query(`SELECT status, last_error_code, last_error_message FROM recordings WHERE id='${id}'`)[0])?.status === "completed",
    "the recording completed",
  ).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(row)}\n${program.log.slice(-20).join("\n")}`);
  });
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

  // The key the provider was sent is in the user's Credential Manager, as another program of the user reads it,
  // and in no file of the data folder, in clear or as UTF-16.
  const sent = (await standIn.requests()).filter((r) => r.fields?.model === model);
  const bearer = (r) => r.headers.some(([name, value]) => name.toLowerCase() === "authorization" && value === `Bearer ${apiKey}`);
  assert.ok(sent.length > 0 && sent.every(bearer), JSON.stringify(sent.map((r) => r.target)));
  const stored = await editor.credential(credentialTarget);
  assert.equal(stored.found, true, JSON.stringify(stored));
  const blob = Buffer.from(stored.blob, "hex");
  assert.ok(blob.equals(Buffer.from(apiKey, "utf16le")) || blob.equals(Buffer.from(apiKey, "utf8")), stored.blob);
  for (const file of filesUnder(murmiaFolder)) {
    const bytes = readFileSync(file);
    assert.equal(bytes.includes(Buffer.from(apiKey)), false, `the key in clear in ${file}`);
    assert.equal(bytes.includes(Buffer.from(apiKey, "utf16le")), false, `the key in clear in ${file}`);
  }

  // The history card's audio plays from the page host, whose asset scope is the same folder.
  await go(en.navStatistics);
  await go(en.navHistory);
  const card = main.locator(`article.history-card[data-id="${id}"]`);
  await expectCompletedCardPlays(card, transcript, en);
  await card.getByRole("button", { name: en.pause }).click();
  assert.deepEqual(main.problems, []);
  await main.close();

  // The run ends in order from the tray.
  await program.control("tray/choose", { item: "quit" }).catch(() => {});
  assert.deepEqual(await program.exited, { code: 0, signal: null });
});

test("the same user's next run: the key read back, the retention pass in that folder, an update in that user's temporary folder", async () => {
  assert.ok(recordingId, "the first run's recording");
  // A recording of ten days ago, past the three days the program keeps them, with its own two WAV files.
  const old = randomUUID();
  const audio = join(murmiaFolder, "audio");
  for (const kind of ["raw", "processed"]) copyFileSync(join(audio, `${recordingId}.${kind}.wav`), join(audio, `${old}.${kind}.wav`));
  const tenDaysAgo = new Date(Date.now() - 10 * 24 * 3600_000).toISOString().replace(/\.\d+Z$/, "Z");
  execFileSync("sqlite3", [join(murmiaFolder, "history.sqlite"), [
    `CREATE TEMP TABLE copied AS SELECT * FROM recordings WHERE id='${recordingId}';`,
    `UPDATE copied SET id='${old}', created_at='${tenDaysAgo}', updated_at='${tenDaysAgo}', completed_at='${tenDaysAgo}',`,
    `  raw_audio_path=replace(raw_audio_path, '${recordingId}', '${old}'),`,
    `  processed_audio_path=replace(processed_audio_path, '${recordingId}', '${old}');`,
    "INSERT INTO recordings SELECT * FROM copied;",
  ].join("\n")]);
  assert.equal(query(`SELECT count(*) AS n FROM recordings WHERE id='${old}'`)[0].n, 1);

  program = await startWindowsProgram({
    keepData: true,
    config: {
      credential_store: undefined,
      ca_file: windowsPath(releaseHost.caFile),
      updater_endpoint: `${releaseHost.base}/latest.json`,
      updater_pubkey: readFileSync(join(work, "release.pub")).toString("base64"),
    },
  });
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  // This process has the key only from the Credential Manager.
  assert.deepEqual(await callCommand(main, "api_key_configured"), { value: true });

  // The retention pass: the old recording and its WAV files go, the recent one stays with its own.
  const ran = await callCommand(main, "run_retention");
  assert.equal(ran.rejected, undefined, JSON.stringify(ran));
  await until(() => query(`SELECT count(*) AS n FROM recordings WHERE id='${old}'`)[0].n === 0, "the old recording deleted");
  assert.deepEqual(query("SELECT id FROM recordings").map((r) => r.id), [recordingId]);
  assert.deepEqual(readdirSync(audio).sort(), [`${recordingId}.processed.wav`, `${recordingId}.raw.wav`]);
  assert.deepEqual(readdirSync(murmiaFolder).filter((n) => !["settings.json", "history.sqlite", "history.sqlite-wal", "history.sqlite-shm", "audio", "logs", "diagnostics"].includes(n) && !n.startsWith("settings.json.")), []);

  // The update: checked, downloaded, its signature checked, then its setup program started (here only
  // recorded), which ends this run; the setup program lies in the user's own temporary folder under its name.
  const updates = () => readdirSync(temp).filter((n) => n.startsWith("murmia-update-"));
  assert.deepEqual(updates(), []);
  callCommand(main, "install_update").catch(() => {});
  assert.deepEqual(await program.exited, { code: 0, signal: null });
  const [folder, ...more] = updates();
  assert.ok(folder && more.length === 0, updates().join(", "));
  assert.deepEqual(readdirSync(join(temp, folder)).sort(), ["murmia-setup.exe", "version"]);
  assert.ok(readFileSync(join(temp, folder, "murmia-setup.exe")).equals(readFileSync(setupProgram)));
  assert.equal(readFileSync(join(temp, folder, "version"), "utf8").trim(), nextVersion);
  assert.ok(statSync(join(temp, folder)).isDirectory());
  assert.deepEqual(readdirSync(users).filter((n) => /[ÐÑ]/.test(n)), []);
  program = undefined;
});
