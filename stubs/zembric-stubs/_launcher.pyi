"""zembric._launcher: the launcher handle and the launcher catalogue (zembric.launchers)."""

import subprocess as subprocess
from collections.abc import Callable

from ._util import zembric as zembric

class Launcher:
    """A handle on one launcher, by its name; making one runs nothing.

    Each property and method runs the control tool once with the handle's `name` as it is at
    that moment (`logs` excepted). The methods raise `ZembricException` when the tool refuses;
    the properties answer from its exit status and never raise it.
    """

    name: str
    """The launcher's name, one whole line of the tool's list; rebinding it retargets the handle."""

    def __init__(self, name: str) -> None:
        """A handle on the launcher `name`, taken as it is; runs nothing."""
    def logs(self, _onlogline: Callable[[str], None] | None = None) -> list[str] | None:
        """Not available: always raises `NotImplementedError` (with no arguments).

        Runs nothing and never calls `_onlogline`.
        """
    def start(self) -> None:
        """Start the launcher: runs `start-launcher NAME`.

        Returns None. Raises `ZembricException` when the tool refuses.
        """
    def stop(self) -> None:
        """Stop the launcher: runs `stop-launcher NAME`.

        Returns None. Raises `ZembricException` when the tool refuses.
        """
    def enable(self, start: bool = False) -> None:
        """Switch to the launcher: runs `switch-launcher NAME`.

        With `start` true it runs `switch-launcher --start NAME`, which starts it too. Returns
        None. Raises `ZembricException` when the tool refuses.
        """
    @property
    def is_current(self) -> bool:
        """Whether the launcher is the current one: runs `is-current-launcher NAME`.

        Returns True when the tool exits with status 0, else False; what it prints goes to
        the interpreter's own output. Raises `OSError` when the tool cannot be started.
        """
    @property
    def is_enabled(self) -> bool:
        """Whether the launcher is enabled: runs `is-enabled-launcher NAME`.

        Returns True when the tool exits with status 0, else False; what it prints goes to
        the interpreter's own output. Raises `OSError` when the tool cannot be started.
        """
    @property
    def is_active(self) -> bool:
        """Whether the launcher is active (it runs): runs `is-active-launcher NAME`.

        Returns True when the tool exits with status 0, else False; what it prints goes to
        the interpreter's own output. Raises `OSError` when the tool cannot be started.
        """

class API:
    """The launcher catalogue, `zembric.launchers`: the launchers that the control tool lists.

    It holds nothing: each operation runs the tool once. It has no length and no iteration:
    iterate over `keys()`.
    """

    def keys(self) -> list[str]:
        """The launchers' names: runs `list-launchers`.

        Returns a new list of its lines, in the tool's order. Raises `ZembricException`.
        """
    def __contains__(self, key: str) -> bool:
        """`key in zembric.launchers`: runs `list-launchers`.

        Returns True when one of its lines is `key` exactly. Raises `ZembricException`.
        """
    def __getitem__(self, key: str) -> Launcher:
        """`zembric.launchers[key]`: runs `list-launchers`.

        Returns a new `Launcher` on `key`. Raises `KeyError` (with no arguments) when the tool
        does not list it, and `ZembricException`.
        """
    @property
    def current(self) -> Launcher:
        """The current launcher: runs `status`.

        Returns a new `Launcher` on the name in its first line (that line less its first 14
        and last 4 characters). Raises `ZembricException`, and `IndexError` when the tool
        prints nothing.
        """
    def switch(self, launcher: Launcher | str, start: bool = False) -> None:
        """Switch to `launcher`, a handle or a name: runs `switch-launcher NAME`.

        With `start` true it runs `switch-launcher --start NAME`, which starts it too; either
        through the handle's `enable`. Returns None. Raises `ZembricException` when the tool
        refuses.
        """

api: API
"""The launcher catalogue, exported as `zembric.launchers`."""
