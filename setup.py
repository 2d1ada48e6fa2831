"""The build step behind pyproject.toml: the extension module is built by
the project's CMake build, for the interpreter that runs this script, and
put into the package beside its pure-Python files.

CMake, a C++20 compiler, oneTBB, pybind11 and numpy must be installed
(Debian: cmake g++ libtbb-dev pybind11-dev python3-numpy). The build uses
CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one per CPU.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent


def version():
    """The project's version, as CMakeLists.txt states it."""
    text = (SOURCE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(stackrun VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DPython3_EXECUTABLE=" + sys.executable, "-DSTACKRUN_PYTHON=ON", "-DSTACKRUN_TESTS=OFF"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "_stackrun", "--parallel", jobs], check=True)
        built = build / "python" / "stackrun" / pathlib.Path(self.get_ext_filename(ext.name)).name
        if not built.exists():
            sys.exit("stackrun: CMake did not build %s (its configure step above says why)" % built)
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=version(),
    ext_modules=[Extension("stackrun._stackrun", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside CMake's own build directories, not among them.
    options={"build": {"build_base": "build/setuptools"}},
)
