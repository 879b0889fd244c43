"""The simulated device, zembric-sim: its command line, its state, and concurrent runs.

The simulator is run directly by path (tools/test names it in $ZEMBRIC_SIM), each test with
a state directory of its own.
"""

from __future__ import annotations

import os
import signal
import subprocess
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vocabulary

SIM = os.environ.get("ZEMBRIC_SIM", "")
pytestmark = pytest.mark.skipif(not os.path.isfile(SIM), reason="no simulator in $ZEMBRIC_SIM")

DEMO_APPS = ["clock", "weather", "music player", "notes", "photo frame"]
DEMO_LAUNCHERS = ["home", "classic", "kiosk mode"]
FRAME_BEFORE, FRAME_AFTER = "launcher ---> ", " <--"

# Everything str.splitlines() ends a line at, and NUL, which no argument can hold.
NOT_IN_NAMES = "\0\n\r\x0b\x0c\x1c\x1d\x1e\x85\u2028\u2029"


class Device:
    """A state directory, and runs of the simulator on it."""

    def __init__(self, directory: Path):
        self.dir = directory
        self.state = directory / "state"

    def env(self) -> dict[str, str]:
        return {**os.environ, "ZEMBRIC_SIM_DIR": str(self.dir)}

    def run(self, *args: str) -> subprocess.CompletedProcess[bytes]:
        result = subprocess.run([SIM, *args], capture_output=True, env=self.env(), timeout=30)
        unknown = bool(args) and args[0] in vocabulary.sub_commands() and b"unknown sub-command" in result.stderr
        assert not unknown, f"testkit/simulator/zembric_sim.cpp: add {vocabulary.runs_of(args[0])} to `commands`"
        return result

    def ok(self, *args: str) -> str:
        """Standard output of a run that must succeed quietly."""
        result = self.run(*args)
        assert (result.returncode, result.stderr) == (0, b""), result
        return result.stdout.decode()

    def lines(self, sub: str) -> list[str]:
        out = self.ok(sub)
        assert out == "" or out.endswith("\n"), out
        return out.split("\n")[:-1]

    def refused(self, status: int, *args: str) -> str:
        """Standard error of a run that must fail with `status`, print nothing on standard
        output and leave the state file as it was."""
        before = self.state.read_bytes() if self.state.exists() else None
        result = self.run(*args)
        assert result.returncode == status, result
        assert result.stdout == b""
        message = result.stderr.decode()
        assert message.endswith("\n") and message.count("\n") == 1, message
        assert (self.state.read_bytes() if self.state.exists() else None) == before
        return message

    def write(self, apps: dict[str, str] | None = None,
              launchers: dict[str, str] | None = None) -> None:
        """A state file: app name -> state, launcher name -> flags."""
        self.dir.mkdir(parents=True, exist_ok=True)
        lines = ["# written by the test", ""]
        lines += [f"app {state} {name}" for name, state in (apps or {}).items()]
        lines += [f"launcher {flags} {name}" for name, flags in (launchers or {}).items()]
        self.state.write_text("".join(line + "\n" for line in lines), encoding="utf-8")

    def flags(self, launcher: str) -> tuple[bool, bool, bool]:
        """(current, enabled, active), as the query sub-commands answer."""
        answers = []
        for query in ("is-current-launcher", "is-enabled-launcher", "is-active-launcher"):
            result = self.run(query, launcher)
            assert result.returncode in (0, 1) and result.stdout == result.stderr == b"", result
            answers.append(result.returncode == 0)
        return answers[0], answers[1], answers[2]


@pytest.fixture
def device(tmp_path) -> Device:
    return Device(tmp_path / "device")


# --- The demo device and where the state lives -----------------------------------------

def test_first_use_makes_the_demo_device_which_then_keeps_its_changes(tmp_path):
    device = Device(tmp_path / "not" / "yet" / "there")
    assert device.lines("list-apps") == DEMO_APPS
    assert device.lines("list-launchers") == DEMO_LAUNCHERS
    assert device.lines("list-running-apps") == ["clock"]
    assert device.lines("list-paused-apps") == ["music player"]
    assert device.flags("home") == (True, True, True)
    assert device.flags("classic") == (False, False, False)

    device.ok("start-app", "weather")
    device.ok("switch-launcher", "classic")
    assert device.lines("list-running-apps") == ["clock", "weather"]
    assert device.flags("classic") == (True, True, False)
    assert sorted(os.listdir(device.dir)) == ["state"]

    device.ok("reset-device")
    fresh = Device(tmp_path / "fresh")
    fresh.ok("list-apps")
    assert device.state.read_bytes() == fresh.state.read_bytes()


