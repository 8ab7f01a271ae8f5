"""The Debian package: `cpack -G DEB` from the build, installed with
`dpkg -i`, working from the system's own directories with nothing on
PYTHONPATH, then removed with `dpkg -r` leaving none of its files behind.
It changes the machine it runs on, so it runs only as root under CI=true."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BUILD, VERSION, clean_env, python_env, run, smoke_man, smoke_python, smoke_qor

pytestmark = pytest.mark.skipif(not (os.geteuid() == 0 and os.environ.get("CI") == "true"),
                                reason="installs a system package: runs as root under CI=true")

PREFIX = pathlib.Path(os.environ.get("MV_INSTALL_PREFIX", "/usr/local"))
BIN = os.environ.get("MV_BIN_DIR", "bin")
PY = os.environ.get("MV_PYTHON_DIR", "lib/python3.11/dist-packages")
DOC = os.environ.get("MV_DOC_DIR", "share/doc/morvelin")
MAN = os.environ.get("MV_MAN_DIR", "share/man")


def installed():
    return subprocess.run(["dpkg-query", "-W", "-f=${Status}", "morvelin"], capture_output=True,
                          text=True).stdout == "install ok installed"


def needed(binary):
    """The shared libraries `binary` names in its dynamic section."""
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return " ".join(line for line in out.splitlines() if "(NEEDED)" in line)


def test_deb_installs_works_and_removes_cleanly(tmp_path, work):
    if installed():
        pytest.fail("a morvelin package is installed on this machine already; this test would replace it")
    pkg = tmp_path / "pkg"
    run(["cpack", "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", pkg], work, clean_env())
    [deb] = pkg.glob("*.deb")
    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Depends"], work, clean_env()).stdout
    assert f"Package: morvelin\nVersion: {VERSION}\n" in fields
    assert "python3 (>= 3." in fields, fields
    # Every shared library the packaged binaries load is a dependency (an
    # optimised qor carries fmt and SQLite itself; an instrumented one and
    # the module load them).
    binaries = [BUILD / "qor", *(BUILD / "python" / "morvelin").glob("_quill*.so")]
    for lib in ("libfmt", "libsqlite3"):
        if any(lib in needed(b) for b in binaries):
            assert lib in fields, (lib, fields)
    assert "libssl3" in fields, fields

    try:
        run(["dpkg", "-i", deb], work, clean_env())
        assert installed()
        files = [pathlib.Path(p) for p in run(["dpkg", "-L", "morvelin"], work, clean_env()).stdout.split()]
        assert PREFIX / BIN / "qor" in files and PREFIX / DOC / "README.md" in files
        assert PREFIX / MAN / "man1" / "qor.1" in files
        smoke_qor(PREFIX / BIN / "qor", PREFIX / DOC, work)
        smoke_man(PREFIX / MAN / "man1" / "qor.1", PREFIX / BIN / "qor", work)
        # man finds the page by name, as a user types it.
        assert run(["man", "-w", "qor"], work, clean_env()).stdout == f"{PREFIX / MAN / 'man1' / 'qor.1'}\n"
        # The interpreter finds the package in its own search path; importing
        # it as root also leaves byte-code caches that removal must take away.
        smoke_python("/usr/bin/python3", PREFIX / PY, work, python_env())
        assert list((PREFIX / PY / "morvelin").glob("__pycache__/*.pyc"))
    finally:
        removed = run(["dpkg", "-r", "morvelin"], work, clean_env(), check=False)
    assert removed.returncode == 0, removed.stderr
    # dpkg keeps shared directories that hold other files (bin/, share/); a
    # directory of the package's own that stays is an unclean removal.
    assert [line for line in removed.stderr.splitlines() if "/morvelin" in line] == [], removed.stderr
    assert not installed()
    # Shared directories such as bin/ stay; nothing of the package's own does.
    assert [f for f in files if f.exists() and (not f.is_dir() or "morvelin" in f.parts)] == []
