// The Windows program's main window under Wine: the page opens in the browser the shell's App Paths name (here the
// tests' stand-in, registered as msedge.exe), whose window the program adopts as its main window. scripts/test-windows
// runs it (the Wine prefix, its server and the X display are that script's).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { endAll, hangGuardMs, launchBrowser, until } from "../support.mjs";
import { callCommand, openWindow } from "../program.mjs";
import { buildDir, journalRecords, pageRecord, runWindows, startWindowsProgram, windowsPath } from "./wine_program.mjs";

const appPaths = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
const standIn = join(buildDir, "tests", "browser", "msedge.exe");
// The X display of scripts/test-windows, whose one monitor's work area is the whole screen.
const screen = { width: 1280, height: 800 };

let records;
let program;
let browser;
before(async () => {
  const added = await runWindows(["reg", "add", appPaths, "/ve", "/d", windowsPath(standIn), "/f"]);
  assert.equal(added.code, 0, added.err);
});
after(async () => {
  await endAll(
    () => browser?.close(),
    () => program?.stop().catch(() => {}),
    () => runWindows(["reg", "delete", appPaths, "/f"]),
    () => records && rmSync(records, { recursive: true, force: true }),
  );
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const journal = journalRecords;
const journalNames = () => journal().map((e) => e.name);
const countOf = (name) => journalNames().filter((n) => n === name).length;

// The stand-in's starts so far, oldest first.
function starts() {
  if (!existsSync(records)) return [];
  return readdirSync(records)
    .filter((name) => /^browser-\d+\.json$/.test(name))
    .map((name) => ({ ...JSON.parse(readFileSync(join(records, name), "utf8")), at: statSync(join(records, name)).mtimeMs }))
    .sort((a, b) => a.at - b.at);
}
async function startCount(n) {
  await until(() => starts().length >= n, `${n} starts of the browser`);
  assert.equal(starts().length, n, JSON.stringify(starts()));
  return starts()[n - 1];
}

// One command to a stand-in over its control port; null when the stand-in is gone (nothing listens).
function ask(start, command) {
  return new Promise((resolve, reject) => {
    const socket = connect(start.port, "127.0.0.1");
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`the stand-in did not answer ${command}`));
    }, hangGuardMs);
    socket.on("error", () => {
      clearTimeout(timer);
      resolve(null);
    });
    socket.on("connect", () => {
      const lines = createInterface({ input: socket });
      lines.once("line", (line) => {
        clearTimeout(timer);
        // Wine's server can keep a stand-in's end of the connection open after the stand-in is gone: the socket,
        // half-closed here, must not hold the test file's end while it waits for that end.
        socket.end();
        socket.unref();
        resolve(JSON.parse(line));
      });
      // A stand-in that ends while it is asked closes the connection unanswered.
      lines.once("close", () => {
        clearTimeout(timer);
        resolve(null);
      });
      socket.write(`${command}\n`);
    });
  });
}

// The windows a user sees on the taskbar: shown, unowned, not tool windows, of the program or of its browser.
const taskbar = (state, pids) => state.windows.filter((w) => w.visible && !w.tool && !w.owned && pids.includes(w.pid));

async function startProgram(config = {}) {
  records = mkdtempSync(join(tmpdir(), "murmia-browser-"));
  program = await startWindowsProgram({
    args: [],
    config: { open_pages_in_browser: true, ...config },
    env: { MURMIA_BROWSER_STAND_IN_DIR: windowsPath(records) },
  });
}

