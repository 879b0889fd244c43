"""tools/device, the booted device: a command's outputs and exit status come back from it, a
shell on its console answers, a run that outlasts its time is stopped, and the commands the
integrator's guide (docs/integrating.md) shows for it work as shown.

Each test boots the device (some 20 seconds), on the machine that boots it: they run where
tools/test-device asks for them (ZEMBRIC_DEVICE_BOOTS=1), before it runs the suite there.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DEVICE = ROOT / "tools" / "device"
pytestmark = pytest.mark.skipif(os.environ.get("ZEMBRIC_DEVICE_BOOTS") != "1",
                                reason="boots the device: tools/test-device runs these")


def test_a_command_runs_there_and_its_outputs_and_exit_status_come_back(tmp_path):
    probe = tmp_path / "probe"
    probe.write_text(textwrap.dedent("""\
        printf '[%s]\\n' "$@"
        echo "$(uname -m) $(grep -m1 '^CPU part' /proc/cpuinfo | tr -d '\\t')"
        echo "$ZEMBRIC_EMULATED, $PWD, $(id -un), first process $(cat /proc/1/comm)"
        /opt/bin/zembric list-launchers
        cat /srv/files/note /srv/linked
        echo "to standard error" >&2
        exit 7
        """))
    files = tmp_path / "files"
    files.mkdir()
    (files / "note").write_text("put there\n")
    (tmp_path / "linked").symlink_to(files / "note")  # followed, as cp follows it
    result = subprocess.run(
        [DEVICE, "--cpu", "cortex-a7", "--put", f"/srv/probe={probe}", "--put", f"/srv/files={files}",
         "--put", f"/srv/linked={tmp_path / 'linked'}",
         "--", "bash", "/srv/probe", "two words", "it's $HOME", ""],
        capture_output=True, text=True, timeout=600)
    assert (result.returncode, result.stderr) == (7, "to standard error\n"), result.stderr
    assert result.stdout == (
        "[two words]\n[it's $HOME]\n[]\n"
        "armv7l CPU part: 0xc07\n"  # a Cortex-A7
        "qemu-system-arm, /root, root, first process init\n"
        "home\nclassic\nkiosk mode\n"  # the simulated device's launchers
        "put there\nput there\n")


def test_a_shell_on_the_console_answers_and_its_end_powers_the_device_off():
    with subprocess.Popen([DEVICE, "--login"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True) as device:
        try:
            # Typed once the shell is there: the console drops what comes before.
            for line in device.stdout:
                if "exit the shell to power it off" in line:
                    break
            device.stdin.write("echo shell of $(id -un) on $(tty)\nexit\n")
            device.stdin.close()
            rest = device.stdout.read()
            assert device.wait(timeout=120) == 0
        finally:
            device.kill()
    assert "shell of root on /dev/ttyAMA0" in rest, rest


def test_a_run_that_outlasts_its_time_is_stopped_with_status_124():
    result = subprocess.run([DEVICE, "--timeout", "3", "--", "true"], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 124
    assert "ran out of time" in result.stderr


def guide_device_commands() -> list[str]:
    """The guide's commands that boot the device (continuations joined), but a login."""
    text = (ROOT / "docs" / "integrating.md").read_text(encoding="utf-8")
    commands = []
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.S | re.M):
        for line in re.sub(r"\\\n\s*", " ", block).splitlines():
            if line.startswith("tools/device ") and "--login" not in line:
                commands.append(line.split("  #")[0].strip())
    return commands


def test_the_guide_shows_commands_that_boot_it():
    commands = guide_device_commands()
    assert any("apt-get install" in command for command in commands), commands
    assert len(commands) >= 3, commands


@pytest.mark.parametrize("command", guide_device_commands())
def test_a_command_the_guide_shows_works_as_shown(command, tmp_path):
    """Run from a directory that holds what the guide's reader has: dist/ (the release's
    Debian package, ZEMBRIC_DEVICE_DEB) and a script of their own."""
    deb = Path(os.environ["ZEMBRIC_DEVICE_DEB"])
    (tmp_path / "dist").mkdir()
    shutil.copyfile(deb, tmp_path / "dist" / deb.name)
    (tmp_path / "my_script.py").write_text("import platform\nprint('my script on', platform.machine())\n")
    result = subprocess.run(["bash", "-c", command.replace("tools/device", str(DEVICE), 1)],
                            cwd=tmp_path, capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stderr[-3000:]
    if "apt-get install" in command:
        # The simulated device's apps, listed by the package that apt installed.
        assert "'clock'" in result.stdout.splitlines()[-1], result.stdout[-3000:]
    elif "my_script" in command:
        assert result.stdout == "my script on armv7l\n"
    elif command.endswith("uname -m"):
        assert result.stdout == "armv7l\n"
