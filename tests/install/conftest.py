"""Shared pieces of the install tests: the smoke checks an installed Morvelin
must pass, run from a directory outside the source tree with an environment
that names nothing of the build.

MV_BUILD is the CMake build to install from. MV_PRELOAD, set for a sanitizer
build, is what an uninstrumented interpreter must preload to load the
instrumented extension; an installed qor carries its sanitizer runtime itself."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("MV_BUILD", "build/check")).resolve()
SOURCE = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(morvelin VERSION ([0-9.]+)", (SOURCE / "CMakeLists.txt").read_text()).group(1)


def clean_env(**extra):
    """A minimal environment: nothing from the build or the checkout."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.environ.get("HOME", "/root"), "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    env.update(extra)
    return env


def python_env(**extra):
    """clean_env for an interpreter that loads the extension."""
    env = clean_env(**extra)
    if os.environ.get("MV_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["MV_PRELOAD"]
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


def run(args, cwd, env, check=True):
    r = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True)
    if check:
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def smoke_qor(qor, docdir, work):
    """The installed qor reports itself, writes a synthetic checkpoint that
    reads back byte-identical, and its usage text names the installed list."""
    version = run([qor, "version"], work, clean_env()).stdout
    digest = hashlib.sha256(pathlib.Path(qor).read_bytes()).hexdigest()
    assert version == f"qor {VERSION} sha256:{digest}\n"

    root = work / "store"
    written = run([qor, "checkpoint", "write", root, "--blocks", "1", "--scale", "64"], work, clean_env()).stdout
    assert written.startswith(f"checkpoint written to {root}\n"), written
    header = re.search(r"^  header_digest +sha256:([0-9a-f]{64})$", written, re.M).group(1)
    back = run([qor, "checkpoint", "read", root, header, "--blocks", "1", "--scale", "64"], work, clean_env()).stdout
    assert re.search(r"^  byte-identical parts (\d+)/\1, mismatched 0$", back, re.M), back

    usage = run([qor, "--help"], work, clean_env(), check=False)
    assert usage.returncode == 2
    lines = usage.stderr.splitlines()
    assert lines[0] == "usage: see the header of qor/main.cpp"
    assert lines[1] == f"  installed as {docdir}/qor.txt"
    listed = (docdir / "qor.txt").read_text()
    assert listed.startswith("qor — the command line of the Morvelin store.\n")
    for line in lines[3:]:
        assert f"\n{line} " in listed or f"\n{line}\n" in listed, line


def smoke_man(page, qor, work):
    """The installed manual page is a roff page for section 1 that lists
    every command the installed qor's usage text names."""
    roff = pathlib.Path(page).read_text()
    assert roff.startswith(f'.TH QOR 1 "" "morvelin {VERSION}" "User Commands"\n'), roff[:200]
    for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "FILES"):
        assert f"\n.SH {section}\n" in roff, section
    # The page's text as a reader sees it, less the fonts.
    text = roff.replace("\\fB", "").replace("\\fR", "").replace("\\-", "-").replace("\\(em", "\u2014")
    text = text.replace("\\&", "").replace("\\e", "\\")
    usage = run([qor, "--help"], work, clean_env(), check=False).stderr.splitlines()
    commands = [line.strip().replace("\u2026", "...") for line in usage[3:]]
    assert len(commands) > 100
    for line in commands:
        assert f"\n{line} " in text or f"\n{line}\n" in text, line
    # Every line is one roff reads as meant: no warnings, and no request
    # made of a text line that began with a dot.
    r = run(["groff", "-man", "-Tutf8", "-ww", "-z", page], work, clean_env())
    assert r.stderr == "", r.stderr


PROGRAM = r"""
import hashlib, io, os, sys, tempfile
import morvelin._quill as q
import morvelin._quill.plane as plane
print(os.path.dirname(q.__file__))
assert q.__version__ == sys.argv[1] and issubclass(plane.Closed, plane.PlaneError)
data = os.urandom(3 * 4096 + 5)
ident = "sha256:" + hashlib.sha256(data).hexdigest()
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "blob")
    with open(path, "wb") as f:
        f.write(data)
    store = q.Store.init(os.path.join(d, "store"))
    assert store.put_file(path) == {"id": ident, "length": len(data), "admitted": True}
    assert store.put_reader(io.BytesIO(data), ident, len(data))["admitted"] is False
    out = bytearray(100)
    with store.acquire("m", [(ident, len(data))]) as lease:
        lease.read_into(ident, len(data), 4000, 100, out)
    assert out == data[4000:4100] and not lease.live
    assert store.document(ident) == data
print("round trip ok")
"""


def smoke_python(python, platdir, work, env):
    """The installed package imports from `platdir` alone and moves bytes
    through a store: put, lease, ranged read, whole read."""
    r = run([python, "-c", PROGRAM, VERSION], work, env)
    assert r.stdout.splitlines() == [f"{platdir}/morvelin", "round trip ok"], r.stdout


@pytest.fixture
def work(tmp_path):
    """A working directory outside the source tree."""
    d = tmp_path / "work"
    d.mkdir()
    assert SOURCE not in d.parents
    return d
