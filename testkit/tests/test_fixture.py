"""The fixture's life: zembric's own subprocess back after every test, and a clear word,
before any tool run, when the kit cannot route zembric's runs safely."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
import sysconfig
import types

import pytest
import zembric
import zembric._launcher
import zembric._util
from zembric_testkit import TOOL, Device, SeamError

from conftest import MODULES, assert_untouched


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


def second_copy_of_subprocess():
    """The standard library's subprocess, executed once more into a module of its own."""
    spec = importlib.util.spec_from_file_location("subprocess", subprocess.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


OWN = re.escape(f", not the interpreter's own subprocess module from {subprocess.__file__}")


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("replacement, message", [
    (Stand(), "is <a stand-in>, not the subprocess module"),
    (None, "is missing"),
    (types.ModuleType("subprocess"), "is the module 'subprocess' from None" + OWN),
    (second_copy_of_subprocess(), f"is the module 'subprocess' from {re.escape(subprocess.__file__)}{OWN}"),
    (os, f"is the module 'os' from {re.escape(os.__file__)}{OWN}"),
], ids=["object", "missing", "module named subprocess", "second copy of subprocess", "another module"])
def test_connecting_refuses_a_seam_taken_already_and_changes_nothing(tmp_path, module, replacement,
                                                                     message):
    device = Device(tmp_path / "device")
    target = sys.modules[module]
    with pytest.MonkeyPatch.context() as patch:
        if replacement is None:
            patch.delattr(target, "subprocess")
        else:
            patch.setattr(target, "subprocess", replacement)
        with pytest.raises(SeamError, match=f"{module}.subprocess {message}: something replaced it"):
            device.connect()
        other = sys.modules[MODULES[module == MODULES[0]]]
        assert other.subprocess is subprocess
        assert target.__dict__.get("subprocess") is replacement
    assert_untouched()


class BodyError(Exception):
    pass


@pytest.mark.parametrize("body", ["returns", "raises", "is interrupted", "disconnects, then raises"])
def test_with_device_restores_the_seam_whether_its_body_returns_or_raises(tmp_path, body):
    error = {"returns": None, "is interrupted": KeyboardInterrupt()}.get(body, BodyError("the body's"))
    caught = None
    try:
        with Device(tmp_path / "device") as device:
            zembric.apps.keys()
            if body.startswith("disconnects"):
                device.disconnect()
            if error is not None:
                raise error
    except BaseException as raised:
        caught = raised
    assert caught is error
    assert getattr(caught, "__notes__", None) is None
    assert_untouched()
    assert device.runs == [[TOOL, "list-apps"]]
    # Nothing is left connected: another device connects, and is the one that runs reach.
    with Device(tmp_path / "next") as following:
        zembric.apps.keys()
    assert (device.runs, following.runs) == ([[TOOL, "list-apps"]], [[TOOL, "list-apps"]])


@pytest.mark.parametrize("body_raises", [False, True], ids=["body returns", "body raises"])
def test_a_seam_replaced_in_the_body_is_restored_and_reported(tmp_path, body_raises):
    error = BodyError("the body's")
    replaced = ("zembric._launcher.subprocess (now 'a stand-in of the body') was replaced while the "
                "device was connected")
    with pytest.raises(BodyError if body_raises else SeamError) as caught:
        with Device(tmp_path / "device"):
            zembric._launcher.subprocess = "a stand-in of the body"
            if body_raises:
                raise error
    if body_raises:
        assert caught.value is error
        assert [note.startswith(f"zembric_testkit: {replaced}") for note in caught.value.__notes__] == [True]
    else:
        assert str(caught.value).startswith(replaced)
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
