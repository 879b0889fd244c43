"""Gets the device ready for a day as a kiosk.

    python3 kiosk.py [LAUNCHER]        LAUNCHER: default "kiosk mode"

1. Switches to the kiosk's launcher and starts it, unless it is current and active already.
2. Brings back every paused app, which would sit stuck on the kiosk's screen: resumes it,
   and when the device refuses that, stops it and starts it again.

Prints a line for each thing done, and for each refusal it could not work around on standard
error; the exit status is then 1.
"""

from __future__ import annotations

import sys

import zembric
from zembric import ZembricException


def reason(error: ZembricException) -> str:
    """The tool's last line of output: its word on why (a refusal prints one line)."""
    lines = str(error).strip().splitlines()
    return lines[-1] if lines else "no reason given"


def switch_to(name: str) -> str:
    launcher = zembric.launchers[name]  # KeyError: the device has no launcher of that name
    if launcher.is_current and launcher.is_active:
        return f"{name}: current and active already"
    zembric.launchers.switch(launcher, start=True)
    return f"{name}: switched to it and started it"


def restart_stuck_apps() -> list[str]:
    """Resumes or restarts each paused app; returns what could not be done."""
    problems = []
    for name, app in zembric.apps.paused.items():
        try:
            app.resume()
            print(f"{name}: resumed")
            continue
        except ZembricException as refusal:
            why = reason(refusal)
        try:
            app.stop()
            app.start()
            print(f"{name}: restarted (resuming was refused: {why})")
        except ZembricException as error:
            problems.append(f"{name}: stuck, could not be restarted: {reason(error)}")
    return problems


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    name = args[0] if args else "kiosk mode"
    try:
        print(switch_to(name))
    except KeyError:
        print(f"{name}: the device has no such launcher", file=sys.stderr)
        return 1
    except ZembricException as error:
        print(f"{name}: the device refused to switch: {reason(error)}", file=sys.stderr)
        return 1
    problems = restart_stuck_apps()
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
