"""The package's plain-Python twin, `zembric_py/`, as the tests use it: an oracle that every
behaviour test also runs against (the `zembric` fixture of tests/conftest.py).

The twin is imported under the package's own names, `zembric`, `zembric._app`, ... the way
CPython's `test.support.import_helper.import_fresh_module` imports the Python version of a
module beside its C version: its classes and functions then carry the `__module__` and
`__qualname__` the native ones do. `load()` leaves `sys.modules` as it found it, so that
`import zembric` still gives the native package; `install()`, for a fresh interpreter, makes
`import zembric` give the twin.

bench/ compiles the same sources with Cython, and imports them as `zembric_py`.
"""

from __future__ import annotations

import importlib
import importlib.util
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent / "zembric_py"
PACKAGE = "zembric"


def _ours(name: str) -> bool:
    return name == PACKAGE or name.startswith(PACKAGE + ".")


class Finder:
    """Serves the package and its submodules from SOURCE, ahead of every other finder (the
    native package's finder on sys.meta_path serves the same names)."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == PACKAGE:
            return importlib.util.spec_from_file_location(name, SOURCE / "__init__.py",
                                                          submodule_search_locations=[str(SOURCE)])
        parent, _, module = name.rpartition(".")
        if parent == PACKAGE and (SOURCE / f"{module}.py").is_file():
            return importlib.util.spec_from_file_location(name, SOURCE / f"{module}.py")
        return None


def load():
    """The twin package, imported anew as `zembric`; sys.modules is left as it was."""
    saved = {name: sys.modules.pop(name) for name in list(sys.modules) if _ours(name)}
    sys.meta_path.insert(0, Finder)
    try:
        return importlib.import_module(PACKAGE)
    finally:
        sys.meta_path.remove(Finder)
        for name in [name for name in sys.modules if _ours(name)]:
            del sys.modules[name]
        sys.modules.update(saved)


def install() -> None:
    """From now on, `import zembric` in this interpreter imports the twin."""
    sys.meta_path.insert(0, Finder)
