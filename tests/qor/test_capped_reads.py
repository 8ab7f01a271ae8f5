"""Every file a word reads whole is read under a cap that fits what it holds. A sparse file past the
cap is refused by its size before a byte of it is read, and an endless one (/dev/zero) after one
byte past the cap; both are refused SIZE_CAP naming the file, and neither fills memory."""
import json
import os

import pytest

from conftest import asan_env, ok, run

MiB = 1 << 20
HEX = "ab" * 32
HUB = "http://127.0.0.1:1"

# (words, the step before the size in the refusal, the cap). {root} is a store, {file} the file read
# whole, {out} a file the word would write. A word that measures a file before it reads it says so
# in words of its own (SPARSE below).
WORDS = {
    "fetch complete": (["fetch", "complete", "{root}", "{file}"], "read {file}", 64 * MiB),
    "fetch plan, the manifest": (["fetch", "plan", "{root}", "s", "{file}", "--refs", "{file}"], "read {file}",
                                 64 * MiB),
    "fetch plan-objects --refs": (["fetch", "plan-objects", "{root}", "s", "--refs", "{file}"], "read {file}",
                                  64 * MiB),
    "fetch admit, the plan": (["fetch", "admit", "{root}", "{file}", HEX], "read {file}", 64 * MiB),
    "push --grant-file": (["push", "{root}", HEX, "--grant-file", "{file}"], "read {file}", 65536),
    "fetch --credential-file": (["fetch", "{root}", "acme/m", "--hub", HUB, "--credential-file", "{file}"],
                                "read {file}", 65536),
    "source list --credential-file": (["source", "list", "hf://org/repo@" + "0" * 40, "--credential-file", "{file}"],
                                      "read {file}", 65536),
    "--ca-file": (["version", "--ca-file", "{file}"], "read {file}", 16 * MiB),
    "ensure --ca-file": (["ensure", "{root}", "acme/m", "--hub", HUB, "--ca-file", "{file}"], "read {file}",
                         16 * MiB),
    "ensure --credential-file": (["ensure", "{root}", "acme/m", "--hub", HUB, "--credential-file", "{file}"],
                                 "read {file}", 65536),
    "fill, the list": (["fill", "{root}", "{file}"], "read {file}", 256 * MiB),
    "cbor check": (["cbor", "check", "{file}"], "read {file}", 64 * MiB),
    "config canonicalize": (["config", "canonicalize", "{file}", "--out", "{out}"], "read {file}", 64 * MiB),
    "repo inspect": (["repo", "inspect", "{file}", "--rows", "{out}"], "read {file}", 8 * MiB),
    "repo apply, the mutation": (["repo", "apply", "-", "{file}", "--out", "{out}", "--rows", "{out}"],
                                 "read {file}", 8 * MiB),
    "repo commit, the mutation": (["repo", "commit", "{root}", "-", "{file}"], "read {file}", 8 * MiB),
    "manifest build": (["manifest", "build", "{file}", "--out", "{out}"], "read {file}", 64 * MiB),
    "manifest inspect": (["manifest", "inspect", "{file}", "--refs", "{out}"], "read {file}", 64 * MiB),
    "manifest admit": (["manifest", "admit", "{root}", "{file}", "--expect", HEX], "read {file}", 64 * MiB),
    "reclaim run --plan": (["reclaim", "run", "{root}", "--plan", "{file}"], "read {file}", 64 * MiB),
    "reclaim usage --keep": (["reclaim", "usage", "{root}", "--rows", "{out}", "--keep", "{file}"], "read {file}",
                             64 * MiB),
    "gc plan --holds": (["gc", "plan", "{root}", "--holds", "{file}", "--out", "{out}"], "read {file}", 1024 * MiB),
    "ingest plan --source-plan": (["ingest", "plan", "--source-plan", "{file}"], "read source plan {file}",
                                  64 * MiB),
    "ingest source-members --registry": (["ingest", "source-members", "--registry", "{file}"],
                                         "read source registry {file}", 64 * MiB),
}
SPARSE = {
    "manifest build": "manifest rows are {size} bytes, cap is {cap}",
}
# Reading a cap of 1 GiB from an endless file fills 1 GiB by design; those words meet the sparse
# file only.
ENDLESS_UP_TO = 256 * MiB


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    path = tmp_path_factory.mktemp("capped") / "store"
    ok("store", "init", path)
    return path


def cases():
    for word, (_, _, cap) in WORDS.items():
        yield pytest.param(word, "sparse", id=f"{word}, sparse")
        if cap <= ENDLESS_UP_TO:
            yield pytest.param(word, "endless", id=f"{word}, /dev/zero")


@pytest.mark.parametrize("word, kind", cases())
def test_a_file_past_its_cap_is_refused_by_its_size(root, tmp_path, word, kind):
    words, step, cap = WORDS[word]
    if kind == "sparse":
        path = tmp_path / "big"
        with open(path, "wb") as f:
            f.truncate(4 * cap)  # sparse: the cap, not the disk, is what is tested
        size = 4 * cap
        # Nothing of it is read: no allocation near its size is ever made.
        limit_mb = 16
    else:
        path, size = "/dev/zero", cap + 1
        # One byte past the cap is read, into a buffer that may double once.
        limit_mb = 2 * cap // MiB + 16
    out = tmp_path / "out"
    args = [w.format(root=root, file=path, out=out) for w in words]
    # A sanitizer build refuses an allocation past the limit, so a word that reads on stops there
    # rather than filling the machine's memory.
    r = run(*args, env=asan_env(f"max_allocation_size_mb={limit_mb}"), timeout=120)
    detail = f"{step.format(file=path)}: {size} bytes exceeds cap {cap}"
    if kind == "sparse" and word in SPARSE:
        detail = SPARSE[word].format(size=size, cap=cap)
    if words[0] == "ensure":
        last = json.loads(r.stdout.splitlines()[-1])
        assert (r.returncode, last["event"], last["code"], last["detail"]) == (
            1, "ensure.refused", "SIZE_CAP", detail), (r.stdout, r.stderr)
    else:
        assert (r.returncode, r.stderr) == (1, f"REFUSED SIZE_CAP: {detail}\n"), (r.stdout, r.stderr)
    assert not os.path.exists(out)
