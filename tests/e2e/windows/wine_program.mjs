// The Windows program (build-windows/murmia.exe) under Wine and its test switch, for the Windows program tests
// that scripts/test-windows runs: in the build's Wine prefix, on the run's own X display, with a fresh data folder
// per start. Wine gives every program of the prefix the same %APPDATA% (its own profile folder, whatever the
// environment says), so the tests run one program at a time and each start clears the program's folder there.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { repo } from "../support.mjs";
import { followProgram } from "../program.mjs";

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
// data folder of an earlier start in place (a restart); `env` is laid over the program's environment (a HOME of
// the test's own gives Wine's audio the test microphone). Resolves once the main window has an address.
export async function startWindowsProgram({ config = {}, args = ["--autostart"], keepData = false, env = {} } = {}) {
  if (!keepData) rmSync(dataFolder(), { recursive: true, force: true });
  const dir = mkdtempSync(join(tmpdir(), "murmia-wine-program-"));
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
    env: { ...process.env, ...env },
  });
  const program = await followProgram(child, dir, secret);
  program.configArg = configArg;
  return program;
}
