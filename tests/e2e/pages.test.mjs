// The real pages in headless Chromium against the real page host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { mkdtempSync, mkdirSync, writeFileSync, symlinkSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, startHost, wavBytes } from "./support.mjs";

let host, browser, dataRoot;

before(async () => {
  dataRoot = mkdtempSync(join(tmpdir(), "murmia-e2e-"));
  mkdirSync(join(dataRoot, "Murmia/audio"), { recursive: true });
  writeFileSync(join(dataRoot, "Murmia/audio/take.wav"), wavBytes(2));
  writeFileSync(join(dataRoot, "outside.wav"), wavBytes(1));
  symlinkSync(join(dataRoot, "outside.wav"), join(dataRoot, "Murmia/audio/link.wav"));
  host = await startHost(dataRoot);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  rmSync(dataRoot, { recursive: true, force: true });
});

// Opens a window's page and records every console error and page error.
async function open(label) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || /Content Security Policy/i.test(m.text())) problems.push(`${m.text()} ${m.location().url}`);
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(host[label], { waitUntil: "load" });
  return { page, problems };
}

const invoke = (page, cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.__MURMIA_BRIDGE__.invoke(c, a).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [cmd, args],
  );

function request(method, url, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

test("both pages load under the policy with no violation", async () => {
  const main = await open("main");
  await main.page.waitForSelector("#root h1");
  assert.equal(await main.page.title(), "Murmia");
  assert.deepEqual(
    await main.page.evaluate(() => [window.__MURMIA_FRAMEWORK__, ["en", "ru"].includes(window.__MURMIA_SYSTEM_UI_LOCALE__)]),
    [true, true],
  );
  await main.page.close();

  const overlay = await open("overlay");
  await overlay.page.waitForSelector("#root .overlay-root", { state: "attached" });
  const look = await overlay.page.evaluate(() => {
    const s = getComputedStyle(document.body);
    return {
      window: document.documentElement.dataset.murmiaWindow,
      background: s.backgroundColor,
      overflow: s.overflow,
      margin: s.margin,
    };
  });
  // The nonce'd inline style took effect.
  assert.deepEqual(look, { window: "overlay", background: "rgba(0, 0, 0, 0)", overflow: "hidden", margin: "0px" });
  await overlay.page.close();

  assert.deepEqual(main.problems, []);
  assert.deepEqual(overlay.problems, []);
});

test("an inline style without the nonce is refused on the overlay", async () => {
  const { page, problems } = await open("overlay");
  await page.evaluate(() => {
    const s = document.createElement("style");
    s.textContent = "body{overflow:scroll}";
    document.head.append(s);
  });
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
  assert.ok(problems.some((p) => /Content Security Policy/i.test(p)), problems.join("\n"));
  await page.close();
});

test("commands answer per window permissions", async () => {
  const { page: main } = await open("main");
  const { page: overlay } = await open("overlay");
  const cases = [
    [main, "get_runtime_info", undefined, { ok: true, value: { window: "main" } }],
    [overlay, "get_settings", undefined, { ok: true, value: { writeSeq: 1, theme: "system" } }],
    [overlay, "save_settings", { settings: {} }, { ok: false, error: "Command save_settings not allowed by ACL" }],
    [overlay, "get_runtime_info", undefined, { ok: false, error: "Command get_runtime_info not allowed by ACL" }],
    [main, "get_overlay_snapshot", undefined, { ok: false, error: "Command get_overlay_snapshot not allowed by ACL" }],
    [main, "Get_Settings", undefined, { ok: false, error: "Command Get_Settings not allowed by ACL" }],
    [main, "toggle_dictation", undefined, { ok: false, error: "Command toggle_dictation not found" }],
    [main, "copy_transcript", { text: "привет" }, { ok: true, value: { text: "привет" } }],
    [main, "delete_all_history", undefined, { ok: false, error: { code: "StorageFailed", detail: "disk full" } }],
    [main, "plugin:app|version", undefined, { ok: true, value: "0.5.2" }],
    [main, "plugin:event|emit", { event: "x", payload: 1 }, { ok: false, error: "Command plugin:event|emit not found" }],
    [overlay, "plugin:window|close", undefined, { ok: false, error: "Command plugin:window|close not allowed by ACL" }],
    [main, "plugin:window|maximize", undefined, { ok: false, error: "Command plugin:window|maximize not allowed by ACL" }],
  ];
  for (const [page, cmd, args, expected] of cases) {
    assert.deepEqual(await invoke(page, cmd, args), expected, cmd);
  }
  // The title bar's maximize toggle and query, and the window-resized event that follows a toggle.
  await main.evaluate(async () => {
    window.__resized = [];
    await window.__MURMIA_BRIDGE__.listen("window://resized", (e) => window.__resized.push(e.payload));
  });
  assert.deepEqual(await invoke(main, "plugin:window|is_maximized"), { ok: true, value: false });
  assert.deepEqual(await invoke(main, "plugin:window|toggle_maximize"), { ok: true, value: null });
  assert.deepEqual(await invoke(main, "plugin:window|is_maximized"), { ok: true, value: true });
  await main.waitForFunction(() => window.__resized.length === 1);
  assert.deepEqual(await main.evaluate(() => window.__resized), [{ maximized: true }]);
  await main.close();
  await overlay.close();
});

test("an event emitted natively reaches the listener of its window only", async () => {
  const { page: main } = await open("main");
  const { page: overlay } = await open("overlay");
  for (const page of [main, overlay]) {
    await page.evaluate(async () => {
      window.__got = [];
      window.__unlisten = await window.__MURMIA_BRIDGE__.listen("test://ping", (e) => window.__got.push(e.payload));
    });
  }
  assert.equal(await host.emit("main", "test://ping", { n: 1 }), "emitted");
  await main.waitForFunction(() => window.__got.length === 1);
  assert.deepEqual(await main.evaluate(() => window.__got), [{ n: 1 }]);

  // After unlisten the page gets nothing more; the overlay never got main's event.
  await main.evaluate(() => window.__unlisten());
  await host.emit("main", "test://ping", { n: 2 });
  await host.emit("overlay", "test://ping", { n: 3 });
  await overlay.waitForFunction(() => window.__got.length === 1);
  assert.deepEqual(await overlay.evaluate(() => window.__got), [{ n: 3 }]);
  assert.deepEqual(await main.evaluate(() => window.__got), [{ n: 1 }]);
  assert.match(await host.emit("main", "bad|name", {}), /invalid event name/);
  await main.close();
  await overlay.close();
});

test("requests without the secret, from a foreign origin or to a foreign host are refused", async () => {
  const base = host.base("main");
  const own = { Origin: host.origin, "Content-Type": "application/json" };
  const wrongSecret = base.replace(/\/w\/[0-9a-f]+\//, "/w/" + "0".repeat(64) + "/");
  const cases = [
    ["page with a wrong secret", "GET", wrongSecret + "index.html", {}, undefined, 403],
    ["page without a secret", "GET", host.origin + "/index.html", {}, undefined, 403],
    ["command with a wrong secret", "POST", wrongSecret + "ipc/get_settings", own, "{}", 403],
    ["command from a foreign origin", "POST", base + "ipc/get_settings", { ...own, Origin: "http://evil.example" }, "{}", 403],
    ["command without an origin", "POST", base + "ipc/get_settings", { "Content-Type": "application/json" }, "{}", 403],
    ["page for a foreign host", "GET", base + "index.html", { Host: "evil.example" }, undefined, 403],
    ["command for a foreign host", "POST", base + "ipc/get_settings", { ...own, Host: "evil.example:80" }, "{}", 403],
    ["preflight", "OPTIONS", base + "ipc/get_settings", { Origin: "http://evil.example" }, undefined, 405],
    ["oversized body", "POST", base + "ipc/copy_transcript", { ...own, "Content-Length": 8 * 1024 * 1024 + 1 }, "x".repeat(8 * 1024 * 1024 + 1), 413],
    ["oversized chunked body", "POST", base + "ipc/copy_transcript", own, "x".repeat(8 * 1024 * 1024 + 1), 413],
    ["own origin and secret", "POST", base + "ipc/get_settings", own, "{}", 200],
    ["fallback path serves the main shell", "GET", base + "history", {}, undefined, 200],
  ];
  for (const [name, method, url, headers, body, status] of cases) {
    const res = await request(method, url, { headers, body });
    assert.equal(res.status, status, name);
    assert.equal(res.headers["access-control-allow-origin"], undefined, name);
  }
  const overlayShell = await request("GET", base + "overlay");
  assert.match(overlayShell.body, /data-murmia-window="overlay"/);
  // Nonces are fresh per response.
  const a = (await request("GET", host.base("overlay") + "overlay.html")).headers["content-security-policy"];
  const b = (await request("GET", host.base("overlay") + "overlay.html")).headers["content-security-policy"];
  assert.match(a, /style-src 'self' 'unsafe-inline' 'nonce-[A-Za-z0-9+/=]{24}'/);
  assert.notEqual(a, b);
});

test("a recording inside the scope plays and seeks; paths out of it are refused", async () => {
  const { page } = await open("main");
  const result = await page.evaluate(async (path) => {
    const audio = new Audio(window.__MURMIA_BRIDGE__.convertFileSrc(path));
    await audio.play();
    audio.pause();
    audio.currentTime = 1.5;
    await new Promise((r) => audio.addEventListener("seeked", r, { once: true }));
    return { duration: audio.duration, time: audio.currentTime };
  }, join(dataRoot, "Murmia/audio/take.wav"));
  assert.ok(Math.abs(result.duration - 2) < 0.01, JSON.stringify(result));
  assert.ok(Math.abs(result.time - 1.5) < 0.01, JSON.stringify(result));

  const status = (path) =>
    page.evaluate((p) => fetch(window.__MURMIA_BRIDGE__.convertFileSrc(p)).then((r) => r.status), path);
  assert.equal(await status(join(dataRoot, "Murmia/audio/take.wav")), 200);
  assert.equal(await status(dataRoot + "/Murmia/audio/../../outside.wav"), 403);
  assert.equal(await status(join(dataRoot, "Murmia/audio/link.wav")), 403);
  assert.equal(await status(join(dataRoot, "outside.wav")), 403);
  assert.equal(await status("/etc/passwd"), 403);

  const range = await request("GET", window_asset(join(dataRoot, "Murmia/audio/take.wav")), { headers: { Range: "bytes=0-11" } });
  assert.equal(range.status, 206);
  assert.equal(range.body, "RIFF" + range.body.slice(4, 8) + "WAVE");
  await page.close();
});

function window_asset(path) {
  return host.base("main") + "asset/" + encodeURIComponent(path);
}

test("listeners outlive page answers, and a reloaded page gets its events once", async () => {
  const { page } = await open("main");
  const listen = () =>
    page.evaluate(async () => {
      window.__got = [];
      await window.__MURMIA_BRIDGE__.listen("test://after", (e) => window.__got.push(e.payload));
    });
  await listen();
  // The page asks for a missing path (the main shell comes back) and for its own head: page answers both.
  await page.evaluate(async () => {
    await fetch("./no/such/page").then((r) => r.text());
    await fetch("./", { method: "HEAD" });
  });
  assert.equal(await host.emit("main", "test://after", { n: 1 }), "emitted");
  await page.waitForFunction(() => window.__got.length === 1);

  // The window reloads a missing path: the new page listens anew and the old page's listener is gone.
  await page.goto(host.base("main") + "missing/path", { waitUntil: "load" });
  await listen();
  assert.equal(await host.emit("main", "test://after", { n: 2 }), "emitted");
  await page.waitForFunction(() => window.__got.length >= 1);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await page.evaluate(() => window.__got), [{ n: 2 }]);
  await page.close();
});

test("html and svg files dropped into the scope cannot run script in the page's origin", async () => {
  writeFileSync(join(dataRoot, "Murmia/audio/drop.html"), "<script>parent.__owned = 'html'</script>");
  writeFileSync(
    join(dataRoot, "Murmia/audio/drop.svg"),
    "<svg xmlns='http://www.w3.org/2000/svg'><script>parent.__owned = 'svg'</script></svg>",
  );
  const { page } = await open("main");
  const result = await page.evaluate(async (paths) => {
    const src = paths.map((p) => window.__MURMIA_BRIDGE__.convertFileSrc(p));
    const headers = [];
    for (const url of src) {
      const r = await fetch(url);
      headers.push([r.headers.get("Content-Type"), r.headers.get("Content-Disposition"), r.headers.get("Content-Security-Policy")]);
    }
    for (const url of src) {
      const frame = document.createElement("iframe");
      frame.src = url;
      document.body.append(frame);
      const object = document.createElement("object");
      object.data = url;
      document.body.append(object);
    }
    await new Promise((r) => setTimeout(r, 1500));
    return { owned: window.__owned ?? null, headers };
  }, [join(dataRoot, "Murmia/audio/drop.html"), join(dataRoot, "Murmia/audio/drop.svg")]);
  assert.equal(result.owned, null);
  for (const h of result.headers) assert.deepEqual(h, ["application/octet-stream", "attachment", "sandbox"]);
  await page.close();
});
