"""The README's quick start runs as written, and the package installs with
pip (Debian's setuptools, no index) and imports without QV_LIB."""
import os
import re
import shutil
import subprocess
import sys

import pytest

import qvlib

ROOT = os.path.abspath(os.environ.get("QV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))


def quick_start():
    """The first python block after "### Quick start" and the text block that shows its output."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read().split("### Quick start", 1)[1]
    code = re.search(r"```python\n(.*?)```", text, re.S).group(1)
    shown = re.search(r"```text\n(.*?)```", text, re.S).group(1)
    return code, shown


def run_python(code, cwd, env):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)


def test_readme_quick_start_runs_from_a_build_tree(tmp_path):
    code, shown = quick_start()
    assert 5 <= len(code.strip().splitlines()) <= 15
    env = dict(os.environ, QV_LIB=os.path.abspath(qvlib.library_path()), PYTHONPATH=os.path.join(ROOT, "python"))
    r = run_python(code, tmp_path, env)
    assert r.returncode == 0, r.stderr
    assert r.stdout == shown


def _pip_available():
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


@pytest.mark.skipif(not _pip_available(), reason="pip is not installed (Debian: python3-pip)")
def test_pip_install_and_import_without_qv_lib(tmp_path):
    # A copy of the package sources, so pip's in-tree build writes nothing into
    # the checkout; QV_PREBUILT_LIB lets setup.py copy the library under test
    # instead of running CMake again.
    src = tmp_path / "src"
    src.mkdir()
    for name in ("pyproject.toml", "setup.py", "README.md", "CMakeLists.txt"):  # the version is in CMakeLists.txt
        shutil.copy(os.path.join(ROOT, name), src / name)
    shutil.copytree(os.path.join(ROOT, "python", "dicore"), src / "python" / "dicore",
                    ignore=shutil.ignore_patterns("__pycache__"))
    target = tmp_path / "site"
    env = dict(os.environ, QV_PREBUILT_LIB=os.path.abspath(qvlib.library_path()), PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--target", str(target),
                        str(src)], env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    installed = sorted(os.listdir(target))
    assert "dicore" in installed and any(n.startswith("quandralveth_dicore") and n.endswith(".so") for n in installed)
    assert (target / "dicore" / "py.typed").is_file()  # type checkers read the package's annotations

    env = {k: v for k, v in os.environ.items() if k not in ("QV_LIB", "PYTHONPATH")}
    env["PYTHONPATH"] = str(target)
    r = run_python("import dicore, quandralveth_dicore as m; print(dicore.version(), m.__file__)", tmp_path, env)
    assert r.returncode == 0, r.stderr
    version, path = r.stdout.split()
    assert version == "quandralveth_dicore/0.1.0" and path.startswith(str(target))
    code, shown = quick_start()
    r = run_python(code, tmp_path, env)
    assert r.returncode == 0 and r.stdout == shown, r.stderr


def test_one_version_everywhere():
    # The header's macros, the library's text, the package and CMake's project version.
    import dicore
    with open(os.path.join(ROOT, "include", "quandralveth_dicore.h"), encoding="utf-8") as f:
        header = f.read()
    macro = {k: v for k, v in re.findall(r"#define QV_VERSION_(MAJOR|MINOR|PATCH|STRING) (\S+)", header)}
    number = "%s.%s.%s" % (macro["MAJOR"], macro["MINOR"], macro["PATCH"])
    assert macro["STRING"] == '"%s"' % number
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        meta = re.search(r"^project\(\S+ VERSION (\S+)", f.read(), re.M).group(1)
    assert dicore.version() == "quandralveth_dicore/" + number
    assert dicore.__version__ == meta == number
