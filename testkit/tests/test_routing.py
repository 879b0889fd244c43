"""Where zembric's tool runs go while a device is connected, what they carry there, and what
stays as it was."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest
import zembric
import zembric._launcher
import zembric._util
from conftest import DEMO_APPS
from zembric_testkit import TOOL, Device, SeamError


def test_runner_runs_reach_the_device_and_change_it(zembric_device):
    assert zembric.zembric("list-running-apps") == "clock\n"
    zembric.apps["weather"].start()
    zembric.App("music player").stop()

    assert zembric_device.apps == {**DEMO_APPS, "weather": "running", "music player": "stopped"}
    assert zembric_device.runs == [
        [TOOL, "list-running-apps"],
        [TOOL, "list-apps"],
        [TOOL, "start-app", "weather"],
        [TOOL, "stop-app", "music player"],
    ]


def test_a_refusal_is_the_tools_own_outputs_under_the_tools_own_name(zembric_device):
    with pytest.raises(zembric.ZembricException) as refused:
        zembric.App("weather").pause()
    assert str(refused.value) == '\nzembric: cannot pause app "weather": it is not running\n'
    assert zembric_device.runs == [[TOOL, "pause-app", "weather"]]


def test_state_queries_answer_from_the_device_and_print_to_the_process_itself(zembric_device, capfd):
    assert (zembric.launchers["home"].is_active, zembric.Launcher("classic").is_active) == (True, False)
    zembric_device.fail_next("is-current-launcher", status=2, stdout="on out\n", stderr="on err\n")

    assert zembric.Launcher("home").is_current is False
    assert zembric.Launcher("home").is_current is True
    assert capfd.readouterr() == ("on out\n", "on err\n")
    assert zembric_device.runs[-2:] == [[TOOL, "is-current-launcher", "home"]] * 2


@pytest.mark.parametrize("name", [" spaced  out ", "ünï ☃ 🚀", "-h", "it's \"$HOME\"; *", ""])
def test_names_reach_the_device_whole(zembric_device, name):
    zembric_device.set_state(apps={name: "stopped"}, launchers={name: "current"})
    zembric.App(name).start()
    zembric.launchers.switch(name, start=True)

    assert zembric_device.apps == {name: "running"}
    assert zembric.Launcher(name).is_active
    assert zembric.launchers.current.name == name
    assert zembric_device.runs[:2] == [[TOOL, "start-app", name],
                                       [TOOL, "switch-launcher", "--start", name]]


def test_the_child_alone_is_told_the_device_at_the_time_of_the_run(tmp_path, monkeypatch):
    # A stand-in for the simulator that prints what it was given.
    shower = tmp_path / "show"
    shower.write_text('#!/bin/sh\nprintf "%s\\n" "$ZEMBRIC_SIM_DIR" "$KIT_TEST_VARIABLE" "$@"\n')
    shower.chmod(0o755)
    before = dict(os.environ)
    with Device(tmp_path / "device", simulator=shower) as device:
        monkeypatch.setenv("KIT_TEST_VARIABLE", "set after connecting")
        shown = zembric.zembric("a b", "c")
        assert os.environ == {**before, "KIT_TEST_VARIABLE": "set after connecting"}
    assert shown.splitlines() == [str(device.directory), "set after connecting", "a b", "c"]
    assert device.runs == [[TOOL, "a b", "c"]]


def test_everything_else_passes_through_to_the_real_subprocess(zembric_device):
    router = zembric._util.subprocess
    assert router is zembric._launcher.subprocess and router is not subprocess
    assert (router.PIPE, router.CompletedProcess, router.CalledProcessError, router.TimeoutExpired) == (
        subprocess.PIPE, subprocess.CompletedProcess, subprocess.CalledProcessError, subprocess.TimeoutExpired)
    result = router.run([sys.executable, "-c", "print('real')"], capture_output=True, text=True)
    assert result.stdout == "real\n"
    assert router.call(["sh", "-c", "exit 3"]) == 3
    assert router.run("echo shell", shell=True, capture_output=True).stdout == b"shell\n"
    assert zembric_device.runs == []


START = {
    "run": lambda sub, args, **kw: sub.run(args, **kw).returncode,
    "call": lambda sub, args, **kw: sub.call(args, **kw),
    "check_call": lambda sub, args, **kw: sub.check_call(args, **kw),
    "check_output": lambda sub, args, stdout, **kw: len(sub.check_output(args, **kw)) and 0,
    "Popen": lambda sub, args, **kw: sub.Popen(args, **kw).wait(),
}
SPELLING = {
    "list": ([TOOL, "list-apps"], {}),
    "tuple": ((TOOL, "list-apps"), {}),
    "bytes": ([os.fsencode(TOOL), b"list-apps"], {}),
    "path": ([Path(TOOL), "list-apps"], {}),
    "doubled slash": (["/opt/bin//zembric", "list-apps"], {}),
    "executable": (["anything", "list-apps"], {"executable": TOOL}),
}


@pytest.mark.parametrize("spelling", SPELLING)
@pytest.mark.parametrize("start", START)
def test_every_way_of_starting_the_tool_through_the_seam_is_routed(zembric_device, start, spelling):
    args, extra = SPELLING[spelling]
    assert START[start](zembric._util.subprocess, args, stdout=subprocess.DEVNULL, **extra) == 0
    assert zembric_device.runs == [list(args)]


@pytest.mark.parametrize("start", [
    lambda sub: sub.run(f"{TOOL} list-apps", shell=True),
    lambda sub: sub.call(["sh", "-c", f"exec {TOOL} list-apps"], shell=True),
    lambda sub: sub.getoutput(f"{TOOL} list-apps"),
    lambda sub: sub.getstatusoutput(f"{TOOL} list-apps"),
], ids=["run", "call", "getoutput", "getstatusoutput"])
def test_a_shell_command_naming_the_tool_is_refused(zembric_device, start):
    with pytest.raises(SeamError, match="shell command naming /opt/bin/zembric"):
        start(zembric._util.subprocess)
    assert zembric_device.runs == []
