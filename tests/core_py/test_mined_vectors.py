"""Independent checks of the mined test-vector fixtures in vectors/mined.

The fixtures are produced by the C++ reference quantisers of
tests/support/quantise.hpp and compiled into the library. Here every byte is
derived again with numpy, by other means: format tables instead of bit
arithmetic, numpy's own float16 conversion, vectorised decoders. The checks:

- the documents are canonical JSON with the stated case names, dtypes,
  shapes and canonical lengths;
- the expected logical bits are exactly what the reference decoders give;
- every deliberately wrong decoder (scale on the wrong axis, scale ignored,
  input scale folded in, scale kept in binary32, block 16, nibbles swapped,
  global scale ignored) disagrees with at least one case, so the vectors can
  tell it from a correct one;
- the stored role bits are the quantisation of the regenerated source.
"""

import base64
import json
import pathlib

import numpy as np
import pytest

MINED = pathlib.Path(__file__).resolve().parents[2] / "vectors" / "mined"

F32 = np.float32

# name: (canonical length, [(case name, logical dtype)], logical shape, roles)
FIXTURES = {
    "fp8-rowwise": (
        6081,
        [("fp8-rowwise-16x32-f32", "f32"), ("fp8-rowwise-16x32-bf16", "bf16")],
        [16, 32],
        {"data": ("f8_e4m3fn", [16, 32]), "scale": ("f32", [16])},
    ),
    "fp8-rowwise-keepdim": (
        6101,
        [("fp8-rowwise-keepdim-16x32-f32", "f32"), ("fp8-rowwise-keepdim-16x32-bf16", "bf16")],
        [16, 32],
        {"data": ("f8_e4m3fn", [16, 32]), "scale": ("f32", [16, 1])},
    ),
    "fp8-scaled-scalar": (
        8403,
        [
            ("fp8-scaled-scalar-16x32-f32", "f32"),
            ("fp8-scaled-scalar-16x32-bf16", "bf16"),
            ("fp8-scaled-scalar-16x32-f16", "f16"),
        ],
        [16, 32],
        {"data": ("f8_e4m3fn", [16, 32]), "input_scale": ("f32", []), "weight_scale": ("f32", [])},
    ),
    "fp8-scaled-scalar-weight-only": (
        8244,
        [
            ("fp8-scaled-scalar-wonly-16x32-f32", "f32"),
            ("fp8-scaled-scalar-wonly-16x32-bf16", "bf16"),
            ("fp8-scaled-scalar-wonly-16x32-f16", "f16"),
        ],
        [16, 32],
        {"data": ("f8_e4m3fn", [16, 32]), "weight_scale": ("f32", [])},
    ),
    "mxfp8": (
        3183,
        [("mxfp8-4x64-f32", "f32"), ("mxfp8-4x64-bf16", "bf16")],
        [4, 64],
        {"data": ("f8_e4m3fn", [4, 64]), "scale": ("u8", [4, 2])},
    ),
    "nvfp4-w4a4": (
        7587,
        [("nvfp4-w4a4-16x64-bf16", "bf16"), ("nvfp4-w4a4-16x64-f16", "f16")],
        [16, 64],
        {
            "weight": ("u8", [16, 32]),
            "weight_scale": ("f8_e4m3fn", [16, 4]),
            "weight_scale_2": ("f32", []),
        },
    ),
}

# The source seeds of the fixtures, one per fixture (its cases share it).
SEEDS = {
    "fp8-rowwise": 101,
    "fp8-rowwise-keepdim": 102,
    "fp8-scaled-scalar": 103,
    "fp8-scaled-scalar-weight-only": 104,
    "mxfp8": 105,
    "nvfp4-w4a4": 106,
}


def load(name):
    raw = (MINED / f"{name}.json").read_bytes()
    return raw, json.loads(raw)


def decode_case(case):
    roles = {
        k: (base64.b64decode(v["bits"], validate=True), v["dtype"], v["shape"])
        for k, v in case["roles"].items()
    }
    expect = base64.b64decode(case["expect_logical_bits"], validate=True)
    return roles, expect


# ---- element formats, from tables ---------------------------------------


def e4m3_table():
    codes = np.arange(256)
    sign = np.where(codes & 0x80, -1.0, 1.0)
    e = (codes >> 3) & 15
    m = codes & 7
    mag = np.where(e > 0, (1.0 + m / 8.0) * np.exp2(e - 7.0), m * 2.0**-9)
    vals = (sign * mag).astype(F32)
    vals[(codes & 0x7F) == 0x7F] = np.nan
    return vals


