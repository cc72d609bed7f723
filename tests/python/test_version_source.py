"""The version is written once, in CMake's project(); the library reports it
and the Python package takes it from the library."""
import ast
import os
import re

import dicore

ROOT = os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(quandralveth_dicore VERSION ([0-9.]+)", f.read(), re.MULTILINE).group(1)


def test_library_and_package_report_the_project_version():
    v = project_version()
    assert dicore.version() == "quandralveth_dicore/" + v
    assert dicore.__version__ == v


def test_packaging_takes_the_version_from_cmake():
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
        pyproject = f.read()
    assert re.search(r"^version\s*=", pyproject, re.MULTILINE) is None
    assert re.search(r'^dynamic = \["version"\]', pyproject, re.MULTILINE)
    # setup.py's reader, run on its own (running setup.py would build).
    with open(os.path.join(ROOT, "setup.py"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    reader = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "project_version")
    scope = {"os": os, "re": re, "ROOT": ROOT}
    exec(compile(ast.Module(body=[reader], type_ignores=[]), "setup.py", "exec"), scope)
    assert scope["project_version"]() == project_version()
