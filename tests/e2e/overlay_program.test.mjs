// The overlay page against the real program (build/murmia under its test switch): real dictations started through
// the main page's bridge with the simulated microphone, transcribed by the HTTPS provider stand-in, and the overlay
// page in headless Chromium under the program's own policy. The simulated cursor is moved through the control
// endpoint, so the pill's pointer check is the native one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { hangGuardMs, launchBrowser, repo, until, wavBytes, withinHangGuard } from "./support.mjs";
import { startProgram, openWindow, callCommand } from "./program.mjs";
import { startStandIn, transcriptionAnswer } from "./stand_in.mjs";

let standIn, program, browser, main, overlay, model, area;
const problems = [];
const sent = [];
// While set, the overlay's native pointer checks wait at the browser until `held` settles; `asked` is called for
// each of them.
let pointerCheckHold = null;


async function openOverlay() {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: Math.round(area.width / area.scale), height: Math.round(area.height / area.scale) });
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy|Refused to/i.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) sent.push({ cmd: decodeURIComponent(m[1]), args: JSON.parse(r.postData() || "{}") });
  });
  // The route is in place before the page loads and stays: one added while the page runs is in force only some
  // time after page.route() has resolved, and a request the page makes before then goes past it unseen.
  await page.route("**/ipc/overlay_pointer_matches", async (route) => {
    const hold = pointerCheckHold;
    if (hold) {
      hold.asked();
      await hold.held;
    }
    await route.continue().catch(() => {});
  });
  await page.goto(program.urls.overlay, { waitUntil: "load" });
  await page.waitForFunction(() => window.__MURMIA_FRAMEWORK__ === true && !!window.__MURMIA_BRIDGE__);
  // Every status the pill shows, in order, and every snapshot the program sends.
  const watching = page.evaluate(async () => {
    window.__seen = [];
    window.__timers = [];
    window.__snapshots = [];
    const note = () => {
      const pill = document.querySelector(".overlay-pill");
      const text = pill ? (pill.querySelector(".overlay-status, .overlay-cancel-text")?.textContent ?? "") : "";
      if (window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);
      const timer = document.querySelector(".overlay-timer")?.textContent ?? "";
      if (timer !== "" && window.__timers[window.__timers.length - 1] !== timer) window.__timers.push(timer);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    note();
    await window.__MURMIA_BRIDGE__.listen("overlay://snapshot", (e) => window.__snapshots.push(e.payload));
  });
  await withinHangGuard(watching, "the overlay page's snapshot listener");
  return page;
}

before(async () => {
  standIn = await startStandIn();
  program = await startProgram({
    config: standIn.config,
    // A second of a steady tone, looped by the simulated microphone, so every clip has sound in it.
    microphone: wavBytes(1, 48000),
  });
  browser = await launchBrowser();
  main = await openWindow(browser, program, "main");
  assert.deepEqual((await callCommand(main, "acknowledge_first_run_disclosure")).rejected, undefined);
  assert.deepEqual(await callCommand(main, "store_api_key", { provider: "openrouter", key: "sk-or-overlay" }), { value: true });
  const current = (await callCommand(main, "get_settings")).value;
  model = current.model;
  const saved = await callCommand(main, "save_settings", {
    settings: { ...current, writeSeq: current.writeSeq + 1, theme: "light", uiLanguage: "en", notifications: false },
  });
  assert.deepEqual([saved.value?.theme, saved.value?.uiLanguage], ["light", "en"], JSON.stringify(saved));
  const reading = await program.control("cursor", { window: "overlay" });
  assert.ok(reading.clientArea && reading.scale > 0, JSON.stringify(reading));
  area = { ...reading.clientArea, scale: reading.scale };
  overlay = await openOverlay();
  await overlay.locator("html[lang='en']").waitFor({ state: "attached" });
});

after(async () => {
  await withinHangGuard(browser?.close() ?? Promise.resolve(), "the browser closing");
  await program?.stop();
  await standIn?.stop();
});

