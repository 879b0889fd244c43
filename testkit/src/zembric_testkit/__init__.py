"""Test scripts that use zembric against a simulated device, inside pytest, with no privileges.

    def test_my_script(zembric_device):          # the pytest fixture of this kit
        zembric_device.set_state(apps={"clock": "paused"})
        zembric_device.fail_next("resume-app", status=1, stderr="busy\\n")
        my_script.main()
        assert zembric_device.apps == {"clock": "running"}
        assert zembric_device.runs[-1] == [TOOL, "start-app", "clock"]

Outside pytest, ``with Device(directory) as device:`` does the same.
"""

from ._device import APP_STATES, LAUNCHER_FLAGS, SIMULATOR, SUPPORTED_SERIES, Device
from ._routing import TOOL, SeamError

__all__ = ["APP_STATES", "LAUNCHER_FLAGS", "SIMULATOR", "SUPPORTED_SERIES", "TOOL", "Device",
           "SeamError"]
