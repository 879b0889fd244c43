"""The device a test works with: its state, its queued failures, and the runs made of it."""

from __future__ import annotations

import os
import re
import signal
import subprocess

import pytest
import zembric
from conftest import DEMO_APPS, DEMO_LAUNCHERS, run_inner
from zembric_testkit import SIMULATOR, SUB_COMMANDS, TOOL, Device


def test_a_fresh_device_is_the_demo_device(zembric_device):
    assert zembric_device.apps == DEMO_APPS
    assert zembric_device.launchers == DEMO_LAUNCHERS
    assert zembric_device.current_launcher == "home"
    assert zembric.apps.keys() == list(DEMO_APPS)


def test_a_device_kept_in_a_directory_is_taken_as_it_is(tmp_path):
    Device(tmp_path).set_state(apps={"kept": "paused"})
    assert Device(tmp_path).apps == {"kept": "paused"}


def test_the_state_set_is_the_state_zembric_sees(zembric_device):
    zembric_device.set_state(
        apps={"b": "running", "a": "paused", "c c": "stopped", "ünï": "running"},
        launchers={"one": "-", "two": "current,active", "three": ["enabled"], "four": set()})

    assert zembric.apps.keys() == ["b", "a", "c c", "ünï"]
    assert list(zembric.apps.running) == ["b", "ünï"]
    assert list(zembric.apps.paused) == ["a"]
    assert zembric.launchers.keys() == ["one", "two", "three", "four"]
    assert zembric.launchers.current.name == "two"
    assert [(zembric.Launcher(name).is_enabled, zembric.Launcher(name).is_active)
            for name in ("one", "two", "three")] == [(False, False), (False, True), (True, False)]
    assert zembric_device.launchers == {"one": set(), "two": {"current", "active"},
                                        "three": {"enabled"}, "four": set()}


def test_changes_made_by_zembric_are_read_back(zembric_device):
    zembric.launchers.switch("classic", start=True)
    zembric.apps["music player"].resume()
    assert zembric_device.launchers == {"home": set(), "classic": {"current", "enabled", "active"},
                                        "kiosk mode": set()}
    assert zembric_device.current_launcher == "classic"
    assert zembric_device.apps["music player"] == "running"


def test_setting_one_part_keeps_the_other(zembric_device):
    zembric_device.set_state(apps={"only": "running"})
    assert zembric_device.launchers == DEMO_LAUNCHERS
    zembric_device.set_state(launchers={"solo": "current"})
    assert (zembric_device.apps, zembric_device.launchers) == ({"only": "running"}, {"solo": {"current"}})
    zembric_device.set_state(apps={}, launchers={})
    assert (zembric_device.apps, zembric_device.launchers, zembric_device.current_launcher) == ({}, {}, None)
    assert zembric.apps.keys() == []


@pytest.mark.parametrize("state, error", [
    ({"apps": {"x": "sleeping"}}, "stopped, running, paused, not 'sleeping'"),
    ({"apps": {"a\nb": "running"}}, "line boundary"),
    ({"apps": {"a\u2028b": "running"}}, "line boundary"),
    ({"apps": {"nul\0": "running"}}, "line boundary"),
    ({"apps": {"\udc80": "running"}}, "surrogate"),
    ({"apps": {3: "running"}}, "are str, not int"),
    ({"launchers": {"x": "current,shiny"}}, "not 'shiny'"),
    ({"launchers": {"x": "current", "y": ["current"]}}, "exactly one launcher is current, not 2"),
    ({"launchers": {"x": "enabled"}}, "exactly one launcher is current, not 0"),
    ({"apps": {"fine": "running"}, "launchers": {"x": "-"}}, "exactly one launcher is current"),
])
def test_a_state_the_device_cannot_have_is_refused_and_nothing_changes(zembric_device, state, error):
    before = zembric_device.state_file.read_bytes()
    with pytest.raises((ValueError, TypeError), match=error):
        zembric_device.set_state(**state)
    assert zembric_device.state_file.read_bytes() == before


