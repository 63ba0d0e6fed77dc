// The real program (build/murmia) under its test switch, for the browser tests: a fresh APPDATA, runtime folder,
// home and state folder per start, the control endpoint on a long secret, and helpers to open its two windows'
// pages in headless Chromium and call commands through their bridge.
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { randomBytes } from "node:crypto";
import { hangGuardMs, repo, withinHangGuard } from "./support.mjs";

// Starts the program. `config` is laid over the test-config file's keys; `env` over the program's environment;
// `microphone` is what the simulated microphone loops: WAV bytes (written into the platform state folder) or a
// WAV file's path; `microphoneClock` "manual" has the microphone deliver its sound only as far as the test moves
// its clock ("microphone/advance"). `prepare(dir)` runs before the start (to put a history database in place).
// `executable` is another build of the program than build/murmia (a bench comparing two builds).
// Resolves with the running program once its main window has an address.
export async function startProgram({
  config = {},
  env = {},
  args = ["--autostart"],
  microphone,
  microphoneClock,
  prepare,
  executable = join(repo, "build/murmia"),
} = {}) {
  const dir = mkdtempSync(join(tmpdir(), "murmia-program-"));
  for (const sub of ["appdata", "runtime", "state"]) mkdirSync(join(dir, sub), { mode: 0o700 });
  const secret = randomBytes(24).toString("hex");
  writeFileSync(join(dir, "secret"), secret, { mode: 0o600 });
  // The start-up update check goes to a closed port on this machine unless the test points it elsewhere: no test
  // run talks to anything but 127.0.0.1.
  const defaults = { control_secret_file: join(dir, "secret"), updater_endpoint: "https://127.0.0.1:9/latest.json" };
  writeFileSync(join(dir, "config.json"), JSON.stringify({ ...defaults, ...config }));
  chmodSync(join(dir, "config.json"), 0o600);
  if (microphone !== undefined) {
    const state = join(dir, "state", "murmia-platform");
    mkdirSync(state, { recursive: true, mode: 0o700 });
    let wav = microphone;
    if (typeof microphone !== "string") {
      wav = "microphone.wav";
      writeFileSync(join(state, wav), microphone);
    }
    const platform = { microphone_wav: wav, ...(microphoneClock ? { microphone_clock: microphoneClock } : {}) };
    writeFileSync(join(state, "platform.json"), JSON.stringify(platform));
  }
  if (prepare) await prepare(dir);

  const child = spawn(executable, ["--test-config", join(dir, "config.json"), ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      APPDATA: join(dir, "appdata"),
      XDG_RUNTIME_DIR: join(dir, "runtime"),
      HOME: dir,
      XDG_STATE_HOME: join(dir, "state"),
      PATH: "/usr/bin:/bin",
      ...env,
    },
  });
  const program = await followProgram(child, dir, secret);
  const prefixes = await program.control("windows");
  program.urls = { main: program.main, overlay: prefixes.overlay ? `${prefixes.overlay}overlay.html` : undefined };
  program.prefixes = prefixes;
  return program;
}

// Follows a started program (Linux or Windows) under its test switch: its log in a buffer, the main window's
// address from its output, the control endpoint on `secret`, and its end. Resolves once the main window has an
// address; a program that ends first rejects, and its folder `dir` is removed.
export async function followProgram(child, dir, secret) {
  // The log goes to a buffer; a failing test can print it.
  const log = [];
  createInterface({ input: child.stderr }).on("line", (line) => log.push(line));
  const exited = new Promise((res) => child.on("exit", (code, signal) => res({ code, signal })));
  const main = await new Promise((res, reject) => {
    child.on("error", reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`murmia ended early with ${code ?? signal}\n${log.slice(-40).join("\n")}`)),
    );
    createInterface({ input: child.stdout }).on("line", (line) => {
      // A Windows program's lines end in CR LF.
      const m = line.match(/^Murmia main window: (.*?)\r?$/);
      if (m) res(m[1]);
    });
  }).catch((error) => {
    rmSync(dir, { recursive: true, force: true });
    throw error;
  });
  const origin = new URL(main).origin;
  return {
    dir,
    child,
    exited,
    log,
    origin,
    main,
    // POSTs one control request; a refusal throws with the program's text, and an answer that never comes fails
    // once the hang guard has passed.
    async control(path, body = {}) {
      let response, text;
      try {
        response = await fetch(`${origin}/control/${secret}/${path}`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
          signal: AbortSignal.timeout(hangGuardMs),
        });
        text = await response.text();
      } catch (e) {
        if (e?.name === "TimeoutError") throw new Error(`waited in vain: the control endpoint's answer to ${path}`);
        throw e;
      }
      if (response.status !== 200) throw new Error(`control ${path}: ${response.status} ${text}`);
      return JSON.parse(text);
    },
    // Ends the program with SIGTERM and removes its folders; resolves with how it ended.
    async stop({ keep = false } = {}) {
      const running = child.exitCode === null && child.signalCode === null;
      if (running) child.kill("SIGTERM");
      // A program that does not end on SIGTERM fails the test; it is killed so the run goes on.
      const ended = await withinHangGuard(exited, "the program ending on SIGTERM").catch(async (e) => {
        child.kill("SIGKILL");
        await exited;
        throw e;
      });
      if (!keep) rmSync(dir, { recursive: true, force: true });
      return { running, ...ended };
    },
  };
}

// Opens a window's page ("main" or "overlay", or a full address) in the browser context and waits for its bridge.
// `page.problems` gathers the page's uncaught errors.
export async function openWindow(browser, program, label, { hash = "" } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto((program.urls[label] ?? label) + hash, { waitUntil: "load" });
  await page.waitForFunction(() => window.__MURMIA_FRAMEWORK__ === true && !!window.__MURMIA_BRIDGE__);
  page.problems = problems;
  return page;
}

// Calls a command through the page's bridge; a rejection comes back as { rejected }. An answer that never comes
// fails once the hang guard has passed, naming the command (page.evaluate itself waits without end).
export const callCommand = (page, cmd, args = {}) =>
  withinHangGuard(
    page.evaluate(
      ([c, a]) => window.__MURMIA_BRIDGE__.invoke(c, a).then((value) => ({ value }), (rejected) => ({ rejected })),
      [cmd, args],
    ),
    `the answer to ${cmd}`,
  );
