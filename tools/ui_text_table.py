#!/usr/bin/env python3
"""Walks Markdown documents for interface texts quoted by catalogue key and compares them with the catalogues.

A text counts as quoted when a document gives a catalogue key followed by its English text in parentheses and
double quotes (navHistory ("History"), with or without backticks around the key), or in a table whose header
has a "key" column and an "English" column (a "Russian" column is compared too when present).

Usage: tools/ui_text_table.py DOCS_DIR [--sections REGEX] [--all] [--check]
  --sections: only the top-level headings ("# ...") that the expression matches are read.
  prints a Markdown table: key, quoted text, catalogue text, verdict; with --all also the matching rows.
  --check exits 1 when a quoted text differs from the catalogue, or a key is quoted with two different texts.
"""
import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CATALOGUES = ROOT / "src" / "app" / "locale" / "embedded"

# Differences kept on purpose, each with its reason (key -> reason). A kept key is listed but does not fail
# --check.
KEPT = {}

# Quotes beside a key that are not its text (key, quoted text) -> why.
NOT_TEXTS = {
    ("storageLimit", "retention changes require preview and confirmation"):
        "the settings check's refusal, quoted beside the field name",
}

# A quoted lower-case word beside a key that is also a setting or kind name ("dark", "compressor") is the
# value of that setting, not the key's text.
VALUE = re.compile(r"[a-z0-9-]+")


def load(lang):
    with open(CATALOGUES / f"ui_text_{lang}.json", encoding="utf-8") as f:
        return json.load(f)


def cells(line):
    parts = line.strip().strip("|").split("|")
    return [p.strip() for p in parts]


def unquote(cell):
    m = re.fullmatch(r'"(.*)"', cell)
    return m.group(1) if m else None


def bare_key(cell, keys):
    m = re.fullmatch(r'[`"]([A-Za-z0-9]+)[`"]', cell)
    return m.group(1) if m and m.group(1) in keys else None


QUOTED = r'"((?:[^"\\]|\\.)*)"'
# key ("Text"), `key` ("Text"), `key` "Text" and key "Text"
INLINE = [
    re.compile(r'`?\b([a-z][A-Za-z0-9]+)\b`? \(' + QUOTED + r'[),;]'),
    re.compile(r'`([a-z][A-Za-z0-9]+)` ' + QUOTED),
    re.compile(r'(?<![`"\w])([a-z][A-Za-z0-9]+) ' + QUOTED),
]


# `key` ("English" or "Russian")
PAIR = re.compile(r'`?\b([a-z][A-Za-z0-9]+)\b`? \(' + QUOTED + ' or ' + QUOTED + r'\)')


def key_list(cell, keys):
    """The catalogue keys of a cell that holds only keys, in backticks or quotes, separated by commas."""
    parts = [p.strip() for p in cell.split(",")]
    found = [bare_key(p, keys) for p in parts]
    return found if found and all(found) else None


def text_list(cell):
    found = re.findall(r'"((?:[^"\\]|\\.)*)"', cell)
    rest = re.sub(r'"((?:[^"\\]|\\.)*)"', "", cell)
    return found if found and set(rest) <= set(", ") else None


