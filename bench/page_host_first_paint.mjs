// Measures the time from starting the page test host to the main page's first paint in headless Chromium.
// The browser is started beforehand, as a web view would be ready; prints the median of the runs in ms.
//   node page_host_first_paint.mjs <host executable> [runs]
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "../tests/e2e/support.mjs";

const [exe, runsText] = process.argv.slice(2);
const runs = Number(runsText || 5);
const browser = await launchBrowser();
const page = await browser.context.newPage();
const dataRoot = mkdtempSync(join(tmpdir(), "murmia-bench-"));
const figures = [];
for (let i = 0; i < runs; i++) {
  const started = performance.timeOrigin + performance.now();
  const child = spawn(exe, ["--data-root", dataRoot], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    child.on("error", reject);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = line.match(/^Murmia main window: (.*)$/);
      if (m) resolve(m[1]);
    });
  });
  await page.goto(url, { waitUntil: "commit" });
  const painted = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = (entries) => entries.find((e) => e.name === "first-paint" || e.name === "first-contentful-paint");
        new PerformanceObserver((list, observer) => {
          const e = seen(list.getEntries());
          if (e) {
            observer.disconnect();
            resolve(performance.timeOrigin + e.startTime);
          }
        }).observe({ type: "paint", buffered: true });
      }),
  );
  figures.push(painted - started);
  await page.goto("about:blank");
  await new Promise((resolve) => {
    child.on("exit", resolve);
    child.stdin.end("quit\n");
  });
}
await browser.close();
rmSync(dataRoot, { recursive: true, force: true });
figures.sort((a, b) => a - b);
console.log(figures[Math.floor(figures.length / 2)].toFixed(1));
