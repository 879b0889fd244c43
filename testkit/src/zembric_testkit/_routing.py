"""Routing zembric's runs of the control tool to a simulated device, inside this process.

zembric looks up the module attribute `subprocess` of zembric._util (for `run`) and of
zembric._launcher (for `call`) at every call, and rebinding it changes what later calls use.
A Router takes that place: every attribute of the real subprocess module is handed through
unchanged, but a run whose program is the control tool's path starts the simulator instead,
with the argument vector as given (the tool's path stays argv[0]), and with the device's state
directory added to the child's environment alone. The child is started by the real
subprocess module with the caller's arguments otherwise untouched, so `run` captures and
decodes as the runner asked, and `call` leaves the child the interpreter's own streams.
"""

from __future__ import annotations

import os
import subprocess
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._device import Device

TOOL = "/opt/bin/zembric"

# An argument no process can be started with: subprocess refuses a NUL byte before it forks
# or spawns anything. The seam check hands it to zembric's runner and state queries; a
# Router answers it without a process, while a package that went around the Router would
# reach the real subprocess, which raises ValueError, and so still start nothing.
PROBE = "\0zembric-testkit-probe"


class SeamError(RuntimeError):
    """zembric's tool runs cannot be routed to the simulated device (or were not, all along)."""

    __module__ = "zembric_testkit"


def _program(args: Any, kwargs: dict[str, Any]) -> Any:
    if kwargs.get("executable") is not None:
        return kwargs["executable"]
    if isinstance(args, (str, bytes, os.PathLike)):
        return args
    return args[0] if isinstance(args, Sequence) and len(args) else None


def _is_tool(program: Any) -> bool:
    try:
        path = os.fsdecode(program)
    except TypeError:
        return False
    # normpath: "/opt/bin//zembric" and "/opt/bin/./zembric" reach the same file.
    return os.path.normpath(path) == TOOL


class Router:
    """Stands in for the subprocess module in zembric's modules while a Device is connected."""

    def __init__(self, device: Device) -> None:
        self._device = device
        self.probed: set[str] = set()

    def __getattr__(self, name: str) -> Any:
        return getattr(subprocess, name)

    def __dir__(self) -> list[str]:
        return dir(subprocess)

    def __repr__(self) -> str:
        return f"<zembric_testkit router of {TOOL} to the device in {self._device.directory}>"

    def _route(self, args: Any, kwargs: dict[str, Any]) -> tuple[Any, dict[str, Any]]:
        """The arguments for the real subprocess: the simulator in the tool's place."""
        if kwargs.get("shell"):
            command = args if isinstance(args, (str, bytes, os.PathLike)) else " ".join(map(os.fsdecode, args))
            if TOOL in os.fsdecode(command):
                raise SeamError(f"a shell command naming {TOOL} cannot be routed to the simulated "
                                f"device: {command!r}")
            return args, kwargs
        if not _is_tool(_program(args, kwargs)):
            return args, kwargs
        if not isinstance(args, (str, bytes, os.PathLike)):
            args = list(args)
        self._device._record(args if isinstance(args, list) else [args])
        base = kwargs.get("env")
        env = dict(os.environ if base is None else base)
        env["ZEMBRIC_SIM_DIR"] = str(self._device.directory)
        return args, {**kwargs, "executable": str(self._device.simulator), "env": env}

    def _probe(self, name: str, args: Any) -> bool:
        if isinstance(args, Sequence) and not isinstance(args, (str, bytes)) and any(a is PROBE for a in args):
            self.probed.add(name)
            return True
        return False

    def run(self, args: Any, *more: Any, **kwargs: Any) -> subprocess.CompletedProcess[Any]:
        if self._probe("run", args):
            return subprocess.CompletedProcess(args, 0, "", "")
        args, kwargs = self._route(args, kwargs)
        return subprocess.run(args, *more, **kwargs)

    def call(self, args: Any, *more: Any, **kwargs: Any) -> int:
        if self._probe("call", args):
            return 0
        args, kwargs = self._route(args, kwargs)
        return subprocess.call(args, *more, **kwargs)

    # zembric uses run and call alone; the other ways of starting a program are routed as
    # well, so that none can reach the real control tool through the Router.
    def _routed(real: Callable[..., Any]) -> Callable[..., Any]:  # type: ignore[misc]
        def start(self: Router, args: Any, *more: Any, **kwargs: Any) -> Any:
            args, kwargs = self._route(args, kwargs)
            return real(args, *more, **kwargs)
        start.__name__ = start.__qualname__ = real.__name__
        return start

    Popen = _routed(subprocess.Popen)
    check_call = _routed(subprocess.check_call)
    check_output = _routed(subprocess.check_output)
    del _routed

    def getoutput(self, cmd: Any, **kwargs: Any) -> str:
        self._route(cmd, {"shell": True})
        return subprocess.getoutput(cmd, **kwargs)

    def getstatusoutput(self, cmd: Any, **kwargs: Any) -> tuple[int, str]:
        self._route(cmd, {"shell": True})
        return subprocess.getstatusoutput(cmd, **kwargs)
