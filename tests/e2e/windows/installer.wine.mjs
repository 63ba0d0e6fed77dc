// The Windows setup program under Wine, as a user and the updater meet it: scripts/package-windows builds and
// signs the package of this build and of the next release (build-windows/next-release), with a minisign key made
// here; the package installs silently for the user alone (with the name and icon file the shell shows for the
// program), the installed program starts with Windows from its
// installed path, a package signed with another key is refused, an update from a local HTTPS release host runs the
// real setup program through the shell and ends with the newer version running, the older package then refuses to
// go back over it unless asked with /DOWNGRADE, and the uninstaller leaves the data folder. scripts/test-windows runs it (the Wine prefix, its server and the X display are that script's).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { promisify } from "node:util";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endAll, hangGuardMs, launchBrowser, repo, withinHangGuard } from "../support.mjs";
import { openWindow, callCommand } from "../program.mjs";
import {
  buildDir,
  dataFolder,
  followAnnouncedProgram,
  pageRecord,
  profileFolder,
  profilePath,
  registryKeyExists,
  registryValue,
  runWindows,
  startWindowsProgram,
  windowsPath,
} from "./wine_program.mjs";
import { makeReleaseKeys, startReleaseHost } from "./release_host.mjs";

const uninstallKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Murmia";
// The program's identity for the shell (the AppUserModelID it gives itself): its name and icon.
const appIdKey = "HKCU\\Software\\Classes\\AppUserModelId\\com.murmia.desktop";
const runKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const installFolder = () => join(profileFolder(), "AppData", "Local", "Programs", "Murmia");
const installedExe = () => `${profilePath()}\\AppData\\Local\\Programs\\Murmia\\murmia.exe`;
const startMenuLink = () =>
  join(profileFolder(), "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs", "Murmia.lnk");
const tempFolder = () => join(profileFolder(), "Temp");
const version = (dir) => readFileSync(join(dir, "murmia-version.txt"), "utf8").trim();
const currentVersion = version(buildDir);
const nextVersion = version(join(buildDir, "next-release"));

const execFileAsync = promisify(execFile);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(check, what) {
  const deadline = Date.now() + hangGuardMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `waited in vain: ${what}`);
    await pause(200);
  }
}

// The journal's records, oldest first, of every segment: each run's records carry its version.
function journal() {
  const folder = join(dataFolder(), "diagnostics");
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => /^runtime-journal-\d\d\.jsonl$/.test(name))
    .sort()
    .reverse()
    .flatMap((name) => readFileSync(join(folder, name), "utf8").split("\n"))
    .flatMap((line) => {
      try {
        const record = JSON.parse(line);
        return [{ version: record.version, run: record.run_id, ...record.event }];
      } catch {
        return [];
      }
    });
}
const names = (records) => records.map((r) => (r.name === "exit_intent" ? `exit_intent{${r.reason}}` : r.name));

// The day's log of the data folder.
function log() {
  const folder = join(dataFolder(), "logs");
  if (!existsSync(folder)) return "";
  return readdirSync(folder)
    .filter((name) => name.endsWith(".log"))
    .map((name) => readFileSync(join(folder, name), "utf8"))
    .join("");
}

// The program's last log lines, for a failure's message.
const logTail = () => `the program's log ends:\n${log().split("\n").slice(-25).join("\n")}`;
const requestText = (r) => r.refused ?? `${r.method} ${r.path}`;

const updateFolders = () =>
  existsSync(tempFolder()) ? readdirSync(tempFolder()).filter((name) => name.startsWith("murmia-update-")) : [];

let work;
let server;
let requests = [];
let manifest = "{}";
let packages = {};
let signatures = {};
let program;
let relaunched;
let browser;
let updateFoldersBefore = [];