@pytest.mark.parametrize("variables, where", [
    ({"XDG_STATE_HOME": "{tmp}/xdg", "HOME": "{tmp}/home"}, "xdg/zembric-sim/state"),
    ({"XDG_STATE_HOME": "", "HOME": "{tmp}/home"}, "home/.local/state/zembric-sim/state"),
])
def test_without_a_named_directory_the_state_goes_to_the_user_state_directory(
        tmp_path, variables, where):
    env = {name: value for name, value in os.environ.items()
           if name not in ("ZEMBRIC_SIM_DIR", "XDG_STATE_HOME")}
    env.update({name: value.format(tmp=tmp_path) for name, value in variables.items()})
    result = subprocess.run([SIM, "stop-app", "clock"], capture_output=True, env=env, timeout=30)
    assert result.returncode == 0, result
    assert "app stopped clock\n" in (tmp_path / where).read_text()


def test_with_no_directory_at_all_it_asks_for_one():
    env = {name: value for name, value in os.environ.items()
           if name not in ("ZEMBRIC_SIM_DIR", "XDG_STATE_HOME", "HOME")}
    result = subprocess.run([SIM, "list-apps"], capture_output=True, env=env, timeout=30)
    assert result.returncode != 0 and result.stdout == b""
    assert b"ZEMBRIC_SIM_DIR" in result.stderr


# --- Listing -----------------------------------------------------------------------------

ODD_NAMES = {"a b": "running", " lead": "paused", "trail ": "stopped", "": "running",
             "#not a comment": "paused", "tab\there": "stopped", "ünï ☃ 🚀": "running"}


@pytest.mark.parametrize("sub, expected", [
    ("list-apps", list(ODD_NAMES)),
    ("list-running-apps", [name for name, state in ODD_NAMES.items() if state == "running"]),
    ("list-paused-apps", [name for name, state in ODD_NAMES.items() if state == "paused"]),
    ("list-launchers", ["x", "launcher ---> y <--", " z "]),
])
def test_lists_print_each_name_whole_on_a_line_of_its_own_in_file_order(device, sub, expected):
    device.write(apps=ODD_NAMES, launchers={"x": "-", "launcher ---> y <--": "current", " z ": "-"})
    out = device.ok(sub)
    assert out == "".join(name + "\n" for name in expected)


def test_empty_device_lists_nothing_and_has_no_status(device):
    device.write()
    for sub in ("list-apps", "list-running-apps", "list-paused-apps", "list-launchers"):
        assert device.ok(sub) == ""
    assert "launcher" in device.refused(1, "status")


# --- Apps --------------------------------------------------------------------------------

# (state before, sub-command) -> state after, or None when the device refuses.
APP_MOVES = {
    ("stopped", "start-app"): "running",
    ("running", "start-app"): None,
    ("paused", "start-app"): None,
    ("stopped", "stop-app"): None,
    ("running", "stop-app"): "stopped",
    ("paused", "stop-app"): "stopped",
    ("stopped", "pause-app"): None,
    ("running", "pause-app"): "paused",
    ("paused", "pause-app"): None,
    ("stopped", "resume-app"): None,
    ("running", "resume-app"): None,
    ("paused", "resume-app"): "running",
}


def app_state(device: Device, name: str) -> str:
    running = name in device.lines("list-running-apps")
    paused = name in device.lines("list-paused-apps")
    assert not (running and paused)
    return "running" if running else "paused" if paused else "stopped"


