"""Prints the benchmark tables of the zembric module (see bench/run, which prepares everything
and runs this inside tools/sandbox).

    run.py --native DIR --layers DIR [--armhf SO] [--quick] [--sections layer,e2e,import,size]

Sections:
  layer   per public operation, the layer's own cost over an in-process stub of subprocess:
          native module, plain-Python layer, that layer compiled by Cython; wall time and
          instructions (callgrind)
  e2e     per operation against the fake control tool: the native module against a bare
          subprocess.run/call of the same argument vector in the same loop
  import  fresh-process import against `import subprocess, collections.abc`; wall time and
          instructions
  size    stripped size of the shared object, and the resident memory that importing adds
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
TWIN = HERE.parent / "tests" / "twin"  # holds zembric_py, the plain-Python layer
sys.path.insert(0, str(HERE))
from ops import LAYERS, OPS, TOOL_OUTPUT, FAILING, FAILING_OUT, FAILING_ERR, NONE  # noqa: E402

GOAL_PYTHON, GOAL_CYTHON, GOAL_E2E, GOAL_IMPORT, GOAL_SIZE = 0.5, 1.0, 1.02, 0.01, 64 * 1024
# How far the plain-Python layer counted alone may be from its count beside the other layers:
# they differ by up to 2% (collections and caches fall elsewhere), where one code object shared
# by the layers made the plain-Python layer's figures 5% to 70% higher.
ALONE_TOLERANCE = 0.05


# --- Helpers ------------------------------------------------------------------------------

def quartiles(values):
    values = sorted(values)
    if len(values) < 4:
        return values[0], statistics.median(values), values[-1]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[1], q[2]


def spread(values) -> str:
    """Half the interquartile range, relative to the median, as ±N%."""
    q1, med, q3 = quartiles(values)
    return f"±{(q3 - q1) / 2 / abs(med) * 100:.0f}%" if med else "±-"


def table(headers, rows) -> str:
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def mark(ok: bool) -> str:
    return "" if ok else " ✗"


class Bench:
    def __init__(self, args):
        self.args = args
        self.python = sys.executable
        self.path = os.pathsep.join([str(args.native), str(TWIN), str(args.layers), str(HERE)])
        self.env = dict(os.environ, PYTHONPATH=self.path, PYTHONHASHSEED="0")
        self.out: list[str] = []
        self.valgrind = shutil.which("valgrind")

    def say(self, text: str = "") -> None:
        print(text, flush=True)
        self.out.append(text)

    def worker(self, *argv, prefix=(), env=None) -> dict:
        command = [*prefix, self.python, str(HERE / "worker.py"), *map(str, argv)]
        done = subprocess.run(command, env=env or self.env, capture_output=True, text=True)
        if done.returncode:
            raise SystemExit(f"bench: {' '.join(command)} failed:\n{done.stderr}")
        return json.loads(done.stdout)

    # --- Layer overhead ----------------------------------------------------------------

    def layer(self):
        quick = self.args.quick
        rounds, target_ms = (3, 2) if quick else (25, 20)
        times = self.worker("time", rounds, target_ms)
        self.save_pyperf(times, Path(self.args.native).parent / "layer.json")
        loops = 200 if quick else 2000  # from 200 on, the check_alone below holds
        counts = self.layer_counts(loops) if self.valgrind else None
        if not self.valgrind:
            self.say("(valgrind not found: no instruction counts)")
        alone = self.check_alone(counts, loops) if counts else None

        self.say("### Layer overhead per operation (stub in place of subprocess)")
        self.say()
        headers = ["operation", "native ns", "Python ns", "Cython ns", "native/Python", "native/Cython",
                   "native Ir", "Python Ir", "Cython Ir", "Ir native/Python", "Ir native/Cython"]
        rows, missed = [], []
        for op in OPS:
            t = times[op.label]
            net = {layer: [v - s for v, s in zip(t[layer], t["stub"])] for layer in LAYERS}
            cells = [f"`{op.label}`"]
            for layer in LAYERS:
                cells.append(f"{statistics.median(net[layer]) * 1e9:.0f} {spread(net[layer])}")
            for other, goal in (("python", GOAL_PYTHON), ("cython", GOAL_CYTHON)):
                ratios = [n / o for n, o in zip(net["native"], net[other])]
                q1, med, q3 = quartiles(ratios)
                cells.append(f"{med:.2f} [{q1:.2f}–{q3:.2f}]{mark(med <= goal)}")
                if med > goal:
                    missed.append(f"{op.label} vs {other}")
            if counts:
                c = counts[op.label]
                cells += [f"{c[layer]:.0f}" for layer in LAYERS]
                cells += [f"{c['native'] / c[other]:.2f}{mark(c['native'] / c[other] <= goal)}"
                          for other, goal in (("python", GOAL_PYTHON), ("cython", GOAL_CYTHON))]
            else:
                cells += ["-"] * 5
            rows.append(cells)
        self.say(table(headers, rows))
        self.say()
        self.say(f"Wall time: median over {rounds} rounds of the cost per call above the stub, ±half the "
                 f"interquartile range; ratios: median [quartiles] of the per-round ratios. Ir: "
                 f"instructions per call above the stub (callgrind). Goals: native/Python ≤ {GOAL_PYTHON}, "
                 f"native/Cython ≤ {GOAL_CYTHON} (✗: missed).")
        self.say()
        if alone:
            self.say(alone)
            self.say()

    def save_pyperf(self, times: dict, path: Path) -> None:
        """The raw samples (seconds per call, stub included), one benchmark per operation and
        variant, for pyperf's own tools: python -m pyperf stats|hist|compare_to FILE."""
        try:
            import pyperf
        except ImportError:
            return
        benchmarks = [pyperf.Benchmark([pyperf.Run(values, metadata={"name": f"{label} [{variant}]",
                                                                     "unit": "second"},
                                                   collect_metadata=False)])
                      for label, by_variant in times.items() for variant, values in by_variant.items()]
        path.unlink(missing_ok=True)
        pyperf.BenchmarkSuite(benchmarks).dump(str(path))

    def layer_counts(self, loops: int, layers=tuple(LAYERS)) -> dict:
        """Instructions per call above the stub, from one callgrind run of all phases of the
        layers named."""
        with tempfile.TemporaryDirectory(prefix="zembric-cg.") as tmp:
            prefix = [self.valgrind, "--tool=callgrind", "--dump-before=getppid",
                      f"--callgrind-out-file={tmp}/cg.out"]
            phases = self.worker("count", loops, ",".join(layers), prefix=prefix)

            def instructions(dump: int) -> int:
                text = Path(f"{tmp}/cg.out.{dump}").read_text()
                return int(re.search(r"^summary: (\d+)", text, re.M).group(1))

            result = {}
            for label, by_phase in phases.items():
                stub = instructions(by_phase["stub"])
                result[label] = {layer: (instructions(by_phase[layer]) - stub) / loops for layer in layers}
        return result

    def check_alone(self, counts: dict, loops: int) -> str:
        """The plain-Python layer, counted in a run of its own, must cost what it costs in the
        run of all three layers: the layers must not change each other's figures (as one code
        object shared by all three did, whose inline caches the first layer left specialised
        for its own types). Stops the benchmark where they differ by more than ALONE_TOLERANCE."""
        alone = self.layer_counts(loops, ("python",))
        differences = {op.label: alone[op.label]["python"] / counts[op.label]["python"] - 1 for op in OPS}
        label, worst = max(differences.items(), key=lambda item: abs(item[1]))
        line = (f"The plain-Python layer counted alone: within {abs(worst) * 100:.2f}% of its figures above "
                f"(largest difference: `{label}`; allowed: {ALONE_TOLERANCE:.0%}).")
        if abs(worst) > ALONE_TOLERANCE:
            wrong = ", ".join(f"`{name}` {d * 100:+.1f}%" for name, d in differences.items() if abs(d) > ALONE_TOLERANCE)
            raise SystemExit(f"bench: the plain-Python layer costs differently alone than beside the other "
                             f"layers: {wrong}. The layers' phases influence each other; no figures are given.")
        return line

    # --- End to end --------------------------------------------------------------------

    def e2e(self):
        if not os.path.exists("/opt/bin/zembric") or os.environ.get("ZEMBRIC_SANDBOX") != "1":
            self.say("(end-to-end skipped: run inside tools/sandbox)")
            return
        rounds, calls = (2, 2) if self.args.quick else (21, 10)
        with tempfile.TemporaryDirectory(prefix="zembric-tool.") as tool_dir:
            for sub, text in TOOL_OUTPUT.items():
                Path(tool_dir, f"{sub}.out").write_text(text)
            Path(tool_dir, f"{FAILING}.out").write_text(FAILING_OUT)
            Path(tool_dir, f"{FAILING}.err").write_text(FAILING_ERR)
            Path(tool_dir, f"{FAILING}.status").write_text("1")
            env = dict(self.env, FAKE_ZEMBRIC_DIR=tool_dir)
            times = self.worker("e2e", rounds, calls, env=env)

        self.say("### End to end, against the fake control tool")
        self.say()
        rows = []
        for op in OPS:
            if op.via == NONE:
                continue
            t = times[op.label]
            ratios = [n / b for n, b in zip(t["native"], t["bare"])]
            q1, med, q3 = quartiles(ratios)
            rows.append([f"`{op.label}`", f"{statistics.median(t['bare']) * 1e6:.0f} {spread(t['bare'])}",
                         f"{statistics.median(t['native']) * 1e6:.0f} {spread(t['native'])}",
                         f"{med:.3f} [{q1:.3f}–{q3:.3f}]{mark(med <= GOAL_E2E)}"])
        self.say(table(["operation", "bare subprocess µs", "native µs", "native/bare"], rows))
        self.say()
        self.say(f"Median over {rounds} rounds of {calls} calls each, the two side by side in every round; "
                 f"ratio: median [quartiles] of the per-round ratios. Goal ≤ {GOAL_E2E}.")
        self.say()

    # --- Import ------------------------------------------------------------------------

    IMPORTS = {
        "bare interpreter": "pass",
        "subprocess, collections.abc": "import subprocess, collections.abc",
        "zembric (native)": "import zembric",
        "zembric_cy (Cython)": "import zembric_cy",
        "zembric_py (Python)": "import zembric_py",
    }

    def fresh(self, code: str, prefix=()) -> float:
        start = time.perf_counter()
        subprocess.run([*prefix, self.python, "-c", code], env=self.env, check=True)
        return time.perf_counter() - start

    def import_(self):
        rounds = 3 if self.args.quick else 41
        names = list(self.IMPORTS)
        subprocess.run([self.python, "-m", "compileall", "-q", str(TWIN)], check=True)
        for code in self.IMPORTS.values():  # warm the page cache
            self.fresh(code)
        walls = {name: [] for name in names}
        for r in range(rounds):
            k = r % len(names)
            for name in names[k:] + names[:k]:
                walls[name].append(self.fresh(self.IMPORTS[name]))
        counts = {}
        if self.valgrind:
            with tempfile.TemporaryDirectory(prefix="zembric-cg.") as tmp:
                for i, name in enumerate(names):
                    out = f"{tmp}/import.{i}"
                    subprocess.run([self.valgrind, "--tool=callgrind", f"--callgrind-out-file={out}",
                                    self.python, "-c", self.IMPORTS[name]], env=self.env, check=True,
                                   capture_output=True)
                    counts[name] = int(re.search(r"^summary: (\d+)", Path(out).read_text(), re.M).group(1))

        base, bare = "subprocess, collections.abc", "bare interpreter"
        base_wall = statistics.median(walls[base])
        rows = []
        for name in names:
            wall = statistics.median(walls[name])
            diffs = [w - b for w, b in zip(walls[name], walls[base])]
            row = [name, f"{wall * 1e3:.1f} {spread(walls[name])}",
                   f"{statistics.median(diffs) * 1e3:+.2f}" if name != base else "-"]
            if counts:
                row += [f"{counts[name] / 1e6:.2f} M", f"{(counts[name] - counts[base]) / 1e6:+.3f} M"
                        if name != base else "-"]
            rows.append(row)
        self.say("### Import, fresh process")
        self.say()
        self.say(table(["python -c 'import …'", "wall ms", "over subprocess, collections.abc (ms)",
                        "instructions", "over subprocess, collections.abc"][:len(rows[0])], rows))
        self.say()
        own_wall = statistics.median([w - b for w, b in zip(walls["zembric (native)"], walls[base])])
        lines = [f"zembric's own share, wall time: {own_wall * 1e3:.2f} ms = "
                 f"{own_wall / base_wall * 100:.2f}% of the fresh-process `import subprocess, collections.abc` "
                 f"({base_wall * 1e3:.1f} ms)"]
        if counts:
            own = counts["zembric (native)"] - counts[base]
            share = own / counts[base]
            lines.append(f"zembric's own share, instructions: {own / 1e6:.3f} M = {share * 100:.2f}% of "
                         f"{counts[base] / 1e6:.1f} M{mark(share < GOAL_IMPORT)}; of the two imports alone over a "
                         f"bare start ({(counts[base] - counts[bare]) / 1e6:.1f} M): "
                         f"{own / (counts[base] - counts[bare]) * 100:.2f}%")
        for line in lines:
            self.say(f"- {line}")
        self.say(f"- Wall: median of {rounds} runs each, interleaved; instructions: one callgrind run each "
                 f"(PYTHONHASHSEED=0, repeatable). Goal: under {GOAL_IMPORT:.0%}.")
        self.say()

    # --- Size and memory ---------------------------------------------------------------

    def stripped(self, path: Path, strip: str = "strip") -> int:
        with tempfile.TemporaryDirectory() as tmp:
            out = Path(tmp, path.name)
            subprocess.run([strip, "--strip-all", "-o", str(out), str(path)], check=True)
            return out.stat().st_size

    def size(self):
        import sysconfig
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        rows = []
        native = Path(self.args.native, "zembric" + suffix)
        size = self.stripped(native)
        rows.append([f"native, {native.name}", f"{size:,} B ({size / 1024:.1f} KiB)", ""])
        if self.args.armhf:
            armhf = Path(self.args.armhf)
            strip = shutil.which("arm-linux-gnueabihf-strip") or "strip"
            size = self.stripped(armhf, strip)
            rows.append([f"armhf, {armhf.name}", f"{size:,} B ({size / 1024:.1f} KiB)",
                         f"goal < 64 KiB{mark(size < GOAL_SIZE)}"])
        else:
            rows.append(["armhf", "not built here (no cross toolchain found)", "goal < 64 KiB"])
        cython = sum(self.stripped(p) for p in Path(self.args.layers, "zembric_cy").glob("*" + suffix))
        rows.append(["Cython layer, 4 objects", f"{cython:,} B ({cython / 1024:.1f} KiB)", ""])

        runs = 1 if self.args.quick else 9
        for module, label in (("zembric", "native"), ("zembric_cy", "Cython layer"), ("zembric_py", "Python layer")):
            added = [r["after"] - r["before"] for r in (self.worker("rss", module) for _ in range(runs))]
            rows.append([f"resident memory added by `import {module}` ({label})",
                         f"{statistics.median(added) / 1024:.0f} KiB", f"median of {runs} processes"])
        self.say("### Size and memory")
        self.say()
        self.say(table(["what", "size", "note"], rows))
        self.say()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True, type=Path)
    parser.add_argument("--layers", required=True, type=Path)
    parser.add_argument("--armhf", type=Path)
    parser.add_argument("--quick", action="store_true", help="a smoke run: seconds, no figures to trust")
    parser.add_argument("--sections", default="layer,e2e,import,size")
    args = parser.parse_args()
    bench = Bench(args)
    import platform
    with open("/proc/self/maps") as maps:
        linkage = "shared" if any("/libpython" in line for line in maps) else "static"
    bench.say(f"## zembric benchmarks: CPython {platform.python_version()} (libpython {linkage}), "
              f"{platform.machine()}, {os.cpu_count()} CPUs{' (quick run)' if args.quick else ''}")
    bench.say()
    for section in args.sections.split(","):
        {"layer": bench.layer, "e2e": bench.e2e, "import": bench.import_, "size": bench.size}[section]()
    report = Path(args.native).parent / ("report-quick.md" if args.quick else "report.md")
    report.write_text("\n".join(bench.out) + "\n")


if __name__ == "__main__":
    main()
