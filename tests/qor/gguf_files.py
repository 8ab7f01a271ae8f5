"""GGUF v3 files built the way a producer lays them out, for the gguf words'
tests and benchmark. Data regions are left sparse: only the header and the
tensor table are written."""
import os
import struct

STR, ARR, U32, I32, F32V, U64, F64V = 8, 9, 4, 5, 6, 10, 12
F32, F16, Q4_K, Q6_K, BF16 = 0, 1, 12, 14, 30


def gstr(text):
    """A GGUF string: 8-byte length, then the bytes."""
    raw = text.encode() if isinstance(text, str) else text
    return struct.pack("<Q", len(raw)) + raw


def arr(element_type, count, elements):
    """An ARRAY payload: element type, count, the elements' bytes."""
    return struct.pack("<IQ", element_type, count) + elements


class Gguf:
    """Metadata entries and tensor rows, in file order."""

    def __init__(self, architecture="llama", version=3):
        self.version = version
        self.kvs = []
        self.rows = []
        if architecture is not None:
            self.text("general.architecture", architecture)

    def kv(self, key, value_type, payload):
        self.kvs.append(gstr(key) + struct.pack("<I", value_type) + payload)
        return self

    def text(self, key, value):
        return self.kv(key, STR, gstr(value))

    def u32(self, key, value):
        return self.kv(key, U32, struct.pack("<I", value))

    def tensor(self, name, dims, ggml_type, offset):
        self.rows.append(gstr(name) + struct.pack(f"<I{len(dims)}QIQ", len(dims), *dims, ggml_type, offset))
        return self

    def head(self):
        return (b"GGUF" + struct.pack("<IQQ", self.version, len(self.rows), len(self.kvs)) + b"".join(self.kvs)
                + b"".join(self.rows))

    def write(self, path, data_bytes, alignment=32, cut=0):
        """The header, then a sparse data region of `data_bytes` at the aligned offset, `cut` bytes short.
        Returns (metadata bytes, data offset)."""
        head = self.head()
        offset = -(-len(head) // alignment) * alignment
        with open(path, "wb") as f:
            f.write(head)
            f.truncate(offset + data_bytes - cut)
        return len(head), offset
