// The history list the history page shows: debounced search, paged loads ordered by a load generation, and
// reloads that keep as many pages as were loaded.
import type { HistoryPage, HistorySummary } from "../shared/command";

export type HistoryError = "refresh" | "page" | null;
export type HistoryView = {
  items: HistorySummary[];
  query: string;
  hasMore: boolean;
  historyError: HistoryError;
  isLoadingMore: boolean;
};
export type LoadPage = (cursor: string | undefined, query: string | undefined) => Promise<HistoryPage>;

export const QUERY_DEBOUNCE_MS = 220;

const normalise = (text: string): string | undefined => (text.trim() === "" ? undefined : text.trim());

export class HistorySupply {
  view: HistoryView = { items: [], query: "", hasMore: false, historyError: null, isLoadingMore: false };
  private queryText = "";
  private normalised: string | undefined;
  private generation = 0;
  private cursor: string | undefined;
  private pagesLoaded = 0;
  private lastLoadQuery: string | undefined;
  private inFlight = new Set<string>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private alive = true;

  constructor(
    private readonly load: LoadPage,
    private readonly changed: (view: HistoryView) => void,
  ) {}

  private set(patch: Partial<HistoryView>) {
    if (!this.alive) return;
    this.view = { ...this.view, ...patch };
    this.changed(this.view);
  }

  // The first load runs after the same wait as a typed query.
  start() {
    this.schedule();
  }

  dispose() {
    this.alive = false;
    clearTimeout(this.timer);
  }

  private schedule() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.freshLoad(false), QUERY_DEBOUNCE_MS);
  }

  onQuery(text: string) {
    if (text === this.queryText) return;
    this.queryText = text;
    this.normalised = normalise(text);
    this.generation++;
    this.cursor = undefined;
    this.set({ items: [], query: text, hasMore: false, isLoadingMore: false, historyError: null });
    this.schedule();
  }

  onClearQuery() {
    this.onQuery("");
  }

  onRefresh() {
    return this.freshLoad(true);
  }

  async freshLoad(keepPages: boolean) {
    const g = ++this.generation;
    const query = this.normalised;
    const keep = keepPages && query === this.lastLoadQuery;
    const pages = keep ? Math.max(1, this.pagesLoaded) : 1;
    if (!keep) this.pagesLoaded = 0;
    this.lastLoadQuery = query;
    this.set({ historyError: null, isLoadingMore: keep });
    const current = () => this.generation === g && this.normalised === query;
    try {
      const collected: HistorySummary[] = [];
      let from: string | undefined;
      let next: string | undefined;
      let more = false;
      let read = 0;
      while (read < pages) {
        const answer = await this.load(from, query);
        if (!current()) return;
        read++;
        collected.push(...(answer.items ?? []));
        next = answer.nextCursor ?? undefined;
        more = !!answer.hasMore && next !== undefined && next !== from;
        if (!more) break;
        from = next;
      }
      const seen = new Set<string>();
      const items = collected.filter((item) => !seen.has(item.id) && !!seen.add(item.id));
      this.cursor = next;
      this.pagesLoaded = read;
      this.set({ items, hasMore: more && next !== undefined });
    } catch {
      if (current()) this.set({ historyError: "refresh" });
    } finally {
      if (this.generation === g) this.set({ isLoadingMore: false });
    }
  }

  async onLoadMore() {
    const cursor = this.cursor;
    if (cursor === undefined) return;
    const g = this.generation;
    const key = `${g}\u0000${cursor}`;
    if (this.inFlight.has(key)) return;
    this.inFlight.add(key);
    const query = this.normalised;
    const unchanged = () => this.generation === g && this.normalised === query && this.cursor === cursor;
    this.set({ isLoadingMore: true, historyError: null });
    try {
      const answer = await this.load(cursor, query);
      if (!unchanged()) return;
      const listed = new Set(this.view.items.map((i) => i.id));
      const added = (answer.items ?? []).filter((i) => !listed.has(i.id) && !!listed.add(i.id));
      const next = answer.nextCursor ?? undefined;
      this.cursor = next;
      this.pagesLoaded++;
      this.lastLoadQuery = query;
      this.set({ items: [...this.view.items, ...added], hasMore: !!answer.hasMore && next !== undefined && next !== cursor });
    } catch {
      if (unchanged()) this.set({ historyError: "page" });
    } finally {
      this.inFlight.delete(key);
      const prefix = `${this.generation}\u0000`;
      this.set({ isLoadingMore: [...this.inFlight].some((k) => k.startsWith(prefix)) });
    }
  }
}
