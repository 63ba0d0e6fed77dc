import { describe, expect, test } from "vitest";
import { catalogues } from "../src/shared/texts";
import {
  barGeometry,
  barTargets,
  elapsedText,
  INITIAL_SNAPSHOT,
  overlayStatusText,
  overlayView,
  smoothBars,
  takeSnapshot,
  type OverlaySnapshot,
} from "../src/shared/overlayModel";
import {
  compareClipUrl,
  EMPTY_COMPARE_STATE,
  findCompareSlot,
  moveItem,
  runAllowed,
  slotStatusLine,
  takeCompareState,
  type CompareSlot,
} from "../src/main/compareModel";
import { closestPoint, neighbourIndex } from "../src/shared/sortable";

const en = catalogues.en;
const shot = (state: OverlaySnapshot["state"], extra: Partial<OverlaySnapshot> = {}): OverlaySnapshot => ({
  revision: 1,
  generation: 1,
  epoch: 1,
  visible: true,
  state,
  ...extra,
});

describe("overlay status text", () => {
  const cases: [string, OverlaySnapshot, string][] = [
    ["recording", shot({ kind: "recording" }), "Recording"],
    ["starting", shot({ kind: "startingRecording" }), "Recording"],
    ["saving", shot({ kind: "saving" }), "Saving"],
    ["processing", shot({ kind: "processingAudio" }), "Processing"],
    ["transcribing without attempt", shot({ kind: "transcribing" }), "Transcribing"],
    ["transcribing attempt 1", shot({ kind: "transcribing", attempt: 1 }), "Transcribing"],
    ["transcribing attempt 3", shot({ kind: "transcribing", attempt: 3 }), "Transcribing (try 3)"],
    ["retry waiting after 1 names the next", shot({ kind: "retryWaiting", attempt: 1 }), "Transcribing (try 2)"],
    ["failed", shot({ kind: "failed", code: "InvalidApiKey" }), en.errInvalidApiKey],
    ["failed with unknown code keeps the message", shot({ kind: "failed", code: "Odd", message: "boom" }), "boom"],
    ["limit while recording", shot({ kind: "recording" }, { limitReached: true }), "Recording limit reached"],
    ["limit while stopping", shot({ kind: "stoppingRecording" }, { limitReached: true }), "Recording limit reached"],
    ["limit while processing is ignored", shot({ kind: "processingAudio" }, { limitReached: true }), "Processing"],
    ["limit while transcribing is ignored", shot({ kind: "transcribing", attempt: 2 }, { limitReached: true }), "Transcribing (try 2)"],
    ["completed", shot({ kind: "completed" }), ""],
    ["hidden", shot({ kind: "recording" }, { visible: false }), ""],
  ];
  test.each(cases)("%s", (_, s, text) => expect(overlayStatusText(s, en)).toBe(text));

  test("the Russian catalogue fills the attempt too", () => {
    expect(overlayStatusText(shot({ kind: "retryWaiting", attempt: 2 }), catalogues.ru)).toBe("Расшифровка (try 3)");
  });
});

describe("overlay view", () => {
  test.each([
    ["visible idle is not shown", shot({ kind: "idle" }), { shown: false, busy: false }],
    ["visible completed is not shown", shot({ kind: "completed" }), { shown: false, busy: false }],
    ["failed is shown, not busy", shot({ kind: "failed" }), { shown: true, busy: false }],
    ["retry waiting is busy", shot({ kind: "retryWaiting" }), { shown: true, busy: true }],
    ["hidden recording", shot({ kind: "recording" }, { visible: false }), { shown: false, busy: true }],
  ])("%s", (_, s, expected) => expect(overlayView(s)).toMatchObject(expected));

  test("generation 0 or epoch 0 is no cancel target", () => {
    expect(overlayView(shot({ kind: "recording" }, { generation: 0 })).cancelTargetValid).toBe(false);
    expect(overlayView(shot({ kind: "recording" }, { epoch: 0 })).cancelTargetValid).toBe(false);
    expect(overlayView(shot({ kind: "recording" })).cancelTargetValid).toBe(true);
  });
});

