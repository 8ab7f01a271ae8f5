"""Every file a word reads whole is read under a cap that fits what it holds. A sparse file past the
cap is refused by its size before a byte of it is read, and an endless one (/dev/zero) after one
byte past the cap; both are refused SIZE_CAP naming the file, and neither fills memory: a word
holds about its cap at most, and a list read line by line no more than a line of its bytes."""
import json
import os
import resource

import pytest

from conftest import QOR, asan_env, canon, ok, run, stage_checkpoint, startup_rss_kib

MiB = 1 << 20
HEX = "ab" * 32
HUB = "http://127.0.0.1:1"

# (words, the step before the size in the refusal, the cap). {root} is a store holding a checkpoint,
# {manifest} and {header} its staged copies, {mutation} one that puts it, {file} the file read whole,
# {out} a file the word would write ({refs} one it may write before it reads {file}). A word that measures a file before it reads it says so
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
    "manifest inspect --inventory": (["manifest", "inspect", "{manifest}", "--refs", "{refs}", "--header", "{header}",
                                      "--inventory", "{file}", "--closure", "{out}"], "read {file}", 1024 * MiB),
    "repo apply --inventory": (["repo", "apply", "-", "{mutation}", "--out", "{out}", "--rows", "{out}",
                                "--manifest", "{manifest}", "--header", "{header}", "--inventory", "{file}"],
                               "read {file}", 1024 * MiB),
    "ingest plan --source-plan": (["ingest", "plan", "--source-plan", "{file}"], "read source plan {file}",
                                  64 * MiB),
    "ingest source-members --registry": (["ingest", "source-members", "--registry", "{file}"],
                                         "read source registry {file}", 64 * MiB),
}
SPARSE = {
    "manifest build": "manifest rows are {size} bytes, cap is {cap}",
}
# Lists read line by line: a file of zeros is refused at its first line, one byte past the line cap,
# whatever its size.
LINES = {"gc plan --holds", "manifest inspect --inventory", "repo apply --inventory", "fetch plan-objects --refs",
         "reclaim usage --keep"}
LINE_CAP = 16384
# A sparse list just under its cap (by this much): read whole, it was held twice over.
UNDER = 824


def sanitized():
    """Whether this qor carries AddressSanitizer, whose shadow memory needs terabytes of address space."""
    with open(QOR, "rb") as f:
        return b"__asan_init" in f.read()


SANITIZED = sanitized()


def held_to(cap):
    """subprocess.run arguments that hold a word to about `cap` bytes of memory and 512 MiB beside
    them. An optimised build gets an address-space limit, under which an allocation that fails must
    be a refusal. A sanitizer build maps terabytes of shadow and its failed allocations end the
    process whatever the program would do, so there the sanitizer's own limits stand in: no single
    buffer past the cap and a MiB (a buffer that doubles asks for twice the cap), and no more than
    cap + 512 MiB resident beyond the start-up (freed blocks are not kept in quarantine, which would
    count what the program no longer holds)."""
    if SANITIZED:
        rss = startup_rss_kib() // 1024 + cap // MiB + 512
        return {"env": asan_env(f"max_allocation_size_mb={cap // MiB + 1}:hard_rss_limit_mb={rss}:"
                                "quarantine_size_mb=0")}
    limit = cap + 512 * MiB
    return {"preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A store holding a checkpoint, its staged manifest and header, and a mutation that puts it."""
    base = tmp_path_factory.mktemp("capped")
    root = base / "store"
    ok("checkpoint", "write", root, "--blocks", "1", "--scale", "16")
    [digest] = [p.stem for p in (root / "manifests").glob("*/*/*.json")]
    manifest, header, _, _ = stage_checkpoint(root, digest, base)
    mutation = base / "mutation.json"
    mutation.write_text(canon({"action": "put_checkpoint", "manifest": {"length": manifest.stat().st_size,
                                                                         "sha256": digest},
                               "repo": {"name": "m", "org": "acme"}}))
    return {"root": root, "manifest": manifest, "header": header, "mutation": mutation}


def cases():
    for word in WORDS:
        yield pytest.param(word, "sparse", id=f"{word}, sparse")
        yield pytest.param(word, "endless", id=f"{word}, /dev/zero")
        if word in LINES:
            yield pytest.param(word, "under", id=f"{word}, sparse under the cap")


@pytest.mark.parametrize("word, kind", cases())
def test_a_file_past_its_cap_is_refused_by_its_size(inputs, tmp_path, word, kind):
    words, step, cap = WORDS[word]
    if kind == "endless":
        path, size = "/dev/zero", cap + 1
        held = held_to(cap)
    else:
        path = tmp_path / "big"
        size = 4 * cap if kind == "sparse" else cap - UNDER
        with open(path, "wb") as f:
            f.truncate(size)  # sparse: the cap, not the disk, is what is tested
        # Past the cap nothing of it is read: no allocation near its size is ever made.
        held = held_to(cap) if kind == "under" else {"env": asan_env("max_allocation_size_mb=16")}
    out = tmp_path / "out"
    args = [w.format(file=path, out=out, refs=tmp_path / "refs", **inputs) for w in words]
    r = run(*args, timeout=120, **held)
    detail = f"{step.format(file=path)}: {size} bytes exceeds cap {cap}"
    if kind == "sparse" and word in SPARSE:
        detail = SPARSE[word].format(size=size, cap=cap)
    if kind != "sparse" and word in LINES:
        detail = f"{step.format(file=path)}, line 1: {LINE_CAP + 1} bytes exceeds cap {LINE_CAP}"
    if words[0] == "ensure":
        last = json.loads(r.stdout.splitlines()[-1])
        assert (r.returncode, last["event"], last["code"], last["detail"]) == (
            1, "ensure.refused", "SIZE_CAP", detail), (r.stdout, r.stderr)
    else:
        assert (r.returncode, r.stderr) == (1, f"REFUSED SIZE_CAP: {detail}\n"), (r.stdout, r.stderr)
    assert not os.path.exists(out)


def test_a_fill_list_of_one_endless_line_under_its_cap_is_refused_within_it(inputs, tmp_path):
    """A fill list just under its cap that holds no entry but one line of zeros: refused as an entry
    shown by its start, without the line's quoted form taking several times its size."""
    cap = WORDS["fill, the list"][2]
    path = tmp_path / "list"
    with open(path, "wb") as f:
        f.truncate(cap - 1000)
    r = run("fill", inputs["root"], path, timeout=120, **held_to(cap))
    assert r.returncode == 1, r.stderr
    [line] = [l for l in r.stdout.splitlines() if l.startswith("REFUSE ")]
    assert f"... ({cap - 1000} B) KEY_GRAMMAR" in line and len(line) < 2048, line[:300]
    assert r.stdout.endswith("fill: put 0, skipped 0, refused 1\n"), r.stdout[-300:]
