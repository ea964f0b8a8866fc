"""Builds the extension module with the project's CMake build and puts it, with the library it
loads (found beside it), into the package. The version is the project's (CMakeLists.txt)."""

import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def project_version() -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(pelkqelta VERSION ([0-9.]+)", cmake.read()).group(1)


class CMakeBuild(build_ext):
    """Configures the project without tests, tools or benchmarks, builds the extension alone
    (with the protocol code it shares with the tools) and installs the `python` and `runtime`
    components into a staging directory laid out so that the extension finds the library beside
    itself."""

    def run(self) -> None:
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        stage = os.path.abspath(os.path.join(self.build_temp, "stage"))
        shutil.rmtree(stage, ignore_errors=True)
        configure = [
            "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DPELK_BUILD_TESTS=OFF", "-DPELK_BUILD_TOOLS=OFF", "-DPELK_BUILD_BENCH=OFF",
            f"-DPELK_PYTHON={sys.executable}", f"-DCMAKE_INSTALL_PREFIX={stage}",
            "-DPELK_PYTHON_INSTALL_DIR=site", "-DCMAKE_INSTALL_LIBDIR=site/pelkqelta",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        # More options for CMake, e.g. CMAKE_ARGS=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache.
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "_pelkqelta"], check=True)
        for component in ("python", "runtime"):
            subprocess.run(["cmake", "--install", build, "--component", component], check=True)
        target = os.path.join(os.path.abspath(self.build_lib), "pelkqelta")
        os.makedirs(target, exist_ok=True)
        staged = os.path.join(stage, "site", "pelkqelta")
        for name in os.listdir(staged):
            if ".so" in name:
                shutil.copy2(os.path.join(staged, name), target, follow_symlinks=True)


setup(
    version=project_version(),
    ext_modules=[Extension("pelkqelta._pelkqelta", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
