"""`Store.materialize_source` against a loopback origin: exact member rows
made present under a source tree root, a held selection moving nothing,
a raising progress callback stopping the download for a rerun to finish,
and bad rows refused before anything is asked."""
import hashlib
import os

import pytest

import morvelin._quill as q
from conftest import register, requests


def owner(n):
    return "sha256:" + hashlib.sha256(b"source-owner-%d" % n).hexdigest()


@pytest.fixture
def origin(hub, tmp_path):
    """Two objects served ranged by the loopback origin; the rows of three
    members, two of them the same bytes under two paths."""
    data = {"big": os.urandom(3 * 1024 * 1024 + 5), "small": os.urandom(4000)}
    files, objects = {}, []
    for name, body in data.items():
        hex_ = hashlib.sha256(body).hexdigest()
        (tmp_path / name).write_bytes(body)
        files[hex_] = str(tmp_path / name)
        objects.append((hex_, len(body)))
    base, scenario = register(hub, "m", ("a" * 64, 10), objects, files)
    rows = [(path, "sha256:" + hex_, n, f"{base}/blob/{hex_}")
            for path, (hex_, n) in [("a.safetensors", objects[0]), ("b.safetensors", objects[0]),
                                    ("c.json", objects[1])]]
    return rows, scenario, sum(n for _, n in objects)


def materialize(store, n, rows, **kw):
    return store.materialize_source(owner(n), rows, allowed_hosts=["127.0.0.1"], allow_local=True, **kw)


def test_signature():
    assert q.Store.materialize_source.__text_signature__ == (
        "($self, owner, members, *, allowed_hosts, credential_hosts=..., credential=..., allow_local=False, "
        "progress=None)")


def test_members_land_once_and_a_held_selection_moves_nothing(store, hub, origin):
    rows, scenario, total = origin
    reports = []
    got = materialize(store, 1, rows, progress=lambda present, whole: reports.append((present, whole)))
    assert got["transferred_bytes"] == total
    assert got["artifact"]["complete"] and got["artifact"]["owner"] == owner(1)
    assert store.tree_root(owner(1)) == got["artifact"]
    assert sorted(requests(hub, scenario)) == sorted(r[1][7:] for r in rows[1:])
    assert reports[-1] == (total, total)
    assert all(a[0] <= b[0] for a, b in zip(reports, reports[1:]))

    # The same owner again, and another owner with bare digests: all held.
    for n, member_rows in [(1, rows), (2, [(p, h[7:], n, u) for p, h, n, u in rows])]:
        again = materialize(store, n, member_rows)
        assert again["transferred_bytes"] == 0
        assert again["artifact"]["complete"]
        assert again["artifact"]["manifest_digest"] == got["artifact"]["manifest_digest"]
    assert len(requests(hub, scenario)) == 2


def test_a_raising_callback_stops_the_download_and_a_rerun_finishes(store, origin):
    rows, _, total = origin

    def stop(present, whole):
        raise KeyError("enough")

    with pytest.raises(KeyError, match="enough"):
        materialize(store, 3, rows, progress=stop)
    assert not store.tree_root(owner(3))["complete"]
    # A callback that cannot be called stops it the same way, at its first report.
    with pytest.raises(TypeError):
        materialize(store, 3, rows, progress=42)
    assert not store.tree_root(owner(3))["complete"]
    done = materialize(store, 3, rows)
    assert done["artifact"]["complete"]
    assert done["transferred_bytes"] <= total


@pytest.mark.parametrize("rows, error", [
    ([], q.CountCap),
    ([("a", "A" * 64, 1, "http://127.0.0.1:1/a")], q.MalformedDigest),
    ([["a", "a" * 64, 1, "http://127.0.0.1:1/a"]], TypeError),
    ([("a", "a" * 64, -1, "http://127.0.0.1:1/a")], OverflowError),
    ("not rows", TypeError),
])
def test_bad_rows_are_refused_before_any_request(store, rows, error):
    with pytest.raises(error):
        materialize(store, 4, rows)
    assert store.tree_root(owner(4)) is None
