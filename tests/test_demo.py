"""tools/sandbox with the simulated device, and the tour (examples/tour.py) run end to end.

Each test starts a sandbox of its own inside the one the tests run in, so the tool there is
the simulator ($ZEMBRIC_SIM, named by tools/test) while the fake tool stays outside.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

import vocabulary

ROOT = Path(__file__).resolve().parent.parent
SANDBOX = ROOT / "tools" / "sandbox"
TOUR = ROOT / "examples" / "tour.py"
SIM = os.environ.get("ZEMBRIC_SIM", "")
pytestmark = pytest.mark.skipif(not os.path.isfile(SIM), reason="no simulator in $ZEMBRIC_SIM")


def sandbox(*command: str | os.PathLike, tool: str | os.PathLike = SIM,
            sim_dir: Path | None = None, user: str | None = None) -> subprocess.CompletedProcess[str]:
    env = {name: value for name, value in os.environ.items() if name != "ZEMBRIC_SIM_DIR"}
    if sim_dir is not None:
        env["ZEMBRIC_SIM_DIR"] = str(sim_dir)
    options = ["--user", user] if user else []
    return subprocess.run([SANDBOX, "--tool", tool, *options, "--", *command], capture_output=True,
                          text=True, env=env, timeout=120)


def is_root_of_this_machine() -> bool:
    """Root, and not of a user namespace (whose root may not become another user)."""
    with open("/proc/self/uid_map") as mapping:
        return os.getuid() == 0 and mapping.read().split() == ["0", "0", "4294967295"]


@pytest.mark.parametrize("named", [False, True], ids=["fresh device", "named device"])
def test_sandbox_runs_start_from_the_demo_device_unless_one_is_named(tmp_path, named):
    sim_dir = tmp_path / "device" if named else None
    change = "/opt/bin/zembric start-app weather && /opt/bin/zembric list-running-apps"
    first = sandbox("sh", "-c", change, sim_dir=sim_dir)
    assert (first.returncode, first.stdout, first.stderr) == (0, "clock\nweather\n", "")
    second = sandbox("/opt/bin/zembric", "list-running-apps", sim_dir=sim_dir)
    assert second.returncode == 0, second.stderr
    assert second.stdout == ("clock\nweather\n" if named else "clock\n")
    if named:
        assert "app running weather\n" in (tmp_path / "device" / "state").read_text()


def test_tour_runs_every_sub_command_against_the_simulated_device(tmp_path):
    # A tool that notes each sub-command, then hands over to the simulator.
    log = tmp_path / "sub-commands"
    recorder = tmp_path / "recorder"
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{log}"\nexec "{SIM}" "$@"\n')
    recorder.chmod(0o755)

    result = sandbox(sys.executable, TOUR, tool=recorder)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    ran = set(log.read_text().splitlines())
    unrun = [vocabulary.runs_of(sub) for sub in vocabulary.sub_commands() if sub not in ran]
    assert not unrun, f"examples/tour.py: add a step that runs {', '.join(unrun)}"

    out = result.stdout
    for expected in [
        ">>> zembric.apps.keys()\n['clock', 'weather', 'music player', 'notes', 'photo frame']\n",
        ">>> app.pause()\n>>> app.is_running, app.is_paused\n(False, True)\n",
        "raised KeyError()\n",
        ': cannot pause app "weather": it is not running\\n\')\n',
        ': no app named "solitaire"\\n\')\n',
        ">>> zembric.launchers.current.name\n'classic'\n",
        "raised NotImplementedError()\n",
        "launcher ---> home <--\n",
    ]:
        assert expected in out, out
    # Refusals: standard output (empty), a line feed, standard error.
    assert out.count("raised ZembricException('\\n") == 4
    assert out.endswith("That was every operation of the package.\n")


@pytest.mark.skipif(not is_root_of_this_machine(), reason="--user needs root of this machine")
def test_a_sandbox_run_as_a_user_owns_the_tool_and_holds_no_privilege():
    # What the suite's run as the booted device's user relies on: it may take the tool away.
    check = ('echo "$(id -un) $ZEMBRIC_SANDBOX $HOME $(stat -c %U /opt/bin) $(stat -c %U /opt/bin/zembric)"; '
             'grep CapEff /proc/self/status; mv /opt/bin/zembric /opt/bin/away && '
             'mv /opt/bin/away /opt/bin/zembric && /opt/bin/zembric list-launchers')
    result = sandbox("sh", "-c", check, user="nobody")
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == ("nobody 1 /nonexistent nobody nobody\nCapEff:\t0000000000000000\n"
                             "home\nclassic\nkiosk mode\n")
