"""`qor ingest converters` and `qor ingest golden`, the golden report held
to the same suite computed apart in numpy: the deterministic bytes from
their seed, every transform's output, and the digests of the right and the
one-group readings of the head-grouped split."""
import hashlib
import re
import struct

import numpy as np

from conftest import run

MASK = (1 << 64) - 1

# name: (kind, parameters) as the listing and the golden suite use them.
CASES = [
    ("H3 LoRA SwiGLU B rows", ("halves", 458_752)),
    ("H3 trainer LoRA contiguous QKV B thirds", ("part", 0, 1, (1, 1, 1), 229_376)),
    ("h3-swiglu gate/value rows", ("halves", 128)),
    ("h3-dit-qkv 56 groups x 128 x bf16", ("part", 0, 56, (1, 1, 1), 256)),
    ("video-vae 1x1-conv qkv, contiguous thirds", ("part", 1, 1, (1, 1, 1), 768)),
    ("unequal shares 1:1:2 (q 2048, k 2048, v 4096)", ("part", 2, 1, (1, 1, 2), 4_096)),
    ("OpenCLIP in_proj_bias, row block 2 of 3 (1280 x f16)", ("part", 1, 1, (2, 1, 0), 2_560)),
    ("OpenCLIP text_projection 3 x 5 x f32 transpose", ("transpose", 3, 5, 4)),
]


def golden_bytes(seed, n):
    """SplitMix64 seeded with the first 8 bytes of SHA-256(seed), little endian."""
    state = struct.unpack("<Q", hashlib.sha256(seed.encode()).digest()[:8])[0]
    out = bytearray()
    while len(out) < n:
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        out += struct.pack("<Q", z ^ (z >> 31))
    return bytes(out[:n])


def in_bytes(params):
    if params[0] == "halves":
        return 2 * params[1]
    if params[0] == "part":
        _, _, groups, widths, unit = params
        return sum(widths) * groups * unit
    return params[1] * params[2] * params[3]


def apply(params, data):
    """The transform's output, by numpy reshapes."""
    a = np.frombuffer(data, dtype=np.uint8)
    if params[0] == "halves":
        return np.concatenate([a[params[1]:], a[:params[1]]]).tobytes()
    if params[0] == "part":
        _, part, groups, widths, unit = params
        rows = a.reshape(groups, sum(widths) * unit)
        start = sum(widths[:part]) * unit
        return rows[:, start:start + widths[part] * unit].tobytes()
    _, r, c, e = params
    return a.reshape(r, c, e).transpose(1, 0, 2).tobytes()


def test_listing():
    r = run("ingest", "converters")
    assert r.returncode == 0 and r.stderr == ""
    lines = r.stdout.splitlines()
    assert lines[0] == f"{'diffusers.identity/1':<24} {'identity':<12} dialect {'safetensors.diffusers':<26} validated on real bytes"
    assert lines[1].startswith("  Diffusers component spelling IS the canonical")
    lora = next(i for i, l in enumerate(lines) if l.startswith("h3.lora/2 "))
    assert lines[lora].endswith("QUARRY-DERIVED, awaiting real bytes (qor-010)")
    assert sum("QUARRY-DERIVED" in l for l in lines) == 1
    native = next(i for i, l in enumerate(lines) if l.startswith("h3.native/2 "))
    assert lines[native + 2] == (
        f"  seam   {'.attn.qkv_proj.weight':<34} head dim from .attn.q_norm.weight, members "
        '[".attn.to_q.weight", ".attn.to_k.weight", ".attn.to_v.weight"]'
    )
    golden = [l for l in lines if l.startswith("  golden ")]
    assert golden == [
        f"  golden {name:<34} {in_bytes(p)} B in, {len(apply(p, golden_bytes(name, in_bytes(p))))} B out"
        for name, p in CASES
    ]
    # The SDXL row's wide name pushes the rest of its line right.
    assert any(l.startswith("sdxl.single_file/1-diffusers0.40.0-transformers5.16.1 permutation  dialect") for l in lines)
    # Converters without golden cases print their two lines only.
    inherit = next(i for i, l in enumerate(lines) if l.startswith("vasktensors.inherit/1 "))
    assert lines[inherit + 2].startswith("h3.lora/2 ")


def test_golden_report_matches_numpy():
    r = run("ingest", "golden")
    assert r.returncode == 0, r.stdout + r.stderr
    want = []
    for name, p in CASES:
        data = golden_bytes(name, in_bytes(p))
        out = apply(p, data)
        want.append(f"  ok   {name:<50} {len(data)} B -> {len(out)} B")
        if p[0] == "halves":
            want.append(f"  RED  {name}: unchanged gate/value order differs from converted bytes")
        elif p[0] == "part" and p[2] > 1:
            _, part, groups, widths, unit = p
            flat = apply(("part", part, 1, widths, groups * unit), data)
            digest = lambda b: hashlib.sha256(b).hexdigest()[:12]
            want.append(
                f"  RED  {name + ' read as ONE group':<50} flat split: same {len(out)} B, "
                f"digest {digest(out)} vs {digest(flat)}"
            )
    want.append("  8 golden cases reassembled, 3 wrong-order arms fired")
    assert r.stdout.splitlines() == want


def test_words_take_no_operands_or_flags():
    assert run("ingest", "golden", "x").returncode == 2
    assert run("ingest", "converters", "--json").returncode == 2
    assert re.search(r"qor ingest golden", run("ingest").stderr)
