"""The package as pip builds it offline with the interpreter's own setuptools, into a venv, and
the message a stray import from the source tree gives."""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def copy_sources(target):
    """The project's sources without build trees, so the build leaves the checkout alone."""
    def skipped(directory, names):
        return [n for n in names if n.startswith("build") or n in (".git", "__pycache__")
                or n.endswith(".egg-info")]

    shutil.copytree(ROOT, target, ignore=skipped)


def run(*command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result


def test_pip_installs_the_package_with_its_metadata_into_a_venv(hubs, tmp_path):
    copy_sources(tmp_path / "src")
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv))
    python = str(venv / "bin" / "python")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    environment["CMAKE_BUILD_PARALLEL_LEVEL"] = "4"
    if shutil.which("ccache"):
        environment["CMAKE_ARGS"] = "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
    run(sys.executable, "-m", "pip", "--python", python, "install", "--no-build-isolation",
        "--no-index", str(tmp_path / "src" / "python"), env=environment)
    address = hubs.start("-s", "0:0")
    check = (
        "import importlib.metadata as m, pelkqelta as pq, sys\n"
        "assert pq.__file__.startswith(sys.prefix), pq.__file__\n"
        "with pq.Hub(sys.argv[1]) as hub, hub.stream([(0, 0)]) as s:\n"
        "    assert len(s.read(samples=10)[(0, 0)]) == 10\n"
        "print(pq.__version__, m.version('pelkqelta'), m.metadata('pelkqelta')['Summary'])\n"
    )
    result = run(python, "-c", check, address, env=environment, cwd=tmp_path)
    version, metadata_version, summary = result.stdout.split(" ", 2)
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        assert f"project(pelkqelta VERSION {version} " in cmake.read()
    assert metadata_version == version and summary.startswith("The networked sensor hub")


def test_importing_from_the_source_tree_says_what_is_missing(tmp_path):
    environment = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    result = subprocess.run([sys.executable, "-c", "import pelkqelta"], capture_output=True,
                            text=True, env=environment, cwd=tmp_path, timeout=60)
    assert result.returncode == 1
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: pelkqelta: the extension module pelkqelta._pelkqelta is missing")
    assert "circular import" not in last
