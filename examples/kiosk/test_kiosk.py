"""Tests of kiosk.py, each against a fresh simulated device: the fixture zembric_device of
zembric-testkit (pip install zembric-testkit, then run pytest here).

The fixture routes zembric's runs of /opt/bin/zembric to the simulator, in this process and
with no privileges. A test sets the device's state, makes a run of a sub-command fail as the
device might, and reads back the state and every run that the script made.
"""

from __future__ import annotations

import pytest
from zembric_testkit import TOOL

import kiosk


def test_switches_to_the_kiosk_and_resumes_the_paused_app(zembric_device, capsys):
    assert kiosk.main([]) == 0

    assert zembric_device.current_launcher == "kiosk mode"
    assert zembric_device.launchers["kiosk mode"] == {"current", "enabled", "active"}
    assert zembric_device.launchers["home"] == set()
    assert zembric_device.apps["music player"] == "running"
    assert zembric_device.runs == [
        [TOOL, "list-launchers"],
        [TOOL, "is-current-launcher", "kiosk mode"],
        [TOOL, "switch-launcher", "--start", "kiosk mode"],
        [TOOL, "list-paused-apps"],
        [TOOL, "resume-app", "music player"],
    ]
    assert capsys.readouterr().out == ("kiosk mode: switched to it and started it\n"
                                       "music player: resumed\n")


def test_an_app_that_will_not_resume_is_stopped_and_started_again(zembric_device, capsys):
    zembric_device.fail_next("resume-app", status=1, stderr="zembric: the app does not answer\n")

    assert kiosk.main([]) == 0

    assert zembric_device.apps["music player"] == "running"
    assert zembric_device.runs[-4:] == [
        [TOOL, "list-paused-apps"],
        [TOOL, "resume-app", "music player"],
        [TOOL, "stop-app", "music player"],
        [TOOL, "start-app", "music player"],
    ]
    assert capsys.readouterr().out.endswith(
        "music player: restarted (resuming was refused: zembric: the app does not answer)\n")


def test_a_refused_switch_leaves_everything_as_it_was(zembric_device, capsys):
    zembric_device.fail_next("switch-launcher", status=3, stderr="zembric: the screen is busy\n")

    assert kiosk.main([]) == 1

    assert zembric_device.current_launcher == "home"
    assert zembric_device.apps["music player"] == "paused"
    assert [argv[1] for argv in zembric_device.runs] == [
        "list-launchers", "is-current-launcher", "switch-launcher"]
    assert capsys.readouterr().err == "kiosk mode: the device refused to switch: zembric: the screen is busy\n"


def test_on_a_kiosk_already_only_stuck_apps_are_touched(zembric_device, capsys):
    zembric_device.set_state(
        apps={"clock": "paused", "ticker": "paused", "map": "running"},
        launchers={"home": "-", "kiosk mode": {"current", "enabled", "active"}})
    zembric_device.fail_next("resume-app")
    zembric_device.fail_next("stop-app", stderr='zembric: app "clock" hangs\n')

    assert kiosk.main([]) == 1

    assert zembric_device.apps == {"clock": "paused", "ticker": "running", "map": "running"}
    assert [argv[1:] for argv in zembric_device.runs] == [
        ["list-launchers"],
        ["is-current-launcher", "kiosk mode"],
        ["is-active-launcher", "kiosk mode"],
        ["list-paused-apps"],
        ["resume-app", "clock"],
        ["stop-app", "clock"],
        ["resume-app", "ticker"],
    ]
    assert capsys.readouterr().err == 'clock: stuck, could not be restarted: zembric: app "clock" hangs\n'


@pytest.mark.parametrize("launcher, current", [("classic", "classic"), ("Kiosk Mode", "home")])
def test_the_launcher_named_on_the_command_line(zembric_device, launcher, current):
    status = kiosk.main([launcher])
    assert (status, zembric_device.current_launcher) == (0 if current == launcher else 1, current)
