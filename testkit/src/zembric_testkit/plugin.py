"""The pytest plugin of zembric_testkit (entry point pytest11): the fixture zembric_device, and
the checks that keep a test's mistakes from passing unseen.

Loaded in every pytest run of an environment that has the kit, so it imports nothing of
zembric until a test asks for the fixture. While the run lasts, the guard (_guard.py) refuses
every start of /opt/bin/zembric in the process, unless the test running is marked
zembric_real_device or the ini option zembric_real_device is true. A test fails when a start
was refused in it, even where the code under test caught the error, and when a failure it
queued with fail_next was never taken; the run fails when a start was refused outside its
tests.

The run's guard is armed before pytest imports the first conftest.py, and left when pytest
lets go of the configuration, after every other plugin's pytest_unconfigure and clean-up:
whatever the code of the run, whichever way it ends.
"""

from __future__ import annotations

import sys
from collections.abc import Callable, Generator, Iterator
from pathlib import Path
from typing import Any

import pytest

from . import _guard
from ._device import Device
from ._guard import NoDeviceError
from ._routing import SeamError

_SESSION = pytest.StashKey[_guard.Scope]()
_RUN = pytest.StashKey[pytest.Session]()
_TEST = pytest.StashKey[_guard.Scope]()
_DEVICE = pytest.StashKey[Device]()
# An xdist worker's refusals outside its tests, handed to the controller with the worker's
# other results, so that they fail the run there.
_WORKER_REFUSED = "zembric_testkit_refused"


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addini(_guard.REAL_DEVICE, type="bool", default=False,
                  help="let every test start the real control tool /opt/bin/zembric, which "
                       "zembric_testkit refuses otherwise")


# A wrapper, and the first: plugins that pytest imported before the kit may wrap this hook too.
@pytest.hookimpl(wrapper=True, tryfirst=True)
def pytest_load_initial_conftests(early_config: pytest.Config) -> Generator[None, Any, Any]:
    _arm(early_config)
    return (yield)


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", f"{_guard.REAL_DEVICE}: the test may start the real control tool "
                   f"/opt/bin/zembric, which zembric_testkit refuses otherwise")
    # A kit that a conftest.py names in pytest_plugins comes after the initial conftests.
    if _SESSION not in config.stash:
        _arm(config)
    workeroutput = getattr(config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput[_WORKER_REFUSED] = config.stash[_SESSION].refused


def _arm(config: pytest.Config) -> None:
    config.stash[_SESSION] = scope = _guard.enter(_guard.Scope(None, allowed=config.getini(_guard.REAL_DEVICE)))
    config.add_cleanup(lambda: _disarm(config, scope))


def _disarm(config: pytest.Config, scope: _guard.Scope) -> None:
    """Leaves the run's scope; a start refused outside the tests fails the run, even where the
    code that made it caught the error, and is named last, where the run's end shows it."""
    _guard.leave(scope)
    # An xdist worker's are the controller's to report.
    if not scope.refused or hasattr(config, "workeroutput"):
        return
    session = config.stash.get(_RUN, None)
    if session is not None and session.exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
    more = len(scope.refused) - 1
    sys.stderr.write(f"zembric_testkit: the run fails: a start of the control tool was refused outside "
                     f"its tests{f' ({more} more after it)' if more else ''}: {scope.refused[0]}\n")


def pytest_sessionstart(session: pytest.Session) -> None:
    session.config.stash[_RUN] = session


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node: Any, error: object) -> None:
    """xdist's controller, as a worker ends: the starts the worker refused outside its tests.
    A worker that a refusal brought down (in its pytest_sessionfinish, say) hands over nothing,
    and xdist fails no run for a worker lost after its tests: the error's text names it."""
    refused = list(getattr(node, "workeroutput", {}).get(_WORKER_REFUSED, ()))
    if error is not None:
        refused += [line.partition(": ")[2] for line in str(error).splitlines()
                    if line.startswith(f"{NoDeviceError.__module__}.{NoDeviceError.__name__}: ")]
    scope = node.config.stash.get(_SESSION, None)
    if scope is not None:
        scope.refused.extend(f"[{node.gateway.id}] {message}" for message in refused)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem: pytest.Item | None) -> Generator[None, Any, Any]:
    allowed = bool(item.config.getini(_guard.REAL_DEVICE)) or item.get_closest_marker(_guard.REAL_DEVICE) is not None
    uses_fixture = _guard.FIXTURE in getattr(item, "fixturenames", ())
    item.stash[_TEST] = scope = _guard.enter(_guard.Scope(item.nodeid, allowed, uses_fixture))
    try:
        return (yield)
    finally:
        _guard.leave(scope)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item: pytest.Item) -> Generator[None, Any, Any]:
    """After a test body that passed: a refused start that it caught, and a queued failure
    that never fired, fail it. A test that failed already is reported for its own error."""
    result = yield
    problems = []
    scope = item.stash.get(_TEST, None)
    if scope is not None and scope.refused:
        more = len(scope.refused) - 1
        problems.append(f"a start of the control tool was refused, and the test went on as if "
                        f"it had not been{f' ({more} more after it)' if more else ''}: "
                        f"{scope.refused[0]}")
    device = item.stash.get(_DEVICE, None)
    if device is not None:
        for sub in device._unfired(required_only=True):
            problems.append(f"{_guard.FIXTURE}: the failure queued with fail_next({sub!r}) never "
                            f"fired: no run of {sub} took it before the test ended. A failure that "
                            f"may stay unused is queued with fail_next({sub!r}, optional=True).")
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)
    return result


@pytest.fixture
def zembric_device(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Device]:
    """A fresh simulated device, the simulator's demo device unless the test sets another
    state. While the test runs, zembric's runs of /opt/bin/zembric in this process go to it
    (``runs`` records each), and zembric's own subprocess is back afterwards, whatever the
    test did. A failure queued with ``fail_next`` that no run took fails the test."""
    device = Device(tmp_path / "zembric-device")
    _fail_on_seam_error(device.connect)
    request.node.stash[_DEVICE] = device
    try:
        yield device
    finally:
        _fail_on_seam_error(device.disconnect)


def _fail_on_seam_error(step: Callable[[], None]) -> None:
    """Reports a SeamError as the fixture's own failure, with its message alone."""
    try:
        step()
    except SeamError as error:
        message = str(error)
    else:
        return
    pytest.fail(f"zembric_device: {message}", pytrace=False)
