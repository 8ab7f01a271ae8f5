"""`pip install --no-build-isolation .` from the checkout into a virtual
environment that sees Debian's packages: the extension comes from the CMake
build, lands in the environment, works there and uninstalls completely."""
import os
import pathlib

from conftest import BUILD, SOURCE, clean_env, python_env, run, smoke_python


def test_pip_installs_into_a_venv(tmp_path, work):
    venv = tmp_path / "venv"
    # Debian's pip, setuptools and wheel come from the system site-packages;
    # no index is reachable, and none is asked.
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", venv], work, clean_env())
    python = venv / "bin" / "python"
    # An existing build is brought up to date rather than built again.
    env = clean_env(MORVELIN_CMAKE_BUILD_DIR=str(BUILD), PIP_DISABLE_PIP_VERSION_CHECK="1")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "--no-cache-dir",
         SOURCE], work, env)
    platlib = pathlib.Path(run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"], work,
                               clean_env()).stdout.strip())
    assert venv in platlib.parents
    for name in ("py.typed", "_quill/__init__.pyi", "_quill/plane.pyi"):
        assert (platlib / "morvelin" / name).is_file(), name

    smoke_python(python, platlib, work, python_env())

    run([python, "-m", "pip", "uninstall", "-y", "morvelin"], work, env)
    gone = run([python, "-c", "import morvelin._quill"], work, python_env(), check=False)
    assert gone.returncode == 1 and "ModuleNotFoundError" in gone.stderr
    assert [p for p in platlib.rglob("*") if "morvelin" in p.name] == []
