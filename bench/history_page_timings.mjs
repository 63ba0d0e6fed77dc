// Times the real program's main window over a history of 100,000 recordings in headless Chromium: the first cards
// painted after opening the history page, one "Load more" and one word search. The browser and the program are
// started beforehand, and the window opened as soon as the program announces it, so the first cards include the
// program's own start over that history; the search is timed from its request leaving the page (the typing wait
// is not counted).
// Prints one JSON line of milliseconds.
//   node history_page_timings.mjs <fixture executable> [count]
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "../tests/e2e/support.mjs";
import { startProgram } from "../tests/e2e/program.mjs";

const [fixture, countText] = process.argv.slice(2);
const count = Number(countText || 100_000);

// The words the fixture's transcripts are made of; one of them is in a few percent of the rows.
const syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pra", "sto", "gle"];
const word = (i) => {
  let w = "";
  for (let s = 0; s < 2 + (i % 3); s++) w += syllables[(i * 7 + s * 5 + Math.floor(i / 12)) % 12];
  return w + (i % 10);
};
const query = word(37 + 61 * 3);

const program = await startProgram({
  prepare(dir) {
    mkdirSync(join(dir, "appdata/Murmia"), { recursive: true });
    execFileSync(fixture, [join(dir, "appdata/Murmia/history.sqlite")], {
      input: JSON.stringify({ generated: { count, newest: new Date().toISOString(), stepSeconds: 20, words: 40 } }),
    });
  },
});
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const cards = () => page.locator("article.history-card").count();
  // Resolves once `ready` holds in the page and a frame has been drawn after it.
  const painted = (ready, arg) =>
    page.waitForFunction(ready, arg, { polling: "raf", timeout: 60_000 }).then(() =>
      page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))),
    );

  const opened = performance.now();
  await page.goto(`${program.urls.main}?section=history`, { waitUntil: "commit" });
  await painted(() => document.querySelectorAll("article.history-card").length > 0);
  const firstCards = performance.now() - opened;
  const firstPage = await cards();

  const more = performance.now();
  await page.getByRole("button", { name: "Load more" }).click();
  await painted((n) => document.querySelectorAll("article.history-card").length > n, firstPage);
  const loadMore = performance.now() - more;

  let sentAt = null;
  page.on("request", (r) => {
    if (sentAt === null && r.url().endsWith("/ipc/list_history_summaries") && (r.postData() ?? "").includes(query)) {
      sentAt = performance.now();
    }
  });
  await page.getByRole("searchbox").fill(query);
  await painted((q) => {
    const shown = [...document.querySelectorAll("article.history-card .transcript")];
    return shown.length > 0 && shown.every((t) => t.textContent.toLowerCase().includes(q));
  }, query);
  const search = performance.now() - sentAt;

  // The same first page once the program has settled, for comparison (not part of the figures line).
  const reopened = performance.now();
  await page.goto(`${program.urls.main}?section=history`, { waitUntil: "commit" });
  await painted(() => document.querySelectorAll("article.history-card").length > 0);
  console.error(`first cards with the program settled: ${(performance.now() - reopened).toFixed(1)} ms`);
  console.log(JSON.stringify({ first_cards_ms: +firstCards.toFixed(1), load_more_ms: +loadMore.toFixed(1), search_ms: +search.toFixed(1) }));
} finally {
  await browser.close();
  await program.stop();
}
