// The audio page's rules that hold without a page: level figures, shortcut texts, the cue bank and filter slots.

export function peakDb(peak: number): number {
  return !(peak > 1e-9) ? -Infinity : 20 * Math.log10(peak);
}

export function levelPercent(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
}

export function clippingText(peak: number, clipCount: number, text: string): string | null {
  return clipCount > 0 || peak >= 0.999 ? text : null;
}

type KeyLike = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "metaKey" | "shiftKey">;

export function shortcutKeyName(e: Pick<KeyboardEvent, "code">): string | null {
  const code = e.code;
  if (code === "Space") return "Space";
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^F([1-9]|1[0-2])$/.test(code)) return code;
  if (code === "Enter" || code === "Tab") return code;
  return null;
}

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "OS"]);

export function shortcutText(e: KeyLike): string | null {
  if (MODIFIER_KEYS.has(e.key)) return null;
  const name = shortcutKeyName(e);
  if (name === null) return null;
  const held = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.metaKey && "Super", e.shiftKey && "Shift"].filter(
    (m): m is string => typeof m === "string",
  );
  return held.length === 0 ? null : [...held, name].join("+");
}

export type CueClip = { samples: Float32Array; durationMs: number; peaks: number[] };
export type CueFamily = "classic" | "soft" | "warm";
export type CueBank = { sampleRate: number } & Record<CueFamily, { start: CueClip; stop: CueClip }>;
export const CUE_FAMILIES: readonly CueFamily[] = ["classic", "soft", "warm"];

export function cuePeaks(samples: Float32Array, sampleRate: number): number[] {
  const w = Math.round(0.18 * sampleRate);
  const n = samples.length;
  const bars: number[] = [];
  for (let i = 0; i < 28; i++) {
    const from = Math.floor((i * w) / 28);
    const to = Math.min(n, Math.floor(((i + 1) * w) / 28));
    let m = 0;
    for (let j = from; j < to; j++) m = Math.max(m, Math.abs(samples[j]!));
    bars.push(Math.min(100, (100 * m) / 0.39));
  }
  return bars;
}

function bytesOf(data: unknown): Uint8Array {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (Array.isArray(data) && data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(data);
  throw new Error("Unexpected cue bank data");
}

export function parseCueBank(data: unknown): CueBank {
  const bytes = bytesOf(data);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.byteLength < 4) throw new Error("Invalid cue sample rate");
  const sampleRate = view.getUint32(0, true);
  if (sampleRate < 8000 || sampleRate > 96000) throw new Error("Invalid cue sample rate");
  let at = 4;
  const clip = (): CueClip => {
    if (at + 2 > bytes.byteLength) throw new Error("Invalid cue clip length");
    const n = view.getUint16(at, true);
    at += 2;
    if (n === 0 || n > sampleRate / 4 || at + 2 * n > bytes.byteLength) throw new Error("Invalid cue clip length");
    const samples = new Float32Array(n);
    for (let i = 0; i < n; i++) samples[i] = view.getInt16(at + 2 * i, true) / 32767;
    at += 2 * n;
    return { samples, durationMs: Math.round((1000 * n) / sampleRate), peaks: cuePeaks(samples, sampleRate) };
  };
  const families = {} as Record<CueFamily, { start: CueClip; stop: CueClip }>;
  for (const f of CUE_FAMILIES) {
    const start = clip();
    families[f] = { start, stop: clip() };
  }
  if (at !== bytes.byteLength) throw new Error("Unexpected cue bank data");
  return { sampleRate, ...families };
}

export function chainCues(start: Float32Array, stop: Float32Array, sampleRate: number): Float32Array {
  const d = Math.round(0.58 * sampleRate);
  const out = new Float32Array(Math.max(d + stop.length, start.length));
  out.set(start, 0);
  out.set(stop, d);
  return out;
}

export type FilterSlot = { id: string; kind: string; enabled: boolean } & Record<string, unknown>;

export function setFilterEnabled(order: FilterSlot[], kind: string, on: boolean): FilterSlot[] {
  if (order.some((s) => s.kind === kind)) return order.map((s) => (s.kind === kind ? { ...s, enabled: on } : s));
  return [...order, { id: kind, kind, enabled: on }];
}

export function isFilterEnabled(order: FilterSlot[], kind: string): boolean {
  return order.some((s) => s.kind === kind && s.enabled === true);
}

// The pause label's number in the interface language's own format.
export function pauseSeconds(maxPauseMs: number, language: "ru" | "en"): string {
  return new Intl.NumberFormat(language).format(maxPauseMs / 1000);
}
