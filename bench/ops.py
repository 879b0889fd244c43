"""The public operations that the benchmarks time, and the stub that stands in for subprocess.

Every operation is one statement, run in a loop by a sample function compiled from a template,
with the layer's objects in local variables (apps, App, app, launchers, Launcher, launcher,
zembric, ZembricException), so that the loop costs the same for every layer. Its baseline is
what is left when the layer's own work is taken away: the loop and one call of the stub
(run(...) for operations that go through the runner, call(...) for the launcher state
queries), or the bare loop for operations that start no tool.
"""

from __future__ import annotations

import importlib
import subprocess
import sys
import types
from dataclasses import dataclass, field

TOOL = "/opt/bin/zembric"

APPS = "clock\nweather\nmusic\ncamera\nnotes\nsettings\n"
RUNNING = "clock\nmusic\n"
PAUSED = "notes\n"
LAUNCHERS = "home\nkiosk\nclassic\n"
STATUS = "Launcher now: home [*]\n"  # 14 characters, the name, 4 characters
assert STATUS.splitlines()[0][14:-4] == "home"

# What the fake tool answers in the end-to-end benchmark, by sub-command.
TOOL_OUTPUT = {"list-apps": APPS, "list-running-apps": RUNNING, "list-paused-apps": PAUSED,
               "list-launchers": LAUNCHERS, "status": STATUS}
FAILING = "refused"  # a sub-command the fake tool is told to refuse
FAILING_OUT, FAILING_ERR = "", "no such app: ghost\n"

RUN, CALL, NONE = "run", "call", "none"


@dataclass(frozen=True)
class Op:
    label: str
    statement: str  # may span lines; run in the loop body
    via: str = RUN  # how it reaches the tool: RUN (runner), CALL (state query) or NONE
    argv: tuple[str, ...] = ()  # the tool's arguments after its path
    stdout: str = ""
    returncode: int = 0
    stderr: str = ""
    extra: dict = field(default_factory=dict)


OPS = [
    Op("zembric('list-apps')", "zembric('list-apps')", argv=("list-apps",), stdout=APPS),
    Op("zembric(...) refused", "try:\n    zembric('refused', 'ghost')\nexcept ZembricException:\n    pass",
       argv=(FAILING, "ghost"), stdout=FAILING_OUT, returncode=1, stderr=FAILING_ERR),
    Op("App(name)", "App('clock')", via=NONE),
    Op("app.is_running", "app.is_running", argv=("list-running-apps",), stdout=RUNNING),
    Op("app.is_paused", "app.is_paused", argv=("list-paused-apps",), stdout=PAUSED),
    Op("app.start()", "app.start()", argv=("start-app", "clock")),
    Op("app.stop()", "app.stop()", argv=("stop-app", "clock")),
    Op("app.pause()", "app.pause()", argv=("pause-app", "clock")),
    Op("app.resume()", "app.resume()", argv=("resume-app", "clock")),
    Op("apps.keys()", "apps.keys()", argv=("list-apps",), stdout=APPS),
    Op("name in apps", "'settings' in apps", argv=("list-apps",), stdout=APPS),
    Op("apps[name]", "apps['settings']", argv=("list-apps",), stdout=APPS),
    Op("apps[unlisted]", "try:\n    apps['ghost']\nexcept KeyError:\n    pass", argv=("list-apps",), stdout=APPS),
    Op("apps.running", "apps.running", argv=("list-running-apps",), stdout=RUNNING),
    Op("apps.paused", "apps.paused", argv=("list-paused-apps",), stdout=PAUSED),
    Op("Launcher(name)", "Launcher('home')", via=NONE),
    Op("launcher.logs()", "try:\n    launcher.logs()\nexcept NotImplementedError:\n    pass", via=NONE),
    Op("launcher.start()", "launcher.start()", argv=("start-launcher", "home")),
    Op("launcher.stop()", "launcher.stop()", argv=("stop-launcher", "home")),
    Op("launcher.enable()", "launcher.enable()", argv=("switch-launcher", "home")),
    Op("launcher.enable(True)", "launcher.enable(True)", argv=("switch-launcher", "--start", "home")),
    Op("launcher.is_current", "launcher.is_current", via=CALL, argv=("is-current-launcher", "home")),
    Op("launcher.is_enabled", "launcher.is_enabled", via=CALL, argv=("is-enabled-launcher", "home")),
    Op("launcher.is_active", "launcher.is_active", via=CALL, argv=("is-active-launcher", "home")),
    Op("launchers.keys()", "launchers.keys()", argv=("list-launchers",), stdout=LAUNCHERS),
    Op("name in launchers", "'classic' in launchers", argv=("list-launchers",), stdout=LAUNCHERS),
    Op("launchers[name]", "launchers['classic']", argv=("list-launchers",), stdout=LAUNCHERS),
    Op("launchers.current", "launchers.current", argv=("status",), stdout=STATUS),
    Op("launchers.switch(name)", "launchers.switch('kiosk')", argv=("switch-launcher", "kiosk")),
    Op("launchers.switch(name, True)", "launchers.switch('kiosk', True)",
       argv=("switch-launcher", "--start", "kiosk")),
    Op("launchers.switch(handle)", "launchers.switch(launcher)", argv=("switch-launcher", "home")),
]

