"""The fixture's life: zembric's own subprocess back after every test, and a clear word,
before any tool run, when the kit cannot route zembric's runs safely."""

from __future__ import annotations

import subprocess
import sys
import sysconfig

import pytest
import zembric
import zembric._launcher
import zembric._util
from zembric_testkit import TOOL, Device, SeamError

MODULES = ("zembric._util", "zembric._launcher")


def assert_untouched():
    for name in MODULES:
        assert sys.modules[name].subprocess is subprocess, name


def test_zembrics_own_subprocess_is_back_after_tests_that_fail(pytester):
    pytester.makepyfile("""
        import zembric

        def test_fails(zembric_device):
            zembric.apps["weather"].start()
            assert False, "the test fails"

        def test_raises(zembric_device):
            raise KeyboardInterrupt if False else RuntimeError("the test raises")

        def test_passes(zembric_device):
            assert zembric._util.subprocess is zembric._launcher.subprocess is not __import__("subprocess")
    """)
    result = pytester.runpytest_inprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=2, passed=1)
    assert_untouched()


def test_a_replacement_made_during_the_test_is_reported_and_undone(pytester):
    pytester.makepyfile("""
        import zembric._launcher

        def test_replaces(zembric_device):
            zembric._launcher.subprocess = "a stand-in of the test"
    """)
    result = pytester.runpytest_inprocess("-p", "no:cacheprovider")
    result.assert_outcomes(passed=1, errors=1)
    result.stdout.fnmatch_lines(["zembric_device: zembric._launcher.subprocess (now 'a stand-in of "
                                 "the test') was replaced while the device was connected*"])
    result.stdout.no_fnmatch_line("*During handling*")
    assert_untouched()


def test_the_fixture_says_why_it_cannot_route_before_the_test_runs(pytester):
    pytester.makeconftest("""
        import pytest, zembric._launcher

        @pytest.fixture(autouse=True)
        def mocked(monkeypatch):
            monkeypatch.setattr(zembric._launcher, "subprocess", "a mock")
    """)
    pytester.makepyfile("""
        def test_never_runs(zembric_device):
            raise AssertionError("the test ran")
    """)
    result = pytester.runpytest_inprocess("-p", "no:cacheprovider")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*zembric_device: zembric._launcher.subprocess is 'a mock', not the "
                                 "subprocess module: something replaced it before*"])
    result.stdout.no_fnmatch_line("*the test ran*")
    assert_untouched()


class Stand:
    def __repr__(self):
        return "<a stand-in>"


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("replacement, message", [
    (Stand(), "is <a stand-in>, not the subprocess module"),
    (None, "is missing"),
])
def test_connecting_refuses_a_seam_taken_already_and_changes_nothing(tmp_path, module, replacement,
                                                                     message):
    device = Device(tmp_path / "device")
    target = sys.modules[module]
    with pytest.MonkeyPatch.context() as patch:
        if replacement is None:
            patch.delattr(target, "subprocess")
        else:
            patch.setattr(target, "subprocess", replacement)
        with pytest.raises(SeamError, match=f"{module}.subprocess {message}"):
            device.connect()
        other = sys.modules[MODULES[module == MODULES[0]]]
        assert other.subprocess is subprocess
        assert target.__dict__.get("subprocess") is replacement
    assert_untouched()


def test_two_devices_are_never_connected_at_once(tmp_path):
    with Device(tmp_path / "first") as first:
        with pytest.raises(SeamError, match="routed to another simulated device already"):
            Device(tmp_path / "second").connect()
        zembric.apps.keys()
    assert first.runs == [[TOOL, "list-apps"]]
    assert_untouched()


def runner_around_the_seam(*args):
    """A tool runner that took subprocess.run when it was made, not at the call."""
    return run([TOOL, *args], capture_output=True, text=True, check=False).stdout


run = subprocess.run


class LauncherAroundTheSeam:
    def __init__(self, name):
        self.name = name

    @property
    def is_current(self):
        return call([TOOL, "is-current-launcher", self.name]) == 0


call = subprocess.call


@pytest.mark.parametrize("module, name, replacement, what", [
    ("zembric._util", "zembric", runner_around_the_seam, "tool runner"),
    ("zembric._launcher", "Launcher", LauncherAroundTheSeam, "launcher state queries"),
])
def test_connecting_finds_a_package_that_goes_around_the_seam_without_starting_the_tool(
        tmp_path, module, name, replacement, what):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sys.modules[module], name, replacement)
        with pytest.raises(SeamError, match=f"zembric's {what} did not go through {module}.subprocess "
                                            f"\\(ValueError\\('embedded null byte'\\)\\)"):
            Device(tmp_path / "device").connect()
    assert_untouched()


def fake_distribution(directory, version, files=()):
    info = directory / f"zembric-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: zembric\nVersion: {version}\n")
    (info / "RECORD").write_text("".join(f"{file},,\n" for file in files))


@pytest.mark.parametrize("version, files, message", [
    ("0.2.0", [], "zembric 0.2.0 is installed, and zembric_testkit knows the seam of zembric 0.1.x alone"),
    ("1.0", [], "zembric 1.0 is installed"),
    ("0.1.0", ["zembric" + sysconfig.get_config_var("EXT_SUFFIX")],
     "the zembric imported .* is not the one installed as zembric 0.1.0 in"),
    (None, [], "is not an installed distribution"),
])
def test_connecting_refuses_a_zembric_it_does_not_know(tmp_path, monkeypatch, version, files, message):
    device = Device(tmp_path / "device")
    if version is None:
        monkeypatch.setattr(sys, "path", [str(tmp_path)])
    else:
        fake_distribution(tmp_path / "site", version, files)
        monkeypatch.syspath_prepend(tmp_path / "site")
    with pytest.raises(SeamError, match=message):
        device.connect()
    assert_untouched()
