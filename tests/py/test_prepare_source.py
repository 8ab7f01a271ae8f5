"""Model-source preparation from Python: budgeted calls repeated until
complete, checkpoints handed back as acknowledged, the candidate directory
rebuilt from them, adoption from a predecessor, replay after the commit, the
catalog rows, release, and the bound fingerprint registry."""
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

import morvelin._quill as q
from model_source import SELECTION, single

PROFILES = [("main", "as-is/1")]


def acked(result):
    return [(c["slot"], c["head"], c["head_length"]) for c in result["checkpoints"]]


def prepare(store, op, roster, **kw):
    return store.prepare_model_source(op, SELECTION, PROFILES, roster, [r[0] for r in roster], **kw)


def rows(store, sql, *args):
    with sqlite3.connect(pathlib.Path(store.root, "morvelin.sqlite")) as db:
        return db.execute(sql, args).fetchall()


def candidate(store, op):
    return pathlib.Path(store.root, "tmp", "ingest", op)


@pytest.fixture
def roster(tmp_path):
    return single(tmp_path / "src")


def test_budgeted_calls_then_commit_replay_and_release(store, roster):
    # Each tensor is one 1 KiB op; 1.5 KiB admits one op per call.
    seen, heads = [], []
    for _ in range(3):
        r = prepare(store, "op1", roster, checkpoints=heads, write_budget_bytes=1536)
        seen.append((r["complete"], r["converted_roles"], r["resumed_roles"], r["deferred_ops"], r["converted_bytes"]))
        assert [c["index"] for c in r["checkpoints"]] == [len(seen) - 1]
        heads = acked(r)
    assert seen == [(False, 1, 0, 2, 1024), (False, 1, 1, 1, 1024), (True, 1, 2, 0, 1024)]
    assert r["spent"] == ["model.safetensors"] and r["write_interval_bytes"] == 4 << 30
    (src,) = r["sources"]
    assert (src["slot"], src["profile"]) == ("main", "as-is/1") and store.manifest(src["manifest_digest"])
    assert rows(store, "SELECT state FROM morvelin_source_preparations WHERE operation_id='op1'") == [("prepared",)]
    assert rows(store, "SELECT slot,profile,manifest_sha256,manifest_length FROM morvelin_source_results") == [
        ("main", "as-is/1", src["manifest_digest"], src["manifest_length"])]

    again = prepare(store, "op1", roster, checkpoints=heads)
    assert again["replayed"] and again["complete"] and again["sources"] == r["sources"]
    assert (again["converted_roles"], again["resumed_roles"], again["converted_bytes"]) == (0, 0, 0)
    assert again["checkpoints"] == r["checkpoints"] == store.source_checkpoints("op1")
    assert store.model_source_operations() == ["op1"]

    store.release_model_source("op1")
    assert store.model_source_operations() == [] and not candidate(store, "op1").exists()
    assert rows(store, "SELECT count(*) FROM morvelin_source_results") == [(0,)]
    store.release_model_source("op1")  # nothing left: still fine


def test_checkpoint_listing_reads_only_cursor_names(store, roster):
    with pytest.raises(q.RootAbsent, match="^ROOT_ABSENT: source operation is not retained$"):
        store.source_checkpoints("op1")
    listed = prepare(store, "op1", roster, write_budget_bytes=1536)["checkpoints"]
    directory = bytes(candidate(store, "op1"))
    # Names that are not cursors are passed over, a name that is not text
    # among them; a cursor name whose plan is no digest stops the listing.
    for name in (b"convert-\xff.head.json", b"convert-x.head.json.tmp-1", b"notes.head.json"):
        os.close(os.open(os.path.join(directory, name), os.O_CREAT | os.O_WRONLY))
    assert store.source_checkpoints("op1") == listed
    os.close(os.open(os.path.join(directory, b"convert-x.head.json"), os.O_CREAT | os.O_WRONLY))
    with pytest.raises(q.MalformedDigest, match='^MALFORMED_DIGEST: source progress plan: "x" is not 64 lowercase hex$'):
        store.source_checkpoints("op1")


