# Types of the package zembric, an extension module: apps and launchers of the device,
# through its control tool /opt/bin/zembric.
from . import _app as _app, _launcher as _launcher, _util as _util
from ._app import App as App, api as apps
from ._launcher import Launcher as Launcher, api as launchers
from ._util import ZembricException as ZembricException, zembric as zembric

__all__ = ["App", "apps", "Launcher", "launchers", "ZembricException", "zembric"]