def walk(docs, keys, sections=None):
    """Yields (key, language, text, where) for every quoted text; with sections (a regular expression), only
    under the top-level headings that it matches."""
    for path in sorted(pathlib.Path(docs).glob("*.md")):
        lines = path.read_text(encoding="utf-8").splitlines()
        header = None
        inside = sections is None
        for no, line in enumerate(lines, 1):
            where = f"{path.name}:{no}"
            if line.startswith("# "):
                inside = sections is None or re.search(sections, line) is not None
            if not inside or len(line) > 4000:
                continue  # key lists, no texts
            seen = set()
            if line.lstrip().startswith("|"):
                row = cells(line)
                if header is None:
                    names = [c.strip("`\"").lower() for c in row]
                    key_col = next((i for i, n in enumerate(names) if n == "key"), None)
                    en_col = next((i for i, n in enumerate(names) if n.startswith("english")), None)
                    ru_col = next((i for i, n in enumerate(names) if n.startswith("russian")), None)
                    header = (key_col, en_col, ru_col)
                    continue
                if set("".join(row)) <= set("-: "):
                    continue
                key_col, en_col, ru_col = header
                if key_col is not None and en_col is not None and max(key_col, en_col) < len(row):
                    key = bare_key(row[key_col], keys)
                    if key is not None:
                        en = unquote(row[en_col])
                        if en is not None:
                            seen.add(key)
                            yield key, "en", en, where
                        if ru_col is not None and ru_col < len(row):
                            ru = unquote(row[ru_col])
                            if ru is not None:
                                yield key, "ru", ru, where
                else:
                    for i in range(len(row) - 1):
                        ks, ts = key_list(row[i], keys), text_list(row[i + 1])
                        if ks and ts and len(ks) == len(ts):
                            for k, t in zip(ks, ts):
                                seen.add(k)
                                yield k, "en", t, where
                            break
            else:
                header = None
            for m in PAIR.finditer(line):
                if m.group(1) in keys and m.group(1) not in seen:
                    seen.add(m.group(1))
                    yield m.group(1), "en", m.group(2), where
                    yield m.group(1), "ru", m.group(3), where
            for pattern in INLINE:
                for m in pattern.finditer(line):
                    if m.group(1) in keys and (m.group(1), m.start()) not in seen and m.group(1) not in seen:
                        seen.add(m.group(1))
                        yield m.group(1), "en", m.group(2), where


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    docs = argv[1]
    sections = argv[argv.index("--sections") + 1] if "--sections" in argv else None
    show_all = "--all" in argv
    check = "--check" in argv
    cats = {"en": load("en"), "ru": load("ru")}
    keys = set(cats["en"])
    quoted = {}
    for key, lang, text, where in walk(docs, keys, sections):
        quoted.setdefault((key, lang), {}).setdefault(text, []).append(where)

    rows, differ, conflicts, matched, aside = [], 0, 0, 0, 0
    order = {k: i for i, k in enumerate(cats["en"])}
    for (key, lang), texts in sorted(quoted.items(), key=lambda kv: (order[kv[0][0]], kv[0][1])):
        have = cats[lang][key]
        real = [t for t in texts if not VALUE.fullmatch(t) and (key, t) not in NOT_TEXTS]
        if len(real) > 1:
            conflicts += 1
        for text, wheres in texts.items():
            same = text == have
            if same:
                matched += 1
                verdict = "same"
            elif VALUE.fullmatch(text):
                aside += 1
                verdict = "a value, not a text"
            elif (key, text) in NOT_TEXTS:
                aside += 1
                verdict = "not a text: " + NOT_TEXTS[(key, text)]
            elif key in KEPT:
                verdict = "kept: " + KEPT[key]
            else:
                differ += 1
                verdict = "DIFFERS"
            if len(real) > 1:
                verdict += " (quoted with %d texts)" % len(real)
            if show_all or not same or len(texts) > 1:
                rows.append((key, lang, text, have, verdict, wheres[0]))

    print("| key | lang | quoted text | catalogue text | verdict | first quoted at |")
    print("|---|---|---|---|---|---|")
    for key, lang, text, have, verdict, where in rows:
        esc = lambda s: s.replace("|", "\\|")
        print(f"| `{key}` | {lang} | \"{esc(text)}\" | \"{esc(have)}\" | {verdict} | {where} |")
    en_keys = len({k for (k, lang) in quoted if lang == "en"})
    print()
    print(f"{en_keys} keys quoted in English, {len(quoted)} key and language pairs; "
          f"{matched} texts match, {differ} differ, {aside} quotes set aside as no texts, "
          f"{conflicts} pairs quoted with more than one text")
    return 1 if check and (differ or conflicts) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
