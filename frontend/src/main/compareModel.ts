// The comparison page's rules that need no page: which state counts, when a run may start, which result a card
// shows, how a result's line reads, and how the list moves.
import { formatUsd } from "./money";
import { convertFileSrc } from "../shared/framework";
import { fill, type UiTextCatalogue } from "../shared/texts";

export type CompareSlot = {
  slotId: string;
  model: string;
  status: string;
  text?: string | null;
  error?: string | null;
  attempt?: number;
  cost?: number | null;
  latencyMs?: number | null;
  clipNonce?: number;
  runId?: string | null;
};

export type CompareState = {
  revision: number;
  recording: boolean;
  running: boolean;
  nonce: number;
  listenPath: string | null;
  sttPath: string | null;
  runId: string | null;
  slots: CompareSlot[];
};

export const EMPTY_COMPARE_STATE: CompareState = {
  revision: 0,
  recording: false,
  running: false,
  nonce: 0,
  listenPath: null,
  sttPath: null,
  runId: null,
  slots: [],
};

export const MIN_COMPARE_MODELS = 2;
export const MAX_COMPARE_MODELS = 12;

// A state counts only with a safe integer revision above every one taken: a late answer never covers a newer
// event, and a revision past 2^53 - 1, which no longer orders reliably, is dropped.
export function takeCompareState(highest: number, payload: unknown): CompareState | null {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return null;
  const p = payload as Partial<CompareState>;
  if (!Number.isSafeInteger(p.revision) || (p.revision as number) <= highest) return null;
  return {
    ...EMPTY_COMPARE_STATE,
    ...p,
    recording: p.recording === true,
    running: p.running === true,
    slots: Array.isArray(p.slots) ? p.slots : [],
  } as CompareState;
}

export function compareModelsOf(settings: Record<string, unknown> | null | undefined): string[] {
  const list = settings?.compareModels;
  return Array.isArray(list) ? list.map((m) => (typeof m === "string" ? m : "")) : [];
}

export const compareSlotKeys = (n: number): string[] => Array.from({ length: n }, (_, i) => `compare-slot-${i}`);

export function runAllowed(models: readonly string[], keyConfigured: boolean, state: CompareState): boolean {
  const trimmed = models.map((m) => m.trim());
  return (
    keyConfigured &&
    typeof state.listenPath === "string" &&
    state.listenPath !== "" &&
    !state.recording &&
    !state.running &&
    models.length >= MIN_COMPARE_MODELS &&
    models.length <= MAX_COMPARE_MODELS &&
    new Set(trimmed).size === models.length &&
    !trimmed.includes("")
  );
}

// The cards move on the shared sortable list, with its rule for moving one entry.
export { moveItem } from "../shared/sortable";

// A card shows only a result of the current run on the current clip.
export function findCompareSlot(state: CompareState, model: string): CompareSlot | undefined {
  const wanted = model.trim();
  const runId = state.runId ?? null;
  return state.slots.find(
    (s) =>
      typeof s.slotId === "string" &&
      s.slotId !== "" &&
      s.model === wanted &&
      (s.runId ?? null) === runId &&
      s.clipNonce === state.nonce,
  );
}

// A fresh "?n=" per clip, so the player never plays a cached earlier clip from the same path.
export function compareClipUrl(listenPath: string, nonce: number, convert: (p: string) => string = convertFileSrc): string {
  return `${convert(listenPath.replace(/\\/g, "/"))}?n=${nonce}`;
}

function statusWord(status: string, copy: UiTextCatalogue): string {
  switch (status) {
    case "running":
      return copy.compareRunning;
    case "done":
      return copy.compareDone;
    case "cancelled":
      return copy.compareCancelled;
    case "error":
      return copy.compareSlotError;
    default:
      return status;
  }
}

// The number as script engines write it: the shortest text that reads back the same, exponent form below 1e-6.
export function costText(cost: unknown, copy: UiTextCatalogue): string {
  if (typeof cost !== "number" || !Number.isFinite(cost)) return copy.compareUnknownCost;
  return fill(copy.compareCost, { value: formatUsd(cost, copy.dateLocale) });
}

export function slotStatusLine(slot: CompareSlot, copy: UiTextCatalogue): string {
  const parts = [statusWord(String(slot.status), copy), fill(copy.compareAttempt, { value: slot.attempt ?? 0 })];
  parts.push(costText(slot.cost, copy));
  if (typeof slot.latencyMs === "number" && Number.isFinite(slot.latencyMs)) {
    parts.push(`${(slot.latencyMs / 1000).toFixed(2)} ${copy.compareLatencyUnit}`);
  }
  return parts.join(" / ");
}
