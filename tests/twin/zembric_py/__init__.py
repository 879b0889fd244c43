# The package written as plain Python: the oracle that the behaviour tests run against beside
# the native module (tests/twin/__init__.py loads it under the package's own names), and the
# baseline that bench/run compares the native module with, run as it is and compiled with
# Cython. Never installed.
from ._app import App
from ._app import api as apps
from ._launcher import Launcher
from ._launcher import api as launchers
from ._util import ZembricException
from ._util import zembric

__all__ = ["App", "apps", "Launcher", "launchers", "ZembricException", "zembric"]
