#!/usr/bin/env python3
"""Writes embedded/accent_palette.json, the accent palette the pages and the native HUD share.

Each preset derives its 28 theme variables from the accent colour: text and overlay colours are darkened (light
theme) or lightened (dark theme) until they reach a 4.5:1 contrast with the overlay surface; tints are mixes of
the accent with the theme's card surface. Run it again after changing a base colour."""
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


def mix(a, b, amount):
    return [x * amount + y * (1 - amount) for x, y in zip(a, b)]


def readable(color, surface, dark):
    """The accent moved towards black (light theme) or white (dark theme) until it reads on the surface."""
    target = [255, 255, 255] if dark else [0, 0, 0]
    for step in range(0, 101):
        candidate = [round(c) for c in mix(target, color, step / 100)]
        if contrast(candidate, surface) >= 4.5:
            return candidate
    return target


def theme_vars(color, theme, key):
    dark = theme == "dark"
    card = rgb(SURFACES[theme]["card"])
    overlay_hex = FIXED_OVERLAY.get((key, theme))
    overlay = rgb(overlay_hex) if overlay_hex else readable(color, card, dark)
    on_primary = "#ffffff" if contrast(color, [255, 255, 255]) >= contrast(color, [11, 14, 17]) else "#0b0e11"
    hover = mix([255, 255, 255] if dark else [0, 0, 0], color, 0.12)
    text_hover = mix([255, 255, 255] if dark else [0, 0, 0], overlay, 0.15)
    accent = mix(color, card, 0.16 if dark else 0.12)
    accent_hover = mix(color, card, 0.24 if dark else 0.18)
    sidebar_hover = mix(color, card, 0.08)
    sidebar_active_hover = mix(color, card, 0.2)
    charts = [color, overlay, mix(color, card, 0.7), mix(color, card, 0.45), mix(overlay, card, 0.55)]
    values = {
        "--primary": color, "--primary-foreground": rgb(on_primary), "--primary-hover": hover,
        "--primary-text": overlay, "--primary-text-hover": text_hover, "--ring": color, "--accent": accent,
        "--accent-foreground": overlay, "--accent-hover": accent_hover, "--sidebar-primary": color,
        "--sidebar-primary-foreground": rgb(on_primary), "--sidebar-ring": color, "--sidebar-accent": accent,
        "--sidebar-accent-foreground": overlay, "--sidebar-hover": sidebar_hover,
        "--sidebar-active-hover": sidebar_active_hover,
    }
    for i, chart in enumerate(charts, start=1):
        values[f"--chart-{i}"] = chart
    for name in ["--overlay-recording", "--overlay-status", "--overlay-glow", "--overlay-armed",
                 "--overlay-armed-fg"]:
        values[name] = overlay
    values["--overlay-hover-bg"] = card
    values["--overlay-hover-glow"] = overlay
    return {name: hex_of(value) for name, value in values.items()}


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
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "embedded", "accent_palette.json")
    with open(target, "w", encoding="utf-8", newline="\n") as out:
        json.dump(palette, out, indent=2, ensure_ascii=False)
        out.write("\n")


if __name__ == "__main__":
    main()
