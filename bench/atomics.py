#!/usr/bin/env python3
"""Atomic read-modify-writes per session opened, free of machine noise.

Runs the benchmark binary's fixed-count session loop (--count-sessions) under
callgrind with N and 2N sessions (of the coordinator, or of one of its floors), finds the executed instructions that are
lock-prefixed or an xchg with memory (objdump of each object), and divides the
difference by N. With --by-function, prints where they are.

    bench/atomics.py [BENCHMARK_BINARY] [--floor | --strict-floor] [--sessions N] [--by-function]
    bench/atomics.py [BENCHMARK_BINARY] --events N [--observers K] [--sequence S] [--floor]

With --events, counts per published state on the event path instead (or on its
atomic floor with --floor). With --transport CALL (position, seek or next), per
call of that transport row (--floor, --strict-floor: its floors), N from --calls.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile


def run(binary, workload, out):
    cmd = ["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
           "--compress-strings=no", f"--callgrind-out-file={out}", binary] + workload
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def executed(path):
    """(object, function, address) -> instructions executed there."""
    counts = collections.defaultdict(int)
    ob = fn = None
    after_call = False
    with open(path) as f:
        for line in f:
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn="):
                fn = line[3:].strip()
            elif line.startswith("calls="):
                after_call = True  # the next cost line is the call's inclusive cost
            elif line.startswith("0x"):
                if after_call:
                    after_call = False
                    continue
                parts = line.split()
                counts[(ob, fn, int(parts[0], 16))] += int(parts[2]) if len(parts) > 2 else 0
    return counts


_atomic = {}


def atomic_addresses(ob):
    if ob not in _atomic:
        found = set()
        dump = subprocess.run(["objdump", "-d", "--no-show-raw-insn", ob],
                              capture_output=True, text=True).stdout
        for line in dump.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\s+(.*)", line)
            if m and (m.group(2).startswith("lock ") or
                      (m.group(2).startswith("xchg") and "(" in m.group(2))):
                found.add(int(m.group(1), 16))
        _atomic[ob] = found
    return _atomic[ob]


def per_function(path):
    result = collections.defaultdict(int)
    for (ob, fn, addr), n in executed(path).items():
        if ob and os.path.exists(ob) and addr in atomic_addresses(ob):
            result[(os.path.basename(ob), fn)] += n
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/release/bench/orvo_benchmarks")
    parser.add_argument("--floor", action="store_true")
    parser.add_argument("--strict-floor", action="store_true")
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--events", type=int)
    parser.add_argument("--observers", type=int, default=1)
    parser.add_argument("--sequence", type=int, default=0)
    parser.add_argument("--transport", choices=("position", "seek", "next"))
    parser.add_argument("--calls", type=int, default=10000)
    parser.add_argument("--by-function", action="store_true")
    args = parser.parse_args()
    path = "strict floor" if args.strict_floor else "floor" if args.floor else "coordinator"
    if args.transport:
        n, unit = args.calls, f"{args.transport} call"
        flags = [f"--call={args.transport}"] + (["--strict-floor"] if args.strict_floor else
                                                ["--floor"] if args.floor else [])
        workload = lambda count: [f"--count-transport={count}"] + flags
    elif args.events:
        n, unit = args.events, "published state"
        flags = [f"--observers={args.observers}", f"--sequence={args.sequence}"]
        flags += ["--floor"] if args.floor else []
        workload = lambda count: [f"--count-events={count}"] + flags
    else:
        n, unit = args.sessions, "session"
        flags = (["--strict-floor"] if args.strict_floor else
                 ["--floor"] if args.floor else [])
        workload = lambda count: [f"--count-sessions={count}"] + flags
    with tempfile.TemporaryDirectory() as tmp:
        once, twice = os.path.join(tmp, "once"), os.path.join(tmp, "twice")
        run(args.binary, workload(n), once)
        run(args.binary, workload(2 * n), twice)
        a, b = per_function(once), per_function(twice)
    rows = {k: (b.get(k, 0) - a.get(k, 0)) / n for k in set(a) | set(b)}
    if args.by_function:
        for (ob, fn), count in sorted(rows.items(), key=lambda kv: -kv[1]):
            if abs(count) >= 0.01:
                print(f"{count:6.2f}  {ob}  {fn}")
    print(f"{sum(rows.values()):.2f} atomic read-modify-writes per {unit} ({path})")


if __name__ == "__main__":
    sys.exit(main())
