// The real program (build/murmia) under the test switch, its two windows opened in headless Chromium; the pages'
// bridge calls the program's own command handler, as the shipped pages do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { launchBrowser, repo } from "./support.mjs";

const secret = "0123456789abcdef0123456789abcdef-control";
let dir, program, exited, urls, browser;

// Starts build/murmia in a fresh APPDATA, runtime folder and home; resolves with the main window's address.
function startProgram() {
  dir = mkdtempSync(join(tmpdir(), "murmia-program-"));
  for (const sub of ["appdata", "runtime", "state"]) mkdirSync(join(dir, sub), { mode: 0o700 });
  writeFileSync(join(dir, "secret"), secret, { mode: 0o600 });
  writeFileSync(join(dir, "config.json"), JSON.stringify({ control_secret_file: join(dir, "secret") }));
  chmodSync(join(dir, "config.json"), 0o600);
  program = spawn(join(repo, "build/murmia"), ["--test-config", join(dir, "config.json"), "--autostart"], {
    stdio: ["ignore", "pipe", "inherit"],
    env: {
      APPDATA: join(dir, "appdata"),
      XDG_RUNTIME_DIR: join(dir, "runtime"),
      HOME: dir,
      XDG_STATE_HOME: join(dir, "state"),
      PATH: "/usr/bin:/bin",
    },
  });
  exited = new Promise((res) => program.on("exit", (code, signal) => res({ code, signal })));
  return new Promise((res, reject) => {
    program.on("error", reject);
    exited.then(({ code, signal }) => reject(new Error(`murmia ended early with ${code ?? signal}`)));
    createInterface({ input: program.stdout }).on("line", (line) => {
      const m = line.match(/^Murmia main window: (.*)$/);
      if (m) res(m[1]);
    });
  });
}

async function control(origin, path, body = {}) {
  const response = await fetch(`${origin}/control/${secret}/${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  assert.equal(response.status, 200, await response.clone().text());
  return response.json();
}

before(async () => {
  const main = await startProgram();
  // The endpoint gives each window's own prefix; the program serves the main page and the overlay page under them.
  const prefixes = await control(new URL(main).origin, "windows");
  assert.equal(main, `${prefixes.main}index.html`);
  assert.ok(prefixes.overlay, "the overlay window has an address");
  urls = { main, overlay: `${prefixes.overlay}overlay.html` };
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (program) {
    const running = program.exitCode === null && program.signalCode === null;
    if (running) program.kill("SIGTERM");
    const ended = await exited;
    assert.ok(running, `murmia ended before the SIGTERM with ${ended.code ?? ended.signal}`);
    assert.deepEqual(ended, { code: 0, signal: null }, "SIGTERM ends the program with status 0");
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Opens a window's page and waits until its bridge is in place.
async function open(label) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(urls[label], { waitUntil: "load" });
  await page.waitForFunction(() => window.__MURMIA_FRAMEWORK__ === true && !!window.__MURMIA_BRIDGE__);
  page.problems = problems;
  return page;
}

// Calls a command through the page's bridge; a rejection comes back as { rejected }.
const call = (page, cmd, args = {}) =>
  page.evaluate(
    ([c, a]) => window.__MURMIA_BRIDGE__.invoke(c, a).then((value) => ({ value }), (rejected) => ({ rejected })),
    [cmd, args],
  );

test("the overlay page reads the idle session state and an empty overlay timeline", async () => {
  const page = await open("overlay");
  assert.deepEqual(await call(page, "get_session_state"), { value: { kind: "idle" } });
  // No dictation started since launch: every mark is null, whatever the page reported while mounting.
  assert.deepEqual(await call(page, "overlay_timeline"), {
    value: { hotkeyMs: null, windowCreatedMs: null, reactMountedMs: null, firstFrameMs: null },
  });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("save_settings through the main shell's bridge reaches settings://changed in both shells", async () => {
  const main = await open("main");
  const overlay = await open("overlay");
  // Each page gathers the payloads of the event from the moment its listener is registered.
  for (const page of [main, overlay]) {
    await page.evaluate(async () => {
      window.__changes = [];
      await window.__MURMIA_BRIDGE__.listen("settings://changed", (record) => window.__changes.push(record.payload));
    });
  }
  const current = await call(main, "get_settings");
  assert.ok(current.value && typeof current.value === "object", JSON.stringify(current));
  const settings = { ...current.value, closeToTray: !current.value.closeToTray };
  const saved = await call(main, "save_settings", { settings });
  assert.ok(saved.value, JSON.stringify(saved));
  assert.equal(saved.value.closeToTray, settings.closeToTray);
  assert.ok(saved.value.writeSeq > current.value.writeSeq, "the save commits a newer record");

  for (const page of [main, overlay]) {
    await page.waitForFunction(() => window.__changes.length > 0);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    const changes = await page.evaluate(() => window.__changes);
    assert.equal(changes.length, 1, "one event per save");
    // The same record, member for member and in the same order, as the save's answer.
    assert.equal(JSON.stringify(changes[0]), JSON.stringify(saved.value));
  }
  assert.deepEqual(await call(main, "get_settings"), saved);
  assert.deepEqual([...main.problems, ...overlay.problems], []);
  await main.close();
  await overlay.close();
});
