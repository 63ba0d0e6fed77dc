import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { HistoryPage } from "../src/shared/command";
import { HistorySupply, type HistoryView } from "../src/main/historySupply";

type Pending = { cursor: string | undefined; query: string | undefined; resolve: (p: HistoryPage) => void; reject: (e: unknown) => void };
let pending: Pending[];
let view: HistoryView;
let supply: HistorySupply;

const items = (...ids: string[]) => ids.map((id) => ({ id }));
const ids = () => view.items.map((i) => i.id);

beforeEach(() => {
  vi.useFakeTimers();
  pending = [];
  supply = new HistorySupply(
    (cursor, query) => new Promise((resolve, reject) => pending.push({ cursor, query, resolve, reject })),
    (v) => (view = v),
  );
});
afterEach(() => {
  supply.dispose();
  vi.useRealTimers();
});

describe("history supply", () => {
  test("typing loads once, 220 ms after the last change, with the trimmed query", async () => {
    supply.onQuery("he");
    await vi.advanceTimersByTimeAsync(200);
    supply.onQuery("  hello ");
    await vi.advanceTimersByTimeAsync(219);
    expect(pending).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(pending.map((p) => [p.cursor, p.query])).toEqual([[undefined, "hello"]]);
  });

  test("a query of blanks is sent as no query", async () => {
    supply.onQuery("   ");
    await vi.advanceTimersByTimeAsync(220);
    expect(pending[0]!.query).toBeUndefined();
  });

  test("an answer for an older query is dropped and the list stays empty", async () => {
    supply.start();
    await vi.advanceTimersByTimeAsync(220);
    supply.onQuery("new");
    pending[0]!.resolve({ items: items("old"), hasMore: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual([]);
    await vi.advanceTimersByTimeAsync(220);
    pending[1]!.resolve({ items: items("fresh"), hasMore: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual(["fresh"]);
  });

  test.each([
    ["a repeated nextCursor", { items: items("b"), nextCursor: "c1", hasMore: true }],
    ["no nextCursor", { items: items("b"), hasMore: true }],
  ])("%s ends the paging", async (_n, second) => {
    supply.start();
    await vi.advanceTimersByTimeAsync(220);
    pending[0]!.resolve({ items: items("a"), nextCursor: "c1", hasMore: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(view.hasMore).toBe(true);
    void supply.onLoadMore();
    void supply.onLoadMore(); // the same page is not asked twice
    expect(pending.length).toBe(2);
    pending[1]!.resolve(second);
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual(["a", "b"]);
    expect(view.hasMore).toBe(false);
    expect(view.isLoadingMore).toBe(false);
  });

  test("a refresh reloads as many pages as were loaded and lists no id twice", async () => {
    supply.start();
    await vi.advanceTimersByTimeAsync(220);
    pending[0]!.resolve({ items: items("a", "b"), nextCursor: "c1", hasMore: true });
    await vi.advanceTimersByTimeAsync(0);
    void supply.onLoadMore();
    pending[1]!.resolve({ items: items("b", "c"), nextCursor: "c2", hasMore: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(ids()).toEqual(["a", "b", "c"]);
    void supply.onRefresh();
    expect(view.isLoadingMore).toBe(true);
    pending[2]!.resolve({ items: items("z", "a"), nextCursor: "d1", hasMore: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(pending[3]!.cursor).toBe("d1");
    pending[3]!.resolve({ items: items("a", "b"), nextCursor: "d2", hasMore: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(pending.length).toBe(4);
    expect(ids()).toEqual(["z", "a", "b"]);
    expect(view.hasMore).toBe(true);
  });

  test("failures mark the list for the page: refresh or page", async () => {
    supply.start();
    await vi.advanceTimersByTimeAsync(220);
    pending[0]!.resolve({ items: items("a"), nextCursor: "c1", hasMore: true });
    await vi.advanceTimersByTimeAsync(0);
    void supply.onLoadMore();
    pending[1]!.reject({ code: "StorageFailed" });
    await vi.advanceTimersByTimeAsync(0);
    expect(view.historyError).toBe("page");
    void supply.onRefresh();
    pending[2]!.reject("x");
    await vi.advanceTimersByTimeAsync(0);
    expect(view.historyError).toBe("refresh");
    expect(ids()).toEqual(["a"]);
  });
});
