import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { catalogues } from "../src/shared/texts";
import { moveItem, closestIndex } from "../src/shared/sortable";
import {
  chainCues,
  clippingText,
  levelPercent,
  parseCueBank,
  pauseSeconds,
  peakDb,
  setFilterEnabled,
  isFilterEnabled,
  shortcutText,
  type FilterSlot,
} from "../src/main/audioLogic";
import {
  catalogueOptions,
  commitRetryField,
  DEFAULT_RETRY,
  isValidRetryValue,
  parseWholeNumber,
  speechLanguageOptions,
  type RetryField,
} from "../src/main/transcriptionLogic";
import {
  canAddAlternative,
  canAddRule,
  canCopySystem,
  canCreateGroup,
  groupDisplayName,
  russianFormalRules,
  withNewGroup,
  withSystemCopy,
  type Group,
  type TextReplacements,
} from "../src/main/replacementLogic";

const en = catalogues.en;
const ru = catalogues.ru;

describe("parseWholeNumber", () => {
  test.each<[string, number | null]>([
    [" 12000 ", 12000],
    ["8e3", 8000],
    ["0x10", 16],
    ["0o17", 15],
    ["0b101", 5],
    ["-1", -1],
    ["12000.5", null],
    ["", null],
    ["   ", null],
    ["abc", null],
    ["9007199254740991", 9007199254740991],
    ["9007199254740992", null],
    ["Infinity", null],
  ])("%j", (text, value) => expect(parseWholeNumber(text)).toBe(value));
});

describe("commitRetryField", () => {
  const settings = (retry: Partial<typeof DEFAULT_RETRY> = {}) => ({ retry: { ...DEFAULT_RETRY, ...retry } });
  test.each<[string, RetryField, string, Partial<typeof DEFAULT_RETRY>, number | null | "same"]>([
    ["connect timeout with spaces", "connectTimeoutMs", " 12000 ", {}, 12000],
    ["connect timeout 7999", "connectTimeoutMs", "7999", {}, null],
    ["connect timeout with a fraction", "connectTimeoutMs", "12000.5", {}, null],
    ["connect timeout of letters", "connectTimeoutMs", "twelve", {}, null],
    ["connect timeout empty", "connectTimeoutMs", "", {}, null],
    ["extra attempts 5", "additionalRetries", "5", {}, 5],
    ["extra attempts 6", "additionalRetries", "6", {}, null],
    ["extra attempts minus one", "additionalRetries", "-1", {}, null],
    ["request timeout up to the total", "requestTimeoutMs", "720000", {}, 720000],
    ["request timeout past the total", "requestTimeoutMs", "720001", {}, null],
    ["total limit 59999", "totalOperationTimeoutMs", "59999", {}, null],
    ["total limit 60000", "totalOperationTimeoutMs", "60000", {}, 60000],
    ["total limit under the request timeout", "totalOperationTimeoutMs", "80000", { requestTimeoutMs: 90000 }, null],
    ["an unchanged value sends nothing", "connectTimeoutMs", "8000", {}, "same"],
  ])("%s", (_name, field, text, retry, expected) => {
    const sent: unknown[] = [];
    const ok = commitRetryField(field, text, settings(retry), (p) => sent.push(p));
    expect(ok).toBe(expected !== null);
    if (expected === null || expected === "same") expect(sent).toEqual([]);
    else expect(sent).toEqual([{ retry: { ...DEFAULT_RETRY, ...retry, [field]: expected } }]);
  });

  test("raising both limits works only total first", () => {
    const s = settings();
    expect(isValidRetryValue("requestTimeoutMs", 800000, s)).toBe(false);
    let next: { retry?: unknown } = s;
    commitRetryField("totalOperationTimeoutMs", "900000", s, (p) => (next = { ...s, ...p }));
    expect(isValidRetryValue("requestTimeoutMs", 800000, next)).toBe(true);
  });
});

