"""Repository documents from Python: reading them, changing them by
compare-and-swap on exact bytes, local aliases, releases, and operations
that hold objects and end in one committed release."""
import gc
import json
import pathlib
import sqlite3
import threading

import pytest

import morvelin._quill as q

SEL = "sha256:" + "5" * 64


def doc(b):
    return json.loads(b)


def operation_rows(store):
    with sqlite3.connect(pathlib.Path(store.root, "morvelin.sqlite")) as db:
        return (db.execute("SELECT id FROM morvelin_operations").fetchall(),
                db.execute("SELECT operation_id, key, length FROM morvelin_holds").fetchall())


def test_local_aliases(store, make_model):
    m, m2 = make_model(), make_model()
    n, n2 = len(m.manifest), len(m2.manifest)
    with pytest.raises(q.RepositoryAbsent, match=r"^REPOSITORY_ABSENT: read .*local/alias\.json: No such file"):
        store.repo_get("local", "alias")
    with pytest.raises(q.MalformedDigest, match="local source selection: \"5{64}\" lacks the lowercase `sha256:`"):
        store.replace_local(None, "alias", "5" * 64, m.hex, n)

    first = store.replace_local(None, "alias", SEL, "sha256:sha256:" + m.hex, n)
    assert store.repo_get("local", "alias") == first
    assert doc(first)["checkpoints"][0]["source_selection"] == "5" * 64
    r = store.resolve_local("alias")
    assert list(r) == ["name", "source_selection", "manifest_digest", "manifest_length"]
    assert r == {"name": "alias", "source_selection": SEL, "manifest_digest": m.manifest_id, "manifest_length": n}

    with pytest.raises(q.RepositoryConflict, match="repository bytes changed since the caller observed them"):
        store.replace_local(None, "alias", SEL, m2.hex, n2)
    with pytest.raises(q.RepositoryConflict):
        store.replace_local(first[:-1] + b" ", "alias", SEL, m2.hex, n2)
    assert store.repo_get("local", "alias") == first
    second = store.replace_local(first, "alias", SEL, m2.hex, n2)
    assert store.resolve_local("alias")["manifest_digest"] == m2.manifest_id

    with pytest.raises(TypeError):
        store.remove_local(None, "alias")
    with pytest.raises(TypeError):
        store.replace_local(bytearray(second), "alias", SEL, m.hex, n)
    assert store.remove_local(second, "alias") == {}
    with pytest.raises(q.RepositoryAbsent):
        store.repo_get("local", "alias")


@pytest.mark.parametrize("org, read", [("acme", lambda s: s.repo_get("acme", "m")),
                                       ("local", lambda s: s.resolve_local("m"))], ids=["repo_get", "resolve_local"])
def test_a_document_past_its_cap_is_refused_by_its_size_naming_the_file(store, org, read):
    path = pathlib.Path(store.root, "repos", org, "m.json")
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate((8 << 20) + 1)  # sparse: one byte past the document cap
    with pytest.raises(q.SizeCap, match=f"^SIZE_CAP: read {path}: 8388609 bytes exceeds cap 8388608$"):
        read(store)


def test_releases_by_revision(store, make_model):
    m, m2 = make_model(), make_model()
    n, n2 = len(m.manifest), len(m2.manifest)
    base = store.begin_operation("op-a", "acme", "model").commit_release(None, "0.1", "default", m.hex, n)
    base = store.begin_operation("op-b", "acme", "model").commit_release(base, "0.2", "default", m2.hex, n2)

    made = store.update_release(base, "acme", "model", "2.0", 0, [("gpu", m.hex, n)], [])
    rel = {r["version"]: r for r in doc(made)["releases"]}
    assert rel["2.0"]["revision"] == 1
    with pytest.raises(q.ReleaseConflict):
        store.update_release(made, "acme", "model", "2.0", 0, [("gpu", m.hex, n)], [])
    bumped = store.update_release(made, "acme", "model", "2.0", 1, [("gpu", m2.manifest_id, n2)], [])
    assert {r["version"]: r for r in doc(bumped)["releases"]}["2.0"]["revision"] == 2
    assert store.update_release(bumped, "acme", "model", "2.0", 2, [("gpu", m2.hex, n2)], []) == bumped
    with pytest.raises(q.ReleaseConflict):
        store.update_release(bumped, "acme", "model", "2.0", 2, [], ["gpu"])
    with pytest.raises(q.ReleaseAbsent):
        store.update_release(bumped, "acme", "model", "9.9", 0, [], [])
    for bad in ([["gpu", m.hex, n]], [("gpu", m.hex)], "abc"):
        with pytest.raises(TypeError):
            store.update_release(bumped, "acme", "model", "2.0", 2, bad, [])
    with pytest.raises(q.MalformedDigest, match=r'^MALFORMED_DIGEST: ObjectRef: "zz" is not 64 lowercase hex$'):
        store.update_release(bumped, "acme", "model", "2.0", 2, [("a", m.hex, n), ("b", "zz", 1)], [])
    assert store.repo_get("acme", "model") == bumped

    r = store.resolve_release("acme", "model", "2.0", "gpu")
    assert list(r) == ["org", "name", "version", "revision", "lane", "manifest_digest", "manifest_length"]
    assert r == {"org": "acme", "name": "model", "version": "2.0", "revision": 2, "lane": "gpu",
                 "manifest_digest": m2.manifest_id, "manifest_length": n2}
    with pytest.raises(q.ReleaseAbsent, match=r'^RELEASE_ABSENT: repository acme/model release "2.0" has no lane '
                                              r'"cpu"$'):
        store.resolve_release("acme", "model", "2.0", "cpu")
    yanked = store.yank_release(bumped, "acme", "model", "2.0", 2)
    assert store.yank_release(yanked, "acme", "model", "2.0", 3) == yanked
    with pytest.raises(q.ReleaseAbsent, match=r"^RELEASE_ABSENT: repository acme/model has no release \(2.0,gpu\)$"):
        store.resolve_release("acme", "model", "2.0", "gpu")
    with pytest.raises(q.KeyGrammar):
        store.repo_get("acme", "..")


