"""A crash names its test, and the run goes on: the tests run in forked children of the pytest
process, which report to it what they ran.

A native module that crashes takes the interpreter with it. Run in the pytest process, a
segmentation fault would end the run without a summary, and faulthandler's traceback would
name the test function but not its case. Here each module's tests run in one child, forked
just before them, so that a module's fixtures and what its tests keep in the stash live as
in one process. The child runs each test as pytest does, and sends what its reporters would
be told (the test's start, its reports, its warnings, its end and the figures so far)
through a pipe to the pytest process, which tells its own reporters. When the child dies,
the test it was running fails with the signal and the child's faulthandler traceback, and a
new child goes on with the next test.

    --isolate=module   the default: one child for each module's tests
    --isolate=test     one child for each test, so that no crash depends on earlier tests
    --isolate=none     every test in the pytest process (a debugger's choice; --pdb implies it)
"""

from __future__ import annotations

import faulthandler
import importlib
import os
import pickle
import signal
import tempfile
import traceback
import warnings

import pytest
from _pytest._io import TerminalWriter
from _pytest.reports import TestReport

from conftest import FIGURES

DONE = pytest.StashKey[set]()
send = None  # in a child: sends one event to the pytest process
child_config = None  # in a child: the configuration, whose hooks make a report something to send


def pytest_addoption(parser):
    parser.addoption("--isolate", choices=("module", "test", "none"), default="module",
                     help="where the tests run: in a forked child per module (the default) or per test, "
                          "or in the pytest process")


def pytest_configure(config):
    config.stash[DONE] = set()
    if config.getoption("usepdb"):
        config.option.isolate = "none"


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    how = item.config.getoption("isolate")
    if send is not None or how == "none":
        return None  # pytest's own protocol
    if item.nodeid not in item.config.stash[DONE]:  # else its module's child ran it already
        group, after = tests_from(item, how)
        run_in_child(item.config, group, after)
        # What this process set up for tests it ran itself, where the next test needs it no more.
        item.session._setupstate.teardown_exact(after)
    return True


def tests_from(item, how: str):
    """The tests of the item's module (or the item alone) from the item on, and the test after them."""
    items = item.session.items
    start = items.index(item)
    end = start + 1
    if how == "module":
        module = item.getparent(pytest.Module)
        while end < len(items) and items[end].getparent(pytest.Module) is module:
            end += 1
    return items[start:end], items[end] if end < len(items) else None


# --- In the child ----------------------------------------------------------------------------

def run_tests(config, group, after, write_fd: int, crash_log) -> None:
    """Runs the tests as pytest does, its reporters' part sent to the pytest process; ends the
    process."""
    global send, child_config
    status = 0
    try:
        faulthandler.enable(file=crash_log, all_threads=True)
        reporter = config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            # The pytest process shows what we send. The reporter stays, writing nowhere: an
            # assertion message takes its highlighting from the reporter's writer.
            quiet = TerminalWriter(open(os.devnull, "w"))
            quiet.hasmarkup, quiet.fullwidth = reporter._tw.hasmarkup, reporter._tw.fullwidth
            quiet.code_highlight = getattr(reporter._tw, "code_highlight", False)
            reporter._tw = quiet
        with os.fdopen(write_fd, "wb") as out:
            def sending(**event):
                pickle.dump(event, out)
                out.flush()

            send, child_config = sending, config
            session = group[0].session
            for index, item in enumerate(group):
                nextitem = group[index + 1] if index + 1 < len(group) else after
                item.ihook.pytest_runtest_protocol(item=item, nextitem=nextitem)
                if session.shouldfail or session.shouldstop:
                    break
    except BaseException:  # noqa: BLE001 - whatever ends the child, the pytest process reads it
        crash_log.write(traceback.format_exc().encode())
        crash_log.flush()
        status = 3
    finally:
        os._exit(status)


def pytest_runtest_logstart(nodeid, location):
    if send is not None:
        send(start=nodeid)


def pytest_runtest_logreport(report):
    if send is not None:
        send(report=child_config.hook.pytest_report_to_serializable(config=child_config, report=report))


def pytest_runtest_logfinish(nodeid, location):
    if send is not None:
        send(finish=nodeid, figures=child_config.stash[FIGURES])  # what a later crash would lose


