"""Store: opening, admission, documents, walks and projections on real stores."""
import io
import os
import pathlib
import stat
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import morvelin._quill as q
from ckpt import Checkpoint, manifest_bytes, put_bytes, sha
from conftest import TextPath, blob_path, progress_during, run_python

Z = "0" * 64


def tmp_files(s):
    return sorted(p.name for p in pathlib.Path(s.root, "tmp").iterdir() if p.is_file())


# -- the class and its constructors -------------------------------------------


def test_class_shape():
    assert q.Store.__name__ == "Store" and q.Store.__module__ == "morvelin._quill"
    with pytest.raises(TypeError):
        q.Store()
    for name in ("init", "open", "ensure"):
        fn = getattr(q.Store, name)
        assert fn.__text_signature__ == "(root=None)" and fn.__doc__ is None


@pytest.mark.parametrize("name, signature", [
    ("put_file", "($self, path, expect=None, expect_length=None)"),
    ("put_reader", "($self, reader, expect, expect_length)"),
    ("put_manifest", "($self, data, expect=None, expect_length=None)"),
    ("contains", "($self, hex)"),
    ("objects", "($self)"),
    ("verify", "($self, hex)"),
    ("document", "($self, hex, max_bytes=...)"),
    ("manifest", "($self, hex)"),
    ("walk", "($self, hex)"),
    ("walk_vasktensors", "($self, hex)"),
    ("checkout", "($self, hex, dest, symlink=True)"),
    ("materialize", "($self, hex, path, dest)"),
    ("complete_vasktensors_manifests", "($self)"),
    ("reap_holds", "($self)"),
    ("acquire", "($self, manifest, objects)"),
    ("acquire_manifest", "($self, hex)"),
    ("acquire_vasktensors", "($self, hex)"),
])
def test_method_signatures(name, signature):
    assert getattr(q.Store, name).__text_signature__ == signature


def test_docstrings():
    assert q.Store.put_file.__doc__.startswith("Stream a file into the CAS.")
    assert "not an admission ticket" in q.Store.put_file.__doc__
    assert "arrives once" in q.Store.put_reader.__doc__ and "no flag" in q.Store.put_reader.__doc__
    assert q.Store.put_manifest.__doc__ == (
        "Strictly parse and admit canonical Manifest bytes into the typed manifests namespace.")
    assert q.Store.document.__doc__.startswith("A whole small object — a document.")
    assert q.Store.walk.__doc__ == "The transitive walk: every blob the manifest commits, with what it was reached AS."
    assert q.Store.checkout.__doc__.startswith("Tier 2 of the projection ladder:")
    assert q.Store.materialize.__doc__.startswith("Tier 3:")
    assert q.Store.repo_cache.__doc__.startswith("The mounted immutable object cache this Store is bound to, or `None`.")
    assert q.Store.implementation_sha256.__doc__ == (
        "Informational native build fingerprint. No Morvelin identity or admission binds it.")
    assert q.Store.contains.__doc__ is None and q.Store.objects.__doc__ is None


def test_init_open_ensure(tmp_path):
    root = tmp_path / "a"
    s = q.Store.init(root)
    assert s.root == str(root) and repr(s) == f"<morvelin.Store {root}>"
    assert s.repo_cache is None
    fp = s.implementation_sha256
    assert len(fp) == 64 and set(fp) <= set("0123456789abcdef")
    assert q.Store.open(TextPath(str(root))).root == str(root)
    assert q.Store.ensure(root).root == str(root)
    # Not empty: the advice names the calls as Python knows them.
    with pytest.raises(q.StoreEra) as refused:
        q.Store.init(root)
    assert str(refused.value) == f"STORE_ERA: {root} is not empty; use Store.ensure or Store.open for an existing Store"
    fresh = tmp_path / "b"
    assert q.Store.ensure(fresh).root == str(fresh) and (fresh / "blobs").is_dir()
    empty = tmp_path / "c"
    empty.mkdir()
    q.Store.ensure(empty)
    with pytest.raises(q.Refusal):
        q.Store.open(tmp_path / "absent")


