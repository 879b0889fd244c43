"""The guard: while pytest runs with the kit, a start of the control tool that no simulated
device stands in for fails with an error naming the fixture, in the thread that made it,
unless the test opted out. Each case is a pytest run of its own (pytester), in this process;
the audit hook of conftest.py checks that no start of the tool got through."""

from __future__ import annotations

import subprocess
import threading

import pytest
import zembric._launcher
import zembric._util  # noqa: F401  (imported here, they outlive the inner runs)
from zembric_testkit import TOOL, NoDeviceError

from conftest import assert_untouched, run_inner

REFUSED = "NoDeviceError: zembric_testkit refused to start "
ADVICE = ("A test reaches the simulated device through the fixture zembric_device; a test that "
          "means to reach a real device is marked @pytest.mark.zembric_real_device")

# Ways a test starts the tool, and how the refusal shows the start.
STARTS = {
    "zembric's runner": ("zembric.apps.keys()", "/opt/bin/zembric list-apps"),
    "a state query": ("zembric.Launcher('home').is_current", "/opt/bin/zembric is-current-launcher home"),
    "subprocess": ("subprocess.run([TOOL, 'list-apps'])", "/opt/bin/zembric list-apps"),
    "os.posix_spawn": ("os.posix_spawn(TOOL, [TOOL, 'list-apps'], {})", "/opt/bin/zembric list-apps"),
    "os.system": ("os.system(TOOL + ' list-apps')", "'/opt/bin/zembric list-apps'"),
    "a shell": ("subprocess.run(TOOL + ' list-apps', shell=True)", "/bin/sh -c '/opt/bin/zembric list-apps'"),
}
OWN_STARTS = [name for name in STARTS if not name.startswith(("zembric", "a state"))]

FORGOTTEN = f"""
STARTS = {{{", ".join(f"{name!r}: lambda: {code}" for name, (code, _) in STARTS.items())}}}

@pytest.mark.parametrize("start", STARTS)
def test_without_the_fixture(start):
    STARTS[start]()

@pytest.mark.parametrize("start", {OWN_STARTS!r})
def test_with_the_fixture(zembric_device, start):
    zembric.apps.keys()
    STARTS[start]()

def test_that_catches_the_error():
    try:
        zembric.apps.keys()
    except Exception:
        pass

def test_with_a_device_of_its_own(tmp_path):
    with Device(tmp_path) as device:
        zembric.apps["weather"].start()
    assert device.runs == [[TOOL, "list-apps"], [TOOL, "start-app", "weather"]]
"""


def test_a_start_no_simulated_device_stands_in_for_fails_its_test_naming_the_fixture(pytester):
    outcomes = run_inner(pytester, FORGOTTEN)

    for name, (_, shown) in STARTS.items():
        outcome, text = outcomes[f"test_without_the_fixture[{name}]"]
        assert outcome == "failed"
        assert (f"{REFUSED}{shown} in test_inner.py::test_without_the_fixture[{name}], which does "
                f"not use the fixture zembric_device. {ADVICE}") in text
    for name in OWN_STARTS:
        outcome, text = outcomes[f"test_with_the_fixture[{name}]"]
        assert outcome == "failed"
        assert (f"{REFUSED}{STARTS[name][1]} in test_inner.py::test_with_the_fixture[{name}], by "
                f"other means than zembric's own runs, which alone the fixture zembric_device "
                f"sends to the simulated device") in text
    outcome, text = outcomes["test_that_catches_the_error"]
    assert outcome == "failed"
    assert text.startswith("a start of the control tool was refused, and the test went on as if it "
                           "had not been: zembric_testkit refused to start /opt/bin/zembric list-apps")
    assert outcomes["test_with_a_device_of_its_own"] == ("passed", "")
    assert_untouched()


# A start that the guard lets through, which then fails in the child before anything runs:
# no directory of that name exists.
MISSING = "/nonexistent/zembric-testkit"

# How an inner run ends: its files, its arguments.
ENDINGS = {
    "passed": ({"test_inner": "def test_passes():\n    pass\n"}, []),
    "a usage error": ({"test_inner": "def test_passes():\n    pass\n"}, ["--no-such-option"]),
    "a conftest that fails to import": ({"conftest": "raise ImportError('conftest')\n"}, []),
    "a collection error": ({"test_inner": "raise ValueError('collection')\n"}, []),
    "KeyboardInterrupt in a test": ({"test_inner": "def test_interrupted():\n    raise KeyboardInterrupt\n"}, []),
    "KeyboardInterrupt at a conftest's import": ({"conftest": "raise KeyboardInterrupt\n"}, []),
    "pytest.exit in a session hook": ({"conftest": "import pytest\n\ndef pytest_sessionstart(session):\n"
                                                   "    pytest.exit('stopped', returncode=0)\n"}, []),
    "a refusal caught at collection": ({"test_inner": "import zembric\ntry:\n    zembric.apps.keys()\n"
                                                      "except Exception:\n    pass\n"}, []),
}


