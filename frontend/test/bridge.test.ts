import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { callCommand, commandApi } from "../src/shared/command";
import { nextWriteSeq, pickNewerSettings, reconcileAfterFailedSave } from "../src/shared/writeOrder";

type Call = { cmd: string; args: unknown; at: number };
let calls: Call[];
let answer: (cmd: string, args: unknown) => Promise<unknown>;

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  answer = () => Promise.resolve(null);
  (globalThis as { window?: unknown }).window = {
    __MURMIA_BRIDGE__: {
      invoke: (cmd: string, args: unknown) => {
        calls.push({ cmd, args, at: Date.now() });
        return answer(cmd, args);
      },
    },
  };
});
afterEach(() => {
  vi.useRealTimers();
});

describe("callCommand", () => {
  test("a 'state not managed' refusal in any capitals is retried until the command answers", async () => {
    const start = Date.now();
    answer = () => (Date.now() - start < 300 ? Promise.reject("STATE NOT MANAGED for AppContext") : Promise.resolve(7));
    const result = callCommand("get_settings");
    await vi.advanceTimersByTimeAsync(400);
    await expect(result).resolves.toBe(7);
    expect(calls.length).toBe(7);
    for (let i = 1; i < calls.length; i++) expect(calls[i]!.at - calls[i - 1]!.at).toBe(50);
  });

  test("a lasting refusal is given up at 10 s, never earlier, with the last refusal", async () => {
    let n = 0;
    answer = () => Promise.reject({ message: `state not managed #${++n}` });
    const result = callCommand("get_settings").catch((e) => e);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(await Promise.race([result, Promise.resolve("pending")])).toBe("pending");
    await vi.advanceTimersByTimeAsync(100);
    expect(await result).toEqual({ message: `state not managed #${n}` });
    expect(calls.at(-1)!.at - calls[0]!.at).toBeGreaterThanOrEqual(10_000);
  });

  test("a first attempt that itself lasts over 10 s is not retried", async () => {
    answer = () => new Promise((_, reject) => setTimeout(() => reject("state not managed"), 10_500));
    const result = callCommand("get_settings").catch((e) => e);
    await vi.advanceTimersByTimeAsync(11_000);
    expect(await result).toBe("state not managed");
    expect(calls.length).toBe(1);
  });

  test.each([
    ["an AppError object", { code: "StorageFailed", detail: "state not managed" }],
    ["a message that is no text", { message: 42 }],
    ["another text", "Command x not allowed by ACL"],
  ])("%s is given up at once", async (_name, failure) => {
    answer = () => Promise.reject(failure);
    await expect(callCommand("x")).rejects.toBe(failure);
    expect(calls.length).toBe(1);
  });
});

describe("commandApi argument objects", () => {
  test.each<[string, () => Promise<unknown>, string, unknown]>([
    ["keyConfigured without a provider", () => commandApi.keyConfigured(), "api_key_configured", {}],
    ["keyConfigured with an empty provider", () => commandApi.keyConfigured(""), "api_key_configured", {}],
    ["keyConfigured openai", () => commandApi.keyConfigured("openai"), "api_key_configured", { provider: "openai" }],
    ["storeKey without a provider", () => commandApi.storeKey("k"), "store_api_key", { key: "k" }],
    ["storeKey openrouter", () => commandApi.storeKey("k", "openrouter"), "store_api_key", { key: "k", provider: "openrouter" }],
    ["testConnection default", () => commandApi.testConnection(), "test_openrouter", {}],
    ["testConnection openrouter", () => commandApi.testConnection("openrouter"), "test_openrouter", {}],
    ["testConnection openai", () => commandApi.testConnection("openai"), "test_openai", {}],
    [
      "applyRetentionSettings always confirms",
      () => commandApi.applyRetentionSettings({ writeSeq: 3 }, { n: 1 }),
      "apply_retention_settings",
      { settings: { writeSeq: 3 }, expectedPreview: { n: 1 }, confirmed: true },
    ],
    ["history leaves out what is not given", () => commandApi.history(undefined, "q"), "list_history_summaries", { query: "q" }],
    ["history keeps a null", () => commandApi.history(null), "list_history_summaries", { cursor: null }],
    ["openGithub issues", () => commandApi.openGithub("issues"), "open_github", { page: "issues" }],
    ["openGithub without a page", () => commandApi.openGithub(), "open_github", {}],
    ["saveSettings", () => commandApi.saveSettings({ writeSeq: 2, micTune: { x: 1 } }), "save_settings", { settings: { writeSeq: 2, micTune: { x: 1 } } }],
    ["resetSettings", () => commandApi.resetSettings(true), "reset_settings", { wipeApiKey: true }],
    ["cancelOverlay", () => commandApi.cancelOverlay(3, 9), "cancel_overlay_dictation", { generation: 3, epoch: 9 }],
    ["cancel", () => commandApi.cancel(), "cancel_dictation", {}],
  ])("%s", async (_name, run, cmd, args) => {
    await run();
    expect(calls).toEqual([{ cmd, args, at: expect.any(Number) }]);
  });

  test("the table has 57 entries", () => {
    expect(Object.keys(commandApi).length).toBe(57);
  });
});

describe("write order", () => {
  const s = (writeSeq?: number) => ({ writeSeq, tag: writeSeq });
  test.each([
    ["equal goes to the incoming copy", s(5), s(5), "incoming"],
    ["a lower incoming copy leaves the held one", s(5), s(4), "held"],
    ["no held copy", null, s(1), "incoming"],
    ["a missing writeSeq counts as 0", s(undefined), s(0), "incoming"],
  ] as const)("pickNewerSettings: %s", (_n, held, incoming, wins) => {
    expect(pickNewerSettings(held, incoming)).toBe(wins === "held" ? held : incoming);
  });

  test("reconcileAfterFailedSave keeps a later change and rolls back the failed one", () => {
    const shown7 = s(7);
    expect(reconcileAfterFailedSave(shown7, 6, s(6))).toBe(shown7);
    const confirmed5 = s(5);
    expect(reconcileAfterFailedSave(s(6), 6, confirmed5)).toBe(confirmed5);
  });

  test.each([
    [0, 1],
    [41, 42],
    [Number.MAX_SAFE_INTEGER - 1, Number.MAX_SAFE_INTEGER],
    [Number.MAX_SAFE_INTEGER, 0],
    [2 ** 53, 0],
    [2 ** 60, 0],
  ])("nextWriteSeq(%d) is %d", (n, next) => {
    expect(nextWriteSeq(n)).toBe(next);
  });
});