describe("speech languages", () => {
  test("English order, codes kept, auto first, an unknown current code last", () => {
    const options = speechLanguageOptions(en.speechLanguageAuto, en.dateLocale, "xx");
    expect(options).toHaveLength(102);
    expect(options[0]).toEqual({ value: "auto", label: "Auto-detect" });
    expect(options.at(-1)).toEqual({ value: "xx", label: "xx" });
    const values = options.map((o) => o.value);
    for (const code of ["jw", "yue", "haw"]) expect(values).toContain(code);
    expect(options.find((o) => o.value === "ru")?.label).toBe("Russian (ru)");
    expect(options[1]?.label).toBe("Afrikaans (af)");
  });
  test("Russian catalogue shows native names in Russian order", () => {
    const options = speechLanguageOptions(ru.speechLanguageAuto, ru.dateLocale, "ru");
    expect(options).toHaveLength(101);
    expect(options.find((o) => o.value === "ru")?.label).toBe("Русский (ru)");
    const labels = options.slice(1).map((o) => o.label);
    const sorted = [...labels].sort(new Intl.Collator("ru-RU", { sensitivity: "base" }).compare);
    expect(labels).toEqual(sorted);
  });
});

test("catalogue options sort by label with numbers compared by value, ties by id", () => {
  const options = catalogueOptions(
    [
      { id: "b/m10", name: "Model 10" },
      { id: "a/m2", name: "model 2" },
      { id: "z/x", name: "" },
      { id: "b/same", name: "Same" },
      { id: "a/same", name: "same" },
    ],
    "en-US",
  );
  expect(options.map((o) => o.value)).toEqual(["a/m2", "b/m10", "a/same", "b/same", "z/x"]);
  expect(options.at(-1)?.label).toBe("z/x");
});

