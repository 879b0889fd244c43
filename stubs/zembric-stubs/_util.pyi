"""zembric._util: the tool runner and the package's exception."""

import subprocess as subprocess

class ZembricException(Exception):
    """The control tool refused a request: it exited with a non-zero status (or a signal).

    Its text, `str(error)` and `error.args[0]`, is the tool's standard output, a line feed and
    its standard error. The exit status is not kept.
    """

def zembric(*args: str) -> str:
    """Run /opt/bin/zembric once with `args`, a sub-command and its operands, and return its output.

    Returns the tool's whole standard output, as text. Raises `ZembricException` when the tool
    exits with a non-zero status, and `OSError` when it cannot be started.
    """
