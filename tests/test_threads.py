"""Many threads at once: every kind of operation from 16 threads together, each thread with
names of its own and checking its own answers, first against the fake control tool (its `echo`
field prints a run's operands, so that an answer shows whose run it came from), then against
an in-process stand-in with the interpreter switching threads as often as it can."""

from __future__ import annotations

import collections
import os
import sys
import threading
import types

import pytest

import zembric
from zembric import App, Launcher, ZembricException, _launcher, _util

THREADS = 16
EMULATED = bool(os.environ.get("ZEMBRIC_EMULATED"))


def run_threads(work, rounds: int) -> list[BaseException]:
    """Runs work(thread, round) for every round in THREADS threads started together; returns
    what they raised."""
    start = threading.Barrier(THREADS)
    errors: list[BaseException] = []

    def body(thread):
        try:
            start.wait()
            for round_ in range(rounds):
                work(thread, round_)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_every_kind_of_operation_from_16_threads_against_the_tool(tool, figures):
    # Each round starts the tool some four hundred times; on the booted device one round
    # takes a minute.
    rounds = 1 if os.environ.get("ZEMBRIC_EMULATED") == "qemu-system-arm" else 2 if EMULATED else 6
    tool.answer("echo", echo=True)
    tool.answer("list-apps", out="a\nb\nc\n")
    tool.answer("list-running-apps", out="a\nc\n")
    tool.answer("list-paused-apps", out="b\n")
    tool.answer("list-launchers", out="home\nkiosk\n")
    tool.answer("status", out="Now launched: home (1)\n")
    tool.answer("stop-app", status=3, echo=True, err="refused\n")       # fails, naming the app
    tool.answer("is-current-launcher", status=0)
    tool.answer("is-enabled-launcher", status=1)
    tool.answer("is-active-launcher", signal=15)

    def work(thread, round_):
        name = f"t{thread}-r{round_}"
        assert zembric.zembric("echo", name, "x y") == f"{name}\nx y\n"
        app = App(name)
        assert app.start() is None and app.pause() is None and app.resume() is None
        with pytest.raises(ZembricException) as refused:
            app.stop()
        assert refused.value.args == (f"{name}\n\nrefused\n",)
        assert App("a").is_running is True and App("b").is_running is False
        assert App("b").is_paused is True
        assert zembric.apps.keys() == ["a", "b", "c"]
        assert "c" in zembric.apps and name not in zembric.apps
        assert zembric.apps["b"].name == "b"
        with pytest.raises(KeyError):
            zembric.apps[name]
        assert list(zembric.apps.running) == ["a", "c"] and list(zembric.apps.paused) == ["b"]
        launcher = Launcher(name)
        assert launcher.start() is None and launcher.stop() is None
        assert launcher.enable() is None and launcher.enable(True) is None
        assert (launcher.is_current, launcher.is_enabled, launcher.is_active) == (True, False, False)
        with pytest.raises(NotImplementedError):
            launcher.logs()
        assert zembric.launchers.keys() == ["home", "kiosk"]
        assert zembric.launchers["kiosk"].name == "kiosk"
        assert zembric.launchers.current.name == "home"
        assert zembric.launchers.switch(name, start=True) is None

    errors = run_threads(work, rounds)
    assert not errors, errors[:3]

    # Every run that names a thread's own app or launcher happened exactly as asked.
    expected = collections.Counter()
    for thread in range(THREADS):
        for round_ in range(rounds):
            name = f"t{thread}-r{round_}"
            for call in (["echo", name, "x y"], ["start-app", name], ["pause-app", name],
                         ["resume-app", name], ["stop-app", name], ["start-launcher", name],
                         ["stop-launcher", name], ["switch-launcher", name],
                         ["switch-launcher", "--start", name], ["is-current-launcher", name],
                         ["is-enabled-launcher", name], ["is-active-launcher", name],
                         ["switch-launcher", "--start", name]):
                expected[tuple(call)] += 1
    own = collections.Counter(tuple(call) for call in tool.calls if any(arg.startswith("t") and "-r" in arg
                                                                       for arg in call[1:]))
    assert own == expected
    figures.append(f"threads: {THREADS} threads, {len(tool.calls)} tool runs")


class EchoStub:
    """subprocess as an echo: run() prints its operands, one per line, and fails for a name
    starting with "!"; call() answers 0 exactly for a name ending in an even digit."""

    def run(self, argv, *, capture_output, text, check):
        failing = any(isinstance(arg, str) and arg.startswith("!") for arg in argv)
        return types.SimpleNamespace(returncode=1 if failing else 0,
                                     stdout="".join(f"{arg}\n" for arg in argv[1:]), stderr="e")

    def call(self, argv):
        return 0 if int(argv[2][-1]) % 2 == 0 else 1


def test_16_threads_switching_inside_calls(monkeypatch, figures):
    """The stand-in is Python code, so the interpreter may switch threads in the middle of
    every call of the module; with the smallest switch interval it does so constantly."""
    stub = EchoStub()
    monkeypatch.setattr(_util, "subprocess", stub)
    monkeypatch.setattr(_launcher, "subprocess", stub)
    rounds = 50 if EMULATED else 400
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)

    def work(thread, round_):
        name = f"n{thread}-{round_}"
        assert zembric.zembric("say", name) == f"say\n{name}\n"
        assert zembric.apps.keys() == ["list-apps"]
        assert App(name).start() is None
        with pytest.raises(ZembricException) as refused:
            App(f"!{name}").stop()
        assert refused.value.args == (f"stop-app\n!{name}\n\ne",)
        assert Launcher(name).is_current is (round_ % 2 == 0)
        assert zembric.launchers.current.name == ""  # "status\n" is too short to hold a name
        running = zembric.apps.running
        assert list(running) == ["list-running-apps"] and running["list-running-apps"].name == "list-running-apps"
        assert zembric.launchers.switch(Launcher(name), True) is None

    try:
        errors = run_threads(work, rounds)
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors[:3]
    figures.append(f"threads: {THREADS} threads x {rounds} rounds of 8 operations against an "
                   f"in-process stand-in ({THREADS * rounds * 8} calls)")
