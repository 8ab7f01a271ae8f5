"""gc: one collection pass over a store root, from Python, as the module
function and as the static method Store.gc."""
import os

import pytest

import morvelin._quill as q
from ckpt import put_bytes
from conftest import TextPath, blob_path

# Both doors run one collection; each test runs through both.
DOORS = pytest.mark.parametrize("gc", [q.gc, q.Store.gc], ids=["module", "Store"])


@DOORS
def test_dry_run_removes_nothing_and_a_real_run_removes_what_it_reported(tmp_path, gc):
    s = q.Store.init(tmp_path / "store")
    loose = [put_bytes(s, bytes([i]) * (10 + i)) for i in range(3)]
    dry = gc(TextPath(s.root), True)
    assert dry == {"dry_run": True, "reclaimed_bytes": 33, "reclaimed_blobs": 3, "reclaimed_manifests": 0,
                   "kept_bytes": 0, "kept_objects": 0, "sessions": [], "scratch_reaped": 0}
    assert all(os.path.isfile(blob_path(s, d)) for d, _ in loose)
    real = gc(s.root)
    assert {k: real[k] for k in ("dry_run", "reclaimed_bytes", "reclaimed_blobs")} == {
        "dry_run": False, "reclaimed_bytes": 33, "reclaimed_blobs": 3}
    assert not any(os.path.exists(blob_path(s, d)) for d, _ in loose)
    # Evicting cache copies collects first; with nothing cached it frees nothing more.
    assert gc(s.root, evict_cached=True, keep_manifests=["sha256:" + "a" * 64])["reclaimed_bytes"] == 0


@DOORS
def test_refusals_and_shape(tmp_path, gc):
    s = q.Store.init(tmp_path / "store")
    assert gc.__text_signature__ == "(root, dry_run=False, *, evict_cached=False, keep_manifests=...)"
    assert "under the store's exclusive lock" in gc.__doc__ and "dry_run plans" in gc.__doc__
    with pytest.raises(q.KeyGrammar, match="cached-root eviction does not support dry_run"):
        gc(s.root, True, evict_cached=True)
    with pytest.raises(q.MalformedDigest, match="protected manifest"):
        gc(s.root, evict_cached=True, keep_manifests=["A" * 64])
    for wrong in ({"dry_run": 1}, {"keep_manifests": "a" * 64}):
        with pytest.raises(TypeError):
            gc(s.root, **wrong)
    with pytest.raises(q.IoFailed, match="nowhere"):
        gc(tmp_path / "nowhere")


@DOORS
@pytest.mark.parametrize("call", [{}, {"evict_cached": True}], ids=["plain", "evict_cached"])
def test_an_entry_at_a_blob_path_that_is_no_file_is_raised_after_the_pass(tmp_path, gc, call):
    """As `qor gc` reports it and exits 1: the pass collects what it can, leaves the entry (never
    following a link) and then raises the entry's refusal."""
    s = q.Store.init(tmp_path / "store")
    loose, _ = put_bytes(s, b"nobody keeps this")
    linked, _ = put_bytes(s, b"a blob whose file became a link")
    outside = tmp_path / "outside"
    os.rename(blob_path(s, linked), outside)
    os.symlink(outside, blob_path(s, linked))
    key = f"blobs/{linked[:2]}/{linked[2:4]}/{linked}"
    with pytest.raises(q.CensusIncomplete) as raised:
        gc(s.root, **call)
    assert str(raised.value) == f'CENSUS_INCOMPLETE: blob census contains a non-file: "{key}"'
    assert not blob_path(s, loose).exists()
    assert blob_path(s, linked).is_symlink() and outside.read_bytes() == b"a blob whose file became a link"
    # A dry run measures the same store and says the same.
    with pytest.raises(q.CensusIncomplete, match="contains a non-file"):
        gc(s.root, True)


@DOORS
def test_a_store_its_puts_filled_to_the_last_block_is_collected(small_volume, gc):
    s = q.Store.init(small_volume(8) / "store")
    # Puts of 256 KiB while they fit, then of half the size of the last one refused, down to 1 KiB.
    admitted, size = [], 256 << 10
    while size >= 1024:
        try:
            admitted.append(put_bytes(s, os.urandom(size))[0])
        except q.CapacityExhausted:
            size //= 2
    assert len(admitted) >= 8
    report = gc(s.root)
    assert report["reclaimed_blobs"] >= len(admitted)
    assert not any(os.path.exists(blob_path(s, d)) for d in admitted)
    # The room is back for the next put.
    digest, length = put_bytes(s, os.urandom(100_000))
    assert os.path.getsize(blob_path(s, digest)) == length
