"""qor gc, gc plan, gc holds and gc headers on scratch stores."""
import fcntl
import json
import os
import sqlite3

import pytest

from conftest import blob_files, blob_path, info_blobs, parked, put_bytes, refused, run


def blob_key(digest):
    return f"blobs/{digest[:2]}/{digest[2:4]}/{digest}"


def test_dry_run_removes_nothing_and_reports_what_gc_then_removes(store, tmp_path):
    blobs = [put_bytes(store, tmp_path, bytes([i]) * (100 + i), f"f{i}") for i in range(3)]
    dry = run("gc", store, "--dry-run")
    assert dry.returncode == 0, dry.stderr
    assert dry.stdout == "would reclaim 303 B in 3 objects, kept 0 B in 0 objects under retained roots\n"
    assert all(os.path.isfile(blob_path(store, d)) for d in blobs)

    js = run("gc", store, "--dry-run", "--json")
    assert json.loads(js.stdout) == {"dry_run": True, "kept_bytes": 0, "kept_objects": 0, "reclaimed_blobs": 3,
                                     "reclaimed_bytes": 303, "reclaimed_manifests": 0, "scratch_reaped": 0,
                                     "sessions": []}
    assert js.stdout.count("\n") == 1

    real = run("gc", store)
    assert real.returncode == 0, real.stderr
    assert real.stdout == "reclaimed 303 B in 3 objects, kept 0 B in 0 objects under retained roots\n"
    assert not any(os.path.exists(blob_path(store, d)) for d in blobs)
    assert run("gc", store).stdout.startswith("reclaimed 0 B in 0 objects")


def test_a_dead_operations_hold_is_listed_and_kept(store, tmp_path):
    held = put_bytes(store, tmp_path, b"kept by a dead writer", "h")
    loose = put_bytes(store, tmp_path, b"nobody keeps this", "l")
    db = sqlite3.connect(os.path.join(store, "morvelin.sqlite"))
    db.execute("INSERT INTO morvelin_operations(id,org,name,writer_marker) VALUES ('op','acme','m',?)",
               (os.path.join(store, "tmp", "writers", "1-1.writer"),))
    db.execute("INSERT INTO morvelin_holds(operation_id,key,length) VALUES ('op',?,21)", (blob_key(held),))
    db.commit()
    db.close()

    holds = tmp_path / "holds.jsonl"
    r = run("gc", "holds", store, "--out", holds)
    assert r.returncode == 0 and r.stdout == "", r.stderr
    assert holds.read_text() == json.dumps({"key": blob_key(held), "kind": "blob", "length": 21},
                                           separators=(",", ":")) + "\n"

    plan = tmp_path / "plan.jsonl"
    r = run("gc", "plan", store, "--holds", holds, "--out", plan)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "1 unreferenced keys\n"
    assert [json.loads(line)["key"] for line in plan.read_text().splitlines()] == [blob_key(loose)]
    assert os.path.isfile(blob_path(store, loose))

    r = run("gc", store)
    assert r.stdout == "reclaimed 17 B in 1 objects, kept 21 B in 1 objects under retained roots\n"
    assert os.path.isfile(blob_path(store, held)) and not os.path.exists(blob_path(store, loose))


