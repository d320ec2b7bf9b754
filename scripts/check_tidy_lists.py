#!/usr/bin/env python3
"""Checks that the exception lists in .clang-tidy (the IgnoredRegexp options
of readability-identifier-naming) are plain sorted alternations without
duplicates, so that a review sees at once what was added.

Patterns (entries holding regex syntax such as BM_[A-Za-z0-9_]+) come first
and are not sorted; the plain names after them must be."""
import re
import sys
from pathlib import Path

text = (Path(__file__).resolve().parent.parent / ".clang-tidy").read_text()
bad = 0
for key, value in re.findall(
        r"key: readability-identifier-naming\.(\w+IgnoredRegexp)\s*,?\s*\n?\s*value: '([^']*)'",
        text):
    m = re.fullmatch(r"\^\((.*)\)\$", value)
    if not m:
        continue  # a single pattern, not a list
    entries = m.group(1).split("|")
    names = [e for e in entries if re.fullmatch(r"[A-Za-z0-9_]+", e)]
    first_name = entries.index(names[0]) if names else len(entries)
    if any(not re.fullmatch(r"[A-Za-z0-9_]+", e) for e in entries[first_name:]):
        print(f"{key}: patterns must come before the plain names")
        bad += 1
    if names != sorted(names):
        print(f"{key}: names not sorted: " + " ".join(
            a for a, b in zip(names, sorted(names)) if a != b))
        bad += 1
    dups = sorted({n for n in names if names.count(n) > 1})
    if dups:
        print(f"{key}: duplicate names: {' '.join(dups)}")
        bad += 1
sys.exit(1 if bad else 0)