// Removes what an interrupted run may have left of an installation in the prefix.
async function removeInstallation() {
  rmSync(installFolder(), { recursive: true, force: true });
  rmSync(startMenuLink(), { force: true });
  await runWindows(["reg", "delete", uninstallKey, "/f"]);
  await runWindows(["reg", "delete", appIdKey, "/f"]);
  await runWindows(["reg", "delete", runKey, "/v", "Murmia", "/f"]);
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-installer-"));
  // Two minisign keys: the program trusts the first; the second signs the forged package.
  makeReleaseKeys(work, ["release", "other"]);
  let base;
  ({ server, base } = await startReleaseHost(work, {
    record: (r) => requests.push(r),
    answer: (url) => {
      if (url === "/latest.json") return { type: "application/json", body: manifest };
      if (packages[url]) return { type: "application/octet-stream", body: packages[url] };
      return undefined;
    },
  }));

  // This build's package and the next release's, both signed with the test's key; the next one's manifest names
  // it on the release host.
  // The two are built side by side.
  const pack = async (build, out, url) => {
    const { stdout } = await execFileAsync(join(repo, "scripts/package-windows"), [
      "--build", build, "--out", out, "--secret-key", join(work, "release.key"),
      "--public-key", join(work, "release.pub"), ...(url ? ["--url", url] : []),
    ], { encoding: "utf8" });
    return stdout.trim().split("\n").pop();
  };
  const [current, next] = await Promise.all([
    pack(buildDir, join(work, "current", "murmia-setup.exe")),
    pack(join(buildDir, "next-release"), join(work, "next", "murmia-setup.exe"), `${base}/next/murmia-setup.exe`),
  ]);
  packages["/next/murmia-setup.exe"] = readFileSync(next);
  signatures.next = JSON.parse(readFileSync(join(work, "next", "latest.json"), "utf8"));
  // The same package, signed with the other key.
  execFileSync("minisign", ["-S", "-s", join(work, "other.key"), "-m", next, "-x", join(work, "other.sig")], { stdio: "ignore" });
  signatures.forged = structuredClone(signatures.next);
  signatures.forged.platforms["windows-x86_64-nsis"].signature = readFileSync(join(work, "other.sig")).toString("base64");
  packages.current = current;
  // The packages carry the programs without their debug information, with the link time of the build's.
  for (const [name, dir] of [["current", buildDir], ["next", join(buildDir, "next-release")]]) {
    const exe = readFileSync(join(dir, "murmia.exe"));
    const stamp = exe.readUInt32LE(exe.readUInt32LE(0x3c) + 8);
    execFileSync("x86_64-w64-mingw32-strip", ["-o", join(work, `${name}.exe`), join(dir, "murmia.exe")], {
      env: { ...process.env, SOURCE_DATE_EPOCH: String(stamp) },
    });
  }

  await removeInstallation();
  updateFoldersBefore = updateFolders();
});

after(async () => {
  await endAll(
    () => browser?.close(),
    () => relaunched && runWindows(["taskkill", "/PID", String(relaunched.pid), "/F"]),
    () => program?.stop(),
    () => removeInstallation(),
    () => {
      for (const name of updateFolders()) {
        if (!updateFoldersBefore.includes(name)) rmSync(join(tempFolder(), name), { recursive: true, force: true });
      }
    },
    () => server?.close(),
    () => work && rmSync(work, { recursive: true, force: true }),
  );
});

test("the package installs silently for the user alone, with its Start-menu link, its uninstaller and its name and icon for the shell", async () => {
  const installed = await runWindows([packages.current, "/S"]);
  assert.equal(installed.code, 0, installed.err);
  assert.ok(readFileSync(join(installFolder(), "murmia.exe")).equals(readFileSync(join(work, "current.exe"))));
  assert.ok(existsSync(join(installFolder(), "uninstall.exe")));
  // The link names the installed program (a shell link holds its target's path in UTF-16).
  assert.ok(existsSync(startMenuLink()));
  assert.ok(readFileSync(startMenuLink()).includes(Buffer.from("Programs\\Murmia\\murmia.exe", "utf16le")));
  assert.equal((await registryValue(uninstallKey, "DisplayVersion"))?.data, currentVersion);
  assert.equal((await registryValue(uninstallKey, "InstallLocation"))?.data, `${profilePath()}\\AppData\\Local\\Programs\\Murmia`);
  assert.equal((await registryValue(uninstallKey, "UninstallString"))?.data,
    `"${profilePath()}\\AppData\\Local\\Programs\\Murmia\\uninstall.exe"`);
  // The shell's name and icon of the program: the icon file the build made, installed beside the program.
  assert.deepEqual(await registryValue(appIdKey, "DisplayName"), { type: "REG_SZ", data: "Murmia" });
  assert.deepEqual(await registryValue(appIdKey, "IconUri"),
    { type: "REG_SZ", data: `${profilePath()}\\AppData\\Local\\Programs\\Murmia\\murmia.ico` });
  assert.ok(readFileSync(join(installFolder(), "murmia.ico")).equals(readFileSync(join(buildDir, "resources", "murmia.ico"))),
    "the installed icon file is the build's");
});

