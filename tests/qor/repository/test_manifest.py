"""The manifest words of qor over stored checkpoints."""
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import QOR, blob_path, ok, refused, run, sha, stage_checkpoint, write_inventory
from test_repo import fill_up, put_mutation


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    root = tmp_path_factory.mktemp("ckpt") / "store"
    r = ok("checkpoint", "write", root, "--blocks", "1", "--scale", "16")
    return root, re.search(r"manifest_id +sha256:([0-9a-f]{64})", r.stdout).group(1)


@pytest.fixture
def held(written, tmp_path):
    root, digest = written
    copy = tmp_path / "held"
    shutil.copytree(root, copy, symlinks=True)
    return str(copy), digest


def manifest_file(root, digest):
    return os.path.join(root, "manifests", digest[:2], digest[2:4], f"{digest}.json")


@pytest.mark.parametrize("prefix", ["", "sha256:", "sha256:sha256:"])
def test_get_show_walk(held, tmp_path, prefix):
    root, digest = held
    stored = open(manifest_file(root, digest), "rb").read()
    out = tmp_path / "a" / "b" / "m.json"
    out.parent.mkdir(parents=True)
    r = ok("manifest", "get", root, prefix + digest, "--out", out)
    assert r.stdout == f"manifest sha256:{digest} ({len(stored)} B)\n"
    assert out.read_bytes() == stored

    header = json.loads(stored)["entries"][0]
    r = ok("manifest", "show", root, prefix + digest)
    assert r.stdout == (f"manifest sha256:{digest} ({len(stored)} B)\n  1 entries\n"
                        f"    vasktensors  {header['path']}  sha256:{header['blob']['sha256']} "
                        f"({header['blob']['length']} B header)\n")

    refs = tmp_path / "refs.jsonl"
    r = ok("manifest", "walk", root, prefix + digest, "--refs", refs)
    m = re.fullmatch(rf"manifest sha256:{digest} reaches (\d+) references / (\d+) distinct blobs\n", r.stdout)
    text = refs.read_text()
    lines = text.splitlines()
    assert m and int(m.group(2)) == len(lines) and int(m.group(1)) >= len(lines) and text.endswith("\n")
    parsed = [json.loads(l) for l in lines]
    assert lines == [json.dumps(p, separators=(",", ":")) for p in parsed] and list(parsed[0]) == ["length", "sha256"]
    assert [p["sha256"] for p in parsed] == sorted({p["sha256"] for p in parsed})
    assert header["blob"]["sha256"] in {p["sha256"] for p in parsed}
    for p in parsed:
        assert os.path.getsize(blob_path(root, p["sha256"])) == p["length"]


def test_manifest_refusals(held, tmp_path):
    root, digest = held
    assert refused(run("manifest", "show", root, digest.upper()), "MALFORMED_DIGEST")
    r = run("manifest", "walk", root, "0" * 64)
    assert refused(r, "OBJECT_ABSENT")
    assert r.stderr.endswith(f"manifest sha256:{'0' * 64} is absent: No such file or directory (os error 2)\n")
    assert run("manifest", "get", "/nonexistent", digest).stderr == "--out <path> is required\n"
    assert run("manifest", "admit", "/nonexistent", "f").stderr == "--expect <sha256> is required\n"
    for verb in ("get", "admit"):
        assert run("manifest", verb, "/nonexistent", digest).returncode == 2

    path = manifest_file(root, digest)
    stored = open(path, "rb").read()
    os.chmod(path, 0o644)
    # Same size, other bytes; then another size.
    for altered in (stored.replace(b"vasktensors", b"vasktensorz", 1), stored + b" "):
        with open(path, "wb") as f:
            f.write(altered)
        r = run("manifest", "get", root, digest, "--out", tmp_path / "out.json")
        assert r.returncode == 1 and r.stderr.startswith("REFUSED "), r.stderr
        assert not (tmp_path / "out.json").exists()


