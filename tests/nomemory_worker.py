"""One case of the allocation-failure sweep (test_nomemory.py), in a fresh interpreter, or
each in a child forked by a server.

    ZEMBRIC_PACKAGE_DIR=DIR python -S nomemory_worker.py CASE count
    ZEMBRIC_PACKAGE_DIR=DIR python -S nomemory_worker.py CASE fail START STOP
    ZEMBRIC_PACKAGE_DIR=DIR python -S nomemory_worker.py serve OUT

DIR holds the package under test (a build tree, or where it was installed).

CASE is "import" (the first `import zembric` of the process), or the name of an operation of
tests/stubbed.py, called once after the import ("cold": the first call, which also makes
what the module keeps for the process) or, with the suffix " (warm)", after one call already,
or "control": the interpreter alone, a C function raising KeyError under a lambda.

`count` prints how many allocations the case makes. `fail` makes allocations START+1 to STOP
fail (_testcapi.set_nomemory: counted from the start of the case; STOP 0: all from START+1
on), runs the case, lets allocations work again, and checks that the package still works:
the import again, then every operation against the stand-in for `subprocess`, each with its
expected outcome. It prints one line of JSON: the exception the case raised (null for none),
whether the case's result was right, and what the check afterwards found ("ok", or what went
wrong).

`serve` reads requests from its standard input, one a line: a JSON list of the arguments
above. For each it forks a child, which runs as a fresh start with those arguments would, from
the point where that start takes its arguments: everything but the package is imported, and
the package's first import is the child's. The child's standard output and error are the
files OUT/out and OUT/err, made anew for each request. The server answers with two lines: the
child's process id once it is forked, and its exit status (-N: killed by signal N) once it
has ended.
"""

import collections.abc  # noqa: F401 - imported first, as subprocess: the sweep covers the package's own work
import ctypes
import faulthandler
import json
import os
import resource
import struct
import subprocess  # noqa: F401
import sys
import traceback

import _testcapi

# Without site (-S) only PYTHONPATH is searched: the sweep names the package under test.
sys.path[:0] = [os.path.dirname(os.path.abspath(__file__)), os.environ["ZEMBRIC_PACKAGE_DIR"]]
import stubbed  # noqa: E402

faulthandler.enable()
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the interpreter's own crashes leave no core files
WARM = " (warm)"


def writable_segments(path: str) -> list[tuple[int, int]]:
    """Where the writable segments of the loaded shared object `path` lie in memory: its data
    and the zeroed data after it (64-bit ELF program headers, PT_LOAD with PF_W)."""
    with open(path, "rb") as elf:
        header = elf.read(64)
        assert header[:5] == b"\x7fELF\x02", f"{path} is not a 64-bit ELF object"
        phoff, = struct.unpack_from("<Q", header, 32)
        phentsize, phnum = struct.unpack_from("<HH", header, 54)
        elf.seek(phoff)
        table = elf.read(phentsize * phnum)
    with open("/proc/self/maps") as maps:
        base = next(int(line.split("-")[0], 16) for line in maps
                    if line.rstrip().endswith(path) and int(line.split()[2], 16) == 0)
    segments = []
    for index in range(phnum):
        kind, flags, _, vaddr, _, _, memsz, _ = struct.unpack_from("<IIQQQQQQ", table, index * phentsize)
        if kind == 1 and flags & 2:  # PT_LOAD, PF_W
            segments.append((base + vaddr, base + vaddr + memsz))
    return segments


def allocation_counter() -> ctypes.c_int64:
    """_testcapi's count of allocations since set_nomemory(), read from its private state
    FmData: start and stop as C ints, then the count as a 64-bit integer (CPython 3.13 to
    3.15). The structure is found among _testcapi's writable data by the values that
    set_nomemory() stores in it: distributions strip the symbol that would name it."""
    path = os.path.realpath(_testcapi.__file__)
    start, stop = 0x5EED1234, 0x0BADCAFE
    marker = struct.pack("=ii", start, stop)
    segments = writable_segments(path)
    _testcapi.set_nomemory(start, stop)
    try:
        found = [address for low, high in segments for address in range(low + (-low % 8), high - 7, 8)
                 if ctypes.string_at(address, 8) == marker]
    finally:
        _testcapi.remove_mem_hooks()
    assert len(found) == 1, f"set_nomemory's state found {len(found)} times in {path}"
    return ctypes.c_int64.from_address(found[0] + 8)