test("the installed program starts with Windows from its installed path", async () => {
  program = await startWindowsProgram({
    exe: installedExe(),
    // The test configuration's path has a blank: starting the program again must keep it one argument.
    folderPrefix: "murmia wine installer ",
    config: {
      ca_file: windowsPath(join(work, "ca.pem")),
      updater_endpoint: `https://127.0.0.1:${server.address().port}/latest.json`,
      updater_pubkey: readFileSync(join(work, "release.pub")).toString("base64"),
      installer_launch: "shell",
      announce_file: windowsPath(join(work, "announced")),
    },
  });
  await until(() => names(journal()).includes("setup_completed"), "setup_completed");
  assert.equal(await registryValue(runKey, "Murmia"), undefined);
  // The user turns start with Windows on (and automatic updates off: only the commands below run updates).
  browser = await launchBrowser({ record: pageRecord("installer") });
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  const current = (await callCommand(main, "get_settings")).value;
  const saved = await callCommand(main, "save_settings", {
    settings: { ...current, writeSeq: current.writeSeq + 1, startWithWindows: true, autoUpdateEnabled: false },
  });
  assert.equal(saved.rejected, undefined, JSON.stringify(saved));
  await main.close();
  assert.deepEqual(await registryValue(runKey, "Murmia"), { type: "REG_SZ", data: `"${installedExe()}" --autostart` });
  assert.equal(journal().find((r) => r.name === "process_start")?.version, currentVersion);
});

test("a package signed with another key is refused with the signature's error, and nothing is started", async () => {
  manifest = JSON.stringify(signatures.forged);
  requests = [];
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  assert.deepEqual(await callCommand(main, "install_update"), { value: "failed" });
  await main.close();

  assert.deepEqual(requests.map(requestText), ["GET /latest.json", "GET /next/murmia-setup.exe"], logTail());
  assert.match(requests[0].userAgent, new RegExp(`^Murmia/${currentVersion.replaceAll(".", "\\.")} `));
  await until(() => log().includes("The signature was created with a different key than the one provided"),
    "the signature's error in the log");
  const records = names(journal());
  assert.ok(records.includes("update_check_finished"), records.join(", "));
  assert.ok(!records.includes("update_install_started"), records.join(", "));
  assert.ok(!records.includes("exit_intent{update_installer}"), records.join(", "));
  // Nothing written, nothing started: the program answers, and the installed copy is this build's.
  assert.deepEqual(updateFolders(), updateFoldersBefore);
  assert.ok((await program.control("tray")).tooltip.includes("Murmia"));
  assert.equal(program.child.exitCode, null);
  assert.equal((await registryValue(uninstallKey, "DisplayVersion"))?.data, currentVersion);
  assert.ok(readFileSync(join(installFolder(), "murmia.exe")).equals(readFileSync(join(work, "current.exe"))));
});