test("the highest revision wins whatever the order of arrival", () => {
  let held = { snapshot: INITIAL_SNAPSHOT, lastRevision: 0 };
  const apply = (p: unknown) => {
    const t = takeSnapshot(held.snapshot, held.lastRevision, p);
    if (t) held = t;
    return t !== null;
  };
  expect(apply(shot({ kind: "recording" }, { revision: 5 }))).toBe(true);
  expect(apply(shot({ kind: "saving" }, { revision: 4 }))).toBe(false);
  expect(apply(shot({ kind: "saving" }, { revision: 5 }))).toBe(false);
  expect(apply({ revision: "9" })).toBe(false);
  expect(apply(null)).toBe(false);
  expect(held.snapshot.state.kind).toBe("recording");
  expect(apply(shot({ kind: "saving" }, { revision: 6 }))).toBe(true);
  expect(held.snapshot.state.kind).toBe("saving");
});

test.each([
  [0, "0:00"],
  [59, "0:59"],
  [60, "1:00"],
  [725, "12:05"],
])("elapsed %i s reads %s", (s, text) => expect(elapsedText(s)).toBe(text));

describe("level bars", () => {
  test("the newest 28 levels, newest at the right, shaped and clamped", () => {
    const levels = Array.from({ length: 40 }, (_, i) => i / 40);
    const t = barTargets(levels);
    expect(t).toHaveLength(28);
    expect(t[27]).toBeCloseTo(Math.min(1, Math.sqrt(39 / 40) * 1.35));
    expect(t[0]).toBeCloseTo(Math.sqrt(12 / 40) * 1.35);
    expect(barTargets([2, -1, "x", NaN]).slice(0, 4)).toEqual([1, 0, 0, 0]);
  });

  test("an empty list draws every bar at the 3 px minimum", () => {
    const rects = barGeometry(barTargets([]), 200, 36);
    expect(rects).toHaveLength(28);
    for (const r of rects) expect(r.height).toBe(3);
    expect(rects[0]!.radius).toBe(1.5);
  });

  test("smoothing follows a time constant, reduced motion jumps, a new bar takes its target", () => {
    expect(smoothBars([], [0.5], 1 / 60, false)).toEqual([0.5]);
    expect(smoothBars([0], [1], 1, true)).toEqual([1]);
    // A long frame counts as 50 ms at most.
    expect(smoothBars([0], [1], 1, false)[0]).toBeCloseTo(1 - Math.exp(-0.05 / 0.08));
  });
});

const compareState = (extra: Partial<typeof EMPTY_COMPARE_STATE> = {}) => ({
  ...EMPTY_COMPARE_STATE,
  revision: 3,
  nonce: 4,
  listenPath: "C:\\clips\\take.wav",
  ...extra,
});

describe("run allowed", () => {
  const ready = compareState();
  test.each([
    ["two distinct models", ["a", "b"], true, ready, true],
    ["equal after trimming", ["a", "a "], true, ready, false],
    ["an empty entry", ["a", ""], true, ready, false],
    ["a blank entry", ["a", "  "], true, ready, false],
    ["one model", ["a"], true, ready, false],
    ["twelve models", Array.from({ length: 12 }, (_, i) => `m${i}`), true, ready, true],
    ["thirteen models", Array.from({ length: 13 }, (_, i) => `m${i}`), true, ready, false],
    ["no key", ["a", "b"], false, ready, false],
    ["no clip", ["a", "b"], true, compareState({ listenPath: null }), false],
    ["recording", ["a", "b"], true, compareState({ recording: true }), false],
    ["running", ["a", "b"], true, compareState({ running: true }), false],
  ])("%s", (_, models, key, state, allowed) => expect(runAllowed(models as string[], key as boolean, state)).toBe(allowed));
});

test("a state counts only with a safe integer revision above the highest", () => {
  expect(takeCompareState(6, compareState({ revision: 7 }))?.revision).toBe(7);
  expect(takeCompareState(7, compareState({ revision: 6 }))).toBeNull();
  expect(takeCompareState(7, compareState({ revision: 7 }))).toBeNull();
  expect(takeCompareState(7, { ...compareState(), revision: 7.5 })).toBeNull();
  expect(takeCompareState(7, { ...compareState(), revision: 2 ** 53 })).toBeNull();
  expect(takeCompareState(7, { ...compareState(), revision: "8" })).toBeNull();
  expect(takeCompareState(0, [1])).toBeNull();
  expect(takeCompareState(0, { revision: 1 })).toMatchObject({ slots: [], recording: false, nonce: 0 });
});

