// The transcription page's rules that hold without a page: language options, the catalogue's order and the retry
// limits the native settings check enforces too.
import type { Settings } from "../shared/command";
import { SPEECH_LANGUAGES } from "./speechLanguages";

export type Option = { value: string; label: string };
export type RetrySettings = {
  automaticRetries: boolean;
  additionalRetries: number;
  connectTimeoutMs: number;
  requestTimeoutMs: number;
  initialRetryDelayMs: number;
  maxRetryDelayMs: number;
  totalOperationTimeoutMs: number;
};
export type RetryField = Exclude<keyof RetrySettings, "automaticRetries">;

export const DEFAULT_RETRY: RetrySettings = {
  automaticRetries: true,
  additionalRetries: 3,
  connectTimeoutMs: 8000,
  requestTimeoutMs: 20000,
  initialRetryDelayMs: 500,
  maxRetryDelayMs: 3000,
  totalOperationTimeoutMs: 720000,
};

// The record as stored, with the defaults standing in for fields an older or damaged record lacks.
export function retryOf(settings: Settings): RetrySettings {
  const r = settings.retry;
  return r && typeof r === "object" && !Array.isArray(r) ? { ...DEFAULT_RETRY, ...(r as Partial<RetrySettings>) } : { ...DEFAULT_RETRY };
}

const collatorFor = (locale: string) => new Intl.Collator(locale, { sensitivity: "base" });

export function speechLanguageOptions(autoLabel: string, locale: string, current: unknown): Option[] {
  const native = locale.startsWith("ru");
  const collator = collatorFor(locale);
  const options = SPEECH_LANGUAGES.map((l) => ({ value: l.code, label: `${native ? l.native : l.nameEn} (${l.code})` }));
  options.sort((a, b) => collator.compare(a.label, b.label));
  const out: Option[] = [{ value: "auto", label: autoLabel }, ...options];
  if (typeof current === "string" && current !== "" && current !== "auto" && !out.some((o) => o.value === current)) {
    out.push({ value: current, label: current });
  }
  return out;
}

export type CatalogueModel = { id: string; name?: string | null };

export function catalogueOptions(models: CatalogueModel[], locale: string): Option[] {
  const collator = new Intl.Collator(locale, { sensitivity: "base", numeric: true });
  const byId = new Intl.Collator("en");
  return models
    .map((m) => ({ value: m.id, label: typeof m.name === "string" && m.name !== "" ? m.name : m.id }))
    .sort((a, b) => collator.compare(a.label, b.label) || byId.compare(a.value, b.value));
}

// Only well-formed entries: an answer from the provider's catalogue never breaks the page.
export function catalogueModels(answer: unknown): CatalogueModel[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (m): m is CatalogueModel => !!m && typeof m === "object" && typeof (m as { id?: unknown }).id === "string",
  );
}

export function parseWholeNumber(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  return Number.isInteger(value) && Math.abs(value) <= Number.MAX_SAFE_INTEGER ? value : null;
}

export function isValidRetryValue(field: RetryField, v: number, settings: Settings): boolean {
  const r = retryOf(settings);
  switch (field) {
    case "additionalRetries":
      return v >= 0 && v <= 5;
    case "connectTimeoutMs":
      return v >= 8000;
    case "requestTimeoutMs":
      return v >= 5000 && v <= r.totalOperationTimeoutMs;
    case "initialRetryDelayMs":
    case "maxRetryDelayMs":
      return v >= 0;
    case "totalOperationTimeoutMs":
      return v >= 60000 && v >= r.requestTimeoutMs;
  }
}

export function commitRetryField(
  field: RetryField,
  text: string,
  settings: Settings,
  onChange: (patch: Settings) => void,
): boolean {
  const v = parseWholeNumber(text);
  if (v === null || !isValidRetryValue(field, v, settings)) return false;
  const r = retryOf(settings);
  if (v !== r[field]) onChange({ retry: { ...(settings.retry as object), ...r, [field]: v } });
  return true;
}