def test_default_root(monkeypatch, tmp_path):
    monkeypatch.delenv("MORVELIN_HOME", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    for opener in (q.Store.init, q.Store.open, q.Store.ensure):
        with pytest.raises(q.StoreRootAbsent):
            opener()
    monkeypatch.setenv("MORVELIN_HOME", str(tmp_path / "m"))
    assert q.Store.ensure().root == str(tmp_path / "m")
    assert q.Store.open(None).root == str(tmp_path / "m")


@pytest.mark.parametrize("value", [3, b"/tmp/x", TextPath(b"/tmp/x"), ["/tmp"]])
def test_root_must_be_a_text_path(value):
    with pytest.raises(TypeError, match="'root'"):
        q.Store.init(value)


def test_root_display_replaces_stray_bytes(tmp_path):
    s = q.Store.init(str(tmp_path) + "/caf\udcff")
    assert s.root == str(tmp_path) + "/caf\ufffd"


# -- put_file -----------------------------------------------------------------


def test_put_file_admits_once(store, tmp_path):
    f = tmp_path / "w.bin"
    f.write_bytes(b"weights")
    first = store.put_file(f)
    assert first == {"id": "sha256:" + sha(b"weights"), "length": 7, "admitted": True}
    assert list(first) == ["id", "length", "admitted"]
    assert store.put_file(str(f)) == {**first, "admitted": False}
    assert store.put_file(f, "sha256:sha256:" + sha(b"weights"), 7)["admitted"] is False


def test_put_file_expectations(store, tmp_path):
    f = tmp_path / "w.bin"
    f.write_bytes(b"weights")
    long = "LENGTH_MISMATCH: expect requires expect_length — an ObjectRef is length-bearing"
    for kwargs in ({"expect": sha(b"weights")}, {"expect_length": 7}, {"expect": sha(b"weights"), "expect_length": None}):
        with pytest.raises(q.LengthMismatch) as info:
            store.put_file(f, **kwargs)
        assert str(info.value) == long
    with pytest.raises(q.MalformedDigest) as info:
        store.put_file(f, sha(b"weights").upper(), 7)
    assert info.value.detail == f'ObjectRef: "{sha(b"weights").upper()}" is not 64 lowercase hex'
    with pytest.raises(q.LengthMismatch):
        store.put_file(f, sha(b"weights"), 8)
    with pytest.raises(q.ObjectIdMismatch):
        store.put_file(f, Z, 7)
    assert store.objects() == [] and tmp_files(store) == []
    with pytest.raises(OverflowError):
        store.put_file(f, Z, -1)
    with pytest.raises(TypeError, match="'expect_length'"):
        store.put_file(f, Z, "7")
    with pytest.raises(q.IoFailed):
        store.put_file(tmp_path / "absent")


# -- put_reader ---------------------------------------------------------------


class Chunks:
    """A reader that answers at most `step` bytes per read, as `kind`."""

    def __init__(self, data, step, kind=bytes):
        self.data, self.step, self.kind, self.asked = data, step, kind, []

    def read(self, n):
        self.asked.append(n)
        piece, self.data = self.data[:min(n, self.step)], self.data[min(n, self.step):]
        return self.kind(piece)


@pytest.mark.parametrize("step, kind", [(1 << 20, bytes), (7, bytes), (4096, bytearray), (3, list),
                                        (5000, memoryview), (1 << 20, lambda b: np.frombuffer(b, np.uint8))])
def test_put_reader_admits_chunks(store, step, kind):
    data = os.urandom(3 * 4096 + 5)
    reader = Chunks(data, step, kind)
    assert store.put_reader(reader, sha(data), len(data)) == {"id": "sha256:" + sha(data), "length": len(data),
                                                                "admitted": True}
    # With a length expected, the reader is never asked for more than one byte past it.
    assert max(reader.asked) == len(data) + 1
    assert store.document(sha(data)) == data


def test_put_reader_empty_object(store):
    assert store.put_reader(io.BytesIO(b""), sha(b""), 0)["length"] == 0
    assert store.contains(sha(b""))


@pytest.mark.parametrize("delta", [-1, 1])
def test_put_reader_wrong_total_admits_nothing(store, delta):
    data = b"x" * 100
    with pytest.raises(q.LengthMismatch) as info:
        store.put_reader(io.BytesIO(data), sha(data), len(data) + delta)
    assert info.value.detail == f"expected {len(data) + delta} bytes, streamed 100"
    assert store.objects() == [] and tmp_files(store) == []


def test_put_reader_expect_is_required(store):
    with pytest.raises(TypeError):
        store.put_reader(io.BytesIO(b"x"))
    with pytest.raises(TypeError, match="'expect'"):
        store.put_reader(io.BytesIO(b"x"), None, 1)


class Raising:
    def __init__(self, after):
        self.after = after

    def read(self, n):
        if self.after == 0:
            raise ValueError("the network went away")
        self.after -= 1
        return b"z" * n


def test_a_raising_reader_raises_its_own_exception_and_admits_nothing(store):
    with pytest.raises(ValueError, match="^the network went away$"):
        store.put_reader(Raising(2), Z, 10 << 20)
    assert store.objects() == [] and tmp_files(store) == []
    with pytest.raises(AttributeError):
        store.put_reader(object(), Z, 1)


@pytest.mark.parametrize("answer", ["text", 3.5, [1, 300], None, memoryview(bytearray(8))[::2]])
def test_a_reader_returning_no_bytes_raises_the_conversion_error(store, answer):
    class R:
        def read(self, n):
            return answer

    with pytest.raises((TypeError, OverflowError, BufferError)):
        store.put_reader(R(), Z, 4)
    assert store.objects() == []


def test_a_reader_returning_more_than_asked_fails_the_put(store):
    class R:
        def read(self, n):
            return b"y" * (n + 1)

    with pytest.raises(q.IoFailed, match="more than asked for"):
        store.put_reader(R(), Z, 4 << 20)
    assert store.objects() == [] and tmp_files(store) == []


# -- put_manifest -------------------------------------------------------------


def test_put_manifest(store):
    h, n = put_bytes(store, b"readme")
    data = manifest_bytes([("readme.md", "file", (h, n))])
    put = store.put_manifest(data)
    assert put == {"id": "sha256:" + sha(data), "length": len(data), "admitted": True}
    assert store.put_manifest(data, sha(data), len(data))["admitted"] is False
    with pytest.raises(q.ObjectIdMismatch) as info:
        store.put_manifest(data, sha(data), len(data) + 1)
    assert info.value.detail == f"manifest bytes are sha256:{sha(data)}, expected sha256:{sha(data)}"
    with pytest.raises(q.LengthMismatch) as info:
        store.put_manifest(data, sha(data))
    assert info.value.detail == "expect requires expect_length"
    with pytest.raises(TypeError, match="'data'"):
        store.put_manifest(bytearray(data))
    with pytest.raises(q.NoncanonicalEncoding):
        store.put_manifest(data.replace(b":", b": ", 1), sha(data))  # the parse refuses before the expectation


# -- contains, objects, verify, document ------------------------------------------


def test_contains_objects_verify(store):
    h, _ = put_bytes(store, b"one")
    h2, _ = put_bytes(store, b"two")
    assert store.contains("sha256:" + h) and store.contains(h)
    assert not store.contains("not hex") and not store.contains(Z)
    assert store.objects() == sorted([h, h2])
    assert store.verify(h) == {"verdict": "verified", "rehashed": False}
    path = blob_path(store, h)
    os.utime(path, (1, 1))
    v = store.verify(h)
    assert v["verdict"] == "invalidated" and list(v) == ["verdict", "why"]
    os.chmod(path, 0o644)
    path.write_bytes(b"ONE")
    v = store.verify(h)
    assert v["verdict"] == "corrupt_removed" and not store.contains(h)
    with pytest.raises(q.ObjectAbsent):
        store.verify(h)


def test_document(store):
    data = b"{\"a\":1}"
    h, n = put_bytes(store, data)
    assert store.document("sha256:" + h) == data
    assert store.document(h, n) == data
    with pytest.raises(q.SizeCap) as info:
        store.document(h, n - 1)
    assert info.value.detail == f"sha256:{h} is {n} B, over the {n - 1} B cap"
    with pytest.raises(q.ObjectAbsent):
        store.document(Z)
    with pytest.raises(TypeError, match="'max_bytes'"):
        store.document(h, None)


# -- manifests, walks, projections ---------------------------------------------------


@pytest.fixture
def model(make_model):
    return make_model(assets={"tok/vocab.txt": b"hello world"}, files={"readme.md": b"# model\n", "cfg/a.json": b"{}"})


def test_manifest_view(store, model):
    view = store.manifest("sha256:sha256:" + model.hex)
    assert list(view) == ["manifest_id", "manifest", "header"]
    assert view == {"manifest_id": model.manifest_id, "manifest": model.manifest, "header": model.header}
    plain = store.put_manifest(manifest_bytes([("readme.md", "file", model.files["readme.md"])]))
    assert store.manifest(plain["id"])["header"] is None
    with pytest.raises(q.ObjectAbsent):
        store.manifest(Z)


def test_walks(store, model):
    rows = store.walk(model.hex)
    assert rows[0] == {"id": "sha256:" + model.header_ref[0], "length": model.header_ref[1], "kind": "header"}
    kinds = [r["kind"] for r in rows]
    assert kinds == ["header"] + ["model_asset"] * 2 + ["part"] * 5 + ["asset"] * 2
    assert len({(r["id"], r["length"]) for r in rows}) == len(rows)
    vt = store.walk_vasktensors(model.hex)
    assert vt == rows[:-2]
    plain = store.put_manifest(manifest_bytes([("readme.md", "file", model.files["readme.md"])]))
    assert store.walk(plain["id"]) == [{"id": "sha256:" + model.files["readme.md"][0], "length": 8, "kind": "asset"}]
    with pytest.raises(q.AttachmentCardinality) as info:
        store.walk_vasktensors(plain["id"])
    assert info.value.detail == "not a checkpoint manifest: no vasktensors header attachment"


def test_walk_lists_a_shared_segment_once(store):
    same = os.urandom(600)
    m = Checkpoint(store, {"c": [("a", same), ("b", same)]}, segment=400)
    assert [r["kind"] for r in store.walk(m.hex)] == ["header", "part", "part"]


def test_checkout(store, model, tmp_path):
    plain = manifest_bytes([("sub/a.txt", "file", put_bytes(store, b"aaa")),
                            ("sub/b.txt", "file", put_bytes(store, b"bb"))])
    hex_ = store.put_manifest(plain)["id"]
    links = store.checkout(hex_, tmp_path / "links")
    assert links == {"dirs": 1, "links": 2, "copies": 0, "bytes": 5}
    assert (tmp_path / "links/sub/a.txt").is_symlink()
    copies = store.checkout(hex_, str(tmp_path / "copies"), symlink=False)
    assert copies == {"dirs": 1, "links": 0, "copies": 2, "bytes": 5}
    assert stat.S_IMODE((tmp_path / "copies/sub/b.txt").stat().st_mode) == 0o444
    assert (tmp_path / "copies/sub/b.txt").read_bytes() == b"bb"
    with pytest.raises(TypeError, match="'symlink'"):
        store.checkout(hex_, tmp_path / "x", symlink=1)


def test_materialize(store, model, tmp_path):
    assert store.materialize(model.hex, "readme.md", tmp_path / "out.md") == 8
    assert (tmp_path / "out.md").read_bytes() == b"# model\n"
    with pytest.raises(q.NotContained) as info:
        store.materialize("sha256:" + model.hex, 'no"pe', tmp_path / "x")
    assert info.value.detail == f'"no\\"pe" is not a path in manifest sha256:{model.hex}'
    with pytest.raises(q.BlobNotRetained) as info:
        store.materialize(model.hex, "model.vasktensors", tmp_path / "x")
    assert info.value.detail == '"model.vasktensors" is a VaskTensors header, not an ordinary file'
    assert not (tmp_path / "x").exists()


def test_checkout_and_materialize_follow_no_link_planted_in_a_shared_folder(store, model, tmp_path):
    """A link another user planted in a sticky world-writable folder, on the way to the destination
    or as the destination itself, is refused PermissionDenied and nothing lands behind it; the
    caller's own link there is followed."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's link needs root")
    pub, victim = tmp_path / "pub", tmp_path / "victim"
    pub.mkdir()
    os.chmod(pub, 0o1777)
    victim.mkdir(mode=0o700)
    os.symlink(victim, pub / "sub")
    os.lchown(pub / "sub", 65534, 65534)
    with pytest.raises(q.PermissionDenied, match="a symbolic link of uid 65534 in a sticky world-writable folder"):
        store.checkout(model.hex, pub / "sub", symlink=False)
    with pytest.raises(q.PermissionDenied, match=f"{pub / 'sub'}: a symbolic link of uid 65534"):
        store.checkout(model.hex, pub / "sub" / "co", symlink=False)
    with pytest.raises(q.PermissionDenied, match="a symbolic link of uid 65534"):
        store.materialize(model.hex, "readme.md", pub / "sub" / "out.md")
    assert os.listdir(victim) == []
    os.symlink(victim, pub / "own")
    assert store.materialize(model.hex, "readme.md", pub / "own" / "out.md") == 8
    assert (victim / "out.md").read_bytes() == b"# model\n"


def test_checkout_and_materialize_write_into_no_folder_planted_in_a_shared_folder(store, model, tmp_path):
    """Another user's folder, FIFO or file where the destination folder should be, in a sticky
    folder others may write, is refused PermissionDenied naming the folder and the owner, and
    nothing lands in the folder; the caller's own folder is written into, and the caller's own
    FIFO or file there is no folder."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's entries needs root")
    # word: (the call for the folder `co`, the step of its refusal, what it writes there)
    words = {"checkout": (lambda co: store.checkout(model.hex, co, symlink=False), "mkdir checkout", "readme.md"),
             "materialize": (lambda co: store.materialize(model.hex, "readme.md", co / "out.md"), "mkdir materialize",
                             "out.md")}
    other, own = 65534, 0
    for n, (word, plant, owner) in enumerate((w, p, o) for w in words for p in ("folder", "FIFO", "file")
                                             for o in (other, own)):
        call, step, written = words[word]
        pub = tmp_path / f"pub{n}"
        pub.mkdir()
        os.chmod(pub, 0o1777)
        co = pub / "co"
        if plant == "folder":
            co.mkdir(mode=0o777)
        elif plant == "FIFO":
            os.mkfifo(co)
        else:
            co.write_bytes(b"planted")
        os.chown(co, owner, owner)
        label = (word, plant, owner)
        if owner == other:
            kind, verb = {"folder": ("folder", "written into"), "FIFO": ("FIFO", "opened"),
                          "file": ("file", "opened")}[plant]
            with pytest.raises(q.PermissionDenied) as info:
                call(co)
            assert info.value.detail == (f"{step} {co}: a {kind} of uid 65534 in a sticky folder of uid 0 that others "
                                         f"may write is not {verb} (only the caller's and the folder owner's are)"), label
            kept = {"folder": lambda: os.listdir(co) == [], "FIFO": lambda: stat.S_ISFIFO(os.lstat(co).st_mode),
                    "file": lambda: co.read_bytes() == b"planted"}[plant]
            assert kept(), label
        elif plant == "folder":
            call(co)
            assert (co / written).read_bytes() == b"# model\n", label
        else:
            with pytest.raises(q.IoFailed) as info:
                call(co)
            assert info.value.detail == f"{step}: Not a directory (os error 20)", label