E4M3 = e4m3_table()
E2M1 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])


def e8m0(g):
    g = np.asarray(g, dtype=np.int64)
    out = np.ldexp(F32(1.0), (g - 127).astype(np.int32)).astype(F32)
    return np.where(g == 255, F32(np.nan), out).astype(F32)


def e2m1(n):
    n = np.asarray(n)
    v = E2M1[n & 7].astype(F32)
    return np.where(n & 8, -v, v).astype(F32)


def to_bf16_bits(x):
    x = np.atleast_1d(np.asarray(x, dtype=F32))
    u = x.view(np.uint32).astype(np.uint64)
    sixteen = np.uint64(16)
    r = (u + np.uint64(0x7FFF) + ((u >> sixteen) & np.uint64(1))) >> sixteen
    return np.where(np.isnan(x), u >> sixteen, r).astype(np.uint16)


def round_to(dtype, x):
    x = np.atleast_1d(np.asarray(x, dtype=F32))
    if dtype == "bf16":
        return (to_bf16_bits(x).astype(np.uint32) << 16).view(F32)
    if dtype == "f16":
        return x.astype(np.float16).astype(F32)
    return x


def put_logical(dtype, x):
    x = np.asarray(x, dtype=F32).reshape(-1)
    if dtype == "bf16":
        return to_bf16_bits(x).astype("<u2").tobytes()
    if dtype == "f16":
        return x.astype("<f2").tobytes()
    return x.astype("<f4").tobytes()


def nearest_code(a, table):
    """Index of the nearest table value to each |a|, ties to the even index."""
    a = np.abs(np.asarray(a, dtype=np.float64)).reshape(-1, 1)
    d = np.abs(a - table.reshape(1, -1))
    cand = d == d.min(axis=1, keepdims=True)
    even = cand & (np.arange(table.size) % 2 == 0)
    return np.where(even.any(axis=1), even.argmax(axis=1), cand.argmax(axis=1))


E4M3_POS = E4M3[:127].astype(np.float64)  # codes 0..126, ascending


def quant_e4m3(x):
    x = np.asarray(x, dtype=F32).reshape(-1)
    codes = nearest_code(np.minimum(np.abs(x), 448.0), E4M3_POS)
    return (codes | np.where(np.signbit(x), 0x80, 0)).astype(np.uint8)


def quant_e2m1(x):
    x = np.asarray(x, dtype=F32).reshape(-1)
    codes = nearest_code(x, E2M1)
    return (codes | np.where(np.signbit(x), 8, 0)).astype(np.uint8)


def as_f32(bits):
    return np.frombuffer(bits, dtype="<f4").astype(F32)


# ---- reference decoders, right and wrong ---------------------------------


def fp8_rowwise(case, axis="row", ignore=False):
    roles, _ = decode_case(case)
    rows, cols = case["logical"]["shape"][:2]
    d = E4M3[np.frombuffer(roles["data"][0], dtype=np.uint8)].reshape(rows, cols)
    scale = as_f32(roles["scale"][0])
    if ignore:
        v = d
    elif axis == "row":
        v = d * scale[:rows].reshape(rows, 1)
    else:
        v = d * scale[np.arange(cols) % rows].reshape(1, cols)
    return put_logical(case["logical"]["dtype"], v)


def fp8_scalar(case, fold=False, ignore=False, round_scale=True):
    roles, _ = decode_case(case)
    dtype = case["logical"]["dtype"]
    k = F32(1.0) if ignore else as_f32(roles["weight_scale"][0])[0]
    if fold:
        if "input_scale" not in roles:
            return None
        k = F32(k * as_f32(roles["input_scale"][0])[0])
    if round_scale:
        k = round_to(dtype, k)[0]
    d = E4M3[np.frombuffer(roles["data"][0], dtype=np.uint8)]
    return put_logical(dtype, d * F32(k))


