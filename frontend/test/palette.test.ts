// Every look of every accent keeps the palette's rules: the foreground by contrast, readable text, overlay and
// accent colours, the shared colours and the chart steps; the default accent is the design's table in full.
import { describe, expect, test } from "vitest";
import palette from "../../src/theme_tokens/embedded/accent_palette.json";
import { contrastForeground, contrastRatio } from "../src/shared/theme";

type Vars = Record<string, string>;
type Preset = { color: string; light: Vars; dark: Vars };
const presets = palette.presets as unknown as Record<string, Preset>;
const looks = ["light", "dark"] as const;

const VARIABLES = [
  "--primary", "--primary-foreground", "--primary-hover", "--primary-text", "--primary-text-hover", "--ring",
  "--accent", "--accent-foreground", "--accent-hover", "--sidebar-primary", "--sidebar-primary-foreground",
  "--sidebar-ring", "--sidebar-accent", "--sidebar-accent-foreground", "--sidebar-hover", "--sidebar-active-hover",
  "--chart-1", "--chart-2", "--chart-3", "--chart-4", "--chart-5", "--overlay-recording", "--overlay-status",
  "--overlay-glow", "--overlay-armed", "--overlay-armed-fg", "--overlay-hover-bg", "--overlay-hover-glow",
];
const OVERLAY = ["--overlay-recording", "--overlay-status", "--overlay-glow", "--overlay-armed", "--overlay-armed-fg", "--overlay-hover-glow"];

const allLooks = Object.entries(presets).flatMap(([key, p]) => looks.map((look) => [key, look, p] as const));

test("the palette has every family with every shade, each in both looks", () => {
  expect(Object.keys(presets)).toEqual(palette.families.flatMap((f) => palette.shades.map((s) => `${f}-${s}`)));
  expect(allLooks).toHaveLength(132);
});

