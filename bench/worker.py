"""The measuring side of bench/run.py, run in a fresh interpreter; prints JSON.

    worker.py time  ROUNDS TARGET_MS [LABEL...]  layer overhead over the stub, wall time
    worker.py count LOOPS LAYERS [LABEL...]      the same, phase by phase under callgrind, for the
                                                 layers named (comma-separated, e.g. native,python,cython)
    worker.py e2e   ROUNDS CALLS [LABEL...]      native operations against bare subprocess.run
    worker.py rss   MODULE                       resident memory before and after importing MODULE

All wall-time modes pin the process to one CPU and take their samples side by side: in every
round each variant runs once, in an order that turns from round to round.
"""

from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import time

from ops import BASELINE, CALL, LAYERS, NONE, OPS, RUN, TOOL, compile_sample, install, load_layer, make_stub


STUB = os.environ.get("BENCH_STUB", "native")  # see ops.make_stub


def pin() -> None:
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpus[-1]})


def selected(labels: list[str]):
    return [op for op in OPS if not labels or op.label in labels]


def rotations(variants: list[str], rounds: int):
    for r in range(rounds):
        k = r % len(variants)
        yield variants[k:] + variants[:k]


def calibrate(run_once, target: float) -> int:
    loops = 1
    while True:
        if run_once(loops) >= target or loops >= 1 << 24:
            return loops
        loops *= 2


def prepare_runs(op, packages: dict) -> dict:
    """Installs the stub for `op` in every layer given and returns, by name ("stub" and each
    layer), a function that runs the operation n times (the stub: its own call alone). Each
    runs code of its own (ops.compile_sample says why)."""
    stub = make_stub(op, STUB)
    for layer in packages:
        install(layer, stub)
    base = compile_sample(BASELINE[op.via], "stub")
    argv = [TOOL, *op.argv]
    first = next(iter(packages.values()))  # the stub's loop reads the names, never calls them
    runs = {"stub": lambda n: base(n, first, stub, argv)}
    for layer, package in packages.items():
        runs[layer] = lambda n, p=package, sample=compile_sample(op.statement, layer): sample(n, p, stub, argv)
    return runs


def layer_time(rounds: int, target_ms: float, labels: list[str]) -> dict:
    pin()
    packages = {layer: load_layer(layer) for layer in LAYERS}
    out = {}
    for op in selected(labels):
        runs = prepare_runs(op, packages)
        for run in runs.values():  # warm up: specialised bytecode, caches
            run(200)
        loops = calibrate(runs["native"], target_ms / 1000 / 2)
        times = {name: [] for name in runs}
        for order in rotations(list(runs), rounds):
            for name in order:
                times[name].append(runs[name](loops) / loops)
        out[op.label] = times
    return out


def layer_count(loops: int, layers: list[str], labels: list[str]) -> dict:
    """Calls os.getppid() around every phase: run under callgrind with --dump-before=getppid (the
    C library's, named even where the interpreter is stripped, as Debian's is), each call closes
    one dump file, numbered from 1. Returns the dump number of each phase.
    Only the layers named are imported and run."""
    packages = {layer: load_layer(layer) for layer in layers}
    dumps = 0
    out = {}

    def mark():
        nonlocal dumps
        os.getppid()
        dumps += 1

    for op in selected(labels):
        phases = prepare_runs(op, packages)
        out[op.label] = {}
        for name, phase in phases.items():
            phase(100)  # warm up outside the counted phase
            gc.collect()
            mark()
            phase(loops)
            mark()
            out[op.label][name] = dumps
    return out


def e2e(rounds: int, calls: int, labels: list[str]) -> dict:
    """Each operation of the native module against subprocess.run (or .call, for the state
    queries) of the same argument vector, with the fake tool at /opt/bin/zembric."""
    pin()
    native = load_layer("native")
    out = {}
    for op in selected(labels):
        if op.via == NONE:
            continue
        sample = compile_sample(op.statement, "native")
        bare = compile_sample(BASELINE[op.via], "bare")
        argv = [TOOL, *op.argv]
        runs = {"bare": lambda n: bare(n, native, subprocess, argv),
                "native": lambda n: sample(n, native, subprocess, argv)}
        for run in runs.values():
            run(2)
        times = {name: [] for name in runs}
        for order in rotations(list(runs), rounds):
            for name in order:
                times[name].append(runs[name](calls) / calls)
        out[op.label] = times
    return out


def rss(module: str) -> dict:
    def resident() -> int:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    import collections.abc  # noqa: F401  what every implementation imports anyway
    import subprocess as _  # noqa: F401
    before = resident()
    __import__(module)
    return {"before": before, "after": resident()}


def main() -> None:
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "time":
        result = layer_time(int(args[0]), float(args[1]), args[2:])
    elif mode == "count":
        result = layer_count(int(args[0]), args[1].split(","), args[2:])
    elif mode == "e2e":
        result = e2e(int(args[0]), int(args[1]), args[2:])
    elif mode == "rss":
        result = rss(args[0])
    else:
        raise SystemExit(f"unknown mode {mode}")
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