def test_admit(held, store, tmp_path):
    root, digest = held
    doc = tmp_path / "m.json"
    shutil.copy(manifest_file(root, digest), doc)
    length = doc.stat().st_size
    r = run("manifest", "admit", store, doc, "--expect", digest, "--expect-length", "many")
    assert (r.returncode, r.stderr) == (2, '--expect-length takes a byte count, not "many"\n')
    r = ok("manifest", "admit", store, doc, "--expect", digest)
    assert r.stdout == f"manifest sha256:{digest} ({length} B) admitted=true\n"
    assert open(manifest_file(store, digest), "rb").read() == doc.read_bytes()
    r = ok("manifest", "admit", store, doc, "--expect", "sha256:" + digest, "--expect-length", f"+{length}")
    assert r.stdout.endswith("admitted=false\n")

    assert refused(run("manifest", "admit", store, doc, "--expect", digest.upper()), "MALFORMED_DIGEST")
    r = run("manifest", "admit", store, doc, "--expect", digest, "--expect-length", str(length + 1))
    assert refused(r, "OBJECT_ID_MISMATCH")
    assert f"manifest bytes are sha256:{digest}, expected sha256:{digest}" in r.stderr

    other = tmp_path / "store2"
    ok("store", "init", other)
    loose = tmp_path / "loose.json"
    loose.write_text(json.dumps(json.loads(doc.read_bytes()), indent=1))
    assert run("manifest", "admit", other, loose, "--expect", sha(loose.read_bytes())).returncode == 1
    r = run("manifest", "admit", other, doc, "--expect", "ab" * 32)
    assert refused(r, "OBJECT_ID_MISMATCH")
    assert not os.path.exists(manifest_file(other, digest))
    assert refused(run("manifest", "admit", other, tmp_path / "none.json", "--expect", digest), "IO_FAILED")


def test_verify_names_a_corrupted_blob(held, tmp_path):
    root, digest = held
    r = ok("manifest", "verify", root, digest)
    assert r.stdout == f"verified manifest sha256:{digest} and its complete blob closure\n"

    refs = tmp_path / "refs.jsonl"
    ok("manifest", "walk", root, digest, "--refs", refs)
    victim = json.loads(refs.read_text().splitlines()[-1])["sha256"]
    path = blob_path(root, victim)
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0xFF
    os.chmod(path, 0o644)
    with open(path, "wb") as f:
        f.write(data)
    r = run("manifest", "verify", root, digest)
    assert r.returncode == 1 and r.stdout == "" and r.stderr.startswith("REFUSED ")
    assert victim in r.stderr


def test_end_to_end_publish(held, tmp_path):
    """A checkpoint's manifest committed into a repository and read back."""
    root, digest = held
    length = os.path.getsize(manifest_file(root, digest))
    mut = tmp_path / "mut.json"
    mut.write_text(json.dumps({"action": "put_checkpoint", "manifest": {"length": length, "sha256": digest},
                               "repo": {"name": "model", "org": "lab"}}, separators=(",", ":"), sort_keys=True))
    printed = ok("repo", "commit", root, "-", mut).stdout
    current = tmp_path / "current.json"
    got = ok("repo", "get", root, "lab", "model", "--out", current).stdout
    assert printed == f"repository sha256:{sha(current.read_bytes())}\n"
    assert got == f"repository lab/model sha256:{sha(current.read_bytes())}\n"
    ok("manifest", "verify", root, digest)


def test_outputs_on_read_only_and_full_filesystems(held, mounted):
    root, digest = held
    ro = mounted("ro", "size=64k", "ro")
    r = run("manifest", "get", root, digest, "--out", ro / "m.json")
    assert refused(r, "IO_FAILED") and f"write {ro / 'm.json'}: Read-only file system" in r.stderr
    assert r.stdout == ""

    full = mounted("full", "size=8k")
    refs = full / "refs.jsonl"
    fill_up(full)
    r = run("manifest", "walk", root, digest, "--refs", refs)
    assert refused(r, "CAPACITY_EXHAUSTED") and r.stdout == ""
    assert f"write {refs}: the filesystem is full (" in r.stderr
    whole = ok("manifest", "walk", root, digest, "--refs", "/proc/self/fd/1").stdout
    assert whole.startswith(refs.read_text())
    assert sorted(p.name for p in full.iterdir()) == ["filler", "refs.jsonl"]


