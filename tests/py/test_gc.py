"""Store.gc: one collection pass over a store root, from Python."""
import os

import pytest

import morvelin._quill as q
from ckpt import put_bytes
from conftest import TextPath, blob_path


def test_dry_run_removes_nothing_and_a_real_run_removes_what_it_reported(tmp_path):
    s = q.Store.init(tmp_path / "store")
    loose = [put_bytes(s, bytes([i]) * (10 + i)) for i in range(3)]
    dry = q.Store.gc(TextPath(s.root), True)
    assert dry == {"dry_run": True, "reclaimed_bytes": 33, "reclaimed_blobs": 3, "reclaimed_manifests": 0,
                   "kept_bytes": 0, "kept_objects": 0, "sessions": [], "scratch_reaped": 0}
    assert all(os.path.isfile(blob_path(s, d)) for d, _ in loose)
    real = q.Store.gc(s.root)
    assert {k: real[k] for k in ("dry_run", "reclaimed_bytes", "reclaimed_blobs")} == {
        "dry_run": False, "reclaimed_bytes": 33, "reclaimed_blobs": 3}
    assert not any(os.path.exists(blob_path(s, d)) for d, _ in loose)
    # Evicting cache copies collects first; with nothing cached it frees nothing more.
    assert q.Store.gc(s.root, evict_cached=True, keep_manifests=["sha256:" + "a" * 64])["reclaimed_bytes"] == 0


def test_refusals_and_shape(tmp_path):
    s = q.Store.init(tmp_path / "store")
    assert q.Store.gc.__text_signature__ == "(root, dry_run=False, *, evict_cached=False, keep_manifests=...)"
    assert "under the store's exclusive lock" in q.Store.gc.__doc__ and "dry_run plans" in q.Store.gc.__doc__
    with pytest.raises(q.KeyGrammar, match="cached-root eviction does not support dry_run"):
        q.Store.gc(s.root, True, evict_cached=True)
    with pytest.raises(q.MalformedDigest, match="protected manifest"):
        q.Store.gc(s.root, evict_cached=True, keep_manifests=["A" * 64])
    with pytest.raises(TypeError):
        q.Store.gc(s.root, 1)
    with pytest.raises(q.IoFailed, match="nowhere"):
        q.Store.gc(tmp_path / "nowhere")
