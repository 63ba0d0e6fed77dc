// Shared pieces of the browser tests: the test host process and Debian's Chromium driven by playwright-core.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(join(repo, "frontend/package.json"));
export const { chromium } = require("playwright-core");

export const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
];

// How long a test waits for something sure to come before it calls the wait hung: minutes, since the suite may
// run on two loaded cores. It only ends a wait that would never end; it is no measure of speed.
export const hangGuardMs = 180_000;

// Runs each of `steps` (functions, async or not; a missing one is passed over) in order, every one even when an
// earlier one failed, and fails afterwards with the first failure: for a test's end, where one stop that fails
// must never leave the other processes (a stand-in, a program, a browser) running.
export async function endAll(...steps) {
  const failures = [];
  for (const step of steps) {
    try {
      await step?.();
    } catch (e) {
      failures.push(e);
    }
  }
  if (failures.length > 0) throw failures[0];
}

// Settles as `promise` does, or fails once the hang guard has passed: for a wait that is sure to end.
export function withinHangGuard(promise, what) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited in vain: ${what}`)), hangGuardMs);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

// A fresh browser profile every time; never a downloaded browser.
// With `record` (a folder), every page's console lines and errors are kept, and closing writes each page's address,
// text and a screenshot there first: what a window showed when a test waited in vain for something on it.
export async function launchBrowser({ record } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "murmia-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
  });
  context.setDefaultTimeout(hangGuardMs);
  const lines = new Map();
  if (record) {
    context.on("page", (page) => {
      const kept = [];
      lines.set(page, kept);
      const keep = (line) => kept.length < 2000 && kept.push(`${new Date().toISOString()} ${line.slice(0, 2000)}`);
      page.on("console", (m) => keep(`console.${m.type()}: ${m.text()}`));
      page.on("pageerror", (e) => keep(`pageerror: ${e}`));
      page.on("requestfailed", (r) => keep(`requestfailed: ${r.url()} ${r.failure()?.errorText ?? ""}`));
    });
  }
  return {
    context,
    async close() {
      if (record) await recordPages(context, lines, record).catch(() => {});
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function recordPages(context, lines, dir) {
  mkdirSync(dir, { recursive: true });
  let n = 0;
  for (const page of context.pages()) {
    const name = join(dir, `page-${++n}`);
    const text = await page.evaluate(() => document.body?.innerText ?? "").catch((e) => `(no text: ${e})`);
    writeFileSync(`${name}.txt`, `${page.url()}\n\n${String(text).slice(0, 20000)}\n\n${(lines.get(page) ?? []).join("\n")}\n`);
    await page.screenshot({ path: `${name}.png`, timeout: 10_000 }).catch(() => {});
  }
}

// Starts the test host; resolves once it printed both window addresses.
// `env` is laid over this process's environment (LANGUAGE=ru gives the pages a Russian system).
export function startHost(dataRoot, env = {}) {
  const exe = join(repo, "build/tests/murmia_page_test_host");
  const child = spawn(exe, ["--data-root", dataRoot], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const lines = createInterface({ input: child.stdout });
  const waiters = [];
  const urls = {};
  return new Promise((resolvePromise, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`test host ended with ${code}`)));
    lines.on("line", (line) => {
      const m = line.match(/^Murmia (main|overlay) window: (.*)$/);
      if (m) urls[m[1]] = m[2];
      else if (waiters.length) waiters.shift()(line);
      if (m && urls.main && urls.overlay) {
        resolvePromise({
          ...urls,
          origin: new URL(urls.main).origin,
          base: (label) => urls[label].replace(/[^/]*$/, ""),
          emit(label, event, payload) {
            return new Promise((res) => {
              waiters.push(res);
              child.stdin.write(`emit ${label} ${event} ${JSON.stringify(payload)}\n`);
            });
          },
          // One line of the scripted answers (tests/e2e/host/scripted_answers.h); resolves on its "ok".
          send(command) {
            return new Promise((res) => {
              waiters.push(res);
              child.stdin.write(`${command}\n`);
            });
          },
          script(command, answer) {
            return this.send(`script ${command} ${JSON.stringify(answer)}`);
          },
          // Whether the scripted global shortcut is "registered" or "suspended" by a hotkey capture.
          shortcut() {
            return new Promise((res) => {
              waiters.push(res);
              child.stdin.write("shortcut\n");
            });
          },
          stop() {
            return new Promise((res) => {
              child.removeAllListeners("exit");
              child.on("exit", res);
              child.stdin.end("quit\n");
            });
          },
        });
      }
    });
  });
}

// Polls `fn` every 25 ms until it holds; fails naming `what` once the hang guard runs out.
export async function until(fn, what = "condition") {
  const end = Date.now() + hangGuardMs;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  if (await fn()) return;
  throw new Error(`timed out waiting for ${what}`);
}

// A 16-bit mono PCM WAV of `count` samples at `rate`, sample i being `sample(i)` (whole numbers in 16 bits).
export function monoWav(count, rate, sample) {
  const data = Buffer.alloc(count * 2);
  for (let i = 0; i < count; i++) data.writeInt16LE(sample(i), i * 2);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// A 16-bit mono PCM WAV of `seconds` of a quiet tone.
export function wavBytes(seconds, rate = 8000) {
  return monoWav(Math.round(seconds * rate), rate, (i) => Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate)));
}