test("an update downloads, checks and starts the newer package, which ends with the newer version running", async () => {
  manifest = JSON.stringify(signatures.next);
  requests = [];
  const announced = join(work, "announced");
  rmSync(announced, { force: true });
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  // The process ends while the command is open: the page gets no answer.
  callCommand(main, "install_update").catch(() => {});

  // The updater ends the process at once once the setup program started: status 0, no coordinated exit.
  const ended = await withinHangGuard(program.exited, "the program ending for the setup program");
  assert.deepEqual(ended, { code: 0, signal: null });
  const firstRun = journal().filter((r) => r.version === currentVersion);
  const firstNames = names(firstRun);
  assert.deepEqual(firstNames.slice(-2), ["update_install_started", "exit_intent{update_installer}"], firstNames.join(", "));
  assert.ok(!firstNames.includes("exit_complete"), firstNames.join(", "));
  assert.deepEqual(requests.map(requestText), ["GET /latest.json", "GET /next/murmia-setup.exe"], logTail());
  assert.equal(requests[1].accept, "application/octet-stream");

  // The setup program replaced the installed files and started the program again, with its arguments: the same
  // test configuration, so it announces itself in the same file.
  relaunched = await followAnnouncedProgram(announced, program.secret);
  await until(() => names(journal().filter((r) => r.version === nextVersion)).includes("setup_completed"),
    `a run of ${nextVersion} completing its set-up`);
  assert.ok((await relaunched.control("tray")).tooltip.includes("Murmia"));
  assert.ok(readFileSync(join(installFolder(), "murmia.exe")).equals(readFileSync(join(work, "next.exe"))));
  assert.equal((await registryValue(uninstallKey, "DisplayVersion"))?.data, nextVersion);
  // Started again with "--autostart", as the first run was, and still from the installed path.
  assert.deepEqual(await registryValue(runKey, "Murmia"), { type: "REG_SZ", data: `"${installedExe()}" --autostart` });

  // The setup program the update downloaded goes from the temporary folder once the version it installed runs.
  await until(() => updateFolders().every((name) => updateFoldersBefore.includes(name)), "the update's setup program removed");

  // The newer version asks for nothing newer: the release it runs is the newest.
  const page = await openWindow(browser, { urls: { main: relaunched.main } }, "main");
  assert.deepEqual(await callCommand(page, "check_for_updates"), { value: "none" });
  await page.close();

  // Quit from the tray; the answer may be cut short by the exit.
  await relaunched.control("tray/choose", { item: "quit" }).catch(() => {});
  await until(() => {
    const records = names(journal().filter((r) => r.version === nextVersion));
    return records.includes("exit_complete");
  }, "the newer version's exit_complete");
  relaunched = undefined;
});

test("an older package refuses to replace the newer installed version unless asked with /DOWNGRADE", async () => {
  const refused = await runWindows([packages.current, "/S"]);
  assert.equal(refused.code, 2, "the older package fails");
  assert.equal((await registryValue(uninstallKey, "DisplayVersion"))?.data, nextVersion);
  assert.ok(readFileSync(join(installFolder(), "murmia.exe")).equals(readFileSync(join(work, "next.exe"))));
  const downgraded = await runWindows([packages.current, "/S", "/DOWNGRADE"]);
  assert.equal(downgraded.code, 0, downgraded.err);
  assert.equal((await registryValue(uninstallKey, "DisplayVersion"))?.data, currentVersion);
  assert.ok(readFileSync(join(installFolder(), "murmia.exe")).equals(readFileSync(join(work, "current.exe"))));
});

test("the uninstaller removes the program, its icon, its link, its keys (with its identity for the shell) and its logon entry, and leaves the data folder", async () => {
  // The uninstaller runs from a copy of itself in the temporary folder, so its first process ends at once.
  const started = await runWindows([`${profilePath()}\\AppData\\Local\\Programs\\Murmia\\uninstall.exe`, "/S"]);
  assert.equal(started.code, 0, started.err);
  await until(() => !existsSync(join(installFolder(), "uninstall.exe")), "the uninstaller removing itself");
  await until(async () => !(await registryKeyExists(uninstallKey)), "the uninstall key removed");
  assert.ok(!(await registryKeyExists(appIdKey)), "the program's identity for the shell removed");
  assert.ok(!existsSync(installFolder()), "the install folder removed");
  assert.ok(!existsSync(startMenuLink()), "the Start-menu link removed");
  assert.equal(await registryValue(runKey, "Murmia"), undefined);
  // The user's data stays: settings, journal and logs.
  for (const name of ["settings.json", "diagnostics", "logs"]) {
    assert.ok(existsSync(join(dataFolder(), name)), `${name} stays in the data folder`);
  }
});
