#!/usr/bin/env python3
"""Hold the module-state rule: every piece of writable data a module of src/
keeps lives in its one registered state struct.

Usage: state_check.py <build_dir> [src_dir]
Reads the symbol tables of the layers' object files (objdump): every object
in a writable data section (.data, .bss) must be the variable a
`KLX_MODULE_STATE(var, ...)` line of that source file registers (or that
registration itself). Constants live in read-only sections and are not seen;
a constant the compiler has to build at start (a `const std::string`, a
pointer computed by a call) lands in .bss and is flagged: make it constexpr.
Atomics and counters are state like any other: they go into the struct
too. Locks, condition variables and once-flags hold no data and stay beside the struct
(a declaration `std::mutex name;` in the file allows `name`). A thread_local
belongs to its thread and carries no object flag in the symbol table, so it is
not seen. The few other
exceptions are listed below, each with its reason.
Exit 1 and list the symbols when one is outside a registered state.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from layer_check import LAYERS  # noqa: E402  (the one reader of layers.txt)

# Writable data that is not a module's state, with the reason.
EXEMPT = {
    ("platform/module_state.cpp", "table"): "the registry itself: filled once before main, never reset",
    ("platform/model_lock.cpp", "model_lock()::m"): "the process lock of the object model: not state, outlives every reset",
    ("platform/file_atomic.cpp", "g_path_locks"): "locks only (one per path hash): hold no data",
    ("web/web_users.cpp", "decoy_hash()::decoy"): "a constant computed once on first use (a hash of a fixed "
                                                   "text, for equal timing of unknown users): nothing to reset",
    ("engine/engine.cpp", "program_memory"): "a constant set once at start (program memory's address); "
                                             "the interpreter's fetch reads it",
}

# Modules still keeping plain globals while they are converted (none now); a
# file listed here is not checked. The check fails when a listed file has
# become clean, so the list only shrinks.
PENDING: set[str] = set()

SYMBOL = re.compile(r"^[0-9a-f]+ (.{7}) (\S+)\t[0-9a-f]+ (?:\.hidden )?(.*)$")
WRITABLE = re.compile(r"^\.(bss|data|tbss|tdata)(\.|$)")
REGISTERED = re.compile(r"KLX_MODULE_STATE\(\s*(\w+)\s*,")
LOCK = re.compile(r"\b(?:std::(?:recursive_|shared_|timed_)?mutex|std::condition_variable(?:_any)?|std::once_flag|OwnedRecursiveMutex)\s+(\w+)\s*[;{]")
# Made by the compiler or the sanitizers, not by the module.
GENERATED = re.compile(r"^(DW\.ref\.|__odr_asan|__asan|__ubsan|__tsan|guard variable for |std::__ioinit$|\.L)")


def writable_symbols(obj):
    out = subprocess.run(["objdump", "-t", "-C", "-w", obj], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = SYMBOL.match(line)
        section = m.group(2) if m else ""
        # .data.rel.ro: constants holding addresses, written only by the loader.
        if not m or "O" not in m.group(1) or not WRITABLE.match(section) or section.startswith(".data.rel.ro"):
            continue
        name = m.group(3).strip()
        if not GENERATED.match(name):
            yield name


def plain(name):
    return name.replace("(anonymous namespace)::", "")


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    build = argv[0]
    src = argv[1] if len(argv) > 1 else os.path.join(HERE, "..", "src")
    bad, stale, seen = [], [], 0
    for layer in LAYERS:
        objdir = os.path.join(build, "CMakeFiles", f"klx_{layer}.dir", "src", layer)
        if not os.path.isdir(objdir):
            print(f"state check: no object files in {objdir}: build first", file=sys.stderr)
            return 2
        for name in sorted(os.listdir(os.path.join(src, layer))):
            if not name.endswith(".cpp"):
                continue
            rel = f"{layer}/{name}"
            obj = os.path.join(objdir, name + ".o")
            if not os.path.exists(obj):
                print(f"state check: {obj} missing: build first", file=sys.stderr)
                return 2
            seen += 1
            with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            registered = set(REGISTERED.findall(text))
            allowed = registered | {v + "_registered" for v in registered} | set(LOCK.findall(text))
            outside = [s for s in writable_symbols(obj)
                       if plain(s) not in allowed and (rel, plain(s)) not in EXEMPT]
            if rel in PENDING:
                if not outside:
                    stale.append(rel)
                continue
            bad += [f"{rel}: {s}" for s in outside]
    for b in bad:
        print(f"{b}: writable data outside the module's registered state")
    for s in stale:
        print(f"{s}: listed as pending but holds no unregistered state: drop it from PENDING")
    if bad or stale:
        print(f"state check: {len(bad)} unregistered, {len(stale)} stale pending entries "
              f"in {seen} files", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
