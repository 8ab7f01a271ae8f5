"""ReadLease: acquisition, exact-fit reads into caller buffers, parts, assets, release."""
import array
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import morvelin._quill as q
from ckpt import put_bytes
from conftest import blob_path, run_python

RELEASED = "LEASE_REVOKED: this lease was already released — a released lease never serves bytes"


@pytest.fixture
def model(make_model):
    return make_model(assets={"tok/vocab.txt": b"hello world"}, files={"readme.md": b"# model\n"})


def test_class_shape():
    assert q.ReadLease.__name__ == "ReadLease"
    with pytest.raises(TypeError):
        q.ReadLease()
    assert q.ReadLease.read_into.__text_signature__ == "($self, object, object_length, off, length, into)"
    assert q.ReadLease.read_part_into.__text_signature__ == "($self, header, component, key, role, off, into)"
    assert q.ReadLease.read_asset.__text_signature__ == "($self, header, name, max_bytes=67108864)"
    assert q.ReadLease.stream.__text_signature__ == "($self, plan, slots, on_batch, readers=4)"
    assert q.ReadLease.read_into.__doc__ == (
        "Fill a CALLER-OWNED buffer from one verified range. Exact fit or refusal; the GIL is\n"
        "released for the read.")
    assert q.ReadLease.release.__doc__.startswith("THE explicit end.")
    assert q.Store.acquire.__doc__.startswith("`ReadLease = store.acquire(manifest, object_set)`.")


def test_acquire_label_objects_and_bytes(store):
    h, n = put_bytes(store, b"abcdef")
    lease = store.acquire("sha256:sha256:anything at all", [])
    assert (lease.live, lease.manifest, lease.objects, lease.bytes, lease.receipts) == (
        True, "anything at all", [], 0, [])
    assert lease.hold_id.startswith(f"read-{os.getpid()}-")
    lease.release()
    twice = store.acquire("m", [("sha256:" + h, n), (h, n)])
    assert twice.objects == [("sha256:" + h, n)] * 2 and twice.bytes == 2 * n
    twice.release()
    with pytest.raises(q.LengthMismatch):
        store.acquire("m", [(h, n), (h, n + 1)])
    with pytest.raises(q.MalformedDigest):
        store.acquire("m", [(h, n), (h.upper(), n)])
    with pytest.raises(q.ObjectAbsent):
        store.acquire("m", [("0" * 64, 1)])
    with pytest.raises(TypeError, match="'objects'"):
        store.acquire("m", "not rows")
    with pytest.raises(TypeError, match="'objects'"):
        store.acquire("m", [(h, n, 0)])
    # A failed acquisition holds nothing.
    assert not any(pathlib.Path(store.root, "tmp/leases").iterdir())


def test_receipts_name_rehashed_objects(store):
    h, n = put_bytes(store, b"abcdef")
    os.utime(blob_path(store, h), (5, 5))
    lease = store.acquire("sha256:" + "e" * 64, [(h, n)])
    assert lease.receipts == [{"build": "0.3.84", "degraded": "record-invalidated-rehash",
                               "detail": f"sha256:{h}: rehashed on acquire", "device": "host",
                               "manifest": "e" * 64, "op": "acquire"}]
    assert list(lease.receipts[0]) == ["build", "degraded", "detail", "device", "manifest", "op"]
    lease.release()
    assert lease.receipts[0]["op"] == "acquire"  # still readable once ended


@pytest.mark.parametrize("acquire", ["acquire_manifest", "acquire_vasktensors"])
@pytest.mark.parametrize("touched", ["header", "part segment", "asset segment"])
def test_one_invalidated_record_gives_one_receipt(store, model, acquire, touched):
    # The header is read to find what to pin before anything is pinned; that
    # read rehashes it, and the lease must still say so.
    h = {"header": model.header_ref[0], "part segment": model.segments[("unet", "big")][0][0],
         "asset segment": model.asset_segments["tok/vocab.txt"][0][0]}[touched]
    os.utime(blob_path(store, h), (5, 5))
    lease = getattr(store, acquire)(model.hex)
    assert [(r["detail"], r["manifest"]) for r in lease.receipts] == [
        (f"sha256:{h}: rehashed on acquire", model.hex)]
    lease.release()
    again = getattr(store, acquire)(model.hex)
    assert again.receipts == []
    again.release()