@pytest.mark.parametrize("before, sub", list(APP_MOVES))
def test_app_commands_move_between_stopped_running_and_paused(device, before, sub):
    name = "my app"
    device.write(apps={"bystander": "running", name: before, "my": "paused"},
                 launchers={"home": "current"})
    after = APP_MOVES[before, sub]
    if after is None:
        message = device.refused(1, sub, name)
        assert f'"{name}"' in message
        after = before
    else:
        assert device.ok(sub, name) == ""
    assert app_state(device, name) == after
    assert (app_state(device, "bystander"), app_state(device, "my")) == ("running", "paused")


# --- Launchers ---------------------------------------------------------------------------

# From: home current, enabled and active; classic nothing; kiosk enabled.
# Each case: the command, and then (current, enabled, active) of home, classic, kiosk;
# None where the device refuses.
LAUNCHER_MOVES = [
    (["switch-launcher", "classic"],
     [(False, False, True), (True, True, False), (False, True, False)]),
    (["switch-launcher", "--start", "classic"],
     [(False, False, False), (True, True, True), (False, True, False)]),
    (["switch-launcher", "home"], [(True, True, True), (False, False, False), (False, True, False)]),
    (["switch-launcher", "--start", "home"],
     [(True, True, True), (False, False, False), (False, True, False)]),
    (["start-launcher", "classic"],
     [(True, True, False), (False, False, True), (False, True, False)]),
    (["stop-launcher", "home"], [(True, True, False), (False, False, False), (False, True, False)]),
    (["start-launcher", "home"], None),
    (["stop-launcher", "classic"], None),
]


@pytest.mark.parametrize("args, after", LAUNCHER_MOVES, ids=[" ".join(a) for a, _ in LAUNCHER_MOVES])
def test_launcher_commands(device, args, after):
    launchers = {"home": "current,enabled,active", "classic": "-", "kiosk": "enabled"}
    device.write(launchers=launchers)
    before = [device.flags(name) for name in launchers]
    if after is None:
        assert f'"{args[-1]}"' in device.refused(1, *args)
        after = before
    else:
        assert device.ok(*args) == ""
    assert [device.flags(name) for name in launchers] == after
    current = [name for name, flags in zip(launchers, after) if flags[0]]
    assert device.ok("status").splitlines()[0] == FRAME_BEFORE + current[0] + FRAME_AFTER


def test_every_action_of_the_package_has_its_moves_here():
    """Each sub-command that a method of the package runs on a named app or launcher changes
    the device: its moves are in APP_MOVES, from every state, or in LAUNCHER_MOVES."""
    missing = []
    for entry in vocabulary.declared().values():
        for run in entry.runs if entry.member.kind == "method" else ():
            if not run or run[0] is vocabulary.OPERAND or vocabulary.OPERAND not in run:
                continue
            if entry.member.module == "zembric._app":
                missing += [f"APP_MOVES[{state!r}, {run[0]!r}]" for state in ("stopped", "running", "paused")
                            if (state, run[0]) not in APP_MOVES]
            elif not any(args[0] == run[0] for args, _ in LAUNCHER_MOVES):
                missing.append(f"a case of {run[0]} to LAUNCHER_MOVES")
    assert not missing, f"tests/test_simulator.py: add {', '.join(dict.fromkeys(missing))}"


def test_a_launcher_named_like_the_option_is_switched_to_by_name(device):
    device.write(launchers={"home": "current,enabled,active", "--start": "-"})
    device.ok("switch-launcher", "--start")
    assert device.flags("--start") == (True, True, False)
    device.ok("switch-launcher", "--start", "--start")
    assert device.flags("--start") == (True, True, True)


# --- Names, and the status line ----------------------------------------------------------

any_name = st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters=NOT_IN_NAMES),
                max_size=40)


def current_by_status(device: Device) -> str:
    """The current launcher's name as the package reads it: the first line of the text-mode
    output, less its first 14 and last 4 characters."""
    result = subprocess.run([SIM, "status"], capture_output=True, text=True, encoding="utf-8",
                            env=device.env(), timeout=30)
    assert result.returncode == 0, result
    first = result.stdout.splitlines()[0]
    assert first.startswith(FRAME_BEFORE) and first.endswith(FRAME_AFTER), first
    return first[14:-4]


@pytest.mark.parametrize("name", ["", "x", "home", " spaced out ", "a" * 300, "ünï ☃ 🚀",
                                  "launcher ---> y <--", "\ttab", "<--"])
