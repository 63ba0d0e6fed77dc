import { describe, expect, test } from "vitest";
import { catalogues } from "../src/shared/texts";
import { cardFlags, formatDuration, statusLine } from "../src/main/history";
import { formatBytes, isUsablePreview, pendingFromSettings, storageLimitOfPending } from "../src/main/storage";
import { addDays, formatAudioTime, formatDay, formatUsd, periodRange, placeDayLabels, presentMetrics, valueTicks } from "../src/main/statistics";
import { costText } from "../src/main/compareModel";

const en = catalogues.en;
const ru = catalogues.ru;

describe("storage limit of a pending choice", () => {
  const box = (storageLimitGb: string, extra: Partial<ReturnType<typeof pendingFromSettings>> = {}) => ({
    retention: "30d",
    storageLimitGb,
    legacyStorageLimit: null,
    unlimited: false,
    ...extra,
  });
  test.each([
    ["zero", box("0"), null],
    ["a fraction", box("1.5"), null],
    ["a negative number", box("-3"), null],
    ["an empty box", box(""), null],
    ["2^34, one above the highest", box(String(2 ** 34)), null],
    ["the highest", box(String(2 ** 34 - 1)), "17179869183gb"],
    ["leading zeros", box("007"), "7gb"],
    ["digits past exact integers", box("99999999999999999999"), null],
    ["unlimited wins over the box", box("abc", { unlimited: true }), "unlimited"],
    ["the legacy value with an empty box", box("", { legacyStorageLimit: "500mb" }), "500mb"],
    ["a typed box over the legacy value", box("2", { legacyStorageLimit: "500mb" }), "2gb"],
  ])("%s", (_name, pending, expected) => {
    expect(storageLimitOfPending(pending)).toBe(expected);
  });

  test.each([
    ["12gb", { storageLimitGb: "12", legacyStorageLimit: null, unlimited: false }],
    ["500mb", { storageLimitGb: "", legacyStorageLimit: "500mb", unlimited: false }],
    ["unlimited", { storageLimitGb: "5", legacyStorageLimit: null, unlimited: true }],
  ])("the stored %s becomes the choice it stands for, and back", (stored, expected) => {
    const pending = pendingFromSettings("7d", stored);
    expect(pending).toEqual({ retention: "7d", ...expected });
    expect(storageLimitOfPending(pending)).toBe(stored);
  });
});

describe("usable previews", () => {
  const good = {
    recordingIdsToDelete: ["a", "b"],
    entriesToDelete: 2,
    filesToDelete: 3,
    bytesToFree: 1024,
    totalAudioBytes: 4096,
    protectedEntries: 0,
    protectedBytes: 0,
  };
  test.each([
    ["a consistent answer", good, true],
    ["fewer ids than entries", { ...good, recordingIdsToDelete: ["a"] }, false],
    ["a repeated id", { ...good, recordingIdsToDelete: ["a", "a"] }, false],
    ["an empty id", { ...good, recordingIdsToDelete: ["a", ""] }, false],
    ["a negative count", { ...good, filesToDelete: -1 }, false],
    ["a fractional size", { ...good, bytesToFree: 1.5 }, false],
    ["a size past exact integers", { ...good, totalAudioBytes: 2 ** 53 }, false],
    ["a missing field", { ...good, protectedBytes: undefined }, false],
    ["ids that are not a list", { ...good, recordingIdsToDelete: "a,b" }, false],
    ["null", null, false],
  ])("%s", (_name, answer, usable) => {
    expect(isUsablePreview(answer)).toBe(usable);
  });
});

describe("formats", () => {
  test.each([
    [0, "0 sec."],
    [42_400, "42 sec."],
    [120_000, "2 min."],
    [125_000, "2 min. 5 sec."],
    [-5_000, "0 sec."],
    [7_260_000, "121 min."],
  ])("duration of %i ms", (ms, text) => expect(formatDuration(ms, en)).toBe(text));

  test.each([
    [59_400, "59 sec."],
    [3_599_000, "59 min."],
    [3_600_000, "1 hr 0 min."],
    [5_430_000, "1 hr 30 min."],
  ])("audio time of %i ms", (ms, text) => expect(formatAudioTime(ms, en)).toBe(text));

  test.each([
    [1536, "1.5 KB"],
    [524_288_000, "500 MB"],
    [-10, "0 B"],
    [1023, "1,023 B"],
    [10.25 * 1024 ** 3, "10.3 GB"],
    [3 * 1024 ** 5, "3,072 TB"],
  ])("%d bytes", (bytes, text) => expect(formatBytes(bytes, "en-US")).toBe(text));
  test.each([
    [1536, "1,5 KB"],
    [524_288_000, "500 MB"],
    [1023, "1 023 B"],
    [10.25 * 1024 ** 3, "10,3 GB"],
    [3 * 1024 ** 5, "3 072 TB"],
  ])("%d bytes on a Russian page: Russian digits, the same units", (bytes, text) => expect(formatBytes(bytes, "ru-RU").replace(/\s/g, " ")).toBe(text));

  test("money reads one way per language wherever it stands: a comparison's line uses the statistics' form", () => {
    expect(costText(0.0012, en)).toBe(`cost ${formatUsd(0.0012, "en-US")}`);
    expect(costText(0.0012, en)).toBe("cost $0.0012");
    expect(costText(0.0012, ru).replace(/\s/g, " ")).toBe("стоимость 0,0012 $");
    // The statistics header's total is written as its rows are, so it adds up: 0.0067, not a rounded 0.01.
    expect(formatUsd(0.0067, "en-US")).toBe("$0.0067");
  });

  test("money keeps two to six fraction digits, the strip at most two", () => {
    expect(formatUsd(0.1234567, "en-US")).toBe("$0.123457");
    expect(formatUsd(3, "en-US")).toBe("$3.00");
    expect(formatUsd(1.23456, "en-US", 2)).toBe("$1.23");
  });

  test("value axis steps cover the largest value in whole numbers for counts", () => {
    expect(valueTicks(7, true)).toEqual([0, 2, 4, 6, 8]);
    expect(valueTicks(0.003, false).at(-1)).toBeGreaterThanOrEqual(0.003);
    expect(valueTicks(0, true)).toEqual([0, 1]);
  });
});

