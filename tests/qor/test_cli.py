"""qor as a user runs it: exit statuses, usage and refusal lines, output files."""
import hashlib
import os
import pathlib
import re

import pytest

from conftest import QOR, run


def test_version_names_the_running_executable():
    r = run("version")
    assert r.returncode == 0
    digest = hashlib.sha256(open(QOR, "rb").read()).hexdigest()
    assert r.stdout == f"qor 0.3.84 sha256:{digest}\n"


def test_capabilities():
    r = run("capabilities")
    assert (r.returncode, r.stdout) == (0, "deliver/1\nensure/1\nget-range/1\nkeyed-roots/1\npressure/1\n")


def documented_commands():
    """The command lines of the list that opens qor/main.cpp (and is installed
    as qor.txt): each "//   qor ..." line up to its description or first flag."""
    out = []
    with open(pathlib.Path(__file__).parents[2] / "qor" / "main.cpp", encoding="utf-8") as f:
        for line in f:
            if not line.startswith("//"):
                break
            if line.startswith("//   qor "):
                words = line[len("//   qor "):].split("  ")[0].split()
                cut = next((i for i, w in enumerate(words) if w.startswith(("--", "[--"))), len(words))
                out.append(" ".join(words[:cut]))
    return out


@pytest.mark.parametrize("args", [[], ["--help"], ["--x", "1"], ["nonsense"], ["version", "extra"], ["get", "r"]])
def test_unmatched_words_print_usage(args):
    r = run(*args)
    assert (r.returncode, r.stdout) == (2, "")
    lines = r.stderr.split("\n")
    assert lines[0] == "usage: see the header of qor/main.cpp"
    assert re.fullmatch(r"  installed as /.+/share/doc/morvelin/qor\.txt", lines[1]), lines[1]
    assert lines[2] == "commands:" and lines[-1] == ""
    # Every command once, from the routing table: exactly the documented ones.
    listed = [line.removeprefix("  qor ") for line in lines[3:-1]]
    assert all(line.startswith("  qor ") for line in lines[3:-1])
    assert len(listed) == len(set(listed))
    assert sorted(listed) == sorted(documented_commands())


def test_home_resolution_order(tmp_path):
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path)}
    assert run("home", env=env).stdout == f"{tmp_path}/.morvelin\n"
    assert run("home", env={**env, "MORVELIN_HOME": "/srv/m"}).stdout == "/srv/m\n"
    assert run("home", "/x/y", env={**env, "MORVELIN_HOME": "/srv/m"}).stdout == "/x/y\n"
    r = run("home", env={"PATH": env["PATH"]})
    assert r.returncode == 1 and r.stderr.startswith("REFUSED IO_FAILED: ")


def test_id_names_manifests_and_other_files(tmp_path):
    digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    manifest = ('{"entries":[{"blob":{"length":0,"sha256":"%s"},"kind":"file","path":"a"}]}' % digest).encode()
    (tmp_path / "m.json").write_bytes(manifest)
    r = run("id", str(tmp_path / "m.json"))
    mid = "sha256:" + hashlib.sha256(manifest).hexdigest()
    assert r.returncode == 0
    assert r.stdout == f"object_id: {mid}\nlength:    {len(manifest)}\nkind:      manifest\nmanifest_id: {mid}\n"

    (tmp_path / "t.txt").write_text("hello\n")
    r = run("id", str(tmp_path / "t.txt"))
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[2].startswith("kind:      NOT a morvelin document — ")

    r = run("id", str(tmp_path / "missing"))
    assert r.returncode == 1 and r.stderr.startswith(f"{tmp_path}/missing: No such file or directory")
