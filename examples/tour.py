"""A tour of the zembric package: every operation it offers, one step at a time.

tools/demo builds the package and runs this script against the simulated device, in a
sandbox where the simulator stands at /opt/bin/zembric. Each step prints the Python it runs
and what came back, as an interactive session would. On the demo device the tour ends with
the launchers as it found them.

The sandbox suits whole programs, in any language: every process in it sees the simulator as
the tool, but it needs root or unprivileged user namespaces. To test a script's Python with
pytest, without privileges (in CI, say), use the test kit instead: its fixture zembric_device
routes zembric's tool runs to the simulator inside the test's process (examples/kiosk).
"""

from __future__ import annotations

import zembric
from zembric import App, Launcher, ZembricException


def heading(title: str) -> None:
    print(f"\n== {title}")


def show(code: str, result: object = None) -> None:
    """Prints a statement, and its result unless that is None."""
    print(f">>> {code}")
    if result is not None:
        print(repr(result))


def refused(code: str, error: Exception) -> None:
    """Prints a statement that raised, and the exception it raised."""
    print(f">>> {code}")
    print(f"raised {error!r}")


def tour_apps() -> None:
    heading("Apps: what the device has")
    names = zembric.apps.keys()
    show("zembric.apps.keys()", names)
    show("'weather' in zembric.apps", "weather" in zembric.apps)
    show("'solitaire' in zembric.apps", "solitaire" in zembric.apps)
    show("list(zembric.apps.running)", list(zembric.apps.running))
    show("list(zembric.apps.paused)", list(zembric.apps.paused))
    try:
        zembric.apps["solitaire"]
    except KeyError as error:
        refused("zembric.apps['solitaire']", error)

    heading("An app's life: start, pause, resume, stop")
    # Any app that neither runs nor is paused will do; on the demo device, "weather".
    idle = [name for name in names if name not in zembric.apps.running
            and name not in zembric.apps.paused]
    if not idle:
        print("(every app runs or is paused: skipping this part)")
        return
    app = zembric.apps[idle[0]]
    show(f"app = zembric.apps[{app.name!r}]")
    show("app.is_running, app.is_paused", (app.is_running, app.is_paused))
    app.start()
    show("app.start()")
    show("app.is_running, app.is_paused", (app.is_running, app.is_paused))
    app.pause()
    show("app.pause()")
    show("app.is_running, app.is_paused", (app.is_running, app.is_paused))
    show("list(zembric.apps.paused)", list(zembric.apps.paused))
    app.resume()
    show("app.resume()")
    show("app.is_running, app.is_paused", (app.is_running, app.is_paused))
    app.stop()
    show("app.stop()")
    show("app.is_running, app.is_paused", (app.is_running, app.is_paused))

    heading("Handles made by hand, and requests the device refuses")
    same = App(app.name)
    show(f"same = App({app.name!r})")
    show("same.name", same.name)
    try:
        same.pause()
    except ZembricException as error:
        refused("same.pause()            # it does not run", error)
    try:
        App("solitaire").start()
    except ZembricException as error:
        refused("App('solitaire').start()   # no such app", error)


def tour_launchers() -> None:
    heading("Launchers: what the device has, and the current one")
    names = zembric.launchers.keys()
    show("zembric.launchers.keys()", names)
    home = zembric.launchers.current
    show("home = zembric.launchers.current")
    show("home.name", home.name)
    show("home.is_current, home.is_enabled, home.is_active",
         (home.is_current, home.is_enabled, home.is_active))
    show("home.name in zembric.launchers", home.name in zembric.launchers)
    show("'no such launcher' in zembric.launchers", "no such launcher" in zembric.launchers)
    show(f"Launcher({home.name!r}).is_current", Launcher(home.name).is_current)

    others = [name for name in names if name != home.name]
    if not others:
        print("(the device has one launcher only: skipping the switches)")
        return
    other = zembric.launchers[others[0]]
    show(f"other = zembric.launchers[{other.name!r}]")
    show("other.is_current, other.is_enabled, other.is_active",
         (other.is_current, other.is_enabled, other.is_active))

    heading("Switching launchers, and starting and stopping them")
    zembric.launchers.switch(other.name)
    show(f"zembric.launchers.switch({other.name!r})")
    show("zembric.launchers.current.name", zembric.launchers.current.name)
    show("other.is_current, other.is_enabled, other.is_active",
         (other.is_current, other.is_enabled, other.is_active))
    show("home.is_current, home.is_enabled, home.is_active",
         (home.is_current, home.is_enabled, home.is_active))
    if other.is_active:
        other.stop()
        show("other.stop()")
    other.start()
    show("other.start()")
    show("other.is_active, home.is_active", (other.is_active, home.is_active))
    other.stop()
    show("other.stop()")
    show("other.is_active", other.is_active)
    try:
        other.stop()
    except ZembricException as error:
        refused("other.stop()            # it is not active", error)

    heading("Back to where we began")
    other.enable()
    show("other.enable()          # the same as switch(other)")
    zembric.launchers.switch(home, start=True)
    show("zembric.launchers.switch(home, start=True)")
    show("home.is_current, home.is_enabled, home.is_active",
         (home.is_current, home.is_enabled, home.is_active))
    home.enable(start=True)
    show("home.enable(start=True)   # switching to the current one again is no error")
    try:
        home.logs()
    except NotImplementedError as error:
        refused("home.logs()", error)


def tour_tool() -> None:
    heading("The control tool itself, through zembric.zembric")
    show("zembric.zembric('list-running-apps')", zembric.zembric("list-running-apps"))
    status = zembric.zembric("status")
    show("print(zembric.zembric('status'), end='')")
    print(status, end="")
    try:
        zembric.zembric("no-such-command")
    except ZembricException as error:
        refused("zembric.zembric('no-such-command')", error)


def main() -> None:
    print("A tour of zembric: each operation runs /opt/bin/zembric once.")
    tour_apps()
    tour_launchers()
    tour_tool()
    print("\nThat was every operation of the package.")


if __name__ == "__main__":
    main()
