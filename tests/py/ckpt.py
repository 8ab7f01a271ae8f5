"""Real checkpoints for the store tests, written through the module's own put doors.

The VaskTensors header is encoded here byte for byte (restricted CBOR: definite
positional arrays, shortest heads) with one embedded encoding, the plain f32 spec
whose single role "data" is stored as it is. Parts of at most 256 bytes are
inline; larger ones are cut into segment objects.
"""
import hashlib
import io
import json

from vask import DTYPE_CODES, F32 as F32_SPEC, cbor, head, sha

F32 = DTYPE_CODES["f32"]
INLINE_CAP = 256


def arr(items):
    """A CBOR array of items already encoded."""
    return head(4, len(items)) + b"".join(items)


def put_bytes(store, data):
    """Admits `data` through put_reader; returns (hex, length)."""
    digest = sha(data)
    store.put_reader(io.BytesIO(data), digest, len(data))
    return digest, len(data)


def ref(digest, length):
    return arr([cbor(bytes.fromhex(digest)), cbor(length)])


def manifest_bytes(entries):
    """Canonical manifest JSON of (path, kind, (hex, length)) entries."""
    rows = [{"blob": {"length": n, "sha256": h}, "kind": kind, "path": path}
            for path, kind, (h, n) in sorted(entries)]
    return json.dumps({"entries": rows}, separators=(",", ":"), sort_keys=True).encode()


class Checkpoint:
    """A checkpoint stored in `store`.

    `components` maps a component name to a list of (key, data) pairs in header
    order; each tensor is f32 of shape [len(data) // 4]. `segment` cuts the
    segmented parts. `assets` maps asset names (sorted) to bytes, cut in two.
    `files` are extra manifest files (path -> bytes).
    """

    def __init__(self, store, components, *, segment=1 << 20, assets=None, files=None):
        self.store = store
        self.data = {}        # (component, key) -> bytes
        self.segments = {}    # (component, key) -> [(hex, length)]
        self.objects = []     # every (hex, length) stored for the header
        comps = []
        for name, tensors in components.items():
            rows = []
            for key, data in tensors:
                assert len(data) % 4 == 0 and data
                self.data[(name, key)] = data
                n = len(data) // 4
                if len(data) <= INLINE_CAP:
                    body = cbor(data)
                else:
                    segs = [put_bytes(store, data[i:i + segment]) for i in range(0, len(data), segment)]
                    self.segments[(name, key)] = segs
                    self.objects += segs
                    body = arr([ref(*s) for s in segs])
                part = arr([cbor("data"), cbor(F32), arr([cbor(n)]), body])
                rows.append(arr([cbor(key), cbor(F32), arr([cbor(n)]), cbor(0), arr([part])]))
            comps.append(arr([cbor(name), arr(rows)]))
        self.assets = dict(assets or {})
        self.asset_segments = {}
        encoded_assets = []
        for name in sorted(self.assets):
            data = self.assets[name]
            cut = max(1, len(data) // 2)
            segs = [put_bytes(store, piece) for piece in (data[:cut], data[cut:]) if piece]
            self.asset_segments[name] = segs
            self.objects += segs
            encoded_assets.append(arr([cbor(name), cbor(hashlib.sha256(data).digest()), cbor(len(data)),
                                       cbor("text/plain"), arr([ref(*s) for s in segs])]))
        self.header = arr([cbor("vasktensors/1"), arr([]), arr(encoded_assets), arr([F32_SPEC]), arr(comps)])
        self.header_ref = put_bytes(store, self.header)
        entries = [("model.vasktensors", "vasktensors", self.header_ref)]
        self.files = {}
        for path, data in (files or {}).items():
            self.files[path] = put_bytes(store, data)
            entries.append((path, "file", self.files[path]))
        self.manifest = manifest_bytes(entries)
        put = store.put_manifest(self.manifest)
        self.manifest_id = put["id"]
        self.hex = self.manifest_id[len("sha256:"):]

    def traversal(self):
        return list(self.data)

    def whole(self):
        """The bytes a plan of the whole traversal fills, in order."""
        return b"".join(self.data[t] for t in self.traversal())