def test_a_live_holder_refuses_gc_and_gc_plan(store, tmp_path):
    put_bytes(store, tmp_path, b"x" * 10)
    holds = tmp_path / "holds.jsonl"
    holds.write_text("")
    # The owner's readers' lock: on a store not prepared for readers, the one their holds keep.
    lock = os.open(os.path.join(store, "tmp", "locks", "readers.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(lock, fcntl.LOCK_SH)
        assert refused(run("gc", store), "STORE_BUSY")
        plan = tmp_path / "plan.jsonl"
        assert refused(run("gc", "plan", store, "--holds", holds, "--out", plan), "STORE_BUSY")
        assert not plan.exists()
    finally:
        os.close(lock)
    r = run("gc", "plan", store, "--holds", holds, "--out", tmp_path / "plan.jsonl")
    assert r.stdout == "1 unreferenced keys\n"


def test_usage_and_empty_outputs(store, tmp_path):
    r = run("gc", "plan", store, "--out", tmp_path / "p")
    assert r.returncode == 2 and r.stderr == "--holds <holds.jsonl> and --out <plan.jsonl> are required\n"
    for word, line in (("holds", "--out <holds.jsonl> is required\n"),
                       ("headers", "--out <requests.jsonl> is required\n")):
        r = run("gc", word, store)
        assert r.returncode == 2 and r.stderr == line
        out = tmp_path / f"{word}.jsonl"
        r = run("gc", word, store, "--out", out)
        assert r.returncode == 0 and r.stdout == "", r.stderr
        assert out.read_text() == ""
    # A flag of one value given twice is a usage error: neither file is written.
    empty = tmp_path / "empty.jsonl"
    empty.write_text("")
    r = run("gc", "plan", store, "--holds", empty, "--out", tmp_path / "first", "--out", tmp_path / "second")
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert "--out is given more than once; it takes one value" in r.stderr
    assert not (tmp_path / "first").exists() and not (tmp_path / "second").exists()


def test_a_link_or_other_non_file_at_a_blob_path_is_reported_and_left(store, tmp_path):
    """What stands at a blob path without being a regular file is no object: gc names each such
    entry, leaves it (and whatever a link points at) alone, and collects everything else."""
    loose = put_bytes(store, tmp_path, b"nobody keeps this", "l")
    linked = put_bytes(store, tmp_path, b"a blob whose file became a link", "k")
    outside = tmp_path / "outside"
    outside.write_bytes(b"some other file entirely, of another length")
    os.unlink(blob_path(store, linked))
    os.symlink(outside, blob_path(store, linked))
    odd = "e" * 64
    os.makedirs(os.path.join(store, "blobs", "ee", "ee", odd))
    entries = sorted([blob_key(linked), blob_key(odd)])
    named = "".join(f'REFUSED CENSUS_INCOMPLETE: blob census contains a non-file: "{e}"\n' for e in entries)

    r = run("gc", store)
    assert (r.returncode, r.stderr) == (1, named)
    assert r.stdout == ("reclaimed 17 B in 1 objects, kept 0 B in 0 objects under retained roots\n"
                        "gc left 2 foreign entries at blob paths\n")
    assert not os.path.exists(blob_path(store, loose))
    assert os.path.islink(blob_path(store, linked)) and os.path.isdir(os.path.join(store, blob_key(odd)))
    assert outside.read_bytes() == b"some other file entirely, of another length"

    # Every later run says the same and goes on.
    r = run("gc", store, "--json")
    assert (r.returncode, r.stderr) == (1, named)
    assert json.loads(r.stdout)["reclaimed_blobs"] == 0


@pytest.mark.parametrize("make,kind", [(os.mkdir, "a folder"),
                                       (lambda path: os.symlink(os.path.dirname(path), path), "a symbolic link")],
                         ids=["directory", "link to a directory"])
def test_a_directory_at_a_manifest_path_is_named(store, make, kind):
    """What stands where a manifest belongs and cannot be read as one stops every collection, and
    the refusal says where it stands and what it is."""
    path = os.path.join(store, "manifests", "ab", "ab", "ab" * 32 + ".json")
    os.makedirs(os.path.dirname(path))
    make(path)
    for flags in ((), ("--dry-run",)):
        r = run("gc", store, *flags)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == f"REFUSED IO_FAILED: read manifest {path}: {path} is {kind}, not a regular file\n"


def test_a_collection_killed_after_dropping_rows_leaves_only_files_without_rows(store, tmp_path):
    """The rows of the blobs a collection removes go first: killed before any file went, the
    store counts none of them, still holds every file, and the next run removes them."""
    blobs = [put_bytes(store, tmp_path, bytes([i]) * (100 + i), f"f{i}") for i in range(3)]
    assert info_blobs(store) == 3
    p = parked(["gc", store], "gc-rows-dropped", tmp_path / "ready")
    p.kill()
    p.wait()
    assert info_blobs(store) == 0
    assert blob_files(store) == sorted(blobs)
    r = run("gc", store)
    assert r.returncode == 0 and r.stdout.startswith("reclaimed 303 B in 3 objects"), r.stderr
    assert blob_files(store) == [] and info_blobs(store) == 0