def mxfp8(case, block=32):
    roles, _ = decode_case(case)
    rows, cols = case["logical"]["shape"][:2]
    shape = roles["scale"][2]
    s = shape[1] if len(shape) >= 2 else 1
    scale = np.frombuffer(roles["scale"][0], dtype=np.uint8)
    d = E4M3[np.frombuffer(roles["data"][0], dtype=np.uint8)].reshape(rows, cols)
    r = np.arange(rows).reshape(-1, 1)
    c = np.arange(cols).reshape(1, -1)
    g = scale[r * s + np.minimum(s - 1, c // block)]
    return put_logical(case["logical"]["dtype"], e8m0(g) * d)


def nvfp4(case, swap=False, ignore_global=False):
    roles, _ = decode_case(case)
    rows, cols = case["logical"]["shape"][:2]
    shape = roles["weight_scale"][2]
    s = shape[1] if len(shape) >= 2 else 1
    weight = np.frombuffer(roles["weight"][0], dtype=np.uint8)
    bscale = np.frombuffer(roles["weight_scale"][0], dtype=np.uint8)
    g = F32(1.0) if ignore_global else as_f32(roles["weight_scale_2"][0])[0]
    r = np.arange(rows).reshape(-1, 1)
    c = np.arange(cols).reshape(1, -1)
    byte = weight[r * (cols // 2) + c // 2]
    high = (c % 2 == 1) != swap
    nib = np.where(high, byte >> 4, byte & 15)
    bs = E4M3[bscale[r * s + np.minimum(s - 1, c // 16)]]
    return put_logical(case["logical"]["dtype"], (bs * e2m1(nib)) * g)


DECODERS = {
    "fp8-rowwise": (fp8_rowwise, [dict(axis="col"), dict(ignore=True)]),
    "fp8-rowwise-keepdim": (fp8_rowwise, [dict(axis="col"), dict(ignore=True)]),
    "fp8-scaled-scalar": (
        fp8_scalar,
        [dict(fold=True), dict(ignore=True), dict(round_scale=False)],
    ),
    "fp8-scaled-scalar-weight-only": (
        fp8_scalar,
        [dict(fold=True), dict(ignore=True), dict(round_scale=False)],
    ),
    "mxfp8": (mxfp8, [dict(block=16)]),
    "nvfp4-w4a4": (nvfp4, [dict(swap=True), dict(ignore_global=True)]),
}


# ---- the regenerated source and the producers ----------------------------

M64 = (1 << 64) - 1


def splitmix(state):
    state = (state + 0x9E3779B97F4A7C15) & M64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return state, z ^ (z >> 31)


def source(seed, rows, cols, block, dtype):
    state = seed
    out = np.empty(rows * cols, dtype=np.float64)
    for r in range(rows):
        for c in range(cols):
            state, z = splitmix(state)
            p = (3 * r + 5 * (c // block)) % 9 - 4
            out[r * cols + c] = float((z >> 40) - (1 << 23)) * 2.0 ** (p - 23)
    return round_to(dtype, out.astype(F32))


def produce(fixture, case):
    """The role bits a producer of the encoding writes for this case."""
    dtype = case["logical"]["dtype"]
    rows, cols = case["logical"]["shape"]
    seed = SEEDS[fixture]
    if fixture.startswith("fp8-rowwise"):
        x = source(seed, rows, cols, cols, dtype).reshape(rows, cols)
        amax = np.abs(x).max(axis=1)
        scale = np.where(amax > 0, amax / F32(448.0), F32(1.0)).astype(F32)
        data = quant_e4m3(x / scale.reshape(-1, 1))
        return {"data": data.tobytes(), "scale": scale.astype("<f4").tobytes()}
    if fixture.startswith("fp8-scaled-scalar"):
        x = source(seed, rows, cols, cols, dtype)
        ws = F32(np.abs(x).max() / F32(448.0))
        out = {"data": quant_e4m3(x / ws).tobytes(), "weight_scale": np.array([ws], "<f4").tobytes()}
        if fixture == "fp8-scaled-scalar":
            _, z = splitmix(seed ^ 0xAC71)
            act = F32(((z >> 41) + (1 << 23)) * 2.0**-21)
            out["input_scale"] = np.array([act / F32(448.0)], "<f4").tobytes()
        return out
    if fixture == "mxfp8":
        x = source(seed, rows, cols, 32, dtype).reshape(rows, cols // 32, 32)
        amax = np.abs(x).max(axis=2)
        _, e = np.frexp(amax)
        biased = np.where(amax > 0, np.clip(e - 1 - 8 + 127, 0, 254), 127)
        inv = np.ldexp(F32(1.0), (127 - biased).astype(np.int32)).astype(F32)
        data = quant_e4m3(x * inv[:, :, None])
        return {"data": data.tobytes(), "scale": biased.astype(np.uint8).tobytes()}
    if fixture == "nvfp4-w4a4":
        x = source(seed, rows, cols, 16, dtype).reshape(rows, cols // 16, 16)
        g = F32(np.abs(x).max() / (F32(448.0) * F32(6.0)))
        amax = np.abs(x).max(axis=2)
        bscale = quant_e4m3(amax / F32(6.0) / g).reshape(rows, cols // 16)
        den = (E4M3[bscale] * g).astype(F32)
        q = np.where(den[:, :, None] != 0, x / den[:, :, None], F32(0.0))
        nib = quant_e2m1(q).reshape(rows, cols)
        weight = (nib[:, 0::2] | (nib[:, 1::2] << 4)).astype(np.uint8)
        return {
            "weight": weight.tobytes(),
            "weight_scale": bscale.astype(np.uint8).tobytes(),
            "weight_scale_2": np.array([g], "<f4").tobytes(),
        }
    raise AssertionError(fixture)


# ---- tests ---------------------------------------------------------------


def test_every_fixture_is_present_and_nothing_else():
    assert sorted(p.stem for p in MINED.glob("*.json")) == sorted(FIXTURES)


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_structure_and_canonical_length(name):
    raw, doc = load(name)
    length, cases, shape, roles = FIXTURES[name]
    assert len(raw) == length
    canonical = json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=True)
    assert canonical.encode() == raw
    assert list(doc) == ["cases"]
    assert [(c["name"], c["logical"]["dtype"]) for c in doc["cases"]] == cases
    for case in doc["cases"]:
        assert case["logical"]["shape"] == shape
        assert {k: (v["dtype"], v["shape"]) for k, v in case["roles"].items()} == roles
        got_roles, expect = decode_case(case)
        size = {"f32": 4, "bf16": 2, "f16": 2}[case["logical"]["dtype"]]
        assert len(expect) == size * int(np.prod(shape))
        for bits, dtype, rshape in got_roles.values():
            esize = {"f32": 4, "u8": 1, "f8_e4m3fn": 1}[dtype]
            assert len(bits) == esize * int(np.prod(rshape, dtype=np.int64))


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_expected_bits_are_the_reference_decoding(name):
    _, doc = load(name)
    decode, _ = DECODERS[name]
    for case in doc["cases"]:
        _, expect = decode_case(case)
        assert decode(case) == expect, case["name"]


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_every_wrong_decoder_is_caught(name):
    _, doc = load(name)
    decode, wrong = DECODERS[name]
    for variant in wrong:
        outcomes = [decode(case, **variant) for case in doc["cases"]]
        expects = [decode_case(case)[1] for case in doc["cases"]]
        assert any(o != e for o, e in zip(outcomes, expects)), (name, variant)


def test_scale_kept_in_binary32_shows_only_in_narrow_cases():
    # An f32 case cannot tell the two apart; the bf16 and f16 twins must.
    for name in ("fp8-scaled-scalar", "fp8-scaled-scalar-weight-only"):
        _, doc = load(name)
        for case in doc["cases"]:
            same = fp8_scalar(case, round_scale=False) == decode_case(case)[1]
            assert same == (case["logical"]["dtype"] == "f32"), case["name"]


@pytest.mark.parametrize("name", sorted(FIXTURES))
def test_role_bits_are_the_quantised_source(name):
    _, doc = load(name)
    for case in doc["cases"]:
        roles, _ = decode_case(case)
        produced = produce(name, case)
        assert sorted(produced) == sorted(roles)
        for role, bits in produced.items():
            assert bits == roles[role][0], (case["name"], role)


def test_quantisers_round_to_nearest_even_and_saturate():
    # e4m3fn: 1 + 1/16 lies halfway between 1 and 1.125 and goes to the even
    # mantissa; 464 lies halfway to the NaN pattern and saturates at 448.
    assert list(quant_e4m3(np.array([1.0625, 1.1875, 464.0, -1000.0, 2.0**-10, 3 * 2.0**-10], F32))) == [
        0x38, 0x3A, 0x7E, 0xFE, 0x00, 0x02]
    # e2m1: 0.25 -> 0, 0.75 -> 1.0, 2.5 -> 2.0, 5 -> 4, above 6 saturates.
    assert list(quant_e2m1(np.array([0.25, 0.75, 2.5, 5.0, 9.0, -0.75], F32))) == [0, 2, 4, 6, 7, 10]