def test_status_frames_the_current_launchers_name(device, name):
    device.write(launchers={"other": "active", name: "current,enabled"})
    assert current_by_status(device) == name


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=any_name)
def test_any_name_goes_through_lists_commands_and_status_unchanged(device, name):
    device.write(apps={"other": "running", name: "stopped"},
                 launchers={"other": "current,enabled,active", name: "-"})
    device.ok("start-app", name)
    device.ok("switch-launcher", "--start", name)
    assert subprocess.run([SIM, "list-running-apps"], capture_output=True, text=True,
                          encoding="utf-8", env=device.env()).stdout.splitlines() == ["other", name]
    assert device.lines("list-launchers") == ["other", name]
    assert device.flags(name) == (True, True, True)
    assert current_by_status(device) == name


# --- Refusals ----------------------------------------------------------------------------

NAMED = vocabulary.with_operand()


@pytest.mark.parametrize("sub", NAMED)
@pytest.mark.parametrize("name", ["Home", "home ", "clock ", "nothing"])
def test_names_match_exactly_or_are_unknown(device, sub, name):
    device.write(apps={"clock": "running", "home": "running"},
                 launchers={"home": "current", "clock": "-"})
    message = device.refused(2, sub, name)
    assert f'"{name}"' in message
    if sub == "switch-launcher":
        device.refused(2, sub, "--start", name)


@pytest.mark.parametrize("args", [
    [], ["bogus"], ["list-apps", "extra"], ["status", "extra"], ["start-app"],
    ["stop-app", "clock", "extra"], ["switch-launcher"], ["switch-launcher", "--begin", "home"],
    ["switch-launcher", "--start", "home", "extra"], ["is-active-launcher"],
])
def test_wrong_usage_is_refused_before_the_state_is_touched(device, args):
    device.refused(64, *args)
    assert not device.dir.exists()


@pytest.mark.parametrize("content, line", [
    (b"app sleeping x\n", 1),
    (b"# fine\n\ngadget running x\n", 3),
    (b"app running\n", 1),
    (b"app running x\napp stopped x\n", 2),
    (b"launcher current x\nlauncher current y\n", 2),
    (b"launcher current,current x\n", 1),
    (b"launcher current,shiny x\n", 1),
    (b"launcher current x\nlauncher - x\n", 2),
    (b"app running x\r\n", 1),
    (b"app running caf\xe9\n", 1),
    (b"app running \xed\xa0\x80\n", 1),
    ("app running a\u2028b\n".encode(), 1),
    ("app running a\x85b\n".encode(), 1),
    (b"launcher enabled,active x\n", None),
])
def test_a_broken_state_file_is_reported_and_left_alone(device, content, line):
    device.dir.mkdir()
    device.state.write_bytes(content)
    for args in (["list-apps"], ["start-app", "x"], ["reset-device"]):
        message = device.refused(65, *args)
        where = f"{device.state}:{line}:" if line else f"{device.state}:"
        assert where in message, message


# --- Concurrent runs ---------------------------------------------------------------------

