// The real program (build/murmia) under the test switch, its two windows opened in headless Chromium; the pages'
// bridge calls the program's own command handler, as the shipped pages do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, until } from "./support.mjs";
import { startProgram, openWindow, callCommand } from "./program.mjs";
import { startStandIn } from "./stand_in.mjs";

let program, browser;
const open = (label) => openWindow(browser, program, label);
const call = callCommand;

before(async () => {
  program = await startProgram();
  // The endpoint gives each window's own prefix; the program serves the main page and the overlay page under them.
  assert.equal(program.urls.main, `${program.prefixes.main}index.html`);
  assert.ok(program.prefixes.overlay, "the overlay window has an address");
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (program) {
    const ended = await program.stop();
    assert.ok(ended.running, `murmia ended before the SIGTERM with ${ended.code ?? ended.signal}`);
    assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null }, "SIGTERM ends the program with status 0");
  }
});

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

// The overlay's folder is the overlay page. The main page opened under the overlay's address runs without the main
// window's rights: its refused calls are reported, but never with the page host's own refusal text.
test("the overlay's folder is its page, and refusals reach no toast as raw text", async () => {
  const folder = await open(program.prefixes.overlay);
  assert.equal(await folder.evaluate(() => document.documentElement.getAttribute("data-murmia-window")), "overlay");
  await folder.close();
  const wrong = await open(`${program.prefixes.overlay}index.html`);
  let texts = [];
  await until(async () => {
    texts = await wrong.locator(".toaster .toast").allTextContents();
    return texts.length > 0;
  }, "a toast of the refused calls");
  assert.ok(texts.every((t) => !/not allowed by ACL|Command \S+ not found/.test(t)), texts.join(" | "));
  await wrong.close();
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

test("under the test switch the program reaches the provider stand-in over verified HTTPS, keys kept in memory", async () => {
  const standIn = await startStandIn();
  const other = await startProgram({ config: standIn.config });
  try {
    await standIn.script("/models", [
      {
        status: 200,
        headers: [["Content-Type", "application/json"]],
        body: JSON.stringify({ data: [{ id: "vendor/listener", name: "Listener" }] }),
      },
    ]);
    const page = await openWindow(browser, other, "main");
    assert.deepEqual(await callCommand(page, "store_api_key", { provider: "openrouter", key: "sk-or-test-key" }), {
      value: true,
    });
    const models = await callCommand(page, "discover_models");
    assert.ok(models.value, JSON.stringify(models));
    assert.equal(JSON.stringify(models.value).includes("vendor/listener"), true);
    const [request] = await standIn.requests();
    assert.equal(request.target, "/api/v1/models?output_modalities=transcription");
    assert.deepEqual(
      request.headers.filter(([name]) => name === "authorization"),
      [["authorization", "Bearer sk-or-test-key"]],
    );
    await page.close();
  } finally {
    await other.stop();
    await standIn.stop();
  }
  assert.ok(other.log.some((line) => line.includes("keys are kept in memory only")), "the memory store is announced");
});

test("a test-config key of the wrong kind keeps the program from starting", async () => {
  for (const config of [{ credential_store: "file" }, { provider_endpoints: "https://127.0.0.1:1" }, { ca_file: 7 }]) {
    await assert.rejects(startProgram({ config }), /murmia ended early with 1/, JSON.stringify(config));
  }
});