def test_acquire_manifest_and_vasktensors(store, model):
    everything = store.acquire_manifest("sha256:" + model.hex)
    walked = sorted((r["id"], r["length"]) for r in store.walk(model.hex))
    assert sorted(everything.objects) == walked and everything.manifest == model.hex
    runtime = store.acquire_vasktensors(model.hex)
    readme = ("sha256:" + model.files["readme.md"][0], 8)
    assert readme in everything.objects and readme not in runtime.objects
    everything.release()
    runtime.release()
    with pytest.raises(q.ObjectAbsent):
        store.acquire_manifest("0" * 64)


def test_release_ends_the_lease(store):
    h, n = put_bytes(store, b"abcdef")
    lease = store.acquire("m", [(h, n)])
    marker = pathlib.Path(store.root, "tmp/leases", lease.hold_id + ".lease")
    assert marker.exists()
    assert lease.release() is None
    assert not lease.live and not marker.exists()
    for use in (lambda: lease.release(), lambda: lease.bytes, lambda: lease.hold_id, lambda: lease.objects,
                lambda: lease.manifest, lambda: lease.recheck(),
                lambda: lease.read_into(h, n, 0, n, bytearray(n))):
        with pytest.raises(q.LeaseRevoked) as info:
            use()
        assert str(info.value) == RELEASED


def test_context_manager(store):
    h, n = put_bytes(store, b"abcdef")
    with store.acquire("m", [(h, n)]) as lease:
        assert lease.live
    assert not lease.live
    with store.acquire("m", [(h, n)]) as lease:
        lease.release()
    assert not lease.live
    with pytest.raises(KeyError):
        with store.acquire("m", [(h, n)]) as lease:
            raise KeyError("body")
    assert not lease.live


def test_read_into_fills_caller_buffers(store):
    data = os.urandom(4096)
    h, n = put_bytes(store, data)
    lease = store.acquire("m", [(h, n)])
    ba = bytearray(100)
    assert lease.read_into(h, n, 10, 100, ba) is None and ba == data[10:110]
    big = bytearray(200)
    lease.read_into("sha256:" + h, n, 0, 100, memoryview(big)[50:150])
    assert big[50:150] == data[:100] and big[:50] == bytes(50)
    arr = np.zeros((4, 256), dtype=np.uint8)
    lease.read_into(h, n, 3072, 1024, arr)
    assert arr.tobytes() == data[3072:]
    assert lease.read_into(h, n, n, 0, bytearray()) is None
    lease.release()


@pytest.mark.parametrize("size", [99, 101])
def test_read_into_exact_fit(store, size):
    h, n = put_bytes(store, os.urandom(4096))
    lease = store.acquire("m", [(h, n)])
    dest = bytearray(b"\xaa" * size)
    with pytest.raises(q.BufferSize) as info:
        lease.read_into(h, n, 0, 100, dest)
    assert info.value.detail == (f"caller buffer is {size} B for a 100 B range — Morvelin never resizes a "
                                 "caller's buffer and never returns a partial fill")
    assert dest == b"\xaa" * size
    lease.release()


READ_ONLY = ("the destination is read-only — Morvelin fills a buffer the CALLER owns (a bytearray, a "
             "memoryview of one, a pinned host buffer), never a `bytes`")


def read_only_buffers():
    frozen = np.zeros(8, dtype=np.uint8)
    frozen.flags.writeable = False
    return [bytes(8), memoryview(bytes(8)), memoryview(bytearray(8)).toreadonly(), frozen]


@pytest.mark.parametrize("dest", read_only_buffers(), ids=["bytes", "mv-bytes", "mv-readonly", "np-frozen"])
def test_read_only_destinations_are_refused_even_on_an_ended_lease(store, dest):
    h, n = put_bytes(store, os.urandom(64))
    lease = store.acquire("m", [(h, n)])
    with pytest.raises(q.BufferSize) as info:
        lease.read_into(h, n, 0, 8, dest)
    assert info.value.detail == READ_ONLY
    lease.release()
    with pytest.raises(q.BufferSize) as info:
        lease.read_into(h, n, 0, 8, dest)
    assert info.value.detail == READ_ONLY