def test_a_lost_candidate_directory_is_rebuilt_from_acknowledged_heads(store, roster):
    first = prepare(store, "op1", roster, write_budget_bytes=1536)
    shutil.rmtree(candidate(store, "op1"))
    r = prepare(store, "op1", roster, checkpoints=acked(first))
    assert (r["complete"], r["resumed_roles"], r["converted_roles"]) == (True, 1, 2)
    # Without the acknowledged head the work starts over.
    prepare(store, "op2", roster, write_budget_bytes=1536)
    shutil.rmtree(candidate(store, "op2"))
    r = prepare(store, "op2", roster)
    assert (r["complete"], r["resumed_roles"], r["converted_roles"]) == (True, 0, 3)


def test_adoption_goes_on_from_the_predecessor(store, roster):
    prepare(store, "before", roster, write_budget_bytes=1536)
    r = prepare(store, "after", roster, adopt_from_operation_id="before", write_budget_bytes=1536)
    assert (r["resumed_roles"], r["converted_roles"]) == (1, 1)
    assert [c["index"] for c in r["checkpoints"]] == [1]
    # Its own heads win over the predecessor's from then on.
    r = prepare(store, "after", roster, adopt_from_operation_id="before")
    assert (r["complete"], r["resumed_roles"], r["converted_roles"]) == (True, 2, 1)


@pytest.mark.parametrize("kw,code,text", [
    (dict(adopt_from_operation_id="op1"), q.CrossSubjectReplay, "source adoption requires another operation"),
    (dict(adopt_from_operation_id="nobody"), q.RootAbsent, "source adoption has no retained predecessor"),
    (dict(checkpoints=[("other", "sha256:" + "0" * 64, 1)]), q.DuplicateKey, "outside the profile set"),
    (dict(checkpoints=[("main", "0" * 64, 1)]), q.MalformedDigest, "source checkpoint"),
])
def test_refused_requests(store, roster, kw, code, text):
    with pytest.raises(code, match=text):
        prepare(store, "op1", roster, **kw)


def test_landed_files_are_pinned(store, roster, tmp_path):
    path = pathlib.Path(roster[0][3])
    link = tmp_path / "src" / "link.safetensors"
    link.symlink_to(path)
    swapped = [(roster[0][0], roster[0][1], roster[0][2], str(link), roster[0][4])]
    with pytest.raises(q.KeyGrammar, match="not a regular non-symlink file"):
        prepare(store, "op1", swapped)
    data = path.read_bytes()
    path.write_bytes(b"\0" + data[1:])
    with pytest.raises(q.ObjectIdMismatch, match="landed carrier header changed"):
        prepare(store, "op1", roster)


def test_a_second_writer_on_one_operation_is_busy(store, roster):
    prepare(store, "op1", roster, write_budget_bytes=1536)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, morvelin._quill as q
        op = q.Store.open({store.root!r}).begin_operation("held", "_morvelin", "model-source-preparation")
        print("ready", flush=True)
        sys.stdin.read()
    """)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n"
        with pytest.raises(q.StoreBusy, match="operation already has a live writer"):
            prepare(store, "held", roster)
    finally:
        holder.stdin.close()
        holder.wait()


def test_bound_registry(store):
    reg = pathlib.Path(store.root, "fingerprint-registry.json")
    store.bind_fingerprint_registry(b'{"entries":[]}')
    assert reg.read_bytes() == b'{"entries":[]}'
    with pytest.raises(q.Refusal):
        store.bind_fingerprint_registry(b"not json")
    assert reg.read_bytes() == b'{"entries":[]}'
    store.bind_fingerprint_registry(None)
    assert not reg.exists()
    store.bind_fingerprint_registry(None)
    assert not any(n.startswith("fingerprint-registry") for n in os.listdir(pathlib.Path(store.root, "tmp")))
