#!/usr/bin/env python3
"""Fails when a folder of src/ includes one of a higher layer, or another folder
of its own layer: code depends only on the layers below it.

Usage: check_layers.py [SOURCE_DIR]   checks SOURCE_DIR/src (default: the repo's)
       check_layers.py --self-test    shows it catches a planted violation
"""
import pathlib
import re
import sys
import tempfile

# Lowest first; folders on one row do not include each other. ARCHITECTURE.md
# describes the same order.
LAYERS = [
    ["util"],
    ["platform"],
    ["store"],
    ["codex"],
    ["provider"],
    ["account", "session"],
    ["runner", "sync", "doctor"],
    ["cli"],
    ["main.cpp"],
]
RANK = {folder: rank for rank, row in enumerate(LAYERS) for folder in row}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def problems(src):
    """One line per include that points up or sideways, or names an unknown folder."""
    found = []
    files = sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))
    for path in files:
        rel = path.relative_to(src)
        here = rel.parts[0]
        if here not in RANK:
            found.append(f"src/{rel}: folder '{here}' has no layer in scripts/check_layers.py")
            continue
        lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            there = m.group(1).split("/")[0]
            where = f"src/{rel}:{number}"
            if there not in RANK:
                found.append(f"{where}: includes {m.group(1)} of folder '{there}', which has no layer")
            elif RANK[there] > RANK[here]:
                found.append(f"{where}: {here} -> {there} points up: {m.group(1)}")
            elif RANK[there] == RANK[here] and there != here:
                found.append(f"{where}: {here} -> {there} points sideways: {m.group(1)}")
    return found


def self_test():
    """Plants one include of each kind in a scratch tree; only the bad ones are reported."""
    cases = [
        ("codex/a.cpp", '#include "util/text.hpp"', 0),
        ("codex/a.cpp", '#include "codex/jwt.hpp"', 0),
        ("main.cpp", '#include "cli/cli.hpp"', 0),
        ("codex/a.cpp", '#include "provider/token.hpp"', 1),
        ("session/a.cpp", '#include "account/homes.hpp"', 1),
        ("util/a.hpp", '  #  include "platform/env.hpp"', 1),
        ("nowhere/a.cpp", '#include "util/text.hpp"', 1),
    ]
    failed = 0
    for file, line, expected in cases:
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / file
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(f"// planted\n{line}\n#include <vector>\n")
            got = problems(pathlib.Path(tmp))
            if len(got) != expected:
                failed += 1
                print(f"self-test: {file} with {line!r}: expected {expected} report(s), got {got}")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    found = problems(root / "src")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
