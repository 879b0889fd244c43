"""Test scripts that use zembric against a simulated device, inside pytest, with no privileges.

    def test_my_script(zembric_device):          # the pytest fixture of this kit
        zembric_device.set_state(apps={"clock": "paused"})
        zembric_device.fail_next("resume-app", status=1, stderr="busy\\n")
        my_script.main()
        assert zembric_device.apps == {"clock": "running"}
        assert zembric_device.runs[-1] == [TOOL, "start-app", "clock"]

Outside pytest, ``with Device(directory) as device:`` does the same. While pytest runs with
the kit, nothing in the process starts /opt/bin/zembric but in a test marked
``zembric_real_device``: any other start raises NoDeviceError.
"""

from ._device import APP_STATES, LAUNCHER_FLAGS, SIMULATOR, SUB_COMMANDS, SUPPORTED_SERIES, Device
from ._guard import NoDeviceError
from ._routing import TOOL, SeamError

__all__ = ["APP_STATES", "LAUNCHER_FLAGS", "SIMULATOR", "SUB_COMMANDS", "SUPPORTED_SERIES", "TOOL",
           "Device", "NoDeviceError", "SeamError"]
