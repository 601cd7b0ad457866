#!/usr/bin/env python3
"""The folders under src/ include only folders above them in the README's Layout list.

Usage: include_layers_test.py <source dir>. Runs its own check against a small planted tree
first, so that a checker that finds nothing cannot pass.
"""
import pathlib
import re
import sys
import tempfile

LAYER = re.compile(r"^- `src/([\w]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layers(readme: pathlib.Path) -> list[str]:
    """The module folders in the order of the README's Layout list, lowest first."""
    text = readme.read_text(encoding="utf-8")
    section = text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    return [m.group(1) for line in section.splitlines() if (m := LAYER.match(line))]


def upward_includes(src: pathlib.Path, order: list[str]) -> list[str]:
    """Every include of a folder that stands below the including file's folder, as text."""
    rank = {name: i for i, name in enumerate(order)}
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
            continue
        parts = path.relative_to(src).parts
        if len(parts) == 1:  # main.cpp stands above every folder
            continue
        here = parts[0]
        if here not in rank:
            found.append(f"{path}: folder {here} is not in the README's Layout list")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue
            there = m.group(1).split("/", 1)[0]
            if there in rank and rank[there] > rank[here]:
                found.append(f"{path}:{number}: {here} includes {m.group(1)} of the higher folder {there}")
    return found


def self_check() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp)
        for rel, body in {
            "util/a.hpp": '#include "util/b.hpp"\n',
            "app/c.cpp": '#include "util/a.hpp"\n#include <vector>\n',
            "util/b.cpp": '#include "b.hpp"\n  #  include "app/c.hpp"\n',
        }.items():
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            (src / rel).write_text(body)
        got = upward_includes(src, ["util", "app"])
        want = [f"{src / 'util/b.cpp'}:2: util includes app/c.hpp of the higher folder app"]
        if got != want:
            sys.exit(f"self-check: found {got}, wanted {want}")
        got = upward_includes(src, ["util"])
        if len(got) != 1 or "folder app is not in" not in got[0]:
            sys.exit(f"self-check: an unlisted folder went unnoticed: {got}")


def main() -> int:
    src = pathlib.Path(sys.argv[1])
    self_check()
    order = layers(src.parent / "README.md")
    if len(order) < 10:
        print(f"the README's Layout list names only {order}")
        return 1
    found = upward_includes(src, order)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
