"""A simulated device: its state directory, its queued failures, and the runs made of it.

The state is the simulator's own: the plain-text file "state" in the directory (see the
simulator's help), and queued failures are the file "failures" beside it, which the simulator
consumes. Both are read and written under the simulator's lock on the directory (flock), and
replaced by rename, so a test, zembric's runs and threads of the script never see half a
change.
"""

from __future__ import annotations

import contextlib
import difflib
import fcntl
import importlib.metadata
import locale
import os
import signal
import subprocess
import sys
import sysconfig
import threading
from collections import Counter
from collections.abc import Iterable, Iterator, Mapping
from pathlib import Path
from types import ModuleType, TracebackType
from typing import Any

from ._routing import PROBE, TOOL, Router, SeamError

SIMULATOR = Path(__file__).with_name("zembric-sim")

APP_STATES = ("stopped", "running", "paused")
LAUNCHER_FLAGS = ("current", "enabled", "active")

# The simulator's sub-commands: those zembric runs, then the simulator's own.
SUB_COMMANDS = ("list-apps", "list-running-apps", "list-paused-apps", "start-app", "stop-app",
                "pause-app", "resume-app", "list-launchers", "status", "start-launcher",
                "stop-launcher", "switch-launcher", "is-current-launcher", "is-enabled-launcher",
                "is-active-launcher", "reset-device", "help")

# zembric's release series whose modules look up `subprocess` at every call, the seam the
# kit routes through; a new series joins once its modules are known to keep it.
SUPPORTED_SERIES = ("0.1",)

# NUL and the line boundaries of str.splitlines(): a name is one line of the tool's output.
_NOT_IN_NAMES = frozenset("\0\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029")

# Signals whose default action does not end a process, so no run can be killed by one.
_NOT_ENDING = frozenset({signal.SIGCHLD, signal.SIGCONT, signal.SIGSTOP, signal.SIGTSTP,
                         signal.SIGTTIN, signal.SIGTTOU, signal.SIGURG, signal.SIGWINCH})

_STATE_HEADER = (
    "# A simulated zembric device, written by zembric_testkit. One entry per line:\n"
    "#   app STATE NAME         STATE: stopped, running or paused\n"
    "#   launcher FLAGS NAME    FLAGS: - or a comma list of current, enabled, active\n"
)
_FAILURES_HEADER = (
    "# Failures queued by zembric_testkit. Each entry: fail STATUS OUT-BYTES ERR-BYTES\n"
    "# SUB-COMMAND, then the outputs and a line feed. The simulator takes them in order.\n"
)


def _check_name(kind: str, name: object) -> str:
    if not isinstance(name, str):
        raise TypeError(f"{kind} names are str, not {type(name).__name__}: {name!r}")
    if _NOT_IN_NAMES.intersection(name):
        raise ValueError(f"{kind} name {name!r} holds NUL or a line boundary: the tool prints "
                         f"one name per line")
    name.encode("utf-8")  # a lone surrogate raises UnicodeEncodeError, a ValueError
    return name


def _flags_of(name: str, flags: str | Iterable[str]) -> frozenset[str]:
    if isinstance(flags, str):
        words = [] if flags in ("", "-") else flags.split(",")
    else:
        words = list(flags)
    unknown = [word for word in words if word not in LAUNCHER_FLAGS]
    if unknown:
        raise ValueError(f"launcher {name!r}: the flags are {', '.join(LAUNCHER_FLAGS)}, "
                         f"not {', '.join(map(repr, unknown))}")
    return frozenset(words)


