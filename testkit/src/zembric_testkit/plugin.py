"""The pytest plugin of zembric_testkit (entry point pytest11): the fixture zembric_device.

Loaded in every pytest run of an environment that has the kit, so it imports nothing of
zembric until a test asks for the fixture.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from pathlib import Path

import pytest

from ._device import Device
from ._routing import SeamError


@pytest.fixture
def zembric_device(tmp_path: Path) -> Iterator[Device]:
    """A fresh simulated device, the simulator's demo device unless the test sets another
    state. While the test runs, zembric's runs of /opt/bin/zembric in this process go to it
    (``runs`` records each), and zembric's own subprocess is back afterwards, whatever the
    test did."""
    device = Device(tmp_path / "zembric-device")
    _fail_on_seam_error(device.connect)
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
