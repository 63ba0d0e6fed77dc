// The Windows program (build-windows/murmia.exe) under Wine and its test switch, for the Windows program tests
// that scripts/test-windows runs: in the build's Wine prefix, on the run's own X display, with a fresh data folder
// per start. Wine gives every program of the prefix the same %APPDATA% (its own profile folder, whatever the
// environment says), so the tests run one program at a time and each start clears the program's folder there.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { randomBytes } from "node:crypto";
import { repo } from "../support.mjs";

export const buildDir = join(repo, "build-windows");
export const wineRun = join(buildDir, "wine-run");
export const prefix = process.env.WINEPREFIX ?? join(buildDir, "wine-prefix");

// A Linux path as the Windows program names it: Wine's Z: drive is the root of the file system.
export const windowsPath = (path) => `Z:${path.replaceAll("/", "\\")}`;

// The program's data folder in the prefix's profile.
export const dataFolder = () => join(prefix, "drive_c", "users", userInfo().username, "AppData", "Roaming", "Murmia");

// Runs a Windows program of the build to its end; resolves with its exit code and output.
export function runWindows(args, { env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(wineRun, args, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code, signal) => resolve({ code, signal, out, err }));
  });
}

// Starts murmia.exe. `config` is laid over the test-config file's keys; `args` follow it. `keepData` leaves the
// data folder of an earlier start in place (a restart). Resolves once the main window has an address.
export async function startWindowsProgram({ config = {}, args = ["--autostart"], keepData = false } = {}) {
  if (!keepData) rmSync(dataFolder(), { recursive: true, force: true });
  const dir = mkdtempSync(join(tmpdir(), "murmia-wine-program-"));
  mkdirSync(join(dir, "home"), { mode: 0o700 });
  const secret = randomBytes(24).toString("hex");
  writeFileSync(join(dir, "secret"), secret, { mode: 0o600 });
  const defaults = {
    control_secret_file: windowsPath(join(dir, "secret")),
    updater_endpoint: "https://127.0.0.1:9/latest.json",
  };
  writeFileSync(join(dir, "config.json"), JSON.stringify({ ...defaults, ...config }), { mode: 0o600 });
  const configArg = ["--test-config", windowsPath(join(dir, "config.json"))];

  const child = spawn(wineRun, [join(buildDir, "murmia.exe"), ...configArg, ...args], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env },
  });
  const log = [];
  createInterface({ input: child.stderr }).on("line", (line) => log.push(line));
  const exited = new Promise((res) => child.on("exit", (code, signal) => res({ code, signal })));
  const main = await new Promise((res, reject) => {
    child.on("error", reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`murmia.exe ended early with ${code ?? signal}\n${log.slice(-40).join("\n")}`)),
    );
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = line.match(/^Murmia main window: (.*?)\r?$/);
      if (m) res(m[1]);
    });
  }).catch((error) => {
    rmSync(dir, { recursive: true, force: true });
    throw error;
  });
  const origin = new URL(main).origin;
  const program = {
    dir,
    child,
    exited,
    log,
    origin,
    main,
    configArg,
    async control(path, body = {}) {
      const response = await fetch(`${origin}/control/${secret}/${path}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const text = await response.text();
      if (response.status !== 200) throw new Error(`control ${path}: ${response.status} ${text}`);
      return JSON.parse(text);
    },
    // Ends the program (the signal reaches the Windows process, which Wine runs as this child) and removes its
    // folders.
    async stop({ keep = false } = {}) {
      const running = child.exitCode === null && child.signalCode === null;
      if (running) child.kill("SIGTERM");
      const ended = await exited;
      if (!keep) rmSync(dir, { recursive: true, force: true });
      return { running, ...ended };
    },
  };
  return program;
}