describe.each(allLooks)("%s %s", (_key, look, preset) => {
  const v = preset[look];
  const surfaces = palette.surfaces[look];
  test("holds the 28 variables in order, each a six-digit colour", () => {
    expect(Object.keys(v)).toEqual(VARIABLES);
    for (const value of [preset.color, ...Object.values(v)]) expect(value).toMatch(/^#[0-9a-f]{6}$/);
  });
  test("keeps the shared colours", () => {
    expect([v["--primary"], v["--sidebar-primary"]]).toEqual([preset.color, preset.color]);
    const fg = contrastForeground(preset.color);
    expect([v["--primary-foreground"], v["--sidebar-primary-foreground"]]).toEqual([fg, fg]);
    for (const name of ["--ring", "--sidebar-ring", "--chart-1"]) expect(v[name], name).toBe(v["--primary-text"]);
    expect(new Set(OVERLAY.map((name) => v[name])).size).toBe(1);
    expect(v["--overlay-hover-bg"]).toBe(surfaces.overlay);
    if (look === "dark") expect(v["--sidebar-accent"]).toBe(v["--accent"]);
  });
  test("reads at 4.5:1 where it must", () => {
    const textSurface = look === "light" ? surfaces.background : surfaces.card;
    expect(contrastRatio(v["--primary-text"]!, textSurface)).toBeGreaterThanOrEqual(4.5);
    expect(contrastRatio(v["--overlay-recording"]!, surfaces.overlay)).toBeGreaterThanOrEqual(4.5);
    expect(contrastRatio(v["--accent-foreground"]!, v["--accent"]!)).toBeGreaterThanOrEqual(4.5);
  });
  test("steps the charts away from the surface", () => {
    const white = [1, 2, 3, 4, 5].map((i) => contrastRatio(v[`--chart-${i}`]!, "#ffffff"));
    for (let i = 1; i < white.length; i++) {
      // Darker in the light look means more contrast with white; lighter in the dark look, less.
      if (look === "light") expect(white[i]!).toBeGreaterThan(white[i - 1]!);
      else expect(white[i]!).toBeLessThan(white[i - 1]!);
    }
  });
});

test("the default accent is the design's table in full", () => {
  // variable: light, dark
  const table: [string, string, string][] = [
    ["--primary", "#00a6f4", "#00a6f4"],
    ["--primary-foreground", "#000000", "#000000"],
    ["--primary-hover", "#1fb1f5", "#1fb1f5"],
    ["--primary-text", "#0076ad", "#00a6f4"],
    ["--primary-text-hover", "#006898", "#1fb1f5"],
    ["--ring", "#0076ad", "#00a6f4"],
    ["--accent", "#e8f7fe", "#0f2f40"],
    ["--accent-foreground", "#0070a3", "#00aeff"],
    ["--accent-hover", "#d6f1fd", "#0d3e56"],
    ["--sidebar-primary", "#00a6f4", "#00a6f4"],
    ["--sidebar-primary-foreground", "#000000", "#000000"],
    ["--sidebar-ring", "#0076ad", "#00a6f4"],
    ["--sidebar-accent", "#e0f4fe", "#0f2f40"],
    ["--sidebar-accent-foreground", "#0070a3", "#00a6f4"],
    ["--sidebar-hover", "#f5fbff", "#111e26"],
    ["--sidebar-active-hover", "#d1effd", "#0e384e"],
    ["--chart-1", "#0076ad", "#00a6f4"],
    ["--chart-2", "#00618e", "#2eb6f6"],
    ["--chart-3", "#004d70", "#59c5f8"],
    ["--chart-4", "#003b57", "#80d3fa"],
    ["--chart-5", "#00293d", "#a6e0fb"],
    ...OVERLAY.filter((n) => n !== "--overlay-hover-glow").map((n) => [n, "#007db8", "#00a6f4"] as [string, string, string]),
    ["--overlay-hover-bg", "#ffffff", "#121519"],
    ["--overlay-hover-glow", "#007db8", "#00a6f4"],
  ];
  const sky = presets["sky-500"]!;
  expect(table.map(([n]) => n)).toEqual(VARIABLES);
  expect(table.map(([n, light, dark]) => [n, sky.light[n], sky.dark[n]])).toEqual(table);
});

test("the preset colours and the telling overlay colours are the design's", () => {
  const colours: Record<string, string[]> = {
    slate: ["#90a1b9", "#62748e", "#45556c"], gray: ["#99a1af", "#6a7282", "#4a5565"],
    zinc: ["#9f9fa9", "#71717b", "#52525c"], neutral: ["#a1a1a1", "#737373", "#525252"],
    stone: ["#a6a09b", "#79716b", "#57534d"], red: ["#ff6467", "#fb2c36", "#e7000b"],
    orange: ["#ff8904", "#ff6900", "#f54900"], amber: ["#ffb900", "#fe9a00", "#e17100"],
    yellow: ["#fdc700", "#f0b100", "#d08700"], lime: ["#9ae600", "#7ccf00", "#5ea500"],
    green: ["#05df72", "#00c950", "#00a63e"], emerald: ["#00d492", "#00bc7d", "#009966"],
    teal: ["#00d5be", "#00bba7", "#009689"], cyan: ["#00d3f2", "#00b8db", "#0092b8"],
    sky: ["#00bcff", "#00a6f4", "#0084d1"], blue: ["#51a2ff", "#2b7fff", "#155dfc"],
    indigo: ["#7c86ff", "#615fff", "#4f39f6"], violet: ["#a684ff", "#8e51ff", "#7f22fe"],
    purple: ["#c27aff", "#ad46ff", "#9810fa"], fuchsia: ["#ed6aff", "#e12afb", "#c800de"],
    pink: ["#fb64b6", "#f6339a", "#e60076"], rose: ["#ff637e", "#ff2056", "#ec003f"],
  };
  for (const [family, three] of Object.entries(colours)) {
    expect(palette.shades.map((s) => presets[`${family}-${s}`]!.color), family).toEqual(three);
  }
  const telling: [string, string, string][] = [
    ["sky-500", "#007db8", "#00a6f4"],
    ["slate-400", "#60789a", "#90a1b9"],
    ["yellow-400", "#8f7000", "#fdc700"],
    ["red-600", "#e7000b", "#ff000d"],
  ];
  for (const [key, light, dark] of telling) {
    expect([presets[key]!.light["--overlay-recording"], presets[key]!.dark["--overlay-recording"]], key).toEqual([light, dark]);
  }
});
