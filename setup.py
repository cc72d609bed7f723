"""Builds the library with CMake and installs it next to the dicore package.

The shared library is itself the extension module ``quandralveth_dicore``, so
it is installed as a top-level module beside ``dicore``, which finds it by
import and loads the same file through ctypes. Environment:

* QV_PREBUILT_LIB: the absolute path of an already built
  quandralveth_dicore.so to install instead of building one;
* CMAKE_BUILD_PARALLEL_LEVEL: build jobs (default: the number of CPUs).
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version() -> str:
    """The version of CMake's project(), the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"^project\(quandralveth_dicore VERSION ([0-9.]+)", f.read(), re.MULTILINE)
    if not match:
        raise SystemExit("CMakeLists.txt has no project(quandralveth_dicore VERSION ...)")
    return match.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        built = os.environ.get("QV_PREBUILT_LIB")
        if built and not os.path.isabs(built):
            raise SystemExit("QV_PREBUILT_LIB must be an absolute path (pip builds in another directory): %s" % built)
        if not built:
            build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
            subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DQV_BUILD_TESTS=OFF",
                            "-DQV_BUILD_BENCH=OFF", "-DQV_PYTHON=" + sys.executable], check=True)
            jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
            subprocess.run(["cmake", "--build", build_dir, "--target", "quandralveth_dicore", "-j", jobs], check=True)
            built = os.path.join(build_dir, "quandralveth_dicore.so")
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("quandralveth_dicore", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Keep setuptools' own tree apart from the CMake build directory "build/".
    options={"build": {"build_base": "build/pip"}},
)