test.each([
  ["first to the end", ["a", "b", "c"], 0, 2, ["b", "c", "a"]],
  ["last to the front", ["a", "b", "c"], 2, 0, ["c", "a", "b"]],
  ["onto itself", ["a", "b", "c"], 1, 1, ["a", "b", "c"]],
  ["out of range", ["a", "b", "c"], 0, 3, ["a", "b", "c"]],
  ["negative", ["a", "b", "c"], -1, 0, ["a", "b", "c"]],
])("moveItem: %s", (_, list, from, to, out) => expect(moveItem(list, from, to)).toEqual(out));

// Three cards in two columns, as the grid lays them out from medium widths on: 0 1 / 2.
describe("the card grid's keyboard and pointer targets", () => {
  const grid = [
    { x: 100, y: 50 },
    { x: 300, y: 50 },
    { x: 100, y: 150 },
  ];
  test.each([
    ["right of the first", 0, "ArrowRight", 1],
    ["below the first", 0, "ArrowDown", 2],
    ["nothing left of the first", 0, "ArrowLeft", 0],
    ["nothing above the first", 0, "ArrowUp", 0],
    ["below the second is the nearest lower card", 1, "ArrowDown", 2],
    ["left of the second", 1, "ArrowLeft", 0],
    ["up from the third", 2, "ArrowUp", 0],
    ["another key stays", 2, "Home", 2],
  ])("%s", (_, from, key, to) => expect(neighbourIndex(grid, from, key)).toBe(to));
  test("the pointer's target is the nearest centre in both directions", () => {
    expect(closestPoint(grid, 290, 60)).toBe(1);
    expect(closestPoint(grid, 120, 140)).toBe(2);
    expect(closestPoint([], 0, 0)).toBe(null);
  });
});

describe("slots and clips", () => {
  const slot = (extra: Partial<CompareSlot>): CompareSlot => ({
    slotId: "s1",
    model: "a",
    status: "done",
    attempt: 1,
    clipNonce: 4,
    runId: "r1",
    ...extra,
  });
  const state = compareState({ runId: "r1" });
  test("a card finds only a result of the current run on the current clip", () => {
    expect(findCompareSlot({ ...state, slots: [slot({})] }, " a ")?.slotId).toBe("s1");
    expect(findCompareSlot({ ...state, slots: [slot({ runId: "r0" })] }, "a")).toBeUndefined();
    expect(findCompareSlot({ ...state, slots: [slot({ clipNonce: 3 })] }, "a")).toBeUndefined();
    expect(findCompareSlot({ ...state, slots: [slot({ slotId: "" })] }, "a")).toBeUndefined();
    expect(findCompareSlot({ ...state, runId: null, slots: [slot({ runId: null })] }, "a")?.slotId).toBe("s1");
  });

  test("the clip URL takes slashes and a fresh nonce", () => {
    expect(compareClipUrl("C:\\clips\\take.wav", 9, (p) => `asset:${p}`)).toBe("asset:C:/clips/take.wav?n=9");
  });

  test.each([
    ["cost and latency", { cost: 0.00042, latencyMs: 1234 }, "Completed / Attempt 1 / cost $0.00042 / 1.23 s"],
    ["no cost, no latency", { cost: null }, "Completed / Attempt 1 / Cost unknown"],
    ["a tiny cost to six fraction digits, as everywhere", { cost: 0.0000005 }, "Completed / Attempt 1 / cost $0.000001"],
    ["error", { status: "error", attempt: 3 }, "Error / Attempt 3 / Cost unknown"],
    ["running", { status: "running", latencyMs: 10 }, "Running / Attempt 1 / Cost unknown / 0.01 s"],
    ["unknown status shown unchanged", { status: "queued" }, "queued / Attempt 1 / Cost unknown"],
  ])("status line: %s", (_, extra, line) => expect(slotStatusLine(slot(extra as Partial<CompareSlot>), en)).toBe(line));
});
