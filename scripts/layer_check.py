#!/usr/bin/env python3
"""Hold the layer order of src/: a file may include its own layer or lower ones.

Usage: layer_check.py [--count] [src_dir]
Exit 1 and list the lines when a file includes a higher layer. No exceptions:
a call upward goes through a hook the composition root installs.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def read_layers():
    """Layers (folders of src/) bottom to top, from layers.txt."""
    layers = []
    with open(os.path.join(HERE, "layers.txt"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            layers.append(words[0])
    return layers


LAYERS = read_layers()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(rel):
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    return parts[0] if parts[0] in LAYERS else None


def main(argv):
    count_only = "--count" in argv
    args = [a for a in argv if not a.startswith("--")]
    src = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "src")
    bad = []
    files = set()
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            mine = layer_of(rel)
            if mine is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    theirs = layer_of(m.group(1))
                    if theirs is None or LAYERS.index(theirs) <= LAYERS.index(mine):
                        continue
                    bad.append(f"{rel}:{n}: {mine} includes {m.group(1)} ({theirs})")
                    files.add(rel)
    if count_only:
        print(f"{len(bad)} upward includes in {len(files)} files")
        return 0
    for b in bad:
        print(b)
    if bad:
        print(f"layer check: {len(bad)} upward includes in {len(files)} files", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