describe("statistics periods", () => {
  test("a fixed period ends today and covers as many days", () => {
    const r = periodRange("7", "2026-03-15", "", "")!;
    expect([r.first, r.last]).toEqual(["2026-03-09", "2026-03-15"]);
  });
  test.each([
    ["from after to", "2026-03-10", "2026-03-09"],
    ["from more than 89 days back", addDays("2026-03-15", -90), "2026-03-15"],
    ["to after today", "2026-03-10", "2026-03-16"],
    ["a half-typed day", "2026-3-1", "2026-03-15"],
  ])("a custom range with %s is invalid", (_name, from, to) => {
    expect(periodRange("custom", "2026-03-15", from, to)).toBeNull();
  });
  test("the longest custom range is valid", () => {
    expect(periodRange("custom", "2026-03-15", addDays("2026-03-15", -89), "2026-03-15")).not.toBeNull();
  });
  // Widths of the chart's plot for 7, 30 and 90 days on a narrow and a wide card, in both languages' day texts.
  test.each([
    ["7 days, wide", 7, 1040, "en-US"],
    ["30 days, wide", 30, 690, "en-US"],
    ["30 days, narrow, Russian", 30, 380, "ru-RU"],
    ["90 days, wide, Russian", 90, 690, "ru-RU"],
    ["one day", 1, 690, "en-US"],
  ])("day labels: %s keep 26 px apart and always show the first and the last", (_name, n, plotW, locale) => {
    const labels = [...Array(n).keys()].map((i) => formatDay(addDays("2026-02-14", i), locale));
    const slot = plotW / n;
    const every = Math.max(1, Math.ceil((Math.max(...labels.map((l) => l.length * 6.5)) + 26) / slot));
    const placed = placeDayLabels(labels, 65, slot, every);
    expect(placed[0]!.index).toBe(0);
    expect(placed.at(-1)!.index).toBe(n - 1);
    expect(placed[0]!.from).toBeGreaterThanOrEqual(65);
    expect(placed.at(-1)!.to).toBeLessThanOrEqual(65 + plotW + 0.001);
    for (let k = 1; k < placed.length; k++) expect(placed[k]!.from - placed[k - 1]!.to).toBeGreaterThanOrEqual(26);
  });
  test("day keys move across month and year ends", () => {
    expect(addDays("2026-03-01", -1)).toBe("2026-02-28");
    expect(addDays("2025-12-31", 1)).toBe("2026-01-01");
  });
  test("cost metrics appear only with reported cost or an estimate", () => {
    const base = { estimatedOpenaiCostUsd: null, models: [{ hasReportedCost: false }] } as never;
    expect(presentMetrics(base)).toEqual(["apiRequests"]);
    expect(presentMetrics({ estimatedOpenaiCostUsd: 0, models: [{ hasReportedCost: true }] } as never)).toEqual([
      "apiRequests",
      "reportedCostUsd",
      "estimatedOpenaiCostUsd",
    ]);
  });
});

describe("card states", () => {
  const card = (fields: Record<string, unknown>) => ({ id: "r", durationMs: 4000, processedAudioPath: "p.wav", ...fields });
  test.each([
    ["processing", card({ status: "processing", transcript: null }), null, { processing: true, failed: false }],
    ["retrying with a transcript", card({ status: "processing", transcript: "hi" }), en.retryingTranscript, {}],
    [
      "failed without audio",
      card({ status: "failed", processedAudioPath: null, lastErrorCode: "NetworkUnavailable" }),
      `${en.errNetwork} ${en.retryUnavailable}`,
      { hasAudio: false },
    ],
    ["failed without a code or message", card({ status: "interrupted" }), en.transcriptionFailed, { failed: true }],
    ["a blank transcript", card({ status: "completed", transcript: "  " }), null, { empty: true }],
    ["truncated though completed", card({ status: "completed", transcript: "x", lastErrorCode: "RecordingTruncated" }), en.errTruncated, {}],
    ["no duration means no audio", card({ status: "completed", transcript: "x", durationMs: 0 }), null, { hasAudio: false }],
  ])("%s", (_name, item, line, flags) => {
    expect(statusLine(item, en)).toBe(line);
    expect(cardFlags(item)).toMatchObject(flags);
  });
});

test("every text these pages use differs between the two languages or is a shared name", () => {
  const keys = Object.keys(en).filter((k) => /^(statistics|retention|history|storage|retry|audio)/.test(k));
  const same = keys.filter((k) => en[k as keyof typeof en] === ru[k as keyof typeof ru] && /[a-z]{3}/i.test(en[k as keyof typeof en]));
  expect(same).toEqual([]);
});
