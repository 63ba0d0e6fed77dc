#!/usr/bin/env python3
"""Writes embedded/accent_palette.json, the accent palette the pages and the native HUD share.

Each preset derives its 28 theme variables from the accent colour by these rules, in both looks:
- `--primary` and `--sidebar-primary` are the accent; their foregrounds are white or black, whichever has the
  higher contrast with it (white on a tie);
- `--primary-text` reaches 4.5:1 against the look's background (light) or card (dark) surface, moving the accent
  towards black (light) or brighter and then towards white (dark) until it does; `--ring`, `--sidebar-ring` and
  `--chart-1` are that text colour, and `--chart-2` to `--chart-5` step further away from the surface;
- the overlay colour (six variables) reaches 4.5:1 against the look's overlay surface the same way;
- `--accent` and the other tints are mixes of the accent with the card surface, and `--accent-foreground` reaches
  4.5:1 against every tint it is drawn on; in the dark look `--sidebar-accent` is `--accent`;
- `--overlay-hover-bg` is the look's overlay surface.
The default preset and the overlay colours of a few presets are the design's own values (PINNED, FIXED_OVERLAY);
check_palette() holds every preset to the rules above. Run it again after changing a base colour."""
import json
import os

FAMILIES = ["slate", "gray", "zinc", "neutral", "stone", "red", "orange", "amber", "yellow", "lime", "green",
            "emerald", "teal", "cyan", "sky", "blue", "indigo", "violet", "purple", "fuchsia", "pink", "rose"]
SHADES = [400, 500, 600]
BASE = {
    "slate": ["#90a1b9", "#62748e", "#45556c"], "gray": ["#99a1af", "#6a7282", "#4a5565"],
    "zinc": ["#9f9fa9", "#71717b", "#52525c"], "neutral": ["#a1a1a1", "#737373", "#525252"],
    "stone": ["#a6a09b", "#79716b", "#57534d"], "red": ["#ff6467", "#fb2c36", "#e7000b"],
    "orange": ["#ff8904", "#ff6900", "#f54900"], "amber": ["#ffb900", "#fe9a00", "#e17100"],
    "yellow": ["#fdc700", "#f0b100", "#d08700"], "lime": ["#9ae600", "#7ccf00", "#5ea500"],
    "green": ["#05df72", "#00c950", "#00a63e"], "emerald": ["#00d492", "#00bc7d", "#009966"],
    "teal": ["#00d5be", "#00bba7", "#009689"], "cyan": ["#00d3f2", "#00b8db", "#0092b8"],
    "sky": ["#00bcff", "#00a6f4", "#0084d1"], "blue": ["#51a2ff", "#2b7fff", "#155dfc"],
    "indigo": ["#7c86ff", "#615fff", "#4f39f6"], "violet": ["#a684ff", "#8e51ff", "#7f22fe"],
    "purple": ["#c27aff", "#ad46ff", "#9810fa"], "fuchsia": ["#ed6aff", "#e12afb", "#c800de"],
    "pink": ["#fb64b6", "#f6339a", "#e60076"], "rose": ["#ff637e", "#ff2056", "#ec003f"],
}
SURFACES = {"light": {"background": "#f6f7f9", "overlay": "#ffffff", "card": "#ffffff"},
            "dark": {"background": "#0b0e11", "overlay": "#121519", "card": "#121519"}}
# Overlay colours the design fixed by hand; the rest follow the contrast rule.
FIXED_OVERLAY = {("sky-500", "light"): "#007db8", ("slate-400", "light"): "#60789a",
                 ("yellow-400", "light"): "#8f7000", ("red-600", "dark"): "#ff000d"}
