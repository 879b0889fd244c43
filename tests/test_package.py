"""The package module, its submodules, and how the import system finds them in the one shared
object. Whatever depends on the first import in a process runs in a fresh interpreter. What
the package binds holds for its twin too (the `zembric` fixture); the rest is the native
module's alone."""

import linecache
import os
import shutil
import sys
import types
import warnings

import pytest

import zembric

from conftest import by_version, run_python

PUBLIC = ["App", "apps", "Launcher", "launchers", "ZembricException", "zembric"]
SUBMODULES = ["zembric._app", "zembric._launcher", "zembric._util"]

# The import system sets __cached__ on every module up to 3.14, and none from 3.15 on.
SETS_CACHED = by_version({(3, 13): True, (3, 15): False})
# From 3.15 on, linecache warns about a module whose __spec__.loader is not its __loader__.
SPEC_NAMES_MODULE_LOADER = by_version({(3, 13): False, (3, 15): True})


def assert_no_cached_file(module):
    if SETS_CACHED:
        assert module.__cached__ is None
    else:
        assert "__cached__" not in vars(module)


class TestPackageNamespace:
    """What the package binds: on the native module and on its twin alike."""

    def test_all_four_modules_are_loaded(self, native):
        """Native only: the twin is loaded beside it, outside sys.modules."""
        for name in ["zembric", *SUBMODULES]:
            assert name in sys.modules
        assert sys.modules["zembric"] is native

    def test_the_submodules_are_attributes_of_the_package(self, zembric):
        for name in SUBMODULES:
            module = getattr(zembric, name.split(".")[1])
            assert module.__name__ == name and module.__package__ == "zembric"

    def test_all_lists_the_public_names_in_order(self, zembric):
        assert zembric.__all__ == PUBLIC

    @pytest.mark.parametrize("public, module, name", [
        ("App", "_app", "App"),
        ("apps", "_app", "api"),
        ("Launcher", "_launcher", "Launcher"),
        ("launchers", "_launcher", "api"),
        ("ZembricException", "_util", "ZembricException"),
        ("zembric", "_util", "zembric"),
    ])
    def test_public_names_are_the_submodules_objects(self, zembric, public, module, name):
        assert getattr(zembric, public) is getattr(getattr(zembric, module), name)

    def test_star_import_binds_exactly_all_in_order(self, zembric, monkeypatch):
        monkeypatch.setitem(sys.modules, "zembric", zembric)
        namespace = {}
        exec("from zembric import *", namespace)
        assert [name for name in namespace if name != "__builtins__"] == PUBLIC
        assert all(namespace[name] is getattr(zembric, name) for name in PUBLIC)

    def test_nothing_else_is_bound(self, zembric):
        own = {name for name in vars(zembric) if not name.startswith("__")}
        assert own == set(PUBLIC) | {"_app", "_launcher", "_util"}
        assert zembric.__doc__ is None


class TestModuleAttributes:
    def test_package(self):
        directory = os.path.dirname(os.path.dirname(zembric.__file__))
        assert zembric.__name__ == zembric.__package__ == "zembric"
        assert zembric.__file__ == os.path.join(directory, "zembric", "__init__.py")
        assert not os.path.exists(zembric.__file__)
        assert zembric.__path__ == [os.path.join(directory, "zembric")]
        assert zembric.__doc__ is None
        assert_no_cached_file(zembric)
        spec = zembric.__spec__
        assert spec.name == "zembric"
        assert spec.loader is zembric.__loader__
        assert type(zembric.__loader__).__name__ == "submodule_loader"
        assert spec.origin == zembric.__file__
        assert spec.has_location is True
        assert spec.submodule_search_locations is zembric.__path__
        assert spec.parent == zembric.__package__

    @pytest.mark.parametrize("name", SUBMODULES)
    def test_submodule(self, name):
        module = sys.modules[name]
        directory = os.path.dirname(os.path.dirname(zembric.__file__))
        assert module.__package__ == "zembric"
        assert module.__file__ == os.path.join(directory, "zembric", name.split(".")[1] + ".py")
        assert not os.path.exists(module.__file__)
        assert not hasattr(module, "__path__")
        assert module.__doc__ is None
        assert_no_cached_file(module)
        assert module.__builtins__ is vars(__import__("builtins"))
        assert type(module.__loader__) is type(zembric.__loader__)
        assert module.__loader__ is not zembric.__loader__
        spec = module.__spec__
        assert spec.name == name
        if SPEC_NAMES_MODULE_LOADER:
            assert spec.loader is module.__loader__
        else:
            assert spec.loader is type(zembric.__loader__)  # the type itself: its operations are static
        assert spec.origin == module.__file__ and spec.has_location is True
        assert spec.submodule_search_locations is None
        assert spec._initializing is False


    @pytest.mark.parametrize("name", ["zembric", *SUBMODULES])
    def test_tracebacks_and_inspect_read_the_module_without_a_warning(self, name):
        # linecache asks the module's loader for its source, and (3.15) warns when the
        # loader in __spec__.loader is not the module's own.
        module = sys.modules[name]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert linecache.getlines(module.__file__, vars(module)) == []