@pytest.mark.zembric_real_device
@pytest.mark.parametrize("ending", ENDINGS)
def test_an_inner_runs_guard_is_gone_however_that_run_ended(pytester, ending):
    files, args = ENDINGS[ending]
    pytester.makepyfile(**files)
    try:
        pytester.inline_run("-p", "no:cacheprovider", *args, no_reraise_ctrlc=True)
    except KeyboardInterrupt:
        interrupted = True
    else:
        interrupted = False
    assert interrupted == (ending == "KeyboardInterrupt at a conftest's import")

    # This test may reach a real device; an inner run's guard left behind would refuse.
    with pytest.raises(FileNotFoundError) as failed:
        subprocess.run([TOOL, "list-apps"], cwd=MISSING)
    assert failed.value.filename == MISSING


OPT_OUT = f"""
MISSING = {MISSING!r}

@pytest.mark.zembric_real_device
def test_marked():
    with pytest.raises(FileNotFoundError) as failed:
        subprocess.run([TOOL, "list-apps"], cwd=MISSING)
    assert failed.value.filename == MISSING

def test_not_marked():
    subprocess.run([TOOL, "list-apps"], cwd=MISSING)
"""


@pytest.mark.parametrize("ini, unmarked", [
    ("", "failed"),
    ("[pytest]\nzembric_real_device = true\n", "failed with FileNotFoundError"),
], ids=["marker", "ini option"])
def test_a_test_that_means_to_reach_a_real_device_opts_out(pytester, ini, unmarked):
    if ini:
        pytester.makeini(ini)
    outcomes = run_inner(pytester, OPT_OUT)

    assert outcomes["test_marked"] == ("passed", "")
    outcome, text = outcomes["test_not_marked"]
    assert outcome == "failed"
    if unmarked == "failed":
        assert f"{REFUSED}/opt/bin/zembric list-apps in test_inner.py::test_not_marked" in text
    else:
        assert "FileNotFoundError" in text and "NoDeviceError" not in text


class LateThread:
    """A thread that a test starts and that runs the tool once released, as a fixture `late`
    of the inner run."""

    def __init__(self, release_in_next_test: bool) -> None:
        self.release_in_next_test = release_in_next_test
        self.released = threading.Event()
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        import zembric
        self.released.wait(60)
        try:
            zembric.apps.keys()
        except BaseException as error:
            self.error = error

    def finish(self) -> None:
        self.released.set()
        self.thread.join(60)

    @pytest.fixture
    def late(self) -> LateThread:
        return self


LATE = """
{marker}
def test_starts(late{fixture}):
    late.thread.start()

{next_marker}
def test_next(late):
    if late.release_in_next_test:
        late.finish()
"""


@pytest.mark.parametrize("release_in_next_test, next_marker", [
    (True, ""),
    (True, "@pytest.mark.zembric_real_device"),
    (False, ""),
], ids=["in the next test", "in the next test, marked for a real device", "after the run"])
@pytest.mark.parametrize("marker, fixture", [
    ("", ", zembric_device"),
    ("", ""),
    ("@pytest.mark.zembric_real_device", ""),
], ids=["with the fixture", "without it", "marked for a real device"])
def test_a_thread_that_outlives_its_test_gets_the_error_itself(pytester, marker, fixture, release_in_next_test,
                                                               next_marker):
    late = LateThread(release_in_next_test)
    outcomes = run_inner(pytester, LATE.format(marker=marker, fixture=fixture, next_marker=next_marker),
                         plugins=[late])
    if not release_in_next_test:
        late.finish()

    assert outcomes == {"test_starts": ("passed", ""), "test_next": ("passed", "")}
    assert not late.thread.is_alive()
    assert isinstance(late.error, NoDeviceError)
    assert str(late.error).startswith(
        "zembric_testkit refused to start /opt/bin/zembric list-apps by a thread that "
        "test_inner.py::test_starts started and that outlived that test. " + ADVICE)
    assert_untouched()