// Waits for the stand-in's window to meet `check`; a wait in vain names its last state.
async function settle(start, what, check) {
  let state;
  try {
    await until(async () => {
      state = await ask(start, "state");
      return state?.window && check(state.window);
    }, what);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(state?.window)}; shown: ${JSON.stringify(state?.windows?.filter((w) => w.visible))}`);
  }
  return state;
}

test("one start shows one window, the browser's, in front and centred, opened by a one-time address", async () => {
  await startProgram();
  const first = await startCount(1);
  assert.equal(first.title, "Murmia");
  // The launch address is redirected once to the page, and names no window secret.
  assert.deepEqual(first.statuses, [303, 200]);
  const secret = new URL(program.main).pathname.split("/")[2];
  assert.ok(!first.command_line.includes(secret), first.command_line);
  const launch = first.command_line.match(/--app=(\S+)/)[1];
  assert.match(launch, /^http:\/\/127\.0\.0\.1:\d+\/launch\/[0-9a-f]+$/);
  assert.equal((await fetch(launch, { redirect: "manual" })).status, 403);
  // The browser runs in the program's own profile, as an application window without first-run pages.
  assert.match(first.command_line, /"--user-data-dir=[^"]*\\Murmia\\browser"/);
  assert.match(first.command_line, /--no-first-run/);

  // The program places the browser's window once it has adopted it.
  const state = await settle(
    first,
    "the browser's window shown in front in the main window's size",
    (w) => w.visible && w.foreground && w.rect[2] - w.rect[0] === 960,
  );
  const [width, height] = [state.window.rect[2] - state.window.rect[0], state.window.rect[3] - state.window.rect[1]];
  assert.deepEqual([width, height], [960, 680]);
  assert.deepEqual(state.window.rect.slice(0, 2), [
    Math.floor((screen.width - width) / 2),
    Math.floor((screen.height - height) / 2),
  ]);
  const programPid = journal()[0].pid;
  assert.ok(programPid > 0 && programPid !== first.pid);
  assert.deepEqual(
    taskbar(state, [first.pid, programPid]).map((w) => w.hwnd),
    [state.window.hwnd],
    JSON.stringify(state.windows.filter((w) => w.visible)),
  );
  // The program's own window of the page is there, hidden.
  assert.ok(
    state.windows.some((w) => w.pid === programPid && w.class === "Murmia.Webview" && !w.visible),
    JSON.stringify(state.windows.filter((w) => w.pid === programPid)),
  );
});

test("showing the main window again brings the same window; hiding and showing it acts on the browser's window", async () => {
  const first = starts()[0];
  const before = countOf("main_window_shown");
  const second = await runWindows([join(buildDir, "murmia.exe"), ...program.configArg]);
  assert.equal(second.code, 0, second.err);
  await until(() => countOf("main_window_shown") > before, "a second main_window_shown");
  await settle(first, "the same window in front", (w) => w.visible && w.foreground);
  assert.equal(starts().length, 1, "no second browser");

  // The page's own title bar: minimise, maximise, restore.
  browser = await launchBrowser({ record: pageRecord("main_window") });
  const page = await openWindow(browser, { urls: { main: program.main } }, "main");
  // The browser draws the window's frame: the page has its name and version, and no buttons or drag region.
  await page.locator(".titlebar .version-badge").waitFor();
  assert.equal(await page.locator(".titlebar .window-controls, [data-murmia-drag-region]").count(), 0);
  assert.deepEqual(await callCommand(page, "plugin:window|toggle_maximize"), { value: null });
  await settle(first, "maximised", (w) => w.zoomed);
  assert.deepEqual(await callCommand(page, "plugin:window|is_maximized"), { value: true });
  assert.deepEqual(await callCommand(page, "plugin:window|toggle_maximize"), { value: null });
  await settle(first, "restored", (w) => !w.zoomed);
  assert.deepEqual(await callCommand(page, "plugin:window|minimize"), { value: null });
  await settle(first, "minimised", (w) => w.iconic);

  // The page's close button with close-to-tray on (the default): hidden to the tray, the browser still there.
  assert.deepEqual(await callCommand(page, "plugin:window|close"), { value: null });
  await settle(first, "hidden", (w) => !w.visible);
  await until(() => journalNames().includes("main_window_hidden"), "main_window_hidden");
  // Open from the tray: the same window again, restored and in front.
  await program.control("tray/choose", { item: "open" });
  await settle(first, "shown again", (w) => w.visible && !w.iconic);
  assert.equal(starts().length, 1, "no second browser");
  await page.close();
});

test("the browser's window closed by the user is a close request: to the tray, then opened anew", async () => {
  const first = starts()[0];
  const decisions = countOf("main_window_close_decision");
  await ask(first, "close");
  await until(async () => (await ask(first, "state")) === null, "the stand-in gone");
  await until(() => countOf("main_window_close_decision") > decisions, "a close decision");
  const decision = journal().filter((e) => e.name === "main_window_close_decision").at(-1);
  assert.equal(decision.close_to_tray, true, JSON.stringify(decision));
  // Still running, in the tray.
  assert.ok((await program.control("tray")).tooltip.includes("Murmia"));
  await program.control("tray/choose", { item: "open" });
  const second = await startCount(2);
  await settle(second, "the new window in front", (w) => w.visible && w.foreground);
});

test("Quit from the tray ends the browser's processes with the program", async () => {
  const second = starts()[1];
  await program.control("tray/choose", { item: "quit" });
  const ended = await program.exited;
  assert.equal(ended.code, 0);
  await until(async () => (await ask(second, "state")) === null, "the stand-in ended with the program");
  program = undefined;
});

test("with close-to-tray off, the user closing the browser's window ends the program in order", async () => {
  await startProgram();
  const first = await startCount(1);
  await settle(first, "shown", (w) => w.visible);
  browser ??= await launchBrowser({ record: pageRecord("main_window") });
  const page = await openWindow(browser, { urls: { main: program.main } }, "main");
  const current = await callCommand(page, "get_settings");
  const saved = await callCommand(page, "save_settings", { settings: { ...current.value, closeToTray: false } });
  assert.equal(saved.value?.closeToTray, false, JSON.stringify(saved));
  await page.close();
  await ask(first, "close");
  const ended = await program.exited;
  assert.equal(ended.code, 0);
  const events = journal();
  const names = events.map((e) => e.name);
  assert.equal(events.find((e) => e.name === "main_window_close_decision")?.close_to_tray, false, names.join(", "));
  assert.ok(events.some((e) => e.name === "exit_intent" && e.reason === "main_window_close"), names.join(", "));
  assert.equal(names.at(-1), "exit_complete", names.join(", "));
  program = undefined;
});