def pytest_warning_recorded(warning_message, when, nodeid, location):
    if send is not None:
        category = warning_message.category
        send(warning=dict(message=str(warning_message.message),
                          category=(category.__module__, category.__qualname__), filename=warning_message.filename,
                          lineno=warning_message.lineno, when=when, nodeid=nodeid))


# --- In the pytest process -------------------------------------------------------------------

def run_in_child(config, group, after) -> None:
    done = config.stash[DONE]
    by_id = {item.nodeid: item for item in group}
    ihook = group[0].ihook
    session = group[0].session
    # Made here once: each child would make a base directory of its own, and leave it.
    factory = getattr(config, "_tmp_path_factory", None)
    if factory is not None:
        factory.getbasetemp()
    read_fd, write_fd = os.pipe()
    with tempfile.TemporaryFile() as crash_log:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() while threads run: none run tests here
            pid = os.fork()
        if pid == 0:
            os.close(read_fd)
            run_tests(config, group, after, write_fd, crash_log)
        os.close(write_fd)
        running, phase = None, None  # the test running, and the phase its last report was of
        stopped = True  # early (-x, an interruption): the child is ended, else it is waited for
        try:
            with os.fdopen(read_fd, "rb") as events:
                for event in received(events):
                    if "start" in event:
                        running, phase = by_id[event["start"]], None
                        ihook.pytest_runtest_logstart(nodeid=running.nodeid, location=running.location)
                    elif "report" in event:
                        report = config.hook.pytest_report_from_serializable(config=config, data=event["report"])
                        ihook.pytest_runtest_logreport(report=report)
                        phase = "call" if report.when == "setup" and report.passed else "teardown"
                    elif "warning" in event:
                        replay(config, event["warning"])
                    elif "finish" in event:
                        config.stash[FIGURES][:] = event["figures"]
                        ihook.pytest_runtest_logfinish(nodeid=running.nodeid, location=running.location)
                        done.add(running.nodeid)
                        running = None
                        if session.shouldfail or session.shouldstop:  # -x: the rest is not run
                            break
                else:
                    stopped = False
        finally:
            if stopped:
                os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        if not (session.shouldfail or session.shouldstop):
            left = [item for item in group if item.nodeid not in done]
            if running is not None or (left and status):
                crash_log.seek(0)
                crashed(running or left[0], running is not None, phase or "setup", status,
                        crash_log.read().decode(errors="replace"))
                done.add((running or left[0]).nodeid)


def received(events):
    """The events a child sent, until it closed its end of the pipe (or died)."""
    while True:
        try:
            yield pickle.load(events)
        except EOFError:
            return


def crashed(item, started: bool, when: str, status: int, log: str) -> None:
    """The test whose child died fails in the phase it was in (an error outside the test's own
    call, as pytest has it), with how the child ended and its last words."""
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        ended = f"signal {number} ({signal.Signals(number).name})"
    else:
        ended = f"exit status {os.WEXITSTATUS(status)}"
    lines = without_pytest_frames(log) if os.WIFSIGNALED(status) else log.splitlines()
    text = "\n".join([f"{item.nodeid}: its process ended by {ended}", *lines])
    if not started:
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    report = TestReport(item.nodeid, item.location, {name: 1 for name in item.keywords}, "failed", text, when,
                        [], 0.0, user_properties=[])
    item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)


def without_pytest_frames(log: str) -> list[str]:
    """faulthandler's lines, each thread's frames down to the test's own: those below are pytest's."""
    kept, below = [], False
    for line in log.splitlines():
        frame = line.startswith('  File "')
        if not frame:
            below = False
        elif "/_pytest/" in line or "/pluggy/" in line:
            if not below:
                kept.append("  ... (pytest)")
            below = True
        if not below:
            kept.append(line)
    return kept


def replay(config, recorded: dict) -> None:
    """A warning the child recorded, told to this process's reporters."""
    module, name = recorded["category"]
    try:
        category = getattr(importlib.import_module(module), name)
        message = category(recorded["message"])
    except Exception:  # noqa: BLE001 - a category that is not found or not made from a text
        category, message = UserWarning, UserWarning(recorded["message"])
    config.hook.pytest_warning_recorded.call_historic(kwargs=dict(
        warning_message=warnings.WarningMessage(message, category, recorded["filename"], recorded["lineno"]),
        when=recorded["when"], nodeid=recorded["nodeid"], location=None))
