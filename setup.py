"""Builds morvelin._quill through the project's CMake build for pip and build.

The CMake build directory is MORVELIN_CMAKE_BUILD_DIR when set (an existing
build is only brought up to date, never reconfigured), else build/python-package
in the checkout, configured on first use as an optimised build without tests;
it is kept, so a second install only rebuilds what changed. setuptools' own
scratch files go below that directory, not into the source tree.
"""
import os
import pathlib
import re
import subprocess
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD = pathlib.Path(os.environ.get("MORVELIN_CMAKE_BUILD_DIR") or ROOT / "build" / "python-package").resolve()


def version():
    """The project version CMake builds into the module's __version__."""
    found = re.search(r"project\(morvelin VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    if not found:
        raise RuntimeError("CMakeLists.txt does not declare the project version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (BUILD / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            "-DMV_TESTS=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(BUILD), "--target", "_quill"], check=True)
        # CMake builds for /usr/bin/python3; an interpreter of another ABI
        # could not load the result, so say so here rather than at import.
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = BUILD / "python" / "morvelin" / f"_quill{suffix}"
        if not built.is_file():
            made = sorted(p.name for p in (BUILD / "python" / "morvelin").glob("_quill*.so"))
            raise RuntimeError(f"the CMake build made {made}, not _quill{suffix} for this interpreter; "
                               "build with /usr/bin/python3 or a venv made from it")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


(BUILD / "setuptools").mkdir(parents=True, exist_ok=True)
setup(
    version=version(),
    ext_modules=[Extension("morvelin._quill", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD / "setuptools")},
             "egg_info": {"egg_base": str(BUILD / "setuptools")}},
)
