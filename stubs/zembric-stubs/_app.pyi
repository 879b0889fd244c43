"""zembric._app: the app handle and the app catalogue (zembric.apps)."""

from ._util import zembric as zembric

class App:
    """A handle on one app, by its name; making one runs nothing.

    Each property and method runs the control tool once with the handle's `name` as it is at
    that moment, and raises `ZembricException` when the tool refuses.
    """

    name: str
    """The app's name, one whole line of the tool's lists; rebinding it retargets the handle."""

    def __init__(self, name: str) -> None:
        """A handle on the app `name`, taken as it is; runs nothing."""
    @property
    def is_running(self) -> bool:
        """Whether the app runs: runs `list-running-apps`.

        Returns True when one of its lines is the name exactly. Raises `ZembricException`.
        """
    @property
    def is_paused(self) -> bool:
        """Whether the app is paused: runs `list-paused-apps`.

        Returns True when one of its lines is the name exactly. Raises `ZembricException`.
        """
    def start(self) -> None:
        """Start the app: runs `start-app NAME`.

        Returns None. Raises `ZembricException` when the tool refuses.
        """
    def stop(self) -> None:
        """Stop the app: runs `stop-app NAME`.

        Returns None. Raises `ZembricException` when the tool refuses.
        """
    def pause(self) -> None:
        """Pause the app: runs `pause-app NAME`.

        Returns None. Raises `ZembricException` when the tool refuses.
        """
    def resume(self) -> None:
        """Resume the paused app: runs `resume-app NAME`.

        Returns None. Raises `ZembricException` when the tool refuses.
        """

class API:
    """The app catalogue, `zembric.apps`: the apps that the control tool lists.

    It holds nothing: each operation runs the tool once. It has no length and no iteration:
    iterate over `keys()`.
    """

    def keys(self) -> list[str]:
        """The apps' names: runs `list-apps`.

        Returns a new list of its lines, in the tool's order. Raises `ZembricException`.
        """
    def __contains__(self, key: str) -> bool:
        """`key in zembric.apps`: runs `list-apps`.

        Returns True when one of its lines is `key` exactly. Raises `ZembricException`.
        """
    def __getitem__(self, key: str) -> App:
        """`zembric.apps[key]`: runs `list-apps`.

        Returns a new `App` on `key`. Raises `KeyError` (with no arguments) when the tool does
        not list it, and `ZembricException`.
        """
    @property
    def running(self) -> dict[str, App]:
        """The running apps: runs `list-running-apps`.

        Returns a new dict from each name to a new `App`, in the tool's order. Raises
        `ZembricException`.
        """
    @property
    def paused(self) -> dict[str, App]:
        """The paused apps: runs `list-paused-apps`.

        Returns a new dict from each name to a new `App`, in the tool's order. Raises
        `ZembricException`.
        """

api: API
"""The app catalogue, exported as `zembric.apps`."""
