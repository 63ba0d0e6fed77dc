// murmia.exe as a desktop program under Wine: its file is a GUI-subsystem image whose sections are laid out on
// whole pages, and started through the shell (as its Start-menu link starts it) it opens no console window,
// shows its tray icon, prints nothing, shows a notification as the balloon of that icon (no second icon), and
// ends in order from its tray menu, and at the end of the user's session before the system's last message to it
// has been answered. scripts/test-windows runs it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { launchBrowser, until } from "../support.mjs";
import { callCommand, openWindow } from "../program.mjs";
import {
  buildDir,
  dataFolder,
  followAnnouncedProgram,
  pageRecord,
  profilePath,
  windowsPath,
  wineRun,
} from "./wine_program.mjs";
import { startForeignEditor } from "./wine_dictation.mjs";

const exe = join(buildDir, "murmia.exe");
let work, editor;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "murmia-wine-desktop-"));
  editor = await startForeignEditor();
});

after(async () => {
  await editor?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// The event names of the journal's newest segment, in order.
function journal() {
  const file = join(dataFolder(), "diagnostics", "runtime-journal-00.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line).event.name);
}

// The resource types at the top of the image's resource directory, as objdump lists them.
const resourceTypes = (header) => {
  const section = header.slice(header.indexOf("The .rsrc Resource Directory section"));
  return [...section.matchAll(/^[0-9a-f]{3} {3}Entry: ID: 0x([0-9a-f]+),/gm)].map((m) => parseInt(m[1], 16));
};
// A value of the version information: its UTF-16 name, padding to a 32-bit boundary, then its UTF-16 text.
function versionValue(image, name) {
  const key = Buffer.from(`${name}\0`, "utf16le");
  const at = image.indexOf(key);
  if (at < 0) return undefined;
  let from = at + key.length;
  from += (4 - (from % 4)) % 4;
  const end = image.indexOf(Buffer.from("\0", "utf16le"), from);
  return image.toString("utf16le", from, end + ((end - from) % 2));
}

test("the program's file: a Windows GUI program, page-aligned, with its icon, manifest and version", () => {
  const header = execFileSync("x86_64-w64-mingw32-objdump", ["-p", exe], { encoding: "utf8", maxBuffer: 256 << 20 });
  assert.match(header, /^Subsystem\s+00000002\s+\(Windows GUI\)$/m);
  assert.match(header, /^FileAlignment\s+00001000$/m);
  // RT_ICON, RT_GROUP_ICON, RT_VERSION and RT_MANIFEST.
  assert.deepEqual(resourceTypes(header), [3, 14, 16, 24]);
  const image = readFileSync(exe);
  const version = readFileSync(join(buildDir, "murmia-version.txt"), "utf8").trim();
  assert.deepEqual(
    ["ProductName", "FileVersion", "ProductVersion", "OriginalFilename"].map((n) => versionValue(image, n)),
    ["Murmia", version, version, "murmia.exe"],
  );
  const manifest = image.toString("latin1", image.indexOf("<assembly"), image.indexOf("</assembly>"));
  for (const part of ["<dpiAwareness", ">PerMonitorV2<", 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', 'level="asInvoker"', "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
    assert.ok(manifest.includes(part), part);
  // The icon group holds the program's icon at every size the shell asks for.
  const icon = readFileSync(join(buildDir, "resources", "murmia.ico"));
  const sides = Array.from({ length: icon.readUInt16LE(4) }, (_, i) => icon[6 + 16 * i] || 256);
  assert.deepEqual(sides, [16, 20, 24, 32, 40, 48, 64, 128, 256]);
});

// murmia.exe started through the shell, as its Start-menu link starts it (`start` opens it with the shell's
// ShellExecuteEx; its own output is not the program's), once it is ready: the program and what was printed.
async function startThroughTheShell() {
  rmSync(dataFolder(), { recursive: true, force: true });
  const secret = randomBytes(24).toString("hex");
  writeFileSync(join(work, "secret"), secret, { mode: 0o600 });
  const announce = join(work, "announce.txt");
  rmSync(announce, { force: true });
  writeFileSync(
    join(work, "config.json"),
    JSON.stringify({
      control_secret_file: windowsPath(join(work, "secret")),
      updater_endpoint: "https://127.0.0.1:9/latest.json",
      announce_file: windowsPath(announce),
    }),
    { mode: 0o600 },
  );
  const starter = spawn(wineRun, ["start", "/unix", exe, "--test-config", windowsPath(join(work, "config.json"))], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let printed = "";
  starter.stdout.on("data", (d) => (printed += d));
  starter.stderr.on("data", (d) => (printed += d));
  const program = await followAnnouncedProgram(announce, secret);
  await until(() => journal().includes("ready"), "the program ready");
  return { program, secret, printed: () => printed };
}

// No console window and the tray's icon, as the user sees the program started.
async function expectNoConsoleAndTheTrayIcon(program) {
  const tray = await program.control("tray");
  assert.ok(tray.tooltip.includes("Murmia"), JSON.stringify(tray));
  const windows = await editor.windows();
  const own = windows.filter((w) => w.pid === program.pid);
  // Under Wine a console window belongs to conhost.exe, so no console window of any process may show.
  assert.deepEqual(windows.filter((w) => w.class === "ConsoleWindowClass" && w.visible), []);
  const trayWindow = own.find((w) => w.class === "MurmiaTrayWindow");
  assert.ok(trayWindow, JSON.stringify(own));
  assert.equal(await editor.iconHeld(trayWindow.hwnd, 1), true, "the tray icon in the notification area");
}

test("started through the shell it opens no console window, shows its tray icon and quits from its menu", async () => {
  const { program, secret, printed: output } = await startThroughTheShell();
  const printed = output();
  const tray = await program.control("tray");
  assert.ok(tray.tooltip.includes("Murmia"), JSON.stringify(tray));

  const windows = await editor.windows();
  const own = windows.filter((w) => w.pid === program.pid);
  assert.ok(own.some((w) => w.visible), `the program has a window of its own: ${JSON.stringify(own)}`);
  // Under Wine a console window belongs to conhost.exe, so no console window of any process may show.
  assert.deepEqual(windows.filter((w) => w.class === "ConsoleWindowClass" && w.visible), []);
  assert.doesNotMatch(printed, new RegExp(secret.slice(0, 16)));

  // A notification is the balloon of the tray's own icon: the program holds that one icon in the notification
  // area while the balloon shows and after it timed out, and none of the notifications' own.
  const browser = await launchBrowser({ record: pageRecord("desktop_program") });
  try {
    const main = await openWindow(browser, { urls: { main: program.main } }, "main");
    await callCommand(main, "show_system_notification", { title: "Murmia", body: "Проверка уведомления" });
  } finally {
    await browser.close();
  }
  await until(async () => (await program.control("notifications")).length === 1, "the notification shown");
  const balloonShowing = async () =>
    (await editor.windows()).some((w) => w.class === "tooltips_class32" && w.visible && w.pid !== program.pid);
  const iconsHeld = async () => {
    const mine = (await editor.windows()).filter((w) => w.pid === program.pid);
    const tray = mine.find((w) => w.class === "MurmiaTrayWindow");
    const notifier = mine.find((w) => w.class === "Murmia.Notifications");
    assert.ok(tray, JSON.stringify(mine));
    return [await editor.iconHeld(tray.hwnd, 1), notifier ? await editor.iconHeld(notifier.hwnd, 0x4d540000) : false];
  };
  await until(balloonShowing, "the balloon showing");
  assert.deepEqual(await iconsHeld(), [true, false], "the tray's icon alone, while the balloon shows");
  await until(async () => !(await balloonShowing()), "the balloon timing out");
  assert.deepEqual(await iconsHeld(), [true, false], "the tray's icon alone, after the balloon timed out");

  await program.control("tray/choose", { item: "quit" });
  await until(() => journal().includes("exit_complete"), "the journal's clean exit");
  await until(async () => !(await editor.windows()).some((w) => w.pid === program.pid), "the program's windows gone");
});

test("at the end of the user's session it answers yes and has ended in order before its last answer", async () => {
  const { program, secret, printed } = await startThroughTheShell();
  await expectNoConsoleAndTheTrayIcon(program);
  const journalFile = `${profilePath()}\\AppData\\Roaming\\Murmia\\diagnostics\\runtime-journal-00.jsonl`;
  const ended = await editor.endSession(program.pid, journalFile);
  // Every top-level window of the program was asked, and none held the log-off up.
  assert.ok(ended.windows.includes("MurmiaSessionWindow"), JSON.stringify(ended));
  assert.ok(ended.query.length > 0 && ended.query.every((answer) => answer === 1), JSON.stringify(ended));
  // The system may end the process as soon as WM_ENDSESSION is answered: the clean exit was written by then.
  assert.equal(ended.journal_complete, true, JSON.stringify(ended));
  assert.equal(ended.ended, true, JSON.stringify(ended));
  assert.equal(ended.exit_code, 0, JSON.stringify(ended));
  const names = journal();
  const requested = names.indexOf("exit_requested");
  assert.ok(requested > names.indexOf("ready"), names.join(" "));
  assert.ok(names.indexOf("shutdown_started") > requested, names.join(" "));
  assert.equal(names.includes("forced_shutdown_requested"), false, names.join(" "));
  assert.equal(names.at(-1), "exit_complete", names.join(" "));
  assert.doesNotMatch(printed(), new RegExp(secret.slice(0, 16)));
  assert.deepEqual((await editor.windows()).filter((w) => w.pid === program.pid), []);
});
