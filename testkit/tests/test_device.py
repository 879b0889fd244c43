"""The device a test works with: its state, its queued failures, and the runs made of it."""

from __future__ import annotations

import signal

import pytest
import zembric
from conftest import DEMO_APPS, DEMO_LAUNCHERS
from zembric_testkit import TOOL, Device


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
])
def test_a_failure_no_run_can_have_is_refused(zembric_device, sub, status, error):
    with pytest.raises((ValueError, TypeError), match=error):
        zembric_device.fail_next(sub, status=status)
    assert not (zembric_device.directory / "failures").exists()
    zembric.App("weather").start()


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
