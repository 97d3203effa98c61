#!/usr/bin/env python3
"""Writes random ini files from the grammar that this loader, Python's configparser and crudini
all read alike, each with configparser's reading of it.

usage: ini_diff_gen.py DIR COUNT SEED
For every i < COUNT: DIR/f<i>.ini, and DIR/f<i>.want with one line per key:
section TAB key TAB value (in file order), and one line "[section]" per section.
"""
import configparser
import random
import sys

NAME = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-"
KEY = "abcdefghijklmnopqrstuvwxyz0123456789_.-"
VALUE = [c for c in map(chr, range(0x20, 0x7F)) if c not in ";#\"'\\"]
BLANKS = ["", " ", "  ", "\t"]


def word(rng, chars, lo, hi, inner_space=False):
    n = rng.randint(lo, hi)
    s = "".join(rng.choice(chars) for _ in range(n))
    if inner_space and n > 2 and rng.random() < 0.3:
        i = rng.randint(1, n - 1)
        s = s[:i] + " " + s[i:]
    return s


def make(rng):
    lines = []
    sections = []
    used = set()
    for _ in range(rng.randint(1, 6)):
        name = word(rng, NAME, 1, 12, inner_space=True)
        if name in used or name.upper() == "DEFAULT":
            continue
        used.add(name)
        for _ in range(rng.randint(0, 2)):
            lines.append(rng.choice(["", "# " + word(rng, VALUE, 0, 20), "; " + word(rng, VALUE, 0, 20)]))
        lines.append("[" + name + "]")
        keys = set()
        for _ in range(rng.randint(0, 8)):
            k = word(rng, KEY, 1, 10, inner_space=True)
            if k in keys:
                continue
            keys.add(k)
            v = word(rng, VALUE, 0, 40).strip()
            sep = rng.choice(BLANKS) + "=" + rng.choice(BLANKS)
            lines.append(k + sep + v + rng.choice(BLANKS))
            if rng.random() < 0.2:
                lines.append(rng.choice(["", "# note", "; note"]))
        sections.append(name)
    eol = rng.choice(["\n", "\r\n"]) if rng.random() < 0.2 else "\n"
    return eol.join(lines) + eol


def main():
    out, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    for i in range(count):
        text = make(rng)
        with open(f"{out}/f{i}.ini", "w", newline="") as f:
            f.write(text)
        cp = configparser.ConfigParser(interpolation=None, delimiters=("=",), strict=True,
                                       comment_prefixes=("#", ";"), inline_comment_prefixes=None)
        cp.optionxform = str
        cp.read_string(text)
        with open(f"{out}/f{i}.want", "w", newline="") as f:
            for s in cp.sections():
                f.write(f"[{s}]\n")
                for k, v in cp.items(s, raw=True):
                    f.write(f"{s}\t{k}\t{v}\n")


if __name__ == "__main__":
    main()
