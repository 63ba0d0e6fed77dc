// The overlay page in headless Chromium under its real policy, fed with snapshots the test emits; the commands
// the overlay sends are answered by the host's scripted answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, startHost, repo, until } from "./support.mjs";

let host, browser, dataRoot;
const shots = process.env.MURMIA_SCREENSHOTS ?? join(repo, "build/screenshots/overlay-scripted");

before(async () => {
  dataRoot = mkdtempSync(join(tmpdir(), "murmia-overlay-"));
  mkdirSync(shots, { recursive: true });
  host = await startHost(dataRoot);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataRoot, { recursive: true, force: true });
});

let revision = 100;
const snapshot = (state, extra = {}) => ({
  revision: ++revision,
  generation: 3,
  epoch: 7,
  visible: true,
  state,
  limitReached: false,
  ...extra,
});
const emit = (s) => host.emit("overlay", "overlay://snapshot", s);

// Opens the overlay page and records its problems and the commands it sends with their arguments.
async function open({ clock = false, reducedMotion, within = browser } = {}) {
  const page = await within.context.newPage();
  await page.setViewportSize({ width: 440, height: 70 });
  if (reducedMotion) await page.emulateMedia({ reducedMotion });
  if (clock) await page.clock.install({ time: new Date("2026-03-15T12:00:00Z") });
  const problems = [];
  const calls = [];
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy/i.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) calls.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || "{}") });
  });
  const firstRead = page.waitForResponse((r) => r.url().endsWith("/ipc/get_overlay_snapshot"));
  await page.goto(host.overlay, { waitUntil: "load" });
  await firstRead;
  // A paused page clock from here on: the time shown moves only when the test moves it, never with the real time
  // the steps take.
  if (clock) await page.clock.pauseAt(new Date("2026-03-15T13:00:00Z"));
  page.calls = calls;
  page.sent = (cmd) => calls.filter((c) => c.cmd === cmd);
  return { page, problems };
}
const pill = (page) => page.locator(".overlay-pill");
const label = (page) => pill(page).getAttribute("aria-label");
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 150)));

test("Russian and dark until settings arrive, then the settings' look; transparent with no violation", async () => {
  await host.send("hold get_settings");
  const { page, problems } = await open();
  await emit(snapshot({ kind: "recording" }));
  await page.locator(".overlay-status", { hasText: "Запись" }).waitFor();
  assert.equal(await label(page), "Наведите, чтобы отменить запись");
  assert.deepEqual(await page.evaluate(() => [document.documentElement.classList.contains("dark"), document.documentElement.lang]), [
    true,
    "ru",
  ]);

  // The empty area around the pill stays see-through.
  const png = await page.screenshot({ omitBackground: true });
  const alpha = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return [g.getImageData(2, 2, 1, 1).data[3], g.getImageData(220, 34, 1, 1).data[3]];
  }, png.toString("base64"));
  assert.deepEqual(alpha, [0, 255]);

  await host.script("get_settings", { writeSeq: 3, theme: "light", uiLanguage: "en", accentColor: { family: "violet", shade: 500 } });
  await host.send("release get_settings");
  await page.locator(".overlay-status", { hasText: "Recording" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
  // An older copy of the settings changes nothing.
  await host.emit("overlay", "settings://changed", { writeSeq: 2, theme: "dark", uiLanguage: "ru" });
  await settle(page);
  assert.equal(await page.locator(".overlay-status").textContent(), "Recording");
  assert.deepEqual(problems, []);
  await page.close();
});

