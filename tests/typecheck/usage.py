"""Every public operation, written as a user's script would, for mypy --strict to check against
the stubs (tests/test_typing.py). Never run."""

from collections.abc import Callable
from typing import assert_type

import zembric
from zembric import App, Launcher, ZembricException, apps, launchers
from zembric._app import API as AppCatalogue
from zembric._launcher import API as LauncherCatalogue


def catalogues() -> None:
    assert_type(apps, AppCatalogue)
    assert_type(launchers, LauncherCatalogue)
    assert_type(apps.keys(), list[str])
    assert_type(launchers.keys(), list[str])
    assert_type("clock" in apps, bool)
    assert_type(apps["clock"], App)
    assert_type(launchers["home"], Launcher)
    assert_type(apps.running, dict[str, App])
    assert_type(apps.paused, dict[str, App])
    assert_type(launchers.current, Launcher)
    assert_type(launchers.switch("home"), None)
    assert_type(launchers.switch(launchers.current, start=True), None)
    assert_type(AppCatalogue().keys(), list[str])
    assert_type(LauncherCatalogue()["home"], Launcher)


def handles(name: str) -> None:
    app = App(name)
    assert_type(app.name, str)
    assert_type(app.is_running, bool)
    assert_type(app.is_paused, bool)
    for command in (app.start, app.stop, app.pause, app.resume):
        assert_type(command(), None)
    launcher = Launcher(name=name)
    assert_type(launcher.is_current, bool)
    assert_type(launcher.is_enabled, bool)
    assert_type(launcher.is_active, bool)
    assert_type(launcher.start(), None)
    assert_type(launcher.stop(), None)
    assert_type(launcher.enable(), None)
    assert_type(launcher.enable(start=True), None)
    on_line: Callable[[str], None] = print
    assert_type(launcher.logs(on_line), list[str] | None)
    assert_type(launcher.logs(_onlogline=None), list[str] | None)
    app.name = "weather"


def runner() -> str:
    try:
        return zembric.zembric("list-apps") + zembric.zembric()
    except ZembricException as error:
        failure: Exception = error
        return str(failure)


def tour() -> None:
    for name in apps.keys():
        app = apps[name]
        if not app.is_running:
            app.start()
    for name, app in apps.paused.items():
        app.resume()
    if "home" in launchers and not launchers["home"].is_current:
        launchers.switch("home", start=True)