@pytest.mark.parametrize("dest", [memoryview(bytearray(16))[::2], np.zeros(16, dtype=np.uint8)[::2],
                                  np.zeros((4, 4), dtype=np.uint8).T],
                         ids=["mv-step", "np-step", "np-transposed"])
def test_non_contiguous_destinations_are_refused(store, dest):
    h, n = put_bytes(store, os.urandom(64))
    with store.acquire("m", [(h, n)]) as lease:
        with pytest.raises(q.BufferSize) as info:
            lease.read_into(h, n, 0, 8, dest)
        assert info.value.detail == "the destination is not C-contiguous"


@pytest.mark.parametrize("dest, error", [
    (array.array("i", [0, 0]), BufferError),
    (np.zeros(2, dtype=np.int32), BufferError),
    (np.zeros(8, dtype=np.int8), BufferError),
    (3, TypeError),
    ("text", TypeError),
])
def test_destinations_that_are_no_byte_buffers(store, dest, error):
    h, n = put_bytes(store, os.urandom(64))
    with store.acquire("m", [(h, n)]) as lease:
        with pytest.raises(error):
            lease.read_into(h, n, 0, 8, dest)


def test_a_destination_stays_exported_only_for_the_call(store):
    h, n = put_bytes(store, os.urandom(64))
    ba = bytearray(8)
    with store.acquire("m", [(h, n)]) as lease:
        lease.read_into(h, n, 0, 8, ba)
        ba.extend(b"more")  # no export remains after the call
        with pytest.raises(q.BufferSize):
            lease.read_into(h, n, 0, 8, ba)
        ba.extend(b"x")


def test_read_into_refusals(store):
    h, n = put_bytes(store, os.urandom(64))
    other, m = put_bytes(store, b"other")
    with store.acquire("m", [(h, n)]) as lease:
        with pytest.raises(q.LeaseNotCovered):
            lease.read_into(other, m, 0, 1, bytearray(1))
        with pytest.raises(q.RangeBounds):
            lease.read_into(h, n, 60, 8, bytearray(8))
        with pytest.raises(q.RangeBounds):
            lease.read_into(h, n, 2 ** 64 - 1, 2, bytearray(2))
        with pytest.raises(OverflowError):
            lease.read_into(h, n, -1, 1, bytearray(1))
        with pytest.raises(TypeError, match="'off'"):
            lease.read_into(h, n, 1.0, 1, bytearray(1))


def test_read_part_into(store, model):
    lease = store.acquire_vasktensors(model.hex)
    big = model.data[("unet", "big")]
    dest = bytearray(1500)
    lease.read_part_into(model.header, "unet", "big", "data", 700, dest)
    assert dest == big[700:2200]
    small = np.empty(8, dtype=np.uint8)
    lease.read_part_into(model.header, "unet", "w", "data", 4, small)
    assert small.tobytes() == bytes(range(4, 12))
    with pytest.raises(q.MissingField) as info:
        lease.read_part_into(model.header, "unet", "big", "scale", 0, bytearray(1))
    assert info.value.detail == 'model tensor part: missing "unet/big/scale"'
    with pytest.raises(q.RangeBounds) as info:
        lease.read_part_into(model.header, "unet", "big", "data", 2999, bytearray(2))
    assert info.value.detail.startswith("unet/big#data: range [2999, 3001) ")
    with pytest.raises(TypeError, match="'header'"):
        lease.read_part_into(bytearray(model.header), "unet", "big", "data", 0, bytearray(1))
    lease.release()
    readme_only = store.acquire("m", [model.files["readme.md"]])
    with pytest.raises(q.LeaseNotCovered) as info:
        readme_only.read_part_into(model.header, "unet", "big", "data", 0, bytearray(1))
    assert info.value.detail.startswith(f"sha256:{model.header_ref[0]} (length {model.header_ref[1]}) is outside")
    readme_only.release()


def test_read_asset(store, model):
    with store.acquire_vasktensors(model.hex) as lease:
        assert lease.read_asset(model.header, "tok/vocab.txt") == b"hello world"
        assert lease.read_asset(model.header, "tok/vocab.txt", 11) == b"hello world"
        with pytest.raises(q.SizeCap):
            lease.read_asset(model.header, "tok/vocab.txt", 10)
        with pytest.raises(q.MissingField) as info:
            lease.read_asset(model.header, "tok/none")
        assert info.value.detail == 'model asset: missing "tok/none"'