def test_get_and_walk_make_no_folder_for_their_output(held, tmp_path):
    """--out and --refs are created or truncated where they point; a missing folder is a failed
    write, not a new tree."""
    root, digest = held
    for word, flag in (("get", "--out"), ("walk", "--refs")):
        target = tmp_path / f"missing-{word}" / "out"
        r = run("manifest", word, root, digest, flag, target)
        assert refused(r, "IO_FAILED"), (word, r.stderr)
        assert r.stderr == f"REFUSED IO_FAILED: write {target}: No such file or directory (os error 2)\n", word
        assert r.stdout == "" and not target.parent.exists(), word


def test_output_files_keep_a_full_disk_and_a_denied_directory_apart(held, tmp_path, mounted):
    """--refs and --closure are written in place, nothing beside them; a failure names its cause."""
    root, digest = held
    manifest, header, _, reached = stage_checkpoint(root, digest, tmp_path)
    inventory = write_inventory(tmp_path / "inventory.jsonl", reached)
    full = mounted("full", "size=8k")
    fill_up(full)
    for flags in (["--refs", full / "refs.jsonl"],
                  ["--refs", tmp_path / "refs.jsonl", "--header", header, "--inventory", inventory,
                   "--closure", full / "closure.jsonl"]):
        r = run("manifest", "inspect", manifest, *flags)
        assert refused(r, "CAPACITY_EXHAUSTED") and f"write {flags[-1]}: the filesystem is full (" in r.stderr
    assert sorted(p.name for p in full.iterdir()) == ["closure.jsonl", "filler", "refs.jsonl"]

    if os.geteuid() != 0:
        pytest.skip("switching to nobody needs root")
    # pytest's own directories are private: the reader needs one that every user may enter.
    shared = tempfile.mkdtemp(dir="/tmp", prefix="mv-denied-")
    try:
        os.chmod(shared, 0o755)
        staged = shutil.copy(manifest, os.path.join(shared, "m.json"))
        closed = os.path.join(shared, "closed")
        os.mkdir(closed, 0o755)
        refs = os.path.join(closed, "refs.jsonl")
        nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
        r = subprocess.run([*nobody, os.path.abspath(QOR), "manifest", "inspect", staged, "--refs", refs],
                           capture_output=True, text=True)
        # The folder refused the new name, and the refusal names it.
        assert refused(r, "PERMISSION_DENIED") and f"write {refs}: {closed}: Permission denied" in r.stderr
        assert os.listdir(closed) == []
    finally:
        shutil.rmtree(shared)


def output_words(root, digest, tmp_path):
    """Every repository and manifest word that writes a file the user names, and one word of the
    shared JSON-lines writer: (label, the word's arguments for an output path)."""
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    manifest, header, _, reached = stage_checkpoint(root, digest, inputs)
    inventory = write_inventory(inputs / "inventory.jsonl", reached)
    ok("repo", "commit", root, "-", put_mutation(inputs, digest, manifest.stat().st_size))
    document = inputs / "document.json"
    ok("repo", "get", root, "acme", "m", "--out", document)
    rows = inputs / "rows.jsonl"
    rows.write_text(row("a.bin", digest, 10) + "\n")
    closure = ["--refs", inputs / "refs.jsonl", "--header", header, "--inventory", inventory, "--closure"]
    return [
        ("repo get", lambda p: ("repo", "get", root, "acme", "m", "--out", p)),
        ("repo list", lambda p: ("repo", "list", root, "--rows", p)),
        ("repo usage", lambda p: ("repo", "usage", root, "--rows", p)),
        ("repo inspect", lambda p: ("repo", "inspect", document, "--rows", p)),
        ("manifest get", lambda p: ("manifest", "get", root, digest, "--out", p)),
        ("manifest walk", lambda p: ("manifest", "walk", root, digest, "--refs", p)),
        ("manifest build", lambda p: ("manifest", "build", rows, "--out", p)),
        ("manifest inspect --refs", lambda p: ("manifest", "inspect", manifest, "--refs", p)),
        ("manifest inspect --closure", lambda p: ("manifest", "inspect", manifest, *closure, p)),
        ("gc headers", lambda p: ("gc", "headers", root, "--out", p)),
    ]