def test_a_queued_failure_fails_the_next_run_of_its_sub_command_once(zembric_device):
    zembric_device.fail_next("start-app", status=3, stdout="half done\n", stderr="température ☃\n")
    zembric_device.fail_next("start-app", status=-signal.SIGKILL)

    for message in ("half done\n\ntempérature ☃\n", "\n"):
        with pytest.raises(zembric.ZembricException) as failed:
            zembric.App("weather").start()
        assert str(failed.value) == message
    assert zembric_device.apps == DEMO_APPS
    assert zembric.apps.keys() == list(DEMO_APPS)
    zembric.App("weather").start()
    assert zembric_device.apps["weather"] == "running"
    assert zembric_device.runs == [[TOOL, "start-app", "weather"]] * 2 + [
        [TOOL, "list-apps"], [TOOL, "start-app", "weather"]]


def test_a_queued_failure_of_a_state_query_is_a_no(zembric_device, capfd):
    zembric_device.fail_next("is-active-launcher", status=-signal.SIGTERM, stdout=b"going down\n")
    assert zembric.Launcher("home").is_active is False
    assert capfd.readouterr().out == "going down\n"
    assert zembric.Launcher("home").is_active is True


@pytest.mark.parametrize("sub, status, error", [
    ("start-app", 0, "exit status 1 to 255"),
    ("start-app", 256, "exit status 1 to 255"),
    ("start-app", -65, "exit status 1 to 255"),
    ("start-app", -signal.SIGSTOP, "signal N that ends a process"),
    ("start-app", -signal.SIGCHLD, "signal N that ends a process"),
    ("start-app", True, "status is an int"),
    ("start-app", "1", "status is an int"),
    ("start\napp", 1, "one line of text"),
    (b"start-app", 1, "one line of text"),
    ("start_app", 1, r"^'start_app' is not a sub-command of the control tool \(did you mean 'start-app'\?\): "
                     r"a failure queued for it would never fire. The sub-commands are list-apps, "),
    ("Is-Active-Launcher", 1, r"^'Is-Active-Launcher' is not .* \(did you mean 'is-active-launcher'\?\)"),
    ("list-app", 1, r"\(did you mean 'list-apps'\?\)"),
    ("start-app ", 1, r"\(did you mean 'start-app'\?\)"),
    ("launch", 1, r"^'launch' is not a sub-command of the control tool: a failure"),
    ("", 1, r"^'' is not a sub-command"),
])
def test_a_failure_no_run_can_have_is_refused(zembric_device, sub, status, error):
    with pytest.raises((ValueError, TypeError), match=error):
        zembric_device.fail_next(sub, status=status)
    assert not (zembric_device.directory / "failures").exists()
    assert zembric_device.unfired == []
    zembric.App("weather").start()


# Every sub-command of the simulator, and an operation that runs it: zembric's, or its runner.
OPERATIONS = {
    "list-apps": lambda: zembric.apps.keys(),
    "list-running-apps": lambda: list(zembric.apps.running),
    "list-paused-apps": lambda: list(zembric.apps.paused),
    "start-app": lambda: zembric.App("weather").start(),
    "stop-app": lambda: zembric.App("clock").stop(),
    "pause-app": lambda: zembric.App("clock").pause(),
    "resume-app": lambda: zembric.App("music player").resume(),
    "list-launchers": lambda: zembric.launchers.keys(),
    "status": lambda: zembric.launchers.current,
    "start-launcher": lambda: zembric.Launcher("classic").start(),
    "stop-launcher": lambda: zembric.Launcher("home").stop(),
    "switch-launcher": lambda: zembric.launchers.switch("classic"),
    "is-current-launcher": lambda: zembric.Launcher("home").is_current,
    "is-enabled-launcher": lambda: zembric.Launcher("home").is_enabled,
    "is-active-launcher": lambda: zembric.Launcher("home").is_active,
    "reset-device": lambda: zembric.zembric("reset-device"),
    "help": lambda: zembric.zembric("help"),
}