def test_concurrent_runs_lose_no_change_and_never_see_half_a_file(device):
    names = [f"app {i}" for i in range(24)]
    device.write(apps={name: "stopped" for name in names}, launchers={"home": "current"})
    expected_list = "".join(name + "\n" for name in names).encode()
    for sub, state in (("start-app", "running"), ("pause-app", "paused"), ("stop-app", "stopped")):
        changes = [subprocess.Popen([SIM, sub, name], stderr=subprocess.PIPE, env=device.env())
                   for name in names]
        readers = [subprocess.Popen([SIM, "list-apps"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, env=device.env())
                   for _ in range(24)]
        for process in changes:
            _, err = process.communicate(timeout=60)
            assert process.returncode == 0, err
        for process in readers:
            out, err = process.communicate(timeout=60)
            assert (process.returncode, out, err) == (0, expected_list, b"")
        assert [app_state(device, name) for name in names] == [state] * len(names)
    assert sorted(os.listdir(device.dir)) == ["state"]



# --- Queued failures ---------------------------------------------------------------------

def queue(device: Device, *entries: tuple[str, int, bytes, bytes]) -> None:
    """The file "failures": entries of (sub-command, status, stdout, stderr), in order."""
    device.dir.mkdir(parents=True, exist_ok=True)
    data = b"# queued by the test\n"
    for sub, status, out, err in entries:
        data += b"fail %d %d %d %s\n%s%s\n" % (status, len(out), len(err), sub.encode(), out, err)
    (device.dir / "failures").write_bytes(data)


def test_queued_failures_are_taken_in_order_by_runs_of_their_sub_command_alone(device):
    device.write(apps={"clock": "stopped"}, launchers={"home": "current"})
    before = device.state.read_bytes()
    queue(device, ("start-app", 3, b"half\nway\n", b"no power\n"),
          ("list apps", 5, b"", b""),
          ("start-app", 255, b"", b"\0binary\xff\n\n"))

    first = device.run("start-app", "clock")
    assert (first.returncode, first.stdout, first.stderr) == (3, b"half\nway\n", b"no power\n")
    assert device.lines("list-apps") == ["clock"]
    second = device.run("start-app", "no such app", "and wrong usage")
    assert (second.returncode, second.stdout, second.stderr) == (255, b"", b"\0binary\xff\n\n")
    assert device.state.read_bytes() == before
    assert "fail 5 0 0 list apps\n" in (device.dir / "failures").read_text()

    device.ok("start-app", "clock")
    assert device.lines("list-running-apps") == ["clock"]
    result = device.run("list apps")
    assert (result.returncode, result.stdout, result.stderr) == (5, b"", b"")
    assert sorted(os.listdir(device.dir)) == ["state"]


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM, signal.SIGSEGV])
def test_a_queued_failure_may_end_the_run_by_a_signal_without_a_core_file(device, tmp_path, sig):
    queue(device, ("is-active-launcher", -sig, b"out", b"err"))
    result = subprocess.run([SIM, "is-active-launcher", "home"], capture_output=True,
                            env=device.env(), cwd=tmp_path, timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (-sig, b"out", b"err")
    assert sorted(os.listdir(tmp_path)) == ["device"]


@pytest.mark.parametrize("content, line, problem", [
    (b"fail 1 0 0\n\n", 1, "expected"),
    (b"# fine\nfails 1 0 0 list-apps\n\n", 2, "not \"fails\""),
    (b"fail 0 0 0 list-apps\n\n", 1, "status 0"),
    (b"fail 256 0 0 list-apps\n\n", 1, "out of range"),
    (b"fail -65 0 0 list-apps\n\n", 1, "out of range"),
    (b"fail -%d 0 0 list-apps\n\n" % signal.SIGSTOP, 1, "does not end a process"),
    (b"fail 1 x 0 list-apps\n\n", 1, "out of range"),
    (b"fail 1 -1 0 list-apps\n\n", 1, "out of range"),
    (b"fail 1 3 3 list-apps\nab\n", 1, "file ends"),
    (b"fail 1 1 0 list-apps\nabc\n", 1, "not followed by a line feed"),
    (b"fail 1 2 0 x\na\n\nfail 1 0 0 list-apps", 4, "line feed"),
])
def test_a_broken_queue_is_reported_and_left_alone(device, content, line, problem):
    device.write(apps={"clock": "running"}, launchers={"home": "current"})
    (device.dir / "failures").write_bytes(content)
    message = device.refused(65, "list-apps")
    assert f"{device.dir / 'failures'}:{line}: " in message and problem in message, message
    assert (device.dir / "failures").read_bytes() == content


def test_concurrent_runs_take_each_queued_failure_once(device):
    statuses = list(range(1, 41))
    queue(device, *[("list-apps", status, b"%d\n" % status, b"") for status in statuses])
    runs = [subprocess.Popen([SIM, "list-apps"], stdout=subprocess.PIPE, env=device.env())
            for _ in range(len(statuses) + 5)]
    taken = []
    for process in runs:
        out, _ = process.communicate(timeout=60)
        if process.returncode:
            assert out == b"%d\n" % process.returncode
            taken.append(process.returncode)
        else:
            assert out.decode().splitlines() == DEMO_APPS
    assert sorted(taken) == statuses
    assert sorted(os.listdir(device.dir)) == ["state"]