def test_an_operation_holds_then_commits_once(store, make_model):
    m, m2 = make_model(), make_model()
    n, n2 = len(m.manifest), len(m2.manifest)
    op = store.begin_operation("op1", "acme", "model")
    assert repr(op) == "<morvelin.Operation op1 repo=acme/model>"
    with pytest.raises(q.StoreBusy, match="operation already has a live writer"):
        store.begin_operation("op1", "acme", "model")
    with pytest.raises(q.TransactionConflict, match="same operation id was opened for a different repository"):
        store.begin_operation("op1", "acme", "other")
    op.hold_blob(m.objects[0][0], m.objects[0][1])
    op.hold_blob("sha256:" + m.objects[0][0], m.objects[0][1])
    with pytest.raises(q.LengthMismatch, match="the operation already holds this key at another length"):
        op.hold_blob(m.objects[0][0], m.objects[0][1] + 1)
    op.hold_manifest(m.manifest_id, n)
    with pytest.raises(q.MalformedDigest, match='^MALFORMED_DIGEST: manifest key: "x" is not 64 lowercase hex$'):
        op.hold_manifest("x", 1)
    assert len(operation_rows(store)[1]) == 2

    out = op.commit_release(None, "1.0", "default", m.manifest_id, n)
    d = doc(out)
    assert d["checkpoints"] == [{"manifest": {"length": n, "sha256": m.hex}, "published": True}]
    assert d["releases"][0]["version"] == "1.0" and d["releases"][0]["revision"] == 1
    assert d["releases"][0]["lanes"] == [{"lane": "default", "manifest": {"length": n, "sha256": m.hex}}]
    assert store.repo_get("acme", "model") == out
    assert operation_rows(store) == ([], [])

    # A committed operation changes nothing any more: neither the same
    # manifest nor a new one is recorded.
    for ref, length in ((m.hex, n), (m2.hex, n2)):
        with pytest.raises(q.TransactionClosed, match="^TRANSACTION_CLOSED: operation is not open$"):
            op.commit_release(out, "1.0", "default", ref, length)
    assert store.repo_get("acme", "model") == out
    with pytest.raises(q.IoFailed, match="^IO_FAILED: register exact hold: "):
        op.hold_blob(m.objects[0][0], m.objects[0][1])


def test_an_abandoned_operation_is_resumed_with_its_holds(store, make_model):
    m = make_model()
    op = store.begin_operation("op2", "acme", "model")
    op.hold_manifest(m.hex, len(m.manifest))
    del op
    gc.collect()
    assert operation_rows(store) == ([("op2",)], [("op2", f"manifests/{m.hex[:2]}/{m.hex[2:4]}/{m.hex}.json",
                                                   len(m.manifest))])
    op = store.begin_operation("op2", "acme", "model")
    op.commit_release(None, "1.0", "default", m.hex, len(m.manifest))
    assert operation_rows(store) == ([], [])


def test_a_retry_after_a_failed_completion_finishes(store, make_model):
    m = make_model()
    n = len(m.manifest)
    op = store.begin_operation("op3", "acme", "model")
    # Both repository changes land; then the completion finds no row (an
    # outside hand took it away and a new owner came back for it).
    with sqlite3.connect(pathlib.Path(store.root, "morvelin.sqlite")) as db:
        db.execute("CREATE TRIGGER keep BEFORE DELETE ON morvelin_operations BEGIN "
                   "SELECT RAISE(ABORT, 'kept'); END")
    with pytest.raises(q.Refusal):
        op.commit_release(None, "1.0", "default", m.hex, n)
    done = store.repo_get("acme", "model")
    assert doc(done)["releases"][0]["lanes"][0]["manifest"]["sha256"] == m.hex
    assert operation_rows(store)[0] == [("op3",)]
    with sqlite3.connect(pathlib.Path(store.root, "morvelin.sqlite")) as db:
        db.execute("DROP TRIGGER keep")
    assert op.commit_release(done, "1.0", "default", m.hex, n) == done
    assert operation_rows(store) == ([], [])


def test_an_operation_is_bound_to_its_thread(store):
    op = store.begin_operation("op4", "acme", "model")
    caught = []

    def other():
        try:
            op.hold_blob("0" * 64, 1)
        except BaseException as e:  # noqa: B036 - the fault is deliberately no Exception
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception)
    assert "bound to the thread that created it" in str(caught[0])
    assert operation_rows(store)[1] == []