const pill = () => overlay.locator(".overlay-pill");
const status = () => overlay.locator(".overlay-status, .overlay-cancel-text").textContent();
const label = () => pill().getAttribute("aria-label");
const showing = (text) => overlay.locator(".overlay-status, .overlay-cancel-text", { hasText: text }).waitFor();
const hidden = () => pill().waitFor({ state: "detached", timeout: hangGuardMs });
const snapshotNow = async () => (await callCommand(overlay, "get_overlay_snapshot")).value;
const session = async () => (await callCommand(main, "get_session_state")).value;
const capturing = () => until(async () => (await session()).kind === "recording", "the session recording");
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const transcriptions = async () => (await standIn.requests()).filter((r) => r.target.endsWith("/audio/transcriptions")).length;
const calls = (cmd) => sent.filter((c) => c.cmd === cmd);
// The answer of the next native pointer check the overlay asks for.
const checkAnswered = () =>
  overlay.waitForResponse((r) => r.url().endsWith("/ipc/overlay_pointer_matches")).then((r) => r.json());
// A command the overlay sends after everything it sent before: once it is answered, the earlier requests are in
// `sent`.
const commandsSent = () => snapshotNow();
const stalled = (text = "held") => ({ ...transcriptionAnswer(text), stall: true });
const unavailable = { status: 503, headers: [["Content-Type", "application/json"]], body: '{"error":{"message":"busy"}}' };

// Starts a dictation from the main page and waits until the pill shows it recording and the capture runs.
// Right after a cancel the program may still be winding the last dictation down and refuses a new one for a moment.
// The pill reads "Recording" from the press on, while the microphone is still starting, and a toggle in that state
// stops nothing: the session itself has to be recording before a test presses again.
async function startDictation() {
  const t0 = Date.now();
  let started = await callCommand(main, "toggle_dictation");
  while (started.rejected?.code === "TranscriptionInProgress" && Date.now() - t0 < hangGuardMs) {
    await pause(100);
    started = await callCommand(main, "toggle_dictation");
  }
  assert.equal(started.rejected, undefined, JSON.stringify(started));
  await showing("Recording");
  await capturing();
}
// The session is back at rest once the cancelled or failed dictation has finished its own clean-up.
async function idle() {
  const deadline = Date.now() + hangGuardMs;
  while ((await session()).kind !== "idle") {
    assert.ok(Date.now() < deadline, "the session comes back to idle");
    await pause(50);
  }
}
async function cancelDictation() {
  await callCommand(main, "cancel_dictation");
  await hidden();
  await idle();
}
// The pill's centre in page pixels, and the same point in the overlay window's client pixels.
async function pillCentre() {
  const box = await pill().boundingBox();
  const x = Math.round(box.x + box.width / 2);
  const y = Math.round(box.y + box.height / 2);
  return { x, y, client: { x: Math.round(x * area.scale), y: Math.round(y * area.scale) } };
}

