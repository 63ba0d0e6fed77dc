// The Windows program under Wine: murmia.exe starts, puts its icon in the notification area, registers its
// global shortcut, hands a second launch over to the first, keeps an API key in the Credential Manager across
// runs, and serves its pages over Winsock to headless Chromium. scripts/test-windows runs it (the Wine prefix,
// its server and the X display are that script's); `node --test` of tests/e2e/ leaves it out by its name.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { endAll, hangGuardMs, launchBrowser, until } from "../support.mjs";
import { openWindow, callCommand } from "../program.mjs";
import { buildDir, journalRecords, pageRecord, runWindows, startWindowsProgram } from "./wine_program.mjs";

let program;
let browser;
after(async () => {
  await endAll(
    () => browser?.close(),
    () => program?.stop(),
  );
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The event names of the journal's newest segment, in order.
const journal = () => journalRecords().map((event) => event.name);
async function journalHas(name) {
  const deadline = Date.now() + hangGuardMs;
  while (!journal().includes(name)) {
    assert.ok(Date.now() < deadline, `the journal records ${name}: ${journal().join(", ")}`);
    await pause(100);
  }
}

test("murmia.exe starts, shows its tray icon and registers its shortcut", async () => {
  program = await startWindowsProgram();
  await journalHas("ready");
  const tray = await program.control("tray");
  assert.ok(tray.tooltip.includes("Murmia"), JSON.stringify(tray));
  assert.ok(tray.items.length > 0, JSON.stringify(tray));
  // The shortcut is registered once the application's context is built, after the loop started.
  let shortcut;
  await until(async () => (shortcut = await program.control("shortcut"))?.state === "registered", "the shortcut registered");
  assert.equal(shortcut.combination, shortcut.hotkey);
  assert.equal(shortcut.capturing, false);
});

test("a second launch is handed over to the running program, which brings its main window forward", async () => {
  const before = journal().filter((n) => n === "main_window_shown").length;
  const second = await runWindows([join(buildDir, "murmia.exe"), ...program.configArg]);
  assert.equal(second.code, 0, second.err);
  const deadline = Date.now() + hangGuardMs;
  while (journal().filter((n) => n === "main_window_shown").length <= before) {
    assert.ok(Date.now() < deadline, `a second main_window_shown: ${journal().join(", ")}`);
    await pause(100);
  }
});

test("an API key stored through the page is in the Credential Manager for the next run", async () => {
  browser = await launchBrowser({ record: pageRecord("program") });
  const main = await openWindow(browser, { urls: { main: program.main } }, "main");
  assert.deepEqual(await callCommand(main, "store_api_key", { provider: "openrouter", key: "sk-or-wine-test" }), { value: true });
  assert.deepEqual(await callCommand(main, "api_key_configured", { provider: "openrouter" }), { value: true });
  await main.close();
  await program.stop();

  program = await startWindowsProgram({ keepData: true });
  const again = await openWindow(browser, { urls: { main: program.main } }, "main");
  assert.deepEqual(await callCommand(again, "api_key_configured", { provider: "openrouter" }), { value: true });
  assert.deepEqual(again.problems, []);
  await again.close();
});