@pytest.fixture
def loader():
    return type(zembric.__loader__)


class TestLoaderOperations:
    def test_finds_registry_names_only(self, loader):
        assert loader.find_spec("zembric.nothing") is None
        assert loader.find_spec("os") is None
        assert loader.find_spec("_util") is None
        assert loader.find_spec(42) is None
        spec = loader.find_spec("zembric._util", None, None)
        assert (spec.name, spec.loader, spec.origin) == ("zembric._util", loader, zembric._util.__file__)
        assert spec.submodule_search_locations is None and spec.has_location is False
        package = zembric.__loader__.find_spec("zembric")  # the same through any object of the type
        assert package.submodule_search_locations == [] and package.origin == zembric.__file__

    def test_find_spec_takes_one_to_three_arguments(self, loader):
        with pytest.raises(TypeError):
            loader.find_spec()
        with pytest.raises(TypeError):
            loader.find_spec("zembric", None, None, None)

    @pytest.mark.parametrize("name, answer", [
        ("zembric", True), ("zembric._app", False), ("zembric._launcher", False),
        ("zembric._util", False), ("zembric.other", None), ("json", None),
    ])
    def test_is_package(self, loader, name, answer):
        assert loader.is_package(name) is answer

    def test_create_module_makes_an_empty_module_of_the_spec_name(self, loader):
        module = loader.create_module(types.SimpleNamespace(name="zembric._util"))
        assert type(module) is types.ModuleType
        assert module.__name__ == "zembric._util"
        assert module is not zembric._util
        assert set(vars(module)) == {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}

    def test_the_loader_cannot_be_instantiated(self, loader):
        with pytest.raises(TypeError):
            loader()

    def test_exec_module_enters_the_module_in_sys_modules_under_its_name(self):
        """The import system enters a module before exec_module; called directly, exec_module
        does it itself, replacing what sys.modules held, before the body runs."""
        run_python("""
            import sys, types
            import zembric
            loader = type(zembric.__loader__)
            old = sys.modules["zembric._util"]
            module = types.ModuleType("zembric._util")
            assert loader.exec_module(module) is module
            assert sys.modules["zembric._util"] is module
            assert module.zembric.__module__ == "zembric._util" and module.zembric is not old.zembric
        """)

    def test_exec_module_refuses_a_module_outside_the_registry(self, loader):
        with pytest.raises(ImportError):
            loader.exec_module(types.ModuleType("elsewhere"))