# The layers: the module under test, the plain-Python one, and that one compiled by Cython.
LAYERS = {"native": "zembric", "python": "zembric_py", "cython": "zembric_cy"}

_TEMPLATE = """
def sample(loops, ns, stub, argv, perf_counter=perf_counter, repeat=repeat):
    zembric, ZembricException = ns.zembric, ns.ZembricException
    App, apps, Launcher, launchers = ns.App, ns.apps, ns.Launcher, ns.launchers
    app, launcher = App('clock'), Launcher('home')
    run, call = stub.run, stub.call
    t0 = perf_counter()
    for _ in repeat(None, loops):
{body}
    return perf_counter() - t0
"""

BASELINE = {
    RUN: "run(argv, capture_output=True, text=True, check=False)",
    CALL: "call(argv)",
    NONE: "pass",
}


def compile_sample(statement: str, owner: str = ""):
    """sample(loops, ns, stub, argv) -> seconds for `loops` runs of the statement.

    Every call compiles a code object of its own: give each variant its own. The specialising
    interpreter keeps its inline caches in the code object, so a variant run through code that
    another variant ran before finds the caches specialised for that one's types, deoptimises
    and backs off, and is measured without specialisation. `owner` names the variant in the
    code object's file name."""
    body = "\n".join("        " + line for line in statement.splitlines())
    scope = {"perf_counter": __import__("time").perf_counter, "repeat": __import__("itertools").repeat}
    name = f"<{statement.splitlines()[0]}{' [' + owner + ']' if owner else ''}>"
    exec(compile(_TEMPLATE.format(body=body), name, "exec"), scope)
    return scope["sample"]


def make_stub(op: Op, kind: str = "native") -> types.ModuleType:
    """A module that stands for subprocess: run() and call() hand back a prepared result at once.

    kind "native": they are _benchstub.Prepared objects, which cost one vectorcall from C and
    from Python alike. kind "python": they are lambdas, which a native caller reaches only by
    entering the interpreter's eval loop, while bytecode calls them inline; that difference is
    then charged to the native and Cython layers.
    """
    stub = types.ModuleType("subprocess")
    result = subprocess.CompletedProcess([TOOL, *op.argv], op.returncode, op.stdout, op.stderr)
    status = op.returncode
    if kind == "native":
        from _benchstub import Prepared
        stub.run, stub.call = Prepared(result), Prepared(status)
    else:
        stub.run = lambda args, capture_output, text, check: result
        stub.call = lambda args: status
    return stub


def load_layer(layer: str) -> types.ModuleType:
    return importlib.import_module(LAYERS[layer])


def install(layer: str, stub) -> None:
    """Rebinds `subprocess` in the layer's runner module and launcher module."""
    package = LAYERS[layer]
    for module in ("_util", "_launcher"):
        sys.modules[f"{package}.{module}"].subprocess = stub
