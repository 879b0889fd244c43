"""Builds the extensions that the benchmarks compare with, into OUT:

- OUT/zembric_cy/: the plain-Python layer (tests/twin/zembric_py) compiled with Cython,
  four extension modules, with Cython's default settings;
- OUT/_benchstub<suffix>: the prepared-result callable that stands in for subprocess.

    python bench/build_layers.py OUT
"""

import os
import shutil
import sys
import sysconfig
from pathlib import Path

from Cython.Build import cythonize
from setuptools import Extension, setup

here = Path(__file__).resolve().parent
out = Path(sys.argv[1]).resolve()
package = out / "zembric_cy"
suffix = sysconfig.get_config_var("EXT_SUFFIX")
sources = sorted((here.parent / "tests" / "twin" / "zembric_py").glob("*.py"))
stub_source = here / "stub" / "benchstub.c"

targets = [(package / (s.stem + suffix), s) for s in sources] + [(out / ("_benchstub" + suffix), stub_source)]
if all(t.exists() and t.stat().st_mtime > s.stat().st_mtime for t, s in targets):
    sys.exit(0)

shutil.rmtree(package, ignore_errors=True)
package.mkdir(parents=True)
for source in sources:
    shutil.copy(source, package / source.name)
os.chdir(out)  # module names come from the paths: zembric_cy._app and so on
modules = cythonize([f"zembric_cy/{s.name}" for s in sources], language_level=3, quiet=True)
modules.append(Extension("_benchstub", [str(stub_source)]))
setup(name="zembric_bench", ext_modules=modules, zip_safe=False,
      script_args=["-q", "build_ext", "--inplace", "--build-temp", "tmp"])
for source in sources:  # only the compiled modules stay
    (package / source.name).unlink()