describe("shortcutText", () => {
  const key = (code: string, key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "metaKey" | "shiftKey", boolean>> = {}) => ({
    code,
    key,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    shiftKey: false,
    ...mods,
  });
  test.each<[string, ReturnType<typeof key>, string | null]>([
    ["Ctrl+Shift+K", key("KeyK", "K", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+K"],
    ["K alone", key("KeyK", "k"), null],
    ["Shift alone", key("ShiftLeft", "Shift", { shiftKey: true }), null],
    ["Alt+F13", key("F13", "F13", { altKey: true }), null],
    ["Ctrl with Win and J", key("KeyJ", "j", { ctrlKey: true, metaKey: true }), "Ctrl+Super+J"],
    ["all four with K", key("KeyK", "k", { ctrlKey: true, altKey: true, metaKey: true, shiftKey: true }), "Ctrl+Alt+Super+Shift+K"],
    ["a layout's letter follows the physical key", key("KeyQ", "й", { altKey: true }), "Alt+Q"],
    ["top-row digit", key("Digit5", "%", { ctrlKey: true, shiftKey: true }), "Ctrl+Shift+5"],
    ["space", key("Space", " ", { ctrlKey: true }), "Ctrl+Space"],
    ["F12", key("F12", "F12", { shiftKey: true }), "Shift+F12"],
    ["numeric pad", key("Numpad1", "1", { ctrlKey: true }), null],
  ])("%s", (_n, e, text) => expect(shortcutText(e)).toBe(text));
});

describe("levels", () => {
  test.each<[number, number]>([
    [1.0, 100],
    [0.001, 0],
    [0, 0],
    [1e-9, 0],
  ])("peak %d shows %d %%", (peak, percent) => expect(levelPercent(peakDb(peak))).toBeCloseTo(percent, 6));
  test("−30 dB is half the bar, NaN none", () => {
    expect(levelPercent(-30)).toBe(50);
    expect(levelPercent(Number.NaN)).toBe(0);
    expect(levelPercent(6)).toBe(100);
  });
  test("clipping at full scale or with clipped samples", () => {
    expect(clippingText(1.0, 0, "Clipping")).toBe("Clipping");
    expect(clippingText(0.5, 2, "Clipping")).toBe("Clipping");
    expect(clippingText(0.998, 0, "Clipping")).toBeNull();
  });
  test("pause label numbers in the interface language", () => {
    expect(pauseSeconds(1500, "en")).toBe("1.5");
    expect(pauseSeconds(1500, "ru")).toBe("1,5");
    expect(pauseSeconds(2000, "en")).toBe("2");
  });
});

// A cue bank as the native side writes it: rate, then six clips of count and samples.
function cueBank(rate: number, counts: number[], extra = 0): Uint8Array {
  const size = 4 + counts.reduce((n, c) => n + 2 + 2 * c, 0) + extra;
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, rate, true);
  let at = 4;
  for (const c of counts) {
    view.setUint16(at, c, true);
    at += 2;
    for (let i = 0; i < c; i++, at += 2) view.setInt16(at, i % 2 ? 32767 : -32767, true);
  }
  return bytes;
}

describe("parseCueBank", () => {
  const six = [800, 400, 160, 160, 10, 2000];
  test("a good bank, as bytes and as a list of byte values", () => {
    for (const data of [cueBank(8000, six), Array.from(cueBank(8000, six))]) {
      const bank = parseCueBank(data);
      expect(bank.sampleRate).toBe(8000);
      expect(bank.classic.start.durationMs).toBe(100);
      expect(bank.warm.stop.samples.length).toBe(2000);
      expect(bank.classic.start.samples[1]).toBe(1);
      expect(bank.classic.start.peaks).toHaveLength(28);
      expect(bank.classic.start.peaks[0]).toBe(100);
      // A clip shorter than the 180 ms window leaves its later bars empty.
      expect(bank.warm.start.peaks.at(-1)).toBe(0);
    }
  });
  test.each<[string, Uint8Array, string]>([
    ["rate 7999", cueBank(7999, six), "Invalid cue sample rate"],
    ["rate 96001", cueBank(96001, six), "Invalid cue sample rate"],
    ["a count of 0", cueBank(8000, [800, 0, 1, 1, 1, 1]), "Invalid cue clip length"],
    ["a count over a quarter second", cueBank(8000, [2001, 1, 1, 1, 1, 1]), "Invalid cue clip length"],
    ["one byte too many", cueBank(8000, six, 1), "Unexpected cue bank data"],
    ["cut short", cueBank(8000, six).slice(0, -1), "Invalid cue clip length"],
    ["empty", new Uint8Array(0), "Invalid cue sample rate"],
  ])("%s is refused", (_n, data, message) => expect(() => parseCueBank(data)).toThrow(message));
  test("a list holding something other than bytes is refused", () => {
    expect(() => parseCueBank([1, 2, 300])).toThrow();
    expect(() => parseCueBank({ not: "bytes" })).toThrow();
  });
  test("the sequence puts the stop clip 580 ms after the start", () => {
    const out = chainCues(new Float32Array([0.5, 0.5]), new Float32Array([0.25]), 8000);
    expect(out.length).toBe(4640 + 1);
    expect(out[0]).toBe(0.5);
    expect(out[4640]).toBe(0.25);
    expect(out[100]).toBe(0);
  });
});

describe("setFilterEnabled", () => {
  const fast: FilterSlot[] = [
    { id: "hp", kind: "highPass", enabled: true },
    { id: "g", kind: "gain", enabled: true },
    { id: "l", kind: "limiter", enabled: true },
  ];
  test("a missing kind is appended at the end, switching it off keeps the slot", () => {
    const on = setFilterEnabled(fast, "rnnoise", true);
    expect(on.at(-1)).toEqual({ id: "rnnoise", kind: "rnnoise", enabled: true });
    const off = setFilterEnabled(on, "rnnoise", false);
    expect(off).toHaveLength(4);
    expect(off.at(-1)?.enabled).toBe(false);
    expect(isFilterEnabled(off, "rnnoise")).toBe(false);
  });
  test("every slot of the kind changes, the others stay", () => {
    const twice: FilterSlot[] = [...fast, { id: "l2", kind: "limiter", enabled: false, extra: 1 }];
    const out = setFilterEnabled(twice, "limiter", false);
    expect(out.map((s) => s.enabled)).toEqual([true, true, false, false]);
    expect(out[3]).toEqual({ id: "l2", kind: "limiter", enabled: false, extra: 1 });
    expect(isFilterEnabled(twice, "limiter")).toBe(true);
  });
});

describe("word replacement limits and edits", () => {
  const system: Group = { id: "system-russian-formal", name: "", enabled: false, presetId: "russian-formal", rules: [] };
  const custom = (i: number, rules = 0): Group => ({
    id: `g${i}`,
    name: `G${i}`,
    enabled: true,
    presetId: null,
    rules: Array.from({ length: rules }, () => ({ from: "a", to: "b", caseSensitive: false })),
  });
  const state = (groups: Group[]): TextReplacements => ({ enabled: false, groups });

  test.each<[string, TextReplacements, { create: boolean; copy: boolean; rule: boolean }]>([
    ["the defaults", state([system]), { create: true, copy: true, rule: true }],
    ["20 custom groups", state([system, ...Array.from({ length: 20 }, (_, i) => custom(i))]), { create: false, copy: false, rule: true }],
    ["85 rules in all", state([system, custom(1, 40), custom(2, 45)]), { create: true, copy: false, rule: true }],
    ["84 rules in all", state([system, custom(1, 84)]), { create: true, copy: true, rule: true }],
    ["100 rules in all", state([system, custom(1, 100)]), { create: true, copy: false, rule: false }],
  ])("%s", (_n, r, can) => {
    expect({ create: canCreateGroup(r), copy: canCopySystem(r), rule: canAddRule(r) }).toEqual(can);
  });

  test("the eighth search term is the last", () => {
    expect(canAddAlternative({ from: "a", to: "b", caseSensitive: false, alternatives: Array(6).fill("x") })).toBe(true);
    expect(canAddAlternative({ from: "a", to: "b", caseSensitive: false, alternatives: Array(7).fill("x") })).toBe(false);
  });

  test("copying the system group turns replacement on and puts the copy right after the switched-off system group", () => {
    const r = withSystemCopy(state([custom(0), system, custom(2)]), system.id, "new", en);
    expect(r.enabled).toBe(true);
    expect(r.groups.map((g) => g.id)).toEqual(["g0", "system-russian-formal", "new", "g2"]);
    expect(r.groups[1]?.enabled).toBe(false);
    expect(r.groups[2]).toMatchObject({ name: "Russian formal (copy)", enabled: true, presetId: null });
    expect(r.groups[2]?.rules).toHaveLength(16);
    expect(withSystemCopy(state([system]), system.id, "n", ru).groups[1]?.name).toBe("Вы / Ваш (копия)");
  });

  test("display names: the system group, a converted legacy group, others by name", () => {
    expect(groupDisplayName(system, en)).toBe("Russian formal");
    expect(groupDisplayName(system, ru)).toBe("Вы / Ваш");
    expect(groupDisplayName({ ...custom(1), id: "legacy-1", name: "Custom" }, en)).toBe("My rules");
    expect(groupDisplayName({ ...custom(1), id: "x", name: "Custom" }, en)).toBe("Custom");
    const created = withNewGroup(state([system]), "id", en).groups[1];
    expect(created).toEqual({ id: "id", name: "My rules", enabled: true, presetId: null, rules: [] });
  });

  test("the page's built-in rules are the native side's, in the same order", () => {
    const source = readFileSync(new URL("../../src/text_replacements/replacement_rules.cpp", import.meta.url), "utf8");
    const native = [...source.matchAll(/\{"([^"]+)", "([^"]+)"\}/g)].map((m) => ({ from: m[1], to: m[2] }));
    expect(native).toHaveLength(16);
    expect(russianFormalRules().map(({ from, to }) => ({ from, to }))).toEqual(native);
    expect(russianFormalRules().every((r) => r.caseSensitive === false && r.alternatives?.length === 0)).toBe(true);
  });
});

describe("sortable list moves", () => {
  test.each<[string, number, number, string[]]>([
    ["third onto first", 2, 0, ["c", "a", "b"]],
    ["first onto last", 0, 2, ["b", "c", "a"]],
    ["onto itself", 1, 1, ["a", "b", "c"]],
    ["outside the list", 0, 5, ["a", "b", "c"]],
  ])("%s", (_n, from, to, out) => expect(moveItem(["a", "b", "c"], from, to)).toEqual(out));
  test("the closest centre wins", () => {
    expect(closestIndex([10, 50, 90], 65)).toBe(1);
    expect(closestIndex([10, 50, 90], 200)).toBe(2);
    expect(closestIndex([], 5)).toBeNull();
  });
});