class TestImportSystem:
    def test_finder_is_third_on_meta_path_and_placed_once(self):
        run_python("""
            import sys
            before = list(sys.meta_path)
            import zembric
            assert len(sys.meta_path) == len(before) + 1
            assert sys.meta_path[2] is not None and type(sys.meta_path[2]).__name__ == "submodule_loader"
            assert sys.meta_path[:2] + sys.meta_path[3:] == before

            old = sys.modules.pop("zembric")
            import zembric as again
            assert again is not old
            assert len(sys.meta_path) == len(before) + 1
            # served by the finder this time, with the same submodules
            assert type(again.__spec__.loader).__name__ == "submodule_loader"
            assert again.App is old.App and again.apps is old.apps and again.zembric is old.zembric
            assert again.__path__ == old.__path__ and again.__path__ is not old.__path__
        """)

    def test_finder_goes_last_on_a_short_meta_path(self):
        run_python("""
            import sys
            import collections.abc, subprocess        # all the package needs besides itself
            from importlib.machinery import PathFinder
            sys.meta_path[:] = [PathFinder]
            import zembric
            assert len(sys.meta_path) == 2
            assert type(sys.meta_path[1]).__name__ == "submodule_loader"
        """)

    def test_importing_a_submodule_first_imports_the_package(self):
        out = run_python("""
            import sys
            import zembric._launcher
            print(sorted(name for name in sys.modules if name.startswith("zembric")))
            assert zembric._launcher.Launcher is sys.modules["zembric"].Launcher
        """).stdout
        assert out.strip() == str(sorted(["zembric", *SUBMODULES]))

    def test_a_name_below_the_package_outside_the_registry_is_not_found(self):
        run_python("""
            import zembric
            try:
                import zembric.nothing
            except ModuleNotFoundError as error:
                assert error.name == "zembric.nothing"
            else:
                raise AssertionError("imported")
        """)

    def test_imported_inside_another_package_the_names_are_prefixed(self, tmp_path, module_file):
        outer = tmp_path / "outer"
        outer.mkdir()
        (outer / "__init__.py").write_text("")
        shutil.copy(module_file, outer / module_file.name)
        run_python(f"""
            import os, sys
            import outer.zembric as z
            names = sorted(n for n in sys.modules if "zembric" in n)
            assert names == ["outer.zembric", "outer.zembric._app", "outer.zembric._launcher",
                             "outer.zembric._util"], names
            assert z.__name__ == z.__package__ == "outer.zembric"
            assert z._app.__package__ == "outer.zembric"
            assert z.App.__module__ == "outer.zembric._app"
            assert z.zembric.__module__ == "outer.zembric._util"
            here = {str(outer)!r}
            # nominal files keep the names as built in
            assert z.__file__ == os.path.join(here, "zembric", "__init__.py")
            assert z._launcher.__file__ == os.path.join(here, "zembric", "_launcher.py")
            assert z.__path__ == [os.path.join(here, "zembric")]
            finder = type(z.__loader__)
            assert finder.find_spec("zembric._app") is None
            assert finder.find_spec("outer.zembric._app").name == "outer.zembric._app"
            assert finder.is_package("outer.zembric") is True
        """, cwd=tmp_path, env={"PYTHONPATH": f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}"})


class TestFailures:
    def test_a_failing_submodule_body_fails_the_import_and_a_second_import_recovers(self):
        run_python("""
            import sys
            import collections.abc
            callable_class = collections.abc.Callable
            del collections.abc.Callable              # the launcher module's import of it fails
            try:
                import zembric
            except ImportError as error:
                assert str(error).startswith("cannot import name 'Callable' from 'collections.abc'"), error
            else:
                raise AssertionError("imported")
            assert "zembric" not in sys.modules and "zembric._launcher" not in sys.modules
            assert "zembric._app" in sys.modules and "zembric._util" in sys.modules
            app, util = sys.modules["zembric._app"], sys.modules["zembric._util"]

            collections.abc.Callable = callable_class
            import zembric
            # only the package and the launcher module ran again
            assert sys.modules["zembric._app"] is app and sys.modules["zembric._util"] is util
            assert zembric.App is app.App and zembric.zembric is util.zembric
            assert zembric.Launcher.__module__ == "zembric._launcher"
            assert sum(type(f).__name__ == "submodule_loader" for f in sys.meta_path) == 1
        """)

    @pytest.mark.parametrize("setup, message", [
        ("", "cannot import name 'zembric' from 'zembric._util' (unknown location)"),
        ("fake.__file__ = '/x/_util.py'", "cannot import name 'zembric' from 'zembric._util' (/x/_util.py)"),
        ("del fake.__name__", "cannot import name 'zembric' from '<unknown module name>' (unknown location)"),
    ])
    def test_a_from_name_that_is_missing_is_an_import_error(self, setup, message):
        result = run_python(f"""
            import sys, types
            fake = types.ModuleType("zembric._util")
            {setup}
            sys.modules["zembric._util"] = fake
            try:
                import zembric
            except ImportError as error:
                print(type(error).__name__, error.name_from, error, sep="|")
            assert "zembric" not in sys.modules
        """)
        assert result.stdout.strip() == f"ImportError|zembric|{message}"

    def test_an_error_other_than_a_missing_attribute_passes_unchanged(self):
        run_python("""
            import sys, types
            class Hostile(types.ModuleType):
                def __getattr__(self, name):
                    if name == "zembric":
                        raise RuntimeError("boom " + name)
                    raise AttributeError(name)
            sys.modules["zembric._util"] = Hostile("zembric._util")
            try:
                import zembric
            except RuntimeError as error:
                assert str(error) == "boom zembric", error
            else:
                raise AssertionError("imported")
        """)

    def test_a_failed_package_leaves_no_module_behind_and_imports_later(self):
        run_python("""
            import sys
            saved = sys.modules.get("subprocess")
            sys.modules["subprocess"] = None        # the runner's module cannot import it
            for attempt in range(2):
                try:
                    import zembric
                except ImportError as error:
                    assert "subprocess" in str(error)
                else:
                    raise AssertionError("imported")
                assert not [name for name in sys.modules if name.startswith("zembric")]
            del sys.modules["subprocess"]
            if saved is not None:
                sys.modules["subprocess"] = saved
            import zembric
            assert zembric.zembric.__module__ == "zembric._util"
            assert sum(type(f).__name__ == "submodule_loader" for f in sys.meta_path) == 1
        """)