def test_complete_vasktensors_manifests(store, model):
    assert store.complete_vasktensors_manifests() == [model.manifest_id]
    seg = model.segments[("vae", "d")][0][0]
    os.remove(blob_path(store, seg))
    assert store.complete_vasktensors_manifests() == []


def test_reap_holds_removes_the_markers_of_dead_holders(store, tmp_path):
    h, n = put_bytes(store, b"held")
    child = f"""
import os, morvelin._quill as q
lease = q.Store.open({store.root!r}).acquire("m", [({h!r}, {n})])
print(lease.hold_id, flush=True)
os._exit(0)
"""
    out = run_python(child, check=True).stdout.strip()
    assert out.startswith("read-")
    assert store.reap_holds() == [out]
    assert store.reap_holds() == []


# -- the interpreter lock -------------------------------------------------------------


def test_many_threads_use_one_store_at_once(store, tmp_path):
    blobs = [os.urandom(50_000 + i) for i in range(48)]

    def work(i):
        data = blobs[i]
        if i % 2:
            put = store.put_reader(io.BytesIO(data), sha(data), len(data))
        else:
            f = tmp_path / f"f{i}"
            f.write_bytes(data)
            put = store.put_file(f)
        assert store.verify(put["id"])["verdict"] == "verified"
        assert store.document(put["id"]) == data
        return put["id"]

    with ThreadPoolExecutor(16) as pool:
        ids = list(pool.map(work, range(len(blobs))))
    assert sorted(store.objects()) == sorted(i[7:] for i in ids)


def test_a_long_put_lets_python_threads_run(store, tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.write(os.urandom(1 << 20) * 192)
    ratio, elapsed = progress_during(lambda: store.put_file(big))
    assert elapsed > 0.1
    # Holding the interpreter lock for the put would leave the counter a few
    # switch intervals at most.
    assert ratio > 0.3, (ratio, elapsed)
