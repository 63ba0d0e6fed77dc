// The Windows program (build-windows/murmia.exe) under Wine and its test switch, for the Windows program tests
// that scripts/test-windows runs: in the build's Wine prefix, on the run's own X display, with a fresh data folder
// per start. Wine gives every program of the prefix the same %APPDATA% (its own profile folder, whatever the
// environment says), so the tests run one program at a time and each start clears the program's folder there.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";
import { hangGuardMs, repo } from "../support.mjs";
import { followProgram } from "../program.mjs";

export const buildDir = join(repo, "build-windows");
// Where a test file's browser keeps what its pages showed when it closes (build-windows/e2e-logs/<name>-pages).
export const pageRecord = (name) => join(buildDir, "e2e-logs", `${name}-pages`);
export const wineRun = join(buildDir, "wine-run");
export const prefix = process.env.WINEPREFIX ?? join(buildDir, "wine-prefix");

// A Linux path as the Windows program names it: Wine's Z: drive is the root of the file system.
export const windowsPath = (path) => `Z:${path.replaceAll("/", "\\")}`;

// The user's profile folder in the prefix, and the same folder as the Windows programs name it.
export const profileFolder = () => join(prefix, "drive_c", "users", userInfo().username);
export const profilePath = () => `C:\\users\\${userInfo().username}`;

// The program's data folder in the prefix's profile.
export const dataFolder = () => join(profileFolder(), "AppData", "Roaming", "Murmia");

// The records of the run journal's newest segment, in order: each event's fields with its name, and the process id
// of the program that wrote it as `pid`.
export function journalRecords() {
  const file = join(dataFolder(), "diagnostics", "runtime-journal-00.jsonl");
  if (!existsSync(file)) return [];
  return readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "")
    .flatMap((line) => {
      try {
        const record = JSON.parse(line);
        return [{ ...record.event, pid: record.process_id }];
      } catch {
        return [];
      }
    });
}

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

// Starts murmia.exe (the build's, or `exe`: another copy, as a Linux or a Windows path). `config` is laid over the
// test-config file's keys; `args` follow it. `keepData` leaves the data folder of an earlier start in place (a
// restart); `env` is laid over the program's environment (a HOME of the test's own gives Wine's audio the test
// microphone). `folderPrefix` names the temporary folder of the test-config file (one with a blank makes its path
// an argument that must be quoted). `cores` ("0,1") pins the program to those cores. Resolves once the main window
// has an address.
export async function startWindowsProgram({
  config = {},
  args = ["--autostart"],
  keepData = false,
  env = {},
  exe = join(buildDir, "murmia.exe"),
  folderPrefix = "murmia-wine-program-",
  cores,
} = {}) {
  if (!keepData) rmSync(dataFolder(), { recursive: true, force: true });
  const dir = mkdtempSync(join(tmpdir(), folderPrefix));
  const secret = randomBytes(24).toString("hex");
  writeFileSync(join(dir, "secret"), secret, { mode: 0o600 });
  const defaults = {
    control_secret_file: windowsPath(join(dir, "secret")),
    updater_endpoint: "https://127.0.0.1:9/latest.json",
  };
  writeFileSync(join(dir, "config.json"), JSON.stringify({ ...defaults, ...config }), { mode: 0o600 });
  const configArg = ["--test-config", windowsPath(join(dir, "config.json"))];

  const command = [wineRun, exe, ...configArg, ...args];
  if (cores) command.unshift("taskset", "-c", cores);
  const child = spawn(command[0], command.slice(1), {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, ...env },
  });
  const program = await followProgram(child, dir, secret);
  program.configArg = configArg;
  program.secret = secret;
  return program;
}

// A value of the prefix's registry as `reg query` shows it ({ type, data }), or none where the key or the value is
// missing.
export async function registryValue(key, name) {
  const { code, out } = await runWindows(["reg", "query", key, "/v", name]);
  if (code !== 0) return undefined;
  for (const line of out.split(/\r?\n/)) {
    const m = line.match(/^\s+(.+?)\s{4}(REG_\w+)\s{4}(.*)$/);
    if (m && m[1].toLowerCase() === name.toLowerCase()) return { type: m[2], data: m[3] };
  }
  return undefined;
}

// Whether the prefix's registry has the key.
export async function registryKeyExists(key) {
  return (await runWindows(["reg", "query", key])).code === 0;
}

// The program another program started (a setup program, starting it again): its test switch's "announce_file"
// gets the lines it prints. Resolves once the file names a main window, with the program's control endpoint on
// `secret` and its Windows process id.
export async function followAnnouncedProgram(file, secret) {
  const deadline = Date.now() + hangGuardMs;
  let text = "";
  for (;;) {
    text = existsSync(file) ? readFileSync(file, "utf8") : "";
    if (/^Murmia main window: /m.test(text)) break;
    if (Date.now() > deadline) throw new Error(`no program announced itself in ${file}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  const main = text.match(/^Murmia main window: (.*?)\r?$/m)[1];
  const pid = Number(text.match(/^Murmia process: (\d+)/m)?.[1]);
  const origin = new URL(main).origin;
  return {
    main,
    pid,
    origin,
    async control(path, body = {}) {
      const response = await fetch(`${origin}/control/${secret}/${path}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const answer = await response.text();
      if (response.status !== 200) throw new Error(`control ${path}: ${response.status} ${answer}`);
      return JSON.parse(answer);
    },
  };
}