def finders():
    return sum(type(finder).__name__ == "submodule_loader" for finder in sys.meta_path)


def check_package():
    """What is wrong with the package now, or "ok"."""
    try:
        import zembric
        stub = stubbed.install()
        for name, (op, expected) in stubbed.operations(zembric, stub).items():
            got = stubbed.outcome(op)
            if got != expected:
                return f"{name}: {got!r}, expected {expected!r}"
        if finders() != 1:
            return f"{finders()} finders on sys.meta_path"
        for name in ("zembric._app", "zembric._launcher", "zembric._util"):
            if name not in sys.modules:
                return f"{name} missing from sys.modules"
    except BaseException:  # noqa: BLE001 - reported to the sweep
        return traceback.format_exc()
    return "ok"


def chain(error):
    """The exception and those it was raised from or while handling."""
    seen = []
    while error is not None and error not in seen:
        seen.append(error)
        error = error.__cause__ or error.__context__
    return seen


def prepare(case):
    """The case as a call, and its outcome when nothing fails."""
    if case == "import":
        def target():
            import zembric  # noqa: F401
        return target, ("returns", None)
    if case == "control":  # the interpreter alone: a C function raising, called from a lambda
        return (lambda: {}[0]), ("raises", "KeyError", (0,))
    import zembric
    stub = stubbed.install()
    name = case.removesuffix(WARM)
    target, expected = stubbed.operations(zembric, stub)[name]
    if case.endswith(WARM):
        stubbed.outcome(target)
    return target, expected


def main():
    case, action = sys.argv[1], sys.argv[2]
    counter = allocation_counter() if action == "count" else None
    target, expected = prepare(case)
    start, stop = (2**31 - 1, 0) if action == "count" else (int(sys.argv[3]), int(sys.argv[4]))

    value = error = None
    _testcapi.set_nomemory(start, stop)
    try:
        value = target()
    except BaseException as caught:  # noqa: BLE001
        error = caught
    finally:
        made = counter.value if counter is not None else None
        _testcapi.remove_mem_hooks()

    if action == "count":
        if error is not None and ("raises", type(error).__name__, error.args) != expected:
            raise error
        print(json.dumps({"allocations": made}), flush=True)
        return
    if error is None:
        right = stubbed.outcome(lambda: value) == expected
    else:
        right = ("raises", type(error).__name__, error.args) == expected
    report = {
        "error": None if error is None else type(error).__name__,
        "chain": [type(each).__name__ for each in chain(error)],
        "message": None if error is None else str(error)[:300],
        "right": right,
        "after": check_package(),
    }
    print(json.dumps(report), flush=True)


def serve(directory):
    """Forks a child for each request, in which it returns with the request as the arguments.
    The server itself ends at the end of its input."""
    requests = sys.stdin.buffer
    while line := requests.readline():
        request = [str(each) for each in json.loads(line)]
        out = os.open(os.path.join(directory, "out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        err = os.open(os.path.join(directory, "err"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        pid = os.fork()
        if pid == 0:
            os.dup2(out, 1)
            os.dup2(err, 2)
            os.close(out)
            os.close(err)
            sys.argv[1:] = request
            return
        os.close(out)
        os.close(err)
        os.write(1, b"%d\n" % pid)
        _, status = os.waitpid(pid, 0)
        os.write(1, b"%d\n" % os.waitstatus_to_exitcode(status))
    sys.exit(0)


if sys.argv[1] == "serve":
    serve(sys.argv[2])
main()
