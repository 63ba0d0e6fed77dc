// The main window's first-run card and title bar against the real program: the card's choices, the close button's
// hover colours, the drag region's press and double press, and the maximize button following the window's real
// state after a change made natively.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, until } from "./support.mjs";
import { startProgram, callCommand } from "./program.mjs";

let program, browser;

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const ended = await program?.stop();
  if (ended) assert.equal(ended.code, 0, `murmia ended with ${ended.code ?? ended.signal}\n${program.log.slice(-30).join("\n")}`);
});

// The main page with the commands it sends, in order.
async function open(section = "general") {
  const page = await browser.context.newPage();
  const problems = [];
  const commands = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    const m = r.url().match(/\/ipc\/([^/?]+)$/);
    if (m) commands.push(decodeURIComponent(m[1]));
  });
  await page.goto(`${program.urls.main}?section=${section}`, { waitUntil: "load" });
  await page.getByRole("heading", { level: 1 }).waitFor();
  page.commands = commands;
  page.problems = problems;
  return page;
}
const maximized = async (page) => (await callCommand(page, "plugin:window|is_maximized")).value;

test("a new user's first-run card names its two choices briefly, and its storage button opens the storage page", async () => {
  const page = await open("history");
  const card = page.getByRole("region", { name: "Before your first dictation" });
  await card.waitFor();
  assert.match(await card.innerText(), /OpenRouter is selected by default\. .*The defaults are 3 days and 5 GB/s);
  const buttons = await card.getByRole("button").allInnerTexts();
  assert.deepEqual(buttons.map((b) => b.trim()), ["I agree and continue", "Storage settings"]);
  await card.getByRole("button", { name: "Storage settings" }).click();
  await page.getByRole("heading", { level: 1, name: "Storage and data" }).waitFor();
  // The card stays on every section until it is accepted.
  await card.getByRole("button", { name: "I agree and continue" }).click();
  await card.waitFor({ state: "detached" });
  assert.equal((await callCommand(page, "get_settings")).value.firstRunComplete, true);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the close button turns red with a white X under the pointer", async () => {
  const page = await open();
  const close = page.getByRole("button", { name: "Close", exact: true });
  assert.equal(await close.isEnabled(), true);
  const colours = () => close.evaluate((b) => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color]);
  const [restingBackground] = await colours();
  assert.notEqual(restingBackground, "rgb(196, 43, 28)");
  await close.hover();
  await until(async () => (await colours())[0] === "rgb(196, 43, 28)", "the hover colour");
  assert.deepEqual(await colours(), ["rgb(196, 43, 28)", "rgb(255, 255, 255)"]);
  // The minimize button keeps the quiet hover.
  await page.getByRole("button", { name: "Minimize" }).hover();
  assert.notEqual(await page.getByRole("button", { name: "Minimize" }).evaluate((b) => getComputedStyle(b).backgroundColor), "rgb(196, 43, 28)");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("a press in the drag region moves the window, a double press maximizes it, and a native reset restores the button", async () => {
  const page = await open();
  const region = page.locator("[data-murmia-drag-region]");
  const box = await region.boundingBox();
  // On the product name: the region's children let the press through.
  const name = await page.locator(".titlebar-name").boundingBox();
  const x = name.x + name.width / 2;
  const y = name.y + name.height / 2;
  assert.ok(x > box.x && x < box.x + box.width);

  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
  await until(() => page.commands.includes("plugin:window|start_dragging"), "the drag command");
  assert.equal(page.commands.includes("plugin:window|internal_toggle_maximize"), false);
  assert.equal(await maximized(page), false);

  // A right-button press is no drag.
  const drags = page.commands.filter((c) => c === "plugin:window|start_dragging").length;
  await page.mouse.down({ button: "right" });
  await page.mouse.up({ button: "right" });
  await page.waitForTimeout(100);
  assert.equal(page.commands.filter((c) => c === "plugin:window|start_dragging").length, drags);

  await page.mouse.dblclick(x, y);
  await until(() => page.commands.includes("plugin:window|internal_toggle_maximize"), "the maximize toggle");
  await until(() => maximized(page), "the window maximized");
  await page.getByRole("button", { name: "Restore", exact: true }).waitFor();

  // General → "Reset window size" restores the window natively; the button follows.
  await page.getByRole("button", { name: "Reset window size" }).click();
  await page.getByText("Window size reset to the default.").waitFor();
  assert.equal(await maximized(page), false);
  await page.getByRole("button", { name: "Maximize", exact: true }).waitFor();

  // The button itself still toggles both ways.
  await page.getByRole("button", { name: "Maximize", exact: true }).click();
  await page.getByRole("button", { name: "Restore", exact: true }).waitFor();
  await page.getByRole("button", { name: "Restore", exact: true }).click();
  await page.getByRole("button", { name: "Maximize", exact: true }).waitFor();
  assert.deepEqual(page.problems, []);
  await page.close();
});