class Device:
    """A simulated device in a state directory of its own.

    While connected (``with device:``, or the pytest fixture ``zembric_device``), zembric's
    runs of /opt/bin/zembric in this process run the simulator on this device instead, and
    each is recorded in ``runs``. The device starts as the simulator's demo device unless
    the directory holds one already.
    """

    def __init__(self, directory: str | os.PathLike[str], *,
                 simulator: str | os.PathLike[str] = SIMULATOR) -> None:
        self.directory = Path(directory).absolute()
        self.simulator = Path(simulator).absolute()
        self._runs: list[list[Any]] = []
        self._runs_lock = threading.Lock()
        self._router: Router | None = None
        # (sub-command, optional) of every failure queued by fail_next, in order.
        self._queued: list[tuple[str, bool]] = []
        self._connected: list[tuple[ModuleType, Any]] = []
        self.directory.mkdir(parents=True, exist_ok=True)
        if not self.state_file.exists():
            # The simulator writes its demo device on first use; before any failure is queued.
            self._simulate("list-apps")

    def __repr__(self) -> str:
        return f"<zembric_testkit.Device in {self.directory}>"

    # --- State -------------------------------------------------------------------------------

    @property
    def state_file(self) -> Path:
        return self.directory / "state"

    @property
    def apps(self) -> dict[str, str]:
        """App name -> "stopped", "running" or "paused", in the device's order."""
        return self._read()[0]

    @property
    def launchers(self) -> dict[str, frozenset[str]]:
        """Launcher name -> the set of its flags among "current", "enabled", "active"."""
        return self._read()[1]

    @property
    def current_launcher(self) -> str | None:
        return next((name for name, flags in self.launchers.items() if "current" in flags), None)

    def set_state(self, *, apps: Mapping[str, str] | None = None,
                  launchers: Mapping[str, str | Iterable[str]] | None = None) -> None:
        """Makes the device hold these apps and launchers, in this order; None keeps what
        it has. Launcher flags are a set or list of "current", "enabled", "active", or the
        state file's spelling ("current,enabled", "-"). Exactly one launcher is current,
        unless there are none."""
        new_apps: dict[str, str] | None = None
        if apps is not None:
            new_apps = {}
            for name, state in apps.items():
                if state not in APP_STATES:
                    raise ValueError(f"app {name!r}: a state is one of {', '.join(APP_STATES)}, "
                                     f"not {state!r}")
                new_apps[_check_name("app", name)] = state
        new_launchers: dict[str, frozenset[str]] | None = None
        if launchers is not None:
            new_launchers = {_check_name("launcher", name): _flags_of(name, flags)
                             for name, flags in launchers.items()}
            current = [name for name, flags in new_launchers.items() if "current" in flags]
            if new_launchers and len(current) != 1:
                raise ValueError(f"exactly one launcher is current, not {len(current)}: "
                                 f"{current!r}")
        with self._locked(exclusive=True):
            old_apps, old_launchers = self._parse()
            lines = [_STATE_HEADER]
            for name, state in (old_apps if new_apps is None else new_apps).items():
                lines.append(f"app {state} {name}\n")
            for name, flags in (old_launchers if new_launchers is None else new_launchers).items():
                words = ",".join(flag for flag in LAUNCHER_FLAGS if flag in flags) or "-"
                lines.append(f"launcher {words} {name}\n")
            self._replace(self.state_file, "".join(lines).encode("utf-8"))

    # --- Failures ----------------------------------------------------------------------------

    def fail_next(self, sub: str, *, status: int = 1, stdout: str | bytes = "",
                  stderr: str | bytes = "", optional: bool = False) -> None:
        """Makes the next run of sub-command `sub` write these outputs and end with `status`
        (1 to 255, or -N: killed by signal N), the device left as it was. Queued failures
        of one sub-command are taken in the order queued. The fixture fails a test that
        ends with a failure still queued, unless it was queued with optional=True."""
        if not isinstance(sub, str) or _NOT_IN_NAMES.intersection(sub):
            raise ValueError(f"a sub-command is one line of text, not {sub!r}")
        if sub not in SUB_COMMANDS:
            close = difflib.get_close_matches(sub, SUB_COMMANDS, n=1, cutoff=0.7)
            raise ValueError(f"{sub!r} is not a sub-command of the control tool"
                             f"{f' (did you mean {close[0]!r}?)' if close else ''}: a failure "
                             f"queued for it would never fire. The sub-commands are "
                             f"{', '.join(SUB_COMMANDS)}.")
        if not isinstance(status, int) or isinstance(status, bool):
            raise TypeError(f"status is an int, not {type(status).__name__}")
        if not (1 <= status <= 255 or (-64 <= status <= -1 and -status not in _NOT_ENDING)):
            raise ValueError(f"status {status}: a failure ends with an exit status 1 to 255, or -N "
                             f"for a signal N that ends a process")
        # As the runner decodes them: subprocess's text mode takes the locale's encoding.
        encoding = locale.getpreferredencoding(False)
        out = stdout.encode(encoding) if isinstance(stdout, str) else bytes(stdout)
        err = stderr.encode(encoding) if isinstance(stderr, str) else bytes(stderr)
        entry = b"fail %d %d %d %s\n%s%s\n" % (status, len(out), len(err), os.fsencode(sub), out, err)
        with self._locked(exclusive=True):
            path = self.directory / "failures"
            old = path.read_bytes() if path.exists() else _FAILURES_HEADER.encode()
            self._replace(path, old + entry)
            self._queued.append((sub, bool(optional)))

    @property
    def unfired(self) -> list[str]:
        """The sub-commands of the failures queued by fail_next that no run has taken yet, in
        the order queued."""
        return self._unfired(required_only=False)

    def _unfired(self, *, required_only: bool) -> list[str]:
        with self._locked(exclusive=False):
            path = self.directory / "failures"
            left = _queued_subs(path.read_bytes()) if path.exists() else Counter()
            queued = list(self._queued)
        # A run takes the first failure queued for its sub-command: those left are the last.
        unfired = []
        for index in reversed(range(len(queued))):
            sub, optional = queued[index]
            if left[sub] > 0:
                left[sub] -= 1
                if not (optional and required_only):
                    unfired.append(sub)
        return unfired[::-1]

    # --- Runs --------------------------------------------------------------------------------

    @property
    def runs(self) -> list[list[Any]]:
        """Every run of the control tool made while connected, in order: its argument vector
        as zembric passed it, the tool's path first."""
        with self._runs_lock:
            return [list(argv) for argv in self._runs]

    def clear_runs(self) -> None:
        with self._runs_lock:
            self._runs.clear()

    def _record(self, argv: list[Any]) -> None:
        with self._runs_lock:
            self._runs.append(list(argv))

    # --- Connecting zembric ------------------------------------------------------------------

    def connect(self) -> None:
        """Routes zembric's tool runs in this process to this device. Raises SeamError,
        changing nothing, when that cannot be done safely."""
        if self._router is not None:
            raise SeamError(f"{self!r} is connected already")
        modules = _zembric_modules()
        for module in modules:
            found = module.__dict__.get("subprocess", _MISSING)
            if found is subprocess:
                continue
            if isinstance(found, Router):
                raise SeamError(f"{module.__name__}.subprocess is routed to another simulated "
                                f"device already: {found!r}")
            if found is _MISSING:
                what = "missing"
            elif isinstance(found, ModuleType):
                what = (f"the module {found.__name__!r} from {getattr(found, '__file__', None)}, not "
                        f"the interpreter's own subprocess module from {subprocess.__file__}")
            else:
                what = f"{found!r}, not the subprocess module"
            raise SeamError(
                f"{module.__name__}.subprocess is {what}: something replaced it before "
                f"(a monkeypatch, a mock or another fixture). zembric_testkit routes zembric's "
                f"tool runs by rebinding that attribute, and does not stack on another "
                f"replacement.")
        router = Router(self)
        self._router = router
        self._connected = [(module, module.__dict__["subprocess"]) for module in modules]
        for module in modules:
            module.subprocess = router  # type: ignore[attr-defined]
        try:
            _probe(modules, router)
        except BaseException:
            self._restore()
            raise

    def disconnect(self) -> None:
        """Puts zembric's own subprocess back. Raises SeamError, after restoring, when
        something replaced the router while connected: runs after that did not come here."""
        router = self._router
        if router is None:
            return
        replaced = [f"{module.__name__}.subprocess (now {module.__dict__.get('subprocess', 'missing')!r})"
                    for module, _ in self._connected if module.__dict__.get("subprocess") is not router]
        self._restore()
        if replaced:
            raise SeamError(f"{' and '.join(replaced)} was replaced while the device was "
                            f"connected: zembric's tool runs after that did not reach it. "
                            f"The original subprocess module is back in place.")

    def _restore(self) -> None:
        for module, original in self._connected:
            module.subprocess = original  # type: ignore[attr-defined]
        self._connected = []
        self._router = None

    def __enter__(self) -> Device:
        self.connect()
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        # The seam is restored either way; a body's own error is what the caller gets.
        try:
            self.disconnect()
        except SeamError as seam:
            if error is None:
                raise
            error.add_note(f"zembric_testkit: {seam}")

    # --- The directory -----------------------------------------------------------------------

    def _simulate(self, *args: str) -> str:
        """A run of the simulator on this device, not recorded."""
        env = {**os.environ, "ZEMBRIC_SIM_DIR": str(self.directory)}
        result = subprocess.run([str(self.simulator), *args], capture_output=True, env=env)
        if result.returncode != 0:
            raise RuntimeError(f"the simulator {self.simulator} failed ({result.returncode}): "
                               f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout.decode()

    @contextlib.contextmanager
    def _locked(self, *, exclusive: bool) -> Iterator[None]:
        """The simulator's lock on the directory."""
        fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
            yield
        finally:
            os.close(fd)

    @staticmethod
    def _replace(path: Path, data: bytes) -> None:
        temporary = path.with_name(f".{path.name}.kit")
        temporary.write_bytes(data)
        os.replace(temporary, path)

    def _read(self) -> tuple[dict[str, str], dict[str, frozenset[str]]]:
        with self._locked(exclusive=False):
            return self._parse()

    def _parse(self) -> tuple[dict[str, str], dict[str, frozenset[str]]]:
        apps: dict[str, str] = {}
        launchers: dict[str, frozenset[str]] = {}
        text = self.state_file.read_bytes().decode("utf-8")
        for number, line in enumerate(text.split("\n"), 1):
            if not line or line.startswith("#"):
                continue
            fields = line.split(" ", 2)
            if len(fields) == 3 and fields[0] == "app" and fields[1] in APP_STATES:
                apps[fields[2]] = fields[1]
            elif len(fields) == 3 and fields[0] == "launcher":
                launchers[fields[2]] = _flags_of(fields[2], fields[1])
            else:
                raise ValueError(f"{self.state_file}:{number}: not a line of a state file: {line!r}")
        return apps, launchers


_MISSING = object()


def _queued_subs(data: bytes) -> Counter[str]:
    """How many failures the simulator's queue holds for each sub-command: entries
    "fail STATUS OUT-BYTES ERR-BYTES SUB-COMMAND", each followed by its outputs and a line feed."""
    subs: Counter[str] = Counter()
    at = 0
    while at < len(data):
        end = data.index(b"\n", at)
        line = data[at:end]
        at = end + 1
        if not line or line.startswith(b"#"):
            continue
        _, _, out, err, sub = line.split(b" ", 4)
        subs[os.fsdecode(sub)] += 1
        at += int(out) + int(err) + 1
    return subs


def _zembric_modules() -> list[ModuleType]:
    """zembric's modules that start the tool, after checking that zembric is the package
    whose seam the kit knows."""
    try:
        import zembric
        import zembric._launcher
        import zembric._util
    except ImportError as error:
        raise SeamError(f"zembric cannot be imported ({error}): install zembric's wheel "
                        f"into this environment") from error
    where = getattr(zembric, "__file__", None)
    try:
        distribution = importlib.metadata.distribution("zembric")
    except importlib.metadata.PackageNotFoundError:
        raise SeamError(f"the zembric imported from {where} is not an installed distribution "
                        f"(there is no zembric-*.dist-info on sys.path), so its version cannot "
                        f"be told: install zembric's wheel") from None
    version = distribution.version
    series = ".".join(version.split("+")[0].split(".")[:2])
    if series not in SUPPORTED_SERIES:
        raise SeamError(f"zembric {version} is installed, and zembric_testkit knows the seam "
                        f"of zembric {', '.join(s + '.x' for s in SUPPORTED_SERIES)} alone: "
                        f"use the test kit of the same release as zembric")
    # The package is one shared object beside the directory its nominal __file__ names.
    loaded = None
    if isinstance(where, str):
        loaded = Path(where).parent.parent / ("zembric" + sysconfig.get_config_var("EXT_SUFFIX"))
    installed = {Path(str(distribution.locate_file(file))).resolve() for file in distribution.files or ()}
    if loaded is None or loaded.resolve() not in installed:
        raise SeamError(f"the zembric imported (from {where}) is not the one installed as "
                        f"zembric {version} in {distribution.locate_file('')}: an older copy "
                        f"or a build directory comes first on sys.path ({sys.path!r})")
    return [zembric._util, zembric._launcher]


def _probe(modules: list[ModuleType], router: Router) -> None:
    """Checks, without starting any process, that zembric's runner and state queries reach
    the router: each is handed an argument that the real subprocess refuses before it starts
    anything."""
    util, launcher = modules
    checks = [("run", "tool runner", util, lambda: util.zembric(PROBE)),
              ("call", "launcher state queries", launcher, lambda: launcher.Launcher(PROBE).is_current)]
    for name, what, module, attempt in checks:
        error = None
        try:
            attempt()
        except Exception as raised:
            error = raised
        if error is not None or name not in router.probed:
            raise SeamError(f"zembric's {what} did not go through {module.__name__}.subprocess"
                            f"{f' ({error!r})' if error else ''}: its tool runs cannot be routed "
                            f"to the simulated device") from error
