#!/usr/bin/env python3
"""The code the documents quote from examples/ is the examples' code.

Every C block of README.md and docs/lifecycle.md that the text just before it
attributes to a file of examples/ must appear in that file: its lines, in
their order, each one a line of the file (leading spaces aside), with only
lines the quote left out (shown as an empty line or "...") between them.
Usage: quoted_examples_test.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path


def blocks(text):
    """(example name, [lines]) for every quoted block attributed to an example."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() != "```c":
            continue
        before = " ".join(lines[max(0, i - 5):i])
        named = re.findall(r"`examples/([A-Za-z0-9_]+\.c)`", before)
        if not named:
            continue
        end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
        yield named[-1], lines[i + 1:end]


def check(source, doc):
    failures = 0
    for name, quoted in blocks((source / doc).read_text()):
        code = [l.strip() for l in (source / "examples" / name).read_text().splitlines()]
        at = 0
        for q in quoted:
            q = q.strip()
            if not q or q == "...":
                continue
            try:
                at = code.index(q, at) + 1
            except ValueError:
                print(f"{doc}: the quote of examples/{name} has a line the file does not have (or not there): {q!r}")
                failures += 1
                break
    return failures


def main():
    source = Path(sys.argv[1])
    failures = sum(check(source, doc) for doc in ("README.md", "docs/lifecycle.md"))
    count = sum(1 for doc in ("README.md", "docs/lifecycle.md") for _ in blocks((source / doc).read_text()))
    if count == 0:
        print("no quoted examples found")
        return 1
    print(f"{count} quoted blocks checked, {failures} out of step")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
