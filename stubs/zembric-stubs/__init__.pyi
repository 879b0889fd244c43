"""Apps and launchers of the device, through its control tool /opt/bin/zembric.

Every operation runs the tool once and answers from that run; nothing is cached. A run that
exits with a non-zero status raises `ZembricException`, whose text is the tool's standard
output, a line feed and its standard error; a tool that cannot be started raises the
interpreter's `OSError` (`FileNotFoundError` when it is missing).
"""

from . import _app as _app, _launcher as _launcher, _util as _util
from ._app import App as App, api as apps
from ._launcher import Launcher as Launcher, api as launchers
from ._util import ZembricException as ZembricException, zembric as zembric

__all__ = ["App", "apps", "Launcher", "launchers", "ZembricException", "zembric"]
