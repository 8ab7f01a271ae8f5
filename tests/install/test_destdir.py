"""`cmake --install` into a staging DESTDIR: exactly the files that make an
installed Morvelin, and they work from there."""
import os
import pathlib
import stat
import sysconfig

from conftest import BUILD, SOURCE, python_env, run, smoke_man, smoke_python, smoke_qor

PREFIX = os.environ.get("MV_INSTALL_PREFIX", "/usr/local")
BIN = os.environ.get("MV_BIN_DIR", "bin")
PY = os.environ.get("MV_PYTHON_DIR", "lib/python3.11/dist-packages")
DOC = os.environ.get("MV_DOC_DIR", "share/doc/morvelin")
MAN = os.environ.get("MV_MAN_DIR", "share/man")


def test_installs_into_destdir_and_runs_from_there(tmp_path, work):
    dest = tmp_path / "dest"
    run(["cmake", "--install", BUILD], work, {**os.environ, "DESTDIR": str(dest)})
    prefix = dest / PREFIX.lstrip("/")

    package = SOURCE / "python"
    python_files = [f"{PY}/{p.relative_to(package)}" for p in (package / "morvelin").rglob("*")
                    if p.suffix in (".py", ".pyi") or p.name == "py.typed"]
    expected = [f"{BIN}/qor", f"{PY}/morvelin/_quill{sysconfig.get_config_var('EXT_SUFFIX')}",
                f"{DOC}/README.md", f"{DOC}/qor.txt", f"{MAN}/man1/qor.1", *python_files]
    installed = [str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()]
    assert sorted(installed) == sorted(expected)
    assert [p for p in dest.rglob("*") if not p.is_dir() and prefix not in p.parents] == []
    assert stat.S_IMODE((prefix / BIN / "qor").stat().st_mode) == 0o755
    assert stat.S_IMODE((prefix / DOC / "README.md").stat().st_mode) == 0o644
    assert stat.S_IMODE((prefix / MAN / "man1" / "qor.1").stat().st_mode) == 0o644
    assert (prefix / DOC / "README.md").read_bytes() == (SOURCE / "README.md").read_bytes()

    smoke_qor(prefix / BIN / "qor", prefix / DOC, work)
    smoke_man(prefix / MAN / "man1" / "qor.1", prefix / BIN / "qor", work)
    smoke_python("/usr/bin/python3", prefix / PY, work, python_env(PYTHONPATH=str(prefix / PY)))