def run_into_fifo(fifo, args):
    """Runs qor with `fifo` as its output while this process reads it; (the CompletedProcess's
    return code, the bytes read)."""
    # Opened for reading first without waiting, so qor's open finds a reader; read while qor runs,
    # so output larger than a pipe's buffer cannot stall it.
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    got = bytearray()
    try:
        p = subprocess.Popen([QOR, *map(str, args)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        while True:
            finished = p.poll() is not None
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:  # a writer is there, with nothing written yet
                chunk = None
            if chunk:
                got += chunk
            elif finished:
                break
            else:  # no writer yet or nothing new: the read end reports an end or nothing
                time.sleep(0.01)
        p.stderr.read()
        return p.wait(), bytes(got)
    finally:
        os.close(fd)


def test_output_files_are_written_in_place(held, tmp_path):
    """A link named as the output is written through and stays a link, a FIFO's reader gets the
    bytes, a path to an open descriptor writes to it, and "-" is a file of that name; nothing is
    put beside the output."""
    root, digest = held
    for label, args in output_words(root, digest, tmp_path):
        where = tmp_path / label.replace(" ", "_")
        where.mkdir()
        plain = where / "plain"
        want_stdout = ok(*args(plain)).stdout
        want = plain.read_bytes()

        target = where / "target"
        target.write_bytes(b"old bytes that are longer than nothing\n" * 100)
        link = where / "link"
        link.symlink_to(target.name)
        assert ok(*args(link)).stdout == want_stdout, label
        assert link.is_symlink() and os.readlink(link) == target.name, label
        assert target.read_bytes() == want, label

        fifo = where / "fifo"
        os.mkfifo(fifo)
        assert run_into_fifo(fifo, args(fifo)) == (0, want), label
        assert stat.S_ISFIFO(os.lstat(fifo).st_mode), label

        # The output named by the path of this process's own standard output.
        r = subprocess.run([QOR, *map(str, args("/proc/self/fd/1"))], capture_output=True)
        assert (r.returncode, r.stdout) == (0, want + want_stdout.encode()), (label, r.stderr)

        r = ok(*args("-"), cwd=where)
        assert r.stdout == want_stdout and (where / "-").read_bytes() == want, label
        assert sorted(p.name for p in where.iterdir()) == ["-", "fifo", "link", "plain", "target"], label


def row(path, digest, length, **extra):
    return json.dumps({"blob": {"length": length, "sha256": digest}, "path": path, **extra},
                      separators=(",", ":"), sort_keys=True)


def test_build_writes_the_manifest_it_prints(tmp_path):
    rows = tmp_path / "rows.jsonl"
    rows.write_text(row("a/config.json", "ab" * 32, 10, note="ignored") + "\n" + row("b.bin", "cd" * 32, 7) + "\n")
    printed = []
    for out in (tmp_path / "one" / "m.json", tmp_path / "two.json"):
        r = ok("manifest", "build", rows, "--out", out)
        data = out.read_bytes()
        assert r.stdout == json.dumps({"length": len(data), "sha256": sha(data)}, separators=(",", ":")) + "\n"
        printed.append((r.stdout, data))
    assert printed[0] == printed[1]
    entries = json.loads(printed[0][1])["entries"]
    assert [(e["path"], e["kind"], e["blob"]["sha256"]) for e in entries] == [
        ("a/config.json", "file", "ab" * 32), ("b.bin", "file", "cd" * 32)]


@pytest.mark.parametrize("text, code", [
    ("", "MISSING_FIELD"),
    ("\n", "MISSING_FIELD"),
    (row("a", "ab" * 32, 1) + "\n\n", "MALFORMED_JSON"),
    (row("b", "ab" * 32, 1) + "\n" + row("a", "cd" * 32, 1), "PATH_ORDER"),
    (row("a", "ab" * 32, 1) + "\n" + row("a", "cd" * 32, 1), "PATH_ORDER"),
    ('{"blob":{"extra":1,"length":1,"sha256":"' + "ab" * 32 + '"},"path":"a"}', "UNKNOWN_FIELD"),
    ('{"blob":{"length":1,"sha256":"' + "AB" * 32 + '"},"path":"a"}', "MALFORMED_DIGEST"),
])
def test_build_refusals(tmp_path, text, code):
    rows = tmp_path / "rows.jsonl"
    rows.write_text(text)
    out = tmp_path / "m.json"
    assert refused(run("manifest", "build", rows, "--out", out), code)
    assert not out.exists()


def test_build_usage_and_missing_rows(tmp_path):
    r = run("manifest", "build", tmp_path / "none")
    assert (r.returncode, r.stderr) == (2, "--out <manifest.json> is required\n")
    r = run("manifest", "build", tmp_path / "none", "--out", tmp_path / "m.json")
    assert refused(r, "IO_FAILED") and f"stat {tmp_path / 'none'}: " in r.stderr


def test_inspect_of_a_built_manifest(tmp_path):
    rows = tmp_path / "rows.jsonl"
    rows.write_text(row("a.txt", "ab" * 32, 10) + "\n" + row("b/c.bin", "cd" * 32, 7) + "\n")
    built = tmp_path / "m.json"
    printed = json.loads(ok("manifest", "build", rows, "--out", built).stdout)
    digest, length = printed["sha256"], printed["length"]
    refs = tmp_path / "refs.jsonl"
    for expect in ([], ["--expect", f"{digest}:{length}"], ["--expect", f"sha256:{digest}:+{length}"]):
        r = ok("manifest", "inspect", built, "--refs", refs, *expect)
        assert r.stdout == f"manifest sha256:{digest} length={length} entries=2\n"
    assert refs.read_text() == (
        '{"kind":"file","length":10,"path":"a.txt","sha256":"' + "ab" * 32 + '"}\n'
        '{"kind":"file","length":7,"path":"b/c.bin","sha256":"' + "cd" * 32 + '"}\n')
    for expect in (f"{digest.upper()}:{length}", digest, f"{digest}:{length + 1}", f"{digest}:"):
        r = run("manifest", "inspect", built, "--refs", refs, "--expect", expect)
        assert refused(r, "OBJECT_ID_MISMATCH") and "manifest --expect differs from observed bytes" in r.stderr

    assert run("manifest", "inspect", built).stderr == "--refs <jsonl> is required\n"
    assert refused(run("manifest", "inspect", tmp_path / "none.json"), "IO_FAILED")
    r = run("manifest", "inspect", built, "--refs", refs, "--header", "h")
    assert (r.returncode, r.stderr) == (2, "--header, --inventory and --closure must be supplied together\n")
    refs.unlink()
    r = run("manifest", "inspect", built, "--refs", refs, "--header", "h", "--inventory", "i",
            "--closure", tmp_path / "closure.jsonl")
    assert refused(r, "ATTACHMENT_CARDINALITY") and refs.exists()
    assert not (tmp_path / "closure.jsonl").exists()


def test_inspect_closure_of_a_checkpoint(held, tmp_path):
    root, digest = held
    manifest, header, header_ref, reached = stage_checkpoint(root, digest, tmp_path)

    def inventory(items):
        return write_inventory(tmp_path / "inventory.jsonl", items)

    closure = tmp_path / "closure.jsonl"
    flags = ["--refs", tmp_path / "refs.jsonl", "--header", header, "--closure", closure]
    ok("manifest", "inspect", manifest, *flags, "--inventory", inventory(reached))
    rows = [json.loads(l) for l in closure.read_text().splitlines()]
    assert [{"length": r["length"], "sha256": r["sha256"]} for r in rows] == reached
    kinds = {r["sha256"]: r["object_kind"] for r in rows}
    assert kinds[header_ref["sha256"]] == "header" and set(kinds.values()) <= {"header", "model_asset", "part"}

    closure.unlink()
    missing = reached[len(reached) // 2]
    r = run("manifest", "inspect", manifest, *flags, "--inventory", inventory([x for x in reached if x != missing]))
    assert refused(r, "OBJECT_ABSENT")
    assert f"sha256:{missing['sha256']} is absent or length-mismatched in inventory" in r.stderr
    assert not closure.exists()
    wrong = [dict(x, length=x["length"] + 1) if x == missing else x for x in reached]
    assert refused(run("manifest", "inspect", manifest, *flags, "--inventory", inventory(wrong)), "OBJECT_ABSENT")

    other = tmp_path / "other.cbor"
    other.write_bytes(header.read_bytes() + b"\0")
    r = run("manifest", "inspect", manifest, *flags[:2], "--header", other, "--closure", closure,
            "--inventory", inventory(reached))
    assert refused(r, "OBJECT_ID_MISMATCH")