def test_a_marker_removed_from_outside(store, model):
    lease = store.acquire_vasktensors(model.hex)
    pathlib.Path(store.root, "tmp/leases", lease.hold_id + ".lease").unlink()
    absent = f'LEASE_REVOKED: lease "{lease.hold_id}" is absent'
    with pytest.raises(q.LeaseRevoked) as info:
        lease.recheck()
    assert str(info.value) == absent
    with pytest.raises(q.LeaseRevoked):
        lease.read_part_into(model.header, "unet", "w", "data", 0, bytearray(4))
    h, n = model.segments[("vae", "d")][1]
    dest = bytearray(n)
    lease.read_into(h, n, 0, n, dest)  # plain range reads do not recheck
    assert dest == model.data[("vae", "d")][1000:]
    with pytest.raises(q.LeaseRevoked) as info:
        lease.release()
    assert str(info.value) == absent
    assert not lease.live


def test_an_unreleased_lease_announces_itself_and_leaves_its_marker(store):
    h, n = put_bytes(store, b"dropped")
    child = f"""
import gc, morvelin._quill as q
lease = q.Store.open({store.root!r}).acquire("m", [({h!r}, {n})])
print(lease.hold_id, flush=True)
del lease
gc.collect()
print("after", flush=True)
"""
    r = run_python(child)
    hold, after = r.stdout.split()
    assert after == "after"
    assert (f"DEGRADED lease-dropped-unreleased hold={hold} kind=read — row retained until owner-death reap"
            in r.stderr)
    assert pathlib.Path(store.root, "tmp/leases", hold + ".lease").exists()
    assert store.reap_holds() == [hold]


# A child that opens the store, as `who`, takes the lease of the checkpoint's tensors, reads each of
# its objects whole and checks the bytes against their ids; it prints how many it read.
FULL_DISK_READER = """
import hashlib, os, sys
if sys.argv[2] == "nobody":
    os.setgroups([]); os.setgid(65534); os.setuid(65534)
import morvelin._quill as q
lease = q.Store.open(sys.argv[1]).acquire_vasktensors(sys.argv[3])
objects = lease.objects
for object_id, length in objects:
    buf = bytearray(length)
    lease.read_into(object_id, length, 0, length, buf)
    assert "sha256:" + hashlib.sha256(buf).hexdigest() == object_id, object_id
lease.release()
print(len(objects))
"""


@pytest.mark.parametrize("who", ["owner", "nobody"])
def test_a_full_filesystem_serves_leases_it_never_served_before(public_dir, small_volume, tmp_path, who):
    """A store that `qor` made and filled (a checkpoint and puts) and that never served a lease,
    then its filesystem full to the last block: `Store.open` and `acquire_vasktensors` serve the
    checkpoint's verified bytes to its owner and to a reader of another user, as a read writes
    nothing in the catalog."""
    qor = os.environ.get("MV_QOR")
    if not qor or os.geteuid() != 0:
        pytest.skip("needs the qor program, and root to mount and to switch to nobody")
    point = small_volume(8, under=public_dir)
    os.chmod(point, 0o755)
    root = point / "store"
    made = subprocess.run([qor, "checkpoint", "write", root, "--blocks", "1", "--scale", "16"],
                          capture_output=True, text=True, check=True)
    manifest = re.search(r"manifest_id +sha256:([0-9a-f]{64})", made.stdout).group(1)
    for i in range(2):
        (tmp_path / f"loose{i}").write_bytes(os.urandom(100_000))
        subprocess.run([qor, "put", root, tmp_path / f"loose{i}"], capture_output=True, check=True)
    if who == "nobody":
        subprocess.run([qor, "store", "prepare-readers", root], capture_output=True, check=True)
    with open(point / "filler", "wb", buffering=0) as f:
        for n in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"x" * n)
            except OSError:
                pass
    for _ in range(2):
        r = subprocess.run([sys.executable, "-c", FULL_DISK_READER, str(root), who, manifest],
                           capture_output=True, text=True)
        assert r.returncode == 0 and int(r.stdout) > 1, r.stderr
    assert os.statvfs(point).f_bavail == 0