test("the status text follows the real dictation: recording, transcribing, retries and a failure", async () => {
  // A first attempt held by the stand-in: transcribing with attempt 1.
  await standIn.script(model, [stalled()]);
  await startDictation();
  assert.equal(await label(), "Hover to cancel recording");
  await overlay.locator(".overlay-timer", { hasText: "0:01" }).waitFor();
  await callCommand(main, "toggle_dictation");
  await showing("Transcribing");
  assert.equal(await status(), "Transcribing");
  assert.deepEqual((await snapshotNow()).state, { kind: "transcribing", attempt: 1 });
  assert.equal(await label(), "Hover to cancel recording");
  await cancelDictation();

  // Two refusals, then a held third attempt: the waits before the second and third show the try to come.
  await overlay.evaluate(() => {
    window.__seen = [];
    window.__timers = [];
    window.__snapshots = [];
  });
  await standIn.script(model, [unavailable, unavailable, stalled()]);
  await startDictation();
  // A new dictation counts from zero again: the first time it shows is 0:00, not the last one's 0:01.
  assert.equal(await overlay.evaluate(() => window.__timers[0]), "0:00");
  await pause(400);
  await callCommand(main, "toggle_dictation");
  // The wait before the third attempt reads the same: the held third attempt is the one that stays.
  await overlay.waitForFunction(() => window.__snapshots.some((s) => s.state.kind === "transcribing" && s.state.attempt === 3));
  assert.equal(await status(), "Transcribing (try 3)");
  assert.deepEqual((await snapshotNow()).state, { kind: "transcribing", attempt: 3 });
  const snapshots = await overlay.evaluate(() => window.__snapshots);
  const kinds = snapshots.map((s) => `${s.state.kind}${s.state.attempt ?? ""}`);
  for (const kind of ["recording", "transcribing1", "retryWaiting1", "transcribing2", "retryWaiting2", "transcribing3"]) {
    assert.ok(kinds.includes(kind), `${kind} in ${kinds.join(", ")}`);
  }
  const seen = await overlay.evaluate(() => window.__seen);
  const order = ["Recording", "Transcribing", "Transcribing (try 2)", "Transcribing (try 3)"].map((t) => seen.indexOf(t));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `in order: ${seen.join(" → ")}`);
  await cancelDictation();

  // A refused key ends the dictation in a failure: its text, no halo, no bars, no cancel.
  await standIn.script(model, [{ status: 401, headers: [["Content-Type", "application/json"]], body: "{}" }]);
  await startDictation();
  await pause(300);
  await callCommand(main, "toggle_dictation");
  await showing("The provider API key is missing or invalid");
  assert.equal(await label(), "The provider API key is missing or invalid");
  assert.equal((await snapshotNow()).state.kind, "failed");
  assert.deepEqual(
    await overlay.evaluate(() => [".overlay-halo", ".overlay-wave", ".overlay-dots"].map((s) => document.querySelectorAll(s).length)),
    [0, 0, 0],
  );
  await hidden();
  await idle();
  assert.equal(await overlay.locator(".overlay-root").getAttribute("aria-hidden"), "true");
  assert.deepEqual(problems, []);
});

test("the pill arms only where the simulated cursor is, and a click cancels the dictation it shows", async () => {
  await standIn.script(model, [stalled()]);
  const before = await transcriptions();
  await startDictation();
  const at = await pillCentre();

  // The cursor is elsewhere in the window: the native check says no, and a click does nothing.
  await program.control("cursor", { window: "overlay", x: 1, y: 1 });
  const refused = checkAnswered();
  await overlay.mouse.move(at.x, at.y);
  assert.equal(await refused, false);
  assert.equal(await label(), "Hover to cancel recording");
  await overlay.mouse.click(at.x, at.y);
  await commandsSent();
  assert.equal(calls("cancel_overlay_dictation").length, 0);
  assert.equal((await session()).kind, "recording");

  // The cursor goes to the page's pointer (within the native tolerance): the next hover arms.
  await overlay.mouse.move(0, 0);
  const moved = await program.control("cursor", { window: "overlay", x: at.client.x + 3, y: at.client.y - 2 });
  assert.deepEqual(moved.client, { x: at.client.x + 3, y: at.client.y - 2 });
  assert.deepEqual(await program.control("cursor"), { x: moved.x, y: moved.y });
  // What the endpoint refuses leaves the cursor where it is.
  for (const [name, body] of [
    ["x without y", { x: 5 }],
    ["a fraction", { x: 1.5, y: 2 }],
    ["a text", { x: "1", y: 2 }],
    ["past the coordinates", { x: 2 ** 31, y: 0 }],
    ["an unknown window", { window: "settings", x: 1, y: 1 }],
    ["a window that is no label", { window: 3, x: 1, y: 1 }],
  ]) {
    await assert.rejects(program.control("cursor", body), /control cursor: 4\d\d/, name);
  }
  assert.deepEqual(await program.control("cursor"), { x: moved.x, y: moved.y });
  await overlay.mouse.move(at.x, at.y);
  await showing("Cancel recording");
  assert.equal(await label(), "Cancel recording");
  const shown = await snapshotNow();
  await overlay.mouse.click(at.x, at.y);
  await hidden();
  assert.deepEqual(calls("cancel_overlay_dictation").map((c) => c.args), [{ generation: shown.generation, epoch: shown.epoch }]);
  await idle();
  // Cancelled while recording: nothing went to the provider.
  assert.equal(await transcriptions(), before);

  // A new dictation: the click lands while the native check is still on its way (its request is held until the
  // click is in), so it cancels nothing; the check's answer then arms the pill. The older dictation's numbers
  // cancel nothing either.
  await overlay.mouse.move(0, 0);
  await startDictation();
  let release;
  const held = new Promise((r) => (release = r));
  let asked;
  const checkAsked = new Promise((r) => (asked = r));
  pointerCheckHold = { asked, held };
  // A failure on the way lets the held check go, so later cases are not held by it.
  try {
    await overlay.mouse.click(at.x, at.y);
    await withinHangGuard(checkAsked, "the overlay asking for the native pointer check of the click");
    await commandsSent();
    assert.equal(calls("cancel_overlay_dictation").length, 1);
    const confirmed = checkAnswered();
    pointerCheckHold = null;
    release();
    assert.equal(await confirmed, true);
    await showing("Cancel recording");
  } finally {
    pointerCheckHold = null;
    release();
  }
  await commandsSent();
  assert.equal(calls("cancel_overlay_dictation").length, 1);
  const stale = await callCommand(overlay, "cancel_overlay_dictation", { generation: shown.generation, epoch: shown.epoch });
  assert.equal(stale.rejected, undefined, JSON.stringify(stale));
  await pause(200);
  assert.equal((await session()).kind, "recording");
  await overlay.mouse.move(0, 0);
  await overlay.locator(".overlay-pill[aria-label='Hover to cancel recording']").waitFor();
  await cancelDictation();
  assert.deepEqual(problems, []);
});

