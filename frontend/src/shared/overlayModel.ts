// What the overlay pill shows, worked out from the snapshot alone, and the level bars' arithmetic. Kept apart from
// the component so the rules can be checked without a page.
import { errorCodeText, fill, type UiTextCatalogue } from "./texts";

export type SessionState = { kind: string; attempt?: number; code?: string; message?: string };
export type OverlaySnapshot = {
  revision: number;
  generation: number;
  epoch: number;
  visible: boolean;
  state: SessionState;
  limitReached?: boolean;
};

export const INITIAL_SNAPSHOT: OverlaySnapshot = {
  revision: 0,
  generation: 0,
  epoch: 0,
  visible: false,
  state: { kind: "idle" },
};

const RECORDING = new Set(["startingRecording", "recording"]);
const BUSY = new Set([
  "startingRecording",
  "recording",
  "stoppingRecording",
  "saving",
  "processingAudio",
  "transcribing",
  "retryWaiting",
]);
const LIMIT_APPLIES = new Set(["startingRecording", "recording", "stoppingRecording", "saving"]);

const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A payload from the wire as a snapshot; anything that does not look like one is refused.
export function readSnapshot(payload: unknown): OverlaySnapshot | null {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.revision !== "number" || !Number.isFinite(p.revision)) return null;
  const state =
    p.state !== null && typeof p.state === "object" && typeof (p.state as SessionState).kind === "string"
      ? (p.state as SessionState)
      : { kind: "idle" };
  return {
    revision: p.revision,
    generation: num(p.generation),
    epoch: num(p.epoch),
    visible: p.visible === true,
    state,
    limitReached: p.limitReached === true,
  };
}

// The revision rule: a snapshot counts only when it is newer than every one applied since mount, whatever the
// order in which events and the first read arrive.
export function takeSnapshot(
  held: OverlaySnapshot,
  lastRevision: number,
  payload: unknown,
): { snapshot: OverlaySnapshot; lastRevision: number } | null {
  const incoming = readSnapshot(payload);
  if (!incoming || incoming.revision <= lastRevision) return null;
  return { snapshot: incoming.revision > held.revision ? incoming : held, lastRevision: incoming.revision };
}

export type OverlayView = {
  recording: boolean;
  busy: boolean;
  cancelTargetValid: boolean;
  shown: boolean;
  failed: boolean;
};

export function overlayView(s: OverlaySnapshot): OverlayView {
  const kind = s.state.kind;
  const busy = BUSY.has(kind);
  return {
    recording: RECORDING.has(kind),
    busy,
    cancelTargetValid: s.generation > 0 && s.epoch > 0,
    shown: s.visible && (busy || kind === "failed"),
    failed: kind === "failed",
  };
}

function attemptText(n: number | undefined, copy: UiTextCatalogue): string {
  return n === undefined || n <= 1 ? copy.overlayTranscribing : fill(copy.overlayRetry, { attempt: n });
}

export function overlayStatusText(s: OverlaySnapshot, copy: UiTextCatalogue): string {
  if (!s.visible) return "";
  const { kind, attempt, code, message } = s.state;
  if (s.limitReached === true && LIMIT_APPLIES.has(kind)) return copy.overlayRecordingLimit;
  const n = typeof attempt === "number" && Number.isFinite(attempt) ? attempt : undefined;
  switch (kind) {
    case "startingRecording":
    case "recording":
      return copy.overlayRecording;
    case "stoppingRecording":
    case "saving":
      return copy.overlaySaving;
    case "processingAudio":
      return copy.overlayProcessing;
    case "transcribing":
      return attemptText(n, copy);
    case "retryWaiting":
      return attemptText(n === undefined ? undefined : n + 1, copy);
    case "failed":
      return errorCodeText(code, copy, message);
    default:
      return "";
  }
}

// 0:00, 0:59, 1:00, 12:05.
export function elapsedText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export const BAR_COUNT = 28;
export const BAR_GAP = 1.5;
export const METER_INTERVAL_MS = 62;
const SMOOTHING_SECONDS = 0.08;

// The newest 28 levels, newest at the right, shaped so that quiet speech still moves the bars.
export function barTargets(levels: readonly unknown[]): number[] {
  const start = Math.max(0, levels.length - BAR_COUNT);
  const out: number[] = [];
  for (let i = 0; i < BAR_COUNT; i++) {
    const raw = levels[start + i];
    const v = typeof raw === "number" && Number.isFinite(raw) ? Math.min(1, Math.max(0, raw)) : 0;
    out.push(Math.min(1, Math.sqrt(v) * 1.35));
  }
  return out;
}

// One frame of smoothing; the time constant keeps the motion the same at any frame rate.
export function smoothBars(previous: readonly number[], targets: readonly number[], step: number, reducedMotion: boolean) {
  const s = Math.min(0.05, Math.max(0.001, step));
  const factor = reducedMotion ? 1 : 1 - Math.exp(-s / SMOOTHING_SECONDS);
  return targets.map((t, i) => {
    const p = previous[i];
    if (p === undefined) return t;
    return Math.min(1, Math.max(0, p + (t - p) * factor));
  });
}

export type BarRect = { x: number; y: number; width: number; height: number; radius: number };

export function barGeometry(values: readonly number[], width: number, height: number): BarRect[] {
  const barWidth = Math.max(2, (width - BAR_GAP * (BAR_COUNT - 1)) / BAR_COUNT);
  return values.map((v, i) => {
    const half = Math.max(1.5, (height / 2) * v);
    return {
      x: i * (barWidth + BAR_GAP),
      y: height / 2 - half,
      width: barWidth,
      height: half * 2,
      radius: Math.min(2.5, barWidth / 2, half),
    };
  });
}