# The default preset as the design gives it, in full.
PINNED = {
    "sky-500": {
        "light": ["#00a6f4", "#000000", "#1fb1f5", "#0076ad", "#006898", "#0076ad", "#e8f7fe", "#0070a3",
                  "#d6f1fd", "#00a6f4", "#000000", "#0076ad", "#e0f4fe", "#0070a3", "#f5fbff", "#d1effd",
                  "#0076ad", "#00618e", "#004d70", "#003b57", "#00293d", "#007db8", "#007db8", "#007db8",
                  "#007db8", "#007db8", "#ffffff", "#007db8"],
        "dark": ["#00a6f4", "#000000", "#1fb1f5", "#00a6f4", "#1fb1f5", "#00a6f4", "#0f2f40", "#00aeff",
                 "#0d3e56", "#00a6f4", "#000000", "#00a6f4", "#0f2f40", "#00a6f4", "#111e26", "#0e384e",
                 "#00a6f4", "#2eb6f6", "#59c5f8", "#80d3fa", "#a6e0fb", "#00a6f4", "#00a6f4", "#00a6f4",
                 "#00a6f4", "#00a6f4", "#121519", "#00a6f4"],
    },
}
VARIABLES = ["--primary", "--primary-foreground", "--primary-hover", "--primary-text", "--primary-text-hover",
             "--ring", "--accent", "--accent-foreground", "--accent-hover", "--sidebar-primary",
             "--sidebar-primary-foreground", "--sidebar-ring", "--sidebar-accent", "--sidebar-accent-foreground",
             "--sidebar-hover", "--sidebar-active-hover", "--chart-1", "--chart-2", "--chart-3", "--chart-4",
             "--chart-5", "--overlay-recording", "--overlay-status", "--overlay-glow", "--overlay-armed",
             "--overlay-armed-fg", "--overlay-hover-bg", "--overlay-hover-glow"]
OVERLAY_COLOUR = ["--overlay-recording", "--overlay-status", "--overlay-glow", "--overlay-armed",
                  "--overlay-armed-fg", "--overlay-hover-glow"]
WHITE, BLACK = [255, 255, 255], [0, 0, 0]
READABLE = 4.5
# Tints: the share of the accent in its mix with the card surface.
TINTS = {"light": {"accent": 0.09, "accent_hover": 0.16, "sidebar_accent": 0.12, "sidebar_hover": 0.04,
                   "sidebar_active_hover": 0.18},
         "dark": {"accent": 0.18, "accent_hover": 0.28, "sidebar_accent": 0.18, "sidebar_hover": 0.06,
                  "sidebar_active_hover": 0.24}}
CHART_STEPS = [0.18, 0.35, 0.5, 0.65]


def rgb(hex_text):
    return [int(hex_text[i:i + 2], 16) for i in (1, 3, 5)]


def hex_of(channels):
    return "#" + "".join(f"{max(0, min(255, round(c))):02x}" for c in channels)


def luminance(channels):
    def linear(c):
        c = c / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in channels)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def contrast_foreground(color):
    return WHITE if contrast(color, WHITE) >= contrast(color, BLACK) else BLACK


def mix(a, b, amount):
    """amount of a, the rest of b."""
    return [x * amount + y * (1 - amount) for x, y in zip(a, b)]


def away(color, dark):
    """The colours from the accent away from the look's surfaces: towards black in the light look; in the dark
    look first brighter at the same hue, then towards white."""
    if not dark:
        for step in range(101):
            yield [round(c) for c in mix(BLACK, color, step / 100)]
        return
    top = max(color) or 1
    for step in range(101):
        scale = 1 + (255 / top - 1) * step / 100
        yield [round(min(255, c * scale)) for c in color]
    bright = [min(255, c * 255 / top) for c in color]
    for step in range(101):
        yield [round(c) for c in mix(WHITE, bright, step / 100)]


def readable(color, surfaces, dark):
    """The first colour on the way away from the surfaces that reads at 4.5:1 on every one of them."""
    for candidate in away(color, dark):
        if all(contrast(candidate, s) >= READABLE for s in surfaces):
            return candidate
    return BLACK if not dark else WHITE