test("Escape on the overlay cancels the dictation once", async () => {
  await startDictation();
  const before = calls("cancel_dictation").length;
  await overlay.bringToFront();
  await overlay.keyboard.press("Escape");
  await hidden();
  await idle();
  await pause(200);
  assert.equal(calls("cancel_dictation").length, before + 1);
});

test("the overlay timeline holds the page's mount and first frame after a dictation start", async () => {
  await startDictation();
  // The start cleared the marks of the page mounted earlier; a page mounted now sets them.
  sent.length = 0;
  await overlay.reload({ waitUntil: "load" });
  await showing("Recording");
  const deadline = Date.now() + hangGuardMs;
  let timeline;
  do {
    timeline = (await callCommand(overlay, "overlay_timeline")).value;
    if (timeline.firstFrameMs !== null) break;
    await pause(50);
  } while (Date.now() < deadline);
  assert.deepEqual(calls("overlay_mark_frame").map((c) => c.args.phase), ["react", "frame"]);
  assert.equal(timeline.hotkeyMs, 0);
  assert.equal(typeof timeline.windowCreatedMs, "number");
  assert.equal(typeof timeline.reactMountedMs, "number");
  assert.ok(timeline.reactMountedMs >= timeline.windowCreatedMs, JSON.stringify(timeline));
  assert.ok(timeline.firstFrameMs >= timeline.reactMountedMs, JSON.stringify(timeline));
  await cancelDictation();
  // The reload put a fresh page in place: watch it as the first one was.
  await overlay.close();
  overlay = await openOverlay();
  await overlay.locator("html[lang='en']").waitFor({ state: "attached" });
});

