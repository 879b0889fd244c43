"""The pytest plugin of zembric_testkit (entry point pytest11): the fixture zembric_device, and
the checks that keep a test's mistakes from passing unseen.

Loaded in every pytest run of an environment that has the kit, so it imports nothing of
zembric until a test asks for the fixture. While the run lasts, the guard (_guard.py) refuses
every start of /opt/bin/zembric in the process, unless the test running is marked
zembric_real_device or the ini option zembric_real_device is true. A test fails when a start
was refused in it, even where the code under test caught the error, and when a failure it
queued with fail_next was never taken.
"""

from __future__ import annotations

from collections.abc import Callable, Generator, Iterator
from pathlib import Path
from typing import Any

import pytest

from . import _guard
from ._device import Device
from ._routing import SeamError

_SESSION = pytest.StashKey[_guard.Scope]()
_TEST = pytest.StashKey[_guard.Scope]()
_DEVICE = pytest.StashKey[Device]()


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addini(_guard.REAL_DEVICE, type="bool", default=False,
                  help="let every test start the real control tool /opt/bin/zembric, which "
                       "zembric_testkit refuses otherwise")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", f"{_guard.REAL_DEVICE}: the test may start the real control tool "
                   f"/opt/bin/zembric, which zembric_testkit refuses otherwise")
    config.stash[_SESSION] = _guard.enter(_guard.Scope(None, allowed=config.getini(_guard.REAL_DEVICE)))


def pytest_unconfigure(config: pytest.Config) -> None:
    scope = config.stash.get(_SESSION, None)
    if scope is not None:
        _guard.leave(scope)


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
