// The light and dark looks and the accent colour written onto the page from the shared palette.
import palette from "../../../src/theme_tokens/embedded/accent_palette.json";

export type AccentColor = { family: string; shade: number };
export type Look = "light" | "dark";
type Preset = { color: string; light: Record<string, string>; dark: Record<string, string> };

const presets = palette.presets as unknown as Record<string, Preset>;
export const accentFamilies: readonly string[] = palette.families;
export const accentShades: readonly number[] = palette.shades;
export const defaultAccent: AccentColor = palette.default;

export function isAccentColor(value: unknown): value is AccentColor {
  if (value === null || typeof value !== "object") return false;
  const v = value as { family?: unknown; shade?: unknown };
  return (
    typeof v.family === "string" &&
    typeof v.shade === "number" &&
    Object.prototype.hasOwnProperty.call(presets, `${v.family}-${v.shade}`)
  );
}

export function accentPreset(accent: unknown = defaultAccent): Preset {
  const a = isAccentColor(accent) ? accent : defaultAccent;
  return presets[`${a.family}-${a.shade}`]!;
}

export function applyAccentVariables(look: Look, accent: unknown = defaultAccent): void {
  const style = document.documentElement.style;
  for (const [name, value] of Object.entries(accentPreset(accent)[look])) style.setProperty(name, value);
}

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

export function resolvedTheme(theme: unknown): Look {
  return theme === "dark" || (theme === "system" && systemPrefersDark()) ? "dark" : "light";
}

export function applyTheme(theme: unknown, accent: unknown): void {
  const look = resolvedTheme(theme);
  const root = document.documentElement;
  root.classList.toggle("dark", look === "dark");
  root.setAttribute("data-theme", look);
  applyAccentVariables(look, accent);
}

export function followSystemTheme(theme: unknown, accent: unknown): () => void {
  if (theme !== "system" || typeof matchMedia !== "function") return () => {};
  const query = matchMedia(DARK_QUERY);
  const onChange = () => applyTheme("system", accent);
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

export function contrastRatio(a: string, b: string): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function contrastForeground(color: string): "#ffffff" | "#000000" {
  return contrastRatio(color, "#ffffff") >= contrastRatio(color, "#000000") ? "#ffffff" : "#000000";
}