test("under the real policy the page is transparent around the pill, and reduced motion stops the animations", async () => {
  await standIn.script(model, [stalled()]);
  await startDictation();
  await overlay.locator(".overlay-halo").waitFor();
  const png = await overlay.screenshot({ omitBackground: true });
  const at = await pillCentre();
  const decoded = overlay.evaluate(
    async ([b64, x, y]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = new OffscreenCanvas(img.width, img.height);
      const g = c.getContext("2d");
      g.drawImage(img, 0, 0);
      return [g.getImageData(1, 1, 1, 1).data[3], g.getImageData(img.width - 2, img.height - 2, 1, 1).data[3], g.getImageData(x, y, 1, 1).data[3]];
    },
    [png.toString("base64"), at.x, at.y],
  );
  const alpha = await withinHangGuard(decoded, "the screenshot decoded in the page");
  assert.deepEqual(alpha, [0, 0, 255]);

  await overlay.emulateMedia({ reducedMotion: "reduce" });
  await overlay.locator(".overlay-halo").waitFor({ state: "detached" });
  await callCommand(main, "toggle_dictation");
  await showing("Transcribing");
  const dots = await overlay.evaluate(() =>
    [...document.querySelectorAll(".overlay-dots > span")].map((d) => [getComputedStyle(d).animationName, getComputedStyle(d).opacity]),
  );
  assert.deepEqual(dots, [
    ["none", "1"],
    ["none", "1"],
    ["none", "1"],
  ]);
  await overlay.emulateMedia({ reducedMotion: "no-preference" });
  await overlay.waitForFunction(() => getComputedStyle(document.querySelector(".overlay-dots > span")).animationName !== "none");
  await cancelDictation();
  assert.deepEqual(problems, []);
});

// Pictures of the pill for a person to look at, over a desktop-like backdrop, into build/screenshots/overlay: set
// MURMIA_PROGRAM_SCREENSHOTS=1.
test("screenshots of the pill in each state, light and dark, English and Russian", { skip: !process.env.MURMIA_PROGRAM_SCREENSHOTS }, async () => {
  const out = join(repo, "build/screenshots/overlay");
  mkdirSync(out, { recursive: true });
  const shoot = async (name) => {
    await pause(250);
    await overlay.evaluate(() => {
      document.body.style.background = "linear-gradient(120deg, #3a6186 0%, #89253e 60%, #d9a441 100%)";
    });
    await overlay.screenshot({ path: join(out, `${name}.png`) });
    await overlay.evaluate(() => {
      document.body.style.background = "";
    });
  };
  const texts = {
    en: { recording: "Recording", cancel: "Cancel recording", retry: "Transcribing (try 2)", failed: "The provider API key" },
    ru: { recording: "Запись", cancel: "Отменить запись", retry: "Расшифровка (try 2)", failed: "API-ключ" },
  };
  for (const [theme, language] of [
    ["light", "en"],
    ["dark", "en"],
    ["light", "ru"],
    ["dark", "ru"],
  ]) {
    const current = (await callCommand(main, "get_settings")).value;
    const saved = await callCommand(main, "save_settings", { settings: { ...current, writeSeq: current.writeSeq + 1, theme, uiLanguage: language } });
    assert.equal(saved.rejected, undefined, JSON.stringify(saved));
    await overlay.locator(`html[lang='${language}']`).waitFor({ state: "attached" });
    const t = texts[language];
    await standIn.script(model, [unavailable, stalled()]);
    await callCommand(main, "toggle_dictation");
    await overlay.locator(".overlay-status", { hasText: t.recording }).waitFor();
    await capturing();
    await pause(1200);
    await shoot(`recording-${theme}-${language}`);
    const at = await pillCentre();
    await program.control("cursor", { window: "overlay", x: at.client.x, y: at.client.y });
    await overlay.mouse.move(at.x, at.y);
    await overlay.locator(".overlay-cancel-text").waitFor();
    await shoot(`cancel-${theme}-${language}`);
    await overlay.mouse.move(0, 0);
    await callCommand(main, "toggle_dictation");
    await overlay.locator(".overlay-status", { hasText: t.retry }).waitFor();
    await shoot(`transcribing-${theme}-${language}`);
    await cancelDictation();
    await standIn.script(model, [{ status: 401, headers: [["Content-Type", "application/json"]], body: "{}" }]);
    await callCommand(main, "toggle_dictation");
    await overlay.locator(".overlay-status", { hasText: t.recording }).waitFor();
    await capturing();
    await pause(300);
    await callCommand(main, "toggle_dictation");
    await overlay.locator(".overlay-status", { hasText: t.failed }).waitFor();
    await shoot(`failed-${theme}-${language}`);
    await hidden();
    await idle();
  }
  assert.deepEqual(problems, []);
});