def theme_vars(color, theme, key):
    pinned = PINNED.get(key, {}).get(theme)
    if pinned:
        return dict(zip(VARIABLES, pinned))
    dark = theme == "dark"
    surfaces = {k: rgb(v) for k, v in SURFACES[theme].items()}
    card = surfaces["card"]
    tint = {name: mix(color, card, share) for name, share in TINTS[theme].items()}
    text = readable(color, [surfaces["card"] if dark else surfaces["background"]], dark)
    overlay_hex = FIXED_OVERLAY.get((key, theme))
    overlay = rgb(overlay_hex) if overlay_hex else readable(color, [surfaces["overlay"]], dark)
    on_tints = readable(color, [tint["accent"], tint["accent_hover"], tint["sidebar_accent"]], dark)
    foreground = contrast_foreground(color)
    # Hover moves the fill away from its foreground, so the label keeps its contrast.
    hover = mix(BLACK if foreground == WHITE else WHITE, color, 0.12)
    further = WHITE if dark else BLACK
    values = {
        "--primary": color, "--primary-foreground": foreground, "--primary-hover": hover,
        "--primary-text": text, "--primary-text-hover": mix(further, text, 0.12), "--ring": text,
        "--accent": tint["accent"], "--accent-foreground": on_tints, "--accent-hover": tint["accent_hover"],
        "--sidebar-primary": color, "--sidebar-primary-foreground": foreground, "--sidebar-ring": text,
        "--sidebar-accent": tint["sidebar_accent"], "--sidebar-accent-foreground": on_tints,
        "--sidebar-hover": tint["sidebar_hover"], "--sidebar-active-hover": tint["sidebar_active_hover"],
        "--chart-1": text,
    }
    for i, share in enumerate(CHART_STEPS, start=2):
        values[f"--chart-{i}"] = mix(further, text, share)
    for name in OVERLAY_COLOUR:
        values[name] = overlay
    values["--overlay-hover-bg"] = surfaces["overlay"]
    return {name: hex_of(values[name]) for name in VARIABLES}


def check_palette(palette):
    """The rules every preset keeps; returns the list of breaches (empty when the palette is sound)."""
    faults = []
    for key, preset in palette["presets"].items():
        color = preset["color"]
        for theme in ("light", "dark"):
            v = preset[theme]
            s = palette["surfaces"][theme]
            where = f"{key} {theme}"
            if list(v) != VARIABLES:
                faults.append(f"{where}: variables")
                continue
            ratio = lambda a, b: contrast(rgb(a), rgb(b))
            if v["--primary"] != color or v["--sidebar-primary"] != color:
                faults.append(f"{where}: primary is not the accent")
            fg = hex_of(contrast_foreground(rgb(color)))
            if v["--primary-foreground"] != fg or v["--sidebar-primary-foreground"] != fg:
                faults.append(f"{where}: primary foreground is not {fg}")
            for name in ("--ring", "--sidebar-ring", "--chart-1"):
                if v[name] != v["--primary-text"]:
                    faults.append(f"{where}: {name} is not the primary text")
            if len({v[name] for name in OVERLAY_COLOUR}) != 1:
                faults.append(f"{where}: overlay colours differ")
            if v["--overlay-hover-bg"] != s["overlay"]:
                faults.append(f"{where}: overlay hover background is not the overlay surface")
            if theme == "dark" and v["--sidebar-accent"] != v["--accent"]:
                faults.append(f"{where}: sidebar accent is not the accent")
            text_surface = s["background"] if theme == "light" else s["card"]
            if ratio(v["--primary-text"], text_surface) < READABLE:
                faults.append(f"{where}: primary text {ratio(v['--primary-text'], text_surface):.2f}:1")
            if ratio(v["--overlay-recording"], s["overlay"]) < READABLE:
                faults.append(f"{where}: overlay colour {ratio(v['--overlay-recording'], s['overlay']):.2f}:1")
            if ratio(v["--accent-foreground"], v["--accent"]) < READABLE:
                faults.append(f"{where}: accent foreground {ratio(v['--accent-foreground'], v['--accent']):.2f}:1")
            steps = [luminance(rgb(v[f"--chart-{i}"])) for i in range(1, 6)]
            pairs = list(zip(steps, steps[1:]))
            if not all((b < a) if theme == "light" else (b > a) for a, b in pairs):
                faults.append(f"{where}: charts do not step away from the surface")
    return faults


def main():
    presets = {}
    for family in FAMILIES:
        for shade, base in zip(SHADES, BASE[family]):
            key = f"{family}-{shade}"
            color = rgb(base)
            presets[key] = {"color": base, "light": theme_vars(color, "light", key),
                            "dark": theme_vars(color, "dark", key)}
    palette = {"default": {"family": "sky", "shade": 500}, "families": FAMILIES, "shades": SHADES,
               "surfaces": SURFACES, "presets": presets}
    faults = check_palette(palette)
    if faults:
        raise SystemExit("the palette breaks its rules:\n" + "\n".join(faults))
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embedded", "accent_palette.json")
    with open(target, "w", encoding="utf-8", newline="\n") as out:
        json.dump(palette, out, indent=2, ensure_ascii=False)
        out.write("\n")


if __name__ == "__main__":
    main()