test("the status text follows the snapshots", async () => {
  await host.script("get_settings", { writeSeq: 3, theme: "light", uiLanguage: "en" });
  const { page, problems } = await open();
  const cases = [
    ["recording", { kind: "recording" }, {}, "Recording", "Hover to cancel recording"],
    ["transcribing, attempt 1", { kind: "transcribing", attempt: 1 }, {}, "Transcribing", "Hover to cancel recording"],
    ["transcribing, attempt 3", { kind: "transcribing", attempt: 3 }, {}, "Transcribing (try 3)", "Hover to cancel recording"],
    ["waiting after attempt 1", { kind: "retryWaiting", attempt: 1 }, {}, "Transcribing (try 2)", "Hover to cancel recording"],
    ["failed", { kind: "failed", code: "InvalidApiKey", message: "x" }, {}, "The provider API key is missing or invalid", "The provider API key is missing or invalid"],
    ["limit while processing", { kind: "processingAudio" }, { limitReached: true }, "Processing", "Hover to cancel recording"],
    ["limit while recording", { kind: "recording" }, { limitReached: true }, "Recording limit reached", "Hover to cancel recording"],
  ];
  for (const [name, state, extra, text, name2] of cases) {
    await emit(snapshot(state, extra));
    await page.locator(".overlay-status", { hasText: text }).waitFor();
    assert.equal(await page.locator(".overlay-status").textContent(), text, name);
    assert.equal(await label(page), name2, name);
  }
  // Idle and completed show nothing, and the empty area is hidden from assistive technology.
  for (const kind of ["completed", "idle"]) {
    await emit(snapshot({ kind }));
    await pill(page).waitFor({ state: "detached" });
    assert.equal(await page.locator(".overlay-root").getAttribute("aria-hidden"), "true");
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("an event of revision 5 then a first read of 4 keeps 5; an equal revision is ignored", async () => {
  await host.send("hold get_overlay_snapshot");
  await host.script("get_overlay_snapshot", { revision: 4, generation: 1, epoch: 1, visible: true, state: { kind: "saving" } });
  const page = await browser.context.newPage();
  const firstRead = page.waitForRequest((r) => r.url().endsWith("/ipc/get_overlay_snapshot"));
  const answered = page.waitForResponse((r) => r.url().endsWith("/ipc/get_overlay_snapshot"));
  await page.goto(host.overlay, { waitUntil: "load" });
  await firstRead;
  await emit({ revision: 5, generation: 1, epoch: 1, visible: true, state: { kind: "recording" } });
  await page.locator(".overlay-status", { hasText: "Recording" }).waitFor();
  await host.send("release get_overlay_snapshot");
  await answered;
  await emit({ revision: 5, generation: 1, epoch: 1, visible: true, state: { kind: "processingAudio" } });
  await settle(page);
  assert.equal(await page.locator(".overlay-status").textContent(), "Recording");
  await host.send("forget get_overlay_snapshot");
  await page.close();
});

test("the pill arms only where the simulated cursor is, and a click cancels the dictation it shows", async () => {
  const { page } = await open();
  await emit(snapshot({ kind: "recording" }, { generation: 3, epoch: 7 }));
  await pill(page).waitFor();
  const box = await pill(page).boundingBox();
  const x = Math.round(box.x + box.width / 2);
  const y = Math.round(box.y + box.height / 2);

  // The real cursor is elsewhere: the hover does not count and a click does nothing.
  await host.send("cursor 5 60");
  await page.mouse.move(x, y);
  await settle(page);
  assert.equal(await label(page), "Hover to cancel recording");
  await page.mouse.click(x, y);
  await settle(page);
  assert.equal(page.sent("cancel_overlay_dictation").length, 0);

  // The cursor is moved to the page's pointer: the next move arms.
  await page.mouse.move(0, 0);
  await host.send(`cursor ${x + 3} ${y - 2}`);
  await page.mouse.move(x, y);
  await pill(page).locator(".overlay-cancel-text").waitFor();
  assert.equal(await label(page), "Cancel recording");
  await page.mouse.click(x, y);
  await until(() => page.sent("cancel_overlay_dictation").length > 0, "the cancel");
  await settle(page);
  assert.deepEqual(
    page.sent("cancel_overlay_dictation").map((c) => c.args),
    [{ generation: 3, epoch: 7 }],
  );

  // Armed over one dictation, then a newer snapshot arrives: the click meant for the older one does nothing.
  await page.mouse.move(x, y + 1);
  await pill(page).locator(".overlay-cancel-text").waitFor();
  await emit(snapshot({ kind: "recording" }, { generation: 4, epoch: 8 }));
  await page.locator(".overlay-status", { hasText: "Recording" }).waitFor();
  await page.mouse.click(x, y + 1);
  await settle(page);
  assert.equal(page.sent("cancel_overlay_dictation").length, 1);

  // A failing pointer check never arms.
  await page.mouse.move(0, 0);
  await host.send('refuse overlay_pointer_matches {"code":"Unknown"}');
  await page.mouse.move(x, y);
  await settle(page);
  assert.equal(await label(page), "Hover to cancel recording");
  await host.send("script overlay_pointer_matches false");
  // Generation 0 is no cancel target: no pointer check at all.
  const before = page.sent("overlay_pointer_matches").length;
  await page.mouse.move(0, 0);
  await emit(snapshot({ kind: "recording" }, { generation: 0, epoch: 9 }));
  await page.mouse.move(x, y);
  await settle(page);
  assert.equal(page.sent("overlay_pointer_matches").length, before);
  await host.send("forget overlay_pointer_matches");
  await page.close();
});

test("Escape on the overlay cancels once; the timeline holds the page's mount and first frame", async () => {
  await host.send("dictation-start");
  const { page } = await open();
  await emit(snapshot({ kind: "recording" }));
  await pill(page).waitFor();
  await page.keyboard.press("Escape");
  await until(() => page.sent("cancel_dictation").length > 0, "the cancel");
  await until(() => page.sent("overlay_mark_frame").length >= 2, "the mount and first frame marks");
  await settle(page);
  assert.equal(page.sent("cancel_dictation").length, 1);
  assert.deepEqual(
    page.sent("overlay_mark_frame").map((c) => c.args.phase),
    ["react", "frame"],
  );
  const timeline = await page.evaluate(() => window.__MURMIA_BRIDGE__.invoke("overlay_timeline", {}));
  assert.equal(timeline.hotkeyMs, 0);
  assert.equal(typeof timeline.reactMountedMs, "number");
  assert.equal(typeof timeline.firstFrameMs, "number");
  assert.ok(timeline.firstFrameMs >= timeline.reactMountedMs);
  await page.close();
});

test("the elapsed time counts by the page clock and starts at 0:00 for a new dictation", async () => {
  // The clock belongs to the whole browser context: this test has a browser of its own.
  const timed = await launchBrowser();
  after(() => timed.close());
  const { page } = await open({ clock: true, within: timed });
  await emit(snapshot({ kind: "recording" }, { generation: 10 }));
  await page.locator(".overlay-timer", { hasText: "0:00" }).waitFor();
  await page.clock.runFor(60_000);
  await page.locator(".overlay-timer", { hasText: "1:00" }).waitFor();
  await emit(snapshot({ kind: "recording" }, { generation: 11 }));
  await page.locator(".overlay-timer", { hasText: "0:00" }).waitFor();
  await page.clock.runFor(5_000);
  await page.locator(".overlay-timer", { hasText: "0:05" }).waitFor();
  // Processing shows no timer; recording again starts from zero.
  await emit(snapshot({ kind: "saving" }, { generation: 11 }));
  await page.locator(".overlay-timer").waitFor({ state: "detached" });
  await emit(snapshot({ kind: "recording" }, { generation: 11 }));
  await page.locator(".overlay-timer", { hasText: "0:00" }).waitFor();
  await page.close();
});

test("reduced motion stops the halo and the waiting dots", async () => {
  const moving = await open();
  await emit(snapshot({ kind: "recording" }));
  await moving.page.locator(".overlay-halo").waitFor();
  await moving.page.close();

  const { page } = await open({ reducedMotion: "reduce" });
  await emit(snapshot({ kind: "recording" }));
  await pill(page).waitFor();
  assert.equal(await page.locator(".overlay-halo").count(), 0);
  await emit(snapshot({ kind: "transcribing", attempt: 1 }));
  await page.locator(".overlay-dots").waitFor();
  const dots = await page.evaluate(() =>
    [...document.querySelectorAll(".overlay-dots > span")].map((d) => [getComputedStyle(d).animationName, getComputedStyle(d).opacity]),
  );
  assert.deepEqual(dots, [
    ["none", "1"],
    ["none", "1"],
    ["none", "1"],
  ]);
  await page.close();
});

test("screenshots of the pill in each state, light and dark, English and Russian", async () => {
  await host.script("get_meter", { rms: 0.2, peak: 0.5, levels: Array.from({ length: 48 }, (_, i) => 0.05 + 0.4 * Math.abs(Math.sin(i / 3))) });
  await host.send("script overlay_pointer_matches true");
  const states = [
    ["recording", { kind: "recording" }],
    ["transcribing", { kind: "transcribing", attempt: 2 }],
    ["failed", { kind: "failed", code: "NetworkError" }],
    ["cancel", { kind: "recording" }],
  ];
  for (const [theme, language] of [
    ["light", "en"],
    ["dark", "ru"],
    ["dark", "en"],
    ["light", "ru"],
  ]) {
    await host.script("get_settings", { writeSeq: 9, theme, uiLanguage: language });
    const { page, problems } = await open();
    await page.locator(`html[lang="${language}"]`).waitFor({ state: "attached" });
    for (const [name, state] of states) {
      await emit(snapshot(state, { generation: revision }));
      await pill(page).waitFor();
      if (name === "cancel") {
        const box = await pill(page).boundingBox();
        await page.mouse.move(box.x + 40, box.y + 20);
        await pill(page).locator(".overlay-cancel-text").waitFor();
      }
      await settle(page);
      // A desktop-like backdrop behind the transparent page, set through the style object the policy allows.
      await page.evaluate(() => {
        document.body.style.background = "linear-gradient(120deg, #3a6186 0%, #89253e 100%)";
      });
      await page.screenshot({ path: join(shots, `overlay-${name}-${theme}-${language}.png`) });
      await page.evaluate(() => {
        document.body.style.background = "";
      });
      await page.mouse.move(0, 0);
    }
    assert.deepEqual(problems, []);
    await page.close();
  }
  await host.send("forget get_meter");
  await host.send("forget overlay_pointer_matches");
});