@pytest.mark.parametrize("sub", SUB_COMMANDS)
def test_a_failure_of_every_sub_command_can_be_queued_and_fires(zembric_device, sub):
    assert sub in OPERATIONS, f"testkit/tests/test_device.py: add to OPERATIONS an operation that runs {sub}"
    zembric_device.fail_next(sub, status=7)
    assert zembric_device.unfired == [sub]
    if sub.startswith("is-"):
        assert OPERATIONS[sub]() is False
    else:
        with pytest.raises(zembric.ZembricException):
            OPERATIONS[sub]()
    assert zembric_device.unfired == []
    assert zembric_device.runs[-1][1] == sub
    assert zembric_device.apps == DEMO_APPS


def test_the_sub_commands_are_the_simulators(tmp_path):
    """Those its help lists, each of which it knows (a missing operand is a usage error, never
    an unknown sub-command)."""
    env = {**os.environ, "ZEMBRIC_SIM_DIR": str(tmp_path)}
    usage = subprocess.run([SIMULATOR, "help"], capture_output=True, text=True, env=env, check=True).stdout
    commands = usage.split("\n\n")[1]  # the paragraph of sub-commands, one form a line
    listed = re.findall(r"(?<![\w-])[a-z]+(?:-[a-z]+)*(?![\w-])",
                        " ".join(line.split("   ")[0] for line in commands.splitlines()))
    assert sorted(listed) == sorted(SUB_COMMANDS), (
        f"testkit/src/zembric_testkit/_device.py: SUB_COMMANDS and the simulator's help differ in "
        f"{sorted(set(listed) ^ set(SUB_COMMANDS))}")
    for sub in SUB_COMMANDS:
        answer = subprocess.run([SIMULATOR, sub], capture_output=True, text=True, env=env)
        assert "unknown sub-command" not in answer.stderr, answer


def test_unfired_failures_are_the_last_queued_of_their_sub_command(zembric_device):
    zembric_device.fail_next("start-app", stdout="first")
    zembric_device.fail_next("stop-app")
    zembric_device.fail_next("start-app", stdout="second", optional=True)
    assert zembric_device.unfired == ["start-app", "stop-app", "start-app"]

    with pytest.raises(zembric.ZembricException, match="^first"):
        zembric.App("weather").start()
    assert zembric_device.unfired == ["stop-app", "start-app"]
    with pytest.raises(zembric.ZembricException):
        zembric.App("clock").stop()
    # The optional one may stay: the test passes with it queued.
    assert zembric_device.unfired == ["start-app"]


UNFIRED = """
def test_never_run(zembric_device):
    zembric_device.fail_next("start-app")

def test_one_of_two_run(zembric_device):
    zembric_device.fail_next("stop-app")
    zembric_device.fail_next("stop-app", status=2)
    with pytest.raises(zembric.ZembricException):
        zembric.App("clock").stop()

def test_optional(zembric_device):
    zembric_device.fail_next("start-app", optional=True)

def test_that_fails_itself(zembric_device):
    zembric_device.fail_next("start-app")
    assert False, "its own failure"

def test_all_fired(zembric_device):
    zembric_device.fail_next("start-app")
    with pytest.raises(zembric.ZembricException):
        zembric.App("weather").start()
"""


def test_a_queued_failure_that_never_fires_fails_its_test_naming_the_sub_command(pytester):
    outcomes = run_inner(pytester, UNFIRED)

    def never_fired(sub):
        return (f"zembric_device: the failure queued with fail_next({sub!r}) never fired: no run of "
                f"{sub} took it before the test ended. A failure that may stay unused is queued with "
                f"fail_next({sub!r}, optional=True).")

    assert outcomes["test_never_run"] == ("failed", never_fired("start-app"))
    assert outcomes["test_one_of_two_run"] == ("failed", never_fired("stop-app"))
    assert outcomes["test_optional"] == ("passed", "")
    outcome, text = outcomes["test_that_fails_itself"]
    assert outcome == "failed" and "its own failure" in text and "never fired" not in text
    assert outcomes["test_all_fired"] == ("passed", "")


def test_runs_are_copies_and_can_be_cleared(zembric_device):
    zembric.apps.keys()
    runs = zembric_device.runs
    runs[0].append("changed")
    runs.append(["added"])
    assert zembric_device.runs == [[TOOL, "list-apps"]]
    zembric_device.clear_runs()
    assert zembric_device.runs == []
    zembric.launchers.current
    assert zembric_device.runs == [[TOOL, "status"]]
