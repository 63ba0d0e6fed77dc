// The interface texts in English and Russian, the language choice and the failure-to-text rule. The documents are
// the very ones the native side embeds.
import en from "../../../src/app/locale/embedded/ui_text_en.json";
import ru from "../../../src/app/locale/embedded/ui_text_ru.json";
import errorKeys from "../../../src/app/locale/embedded/error_translation_keys.json";

export type UiTextCatalogue = typeof en;
export type UiLanguage = "ru" | "en";

export const catalogues: { en: UiTextCatalogue; ru: UiTextCatalogue } = { en, ru: ru as UiTextCatalogue };
export const errorTextKeys: Record<string, string> = errorKeys;

export const appIdentity = { name: "Murmia", localBuildName: "Murmia (Local build)" } as const;
export const productName = appIdentity.name;

function defaultSystemLocale(): string {
  const g = globalThis as { __MURMIA_SYSTEM_UI_LOCALE__?: unknown; navigator?: { language?: string } };
  if (typeof g.__MURMIA_SYSTEM_UI_LOCALE__ === "string") return g.__MURMIA_SYSTEM_UI_LOCALE__;
  return g.navigator?.language ?? "en";
}

export function resolveUiLanguage(setting: unknown, systemLocale: string = defaultSystemLocale()): UiLanguage {
  if (setting === "ru" || setting === "en") return setting;
  return systemLocale.toLowerCase().startsWith("ru") ? "ru" : "en";
}

export const textsFor = (language: string): UiTextCatalogue => (language === "en" ? catalogues.en : catalogues.ru);
export const textsForSetting = (setting: unknown): UiTextCatalogue => textsFor(resolveUiLanguage(setting));

export function setDocumentLanguage(language: UiLanguage): void {
  document.documentElement.lang = language;
}

// Fills the first occurrence of a placeholder; the value goes in as text, never as markup.
export function fill(text: string, values: Record<string, string | number>): string {
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.replace(`{${name}}`, () => String(value));
  return out;
}

const TRUNCATION_HINTS = ["truncated", "maximum size", "maximum recording size"];
// The page host's own refusals of a call ("Command <name> not allowed by ACL", "Command <name> not found") speak of
// the program's inside, not to its user: they read as an unknown error.
const HOST_REFUSAL = /^Command \S.* not (allowed by ACL|found)$/s;

export function errorCodeText(code: unknown, copy: UiTextCatalogue, fallback?: unknown): string {
  const fb = typeof fallback === "string" ? fallback : "";
  if (code === "RecordingTooLarge" && TRUNCATION_HINTS.some((h) => fb.toLowerCase().includes(h))) {
    return copy.errTruncated;
  }
  if (typeof code === "string" && Object.prototype.hasOwnProperty.call(errorTextKeys, code)) {
    const key = errorTextKeys[code] as keyof UiTextCatalogue;
    if (Object.prototype.hasOwnProperty.call(copy, key)) return copy[key];
  }
  if (fb.trim() !== "" && !HOST_REFUSAL.test(fb.trim())) return fb;
  return copy.errUnknown;
}

export function errorText(failure: unknown, copy: UiTextCatalogue): string {
  if (typeof failure === "string") return errorCodeText(failure, copy, failure);
  if (failure !== null && typeof failure === "object") {
    const f = failure as { code?: unknown; message?: unknown; detail?: unknown };
    return errorCodeText(f.code, copy, f.message !== undefined ? f.message : f.detail);
  }
  return copy.errUnknown;
}

export function labelledMessage(kind: string, copy: UiTextCatalogue, text: string): string {
  return `${kind === "error" ? copy.errorLabel : copy.successLabel}: ${text}`;
}

export function updateOutcomeText(outcome: unknown, copy: UiTextCatalogue): string {
  switch (outcome) {
    case "none":
      return copy.updateNone;
    case "available":
      return copy.updateAvailable;
    case "installed":
      return copy.updateInstalled;
    case "busy":
      return copy.updateBusy;
    case "deferred":
      return copy.updateDeferred;
    default:
      return copy.updateFailed;
  }
}

export function presetDisplayName(preset: { id?: string; name?: string }, copy: UiTextCatalogue): string {
  if (preset.id === "stt-fast") return copy.presetSttFast;
  if (preset.id === "stt-optimized") return copy.presetSttOptimized;
  return preset.name ?? "";
}
