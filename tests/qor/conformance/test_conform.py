"""`qor conform` held to a decoder written apart, in numpy, from the formats
alone: every arm's verdict, failure count and first failing case on every
committed fixture must come out of qor exactly as this decoder predicts, and
the whole report is compared line for line."""
import base64
import hashlib
import json
import pathlib
import re

import numpy as np
import pytest

from conftest import run

MINED = pathlib.Path(__file__).resolve().parents[3] / "vectors" / "mined"

SUMMARY_ALL = (
    "7 implementations QUALIFIED bit-for-bit, 13 deliberately-wrong arms correctly refused, "
    "4 vectorless specs refused executable qualification"
)
REMEDY = (
    "  remedy: producer-mine raw role bytes + raw expected logical bytes and bank them as this spec's "
    "`vectors` ObjectRef — the spec digest changes, which is the point (an immutable object gained "
    "normative content)."
)

# ---- element formats and narrowing, bit by bit ----------------------------


def e4m3fn(b):
    b = np.asarray(b, dtype=np.int64)
    sign = np.where(b & 0x80, -1.0, 1.0)
    e = (b >> 3) & 15
    m = b & 7
    mag = np.where(e > 0, (1.0 + m / 8.0) * np.exp2(e - 7.0), m * 2.0**-9)
    out = (sign * mag).astype(np.float32)
    return np.where((b & 0x7F) == 0x7F, np.copysign(np.float32(np.nan), sign).astype(np.float32), out)


def e8m0(g):
    g = np.asarray(g, dtype=np.int64)
    return np.where(g == 255, np.float32(np.nan), np.exp2(g - 127.0).astype(np.float32)).astype(np.float32)


def e2m1(n):
    n = np.asarray(n, dtype=np.int64)
    mag = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0], dtype=np.float32)[n & 7]
    return np.where(n & 8, -mag, mag).astype(np.float32)


def round_half_even(bits, shift):
    kept = bits >> shift
    rest = bits & ((1 << shift) - 1)
    half = 1 << (shift - 1)
    return kept + ((rest > half) | ((rest == half) & ((kept & 1) == 1)))


def f16_bits(x):
    u = np.asarray(x, dtype=np.float32).reshape(-1).view(np.uint32).astype(np.int64)
    sign = (u >> 16) & 0x8000
    a = u & 0x7FFFFFFF
    normal = round_half_even(a - ((127 - 15) << 23), 13)
    shift = np.clip(126 - (a >> 23), 1, 30)
    sub = round_half_even((a & 0x7FFFFF) | 0x800000, shift)
    h = np.select(
        [a > 0x7F800000, a >= 0x47800000, a >= 0x38800000, a >= 0x33000000],
        [0x7E00, 0x7C00, normal, sub],
        0,
    )
    return (sign | h).astype(np.uint16)


def bf16_bits(x):
    u = np.asarray(x, dtype=np.float32).reshape(-1).view(np.uint32).astype(np.int64)
    nan = (u & 0x7FFFFFFF) > 0x7F800000
    return np.where(nan, u >> 16, (u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def put_logical(dtype, x):
    if dtype == "f16":
        return f16_bits(x).astype("<u2").tobytes()
    if dtype == "bf16":
        return bf16_bits(x).astype("<u2").tobytes()
    return np.asarray(x, dtype=np.float32).reshape(-1).astype("<f4").tobytes()


def widen(dtype, k):
    """k rounded to the logical dtype and back to binary32."""
    if dtype == "bf16":
        return (bf16_bits(k).astype(np.uint32) << 16).view(np.float32)[0]
    if dtype == "f16":
        h = int(f16_bits(k)[0])
        e, m = (h >> 10) & 31, h & 1023
        mag = m * 2.0**-24 if e == 0 else (1024 + m) * 2.0 ** (e - 25)
        return np.float32(-mag if h & 0x8000 else mag)
    return np.float32(k)


# ---- the decoders ---------------------------------------------------------


def roles_of(case):
    return {k: (base64.b64decode(v["bits"], validate=True), v["shape"]) for k, v in case["roles"].items()}


def f32_role(bits):
    return np.frombuffer(bits, dtype="<f4").astype(np.float32)


def grid(case):
    shape = case["logical"]["shape"]
    return (shape[0], shape[1]) if len(shape) >= 2 else None


def rowwise(case, by_column=False, ignore=False):
    roles, g = roles_of(case), grid(case)
    if g is None or not {"data", "scale"} <= roles.keys():
        return None
    rows, cols = g
    d = e4m3fn(np.frombuffer(roles["data"][0], dtype=np.uint8)[: rows * cols]).reshape(rows, cols)
    scale = f32_role(roles["scale"][0])
    if not ignore:
        d = d * (scale[np.arange(cols) % rows][None, :] if by_column else scale[:rows][:, None])
    return put_logical(case["logical"]["dtype"], d)


def scalar(case, fold=False, ignore=False, round_scale=True):
    roles, dtype = roles_of(case), case["logical"]["dtype"]
    if not {"data", "weight_scale"} <= roles.keys():
        return None
    k = np.float32(1.0) if ignore else f32_role(roles["weight_scale"][0])[0]
    if fold:
        if "input_scale" not in roles:
            return None
        k = np.float32(k * f32_role(roles["input_scale"][0])[0])
    if round_scale:
        k = widen(dtype, k)
    return put_logical(dtype, e4m3fn(np.frombuffer(roles["data"][0], dtype=np.uint8)) * np.float32(k))


def second_dim(shape):
    return shape[1] if len(shape) >= 2 else 1


def mx(case, block=32):
    roles, g = roles_of(case), grid(case)
    if g is None or not {"data", "scale"} <= roles.keys():
        return None
    rows, cols = g
    s = second_dim(roles["scale"][1])
    r, c = np.arange(rows)[:, None], np.arange(cols)[None, :]
    scale = np.frombuffer(roles["scale"][0], dtype=np.uint8)[r * s + np.minimum(s - 1, c // block)]
    data = np.frombuffer(roles["data"][0], dtype=np.uint8)[r * cols + c]
    return put_logical(case["logical"]["dtype"], e8m0(scale) * e4m3fn(data))


def nv(case, swap=False, no_global=False):
    roles, g = roles_of(case), grid(case)
    if g is None or not {"weight", "weight_scale", "weight_scale_2"} <= roles.keys():
        return None
    rows, cols = g
    s = second_dim(roles["weight_scale"][1])
    glob = np.float32(1.0) if no_global else f32_role(roles["weight_scale_2"][0])[0]
    r, c = np.arange(rows)[:, None], np.arange(cols)[None, :]
    packed = np.frombuffer(roles["weight"][0], dtype=np.uint8)[r * (cols // 2) + c // 2]
    high = (c % 2 == 1) != swap
    nibble = np.where(high, packed >> 4, packed & 15)
    block = e4m3fn(np.frombuffer(roles["weight_scale"][0], dtype=np.uint8)[r * s + np.minimum(s - 1, c // 16)])
    return put_logical(case["logical"]["dtype"], (block * e2m1(nibble)) * glob)


ARMS = {
    "mxfp8/1": [("mxfp8", mx, {}, True), ("mxfp8:block-16", mx, {"block": 16}, False)],
    "nvfp4-w4a4/1": [
        ("nvfp4", nv, {}, True),
        ("nvfp4:nibbles-swapped", nv, {"swap": True}, False),
        ("nvfp4:global-scale-ignored", nv, {"no_global": True}, False),
    ],
    "fp8-rowwise/1": [
        ("fp8-rowwise", rowwise, {}, True),
        ("fp8-rowwise:scale-by-column", rowwise, {"by_column": True}, False),
        ("fp8-rowwise:scale-ignored", rowwise, {"ignore": True}, False),
    ],
    "fp8-scaled-scalar/1": [
        ("fp8-scaled-scalar", scalar, {}, True),
        ("fp8-scaled-scalar:input-scale-folded", scalar, {"fold": True}, False),
        ("fp8-scaled-scalar:scale-ignored", scalar, {"ignore": True}, False),
        ("fp8-scaled-scalar:f32-math", scalar, {"round_scale": False}, False),
    ],
}

# ---- the report a correct qor must print ----------------------------------


def hexish(b):
    return b[:12].hex() + (f"… ({len(b)} B)" if len(b) > 12 else "")


def arm_lines(name, decode, kw, correct, cases):
    failures = []
    for case in cases:
        got = decode(case, **kw)
        want = base64.b64decode(case["expect_logical_bits"])
        if got is None:
            failures.append(f"{case['name']}: decoder produced nothing")
        elif got != want:
            failures.append(f"{case['name']}: {hexish(got)} != expected {hexish(want)}")
    n, head = len(cases), f"    {name:<28}"
    if correct:
        assert not failures, (name, failures[:3])
        return [f"{head} QUALIFIED {n}/{n} cases bit-for-bit"], (1, 0)
    assert failures, f"{name} is not caught by the vectors"
    first = failures[0] if len(failures[0]) <= 60 else failures[0][:60] + "…"
    return [f"{head} refused {len(failures)}/{n} cases (correct — {first})"], (0, 1)


def fixtures_by_ref():
    out = {}
    for path in MINED.glob("*.json"):
        raw = path.read_bytes()
        out["sha256:" + hashlib.sha256(raw).hexdigest()] = json.loads(raw)["cases"]
    return out


@pytest.fixture(scope="module")
def seeds():
    """(alias, spec id, vectors id or None) from `qor registry`, in registry order."""
    r = run("registry")
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines()[1:]:
        m = re.fullmatch(r"  (\S+) +(sha256:[0-9a-f]{64})  roles=\[.*\] (?:vectors=(sha256:[0-9a-f]{64})|VECTORLESS .*)", line)
        assert m, line
        out.append(m.groups())
    assert len(out) == 11
    return out


def expected_report(seeds, selected):
    by_ref = fixtures_by_ref()
    lines, qualified, refused, vectorless = [], 0, 0, 0
    for alias, spec_id, vectors in seeds:
        if not selected(alias, spec_id):
            continue
        lines.append(f"{alias} {spec_id}")
        if vectors is None:
            lines.append(f"  VECTORS_REQUIRED: spec {spec_id} is vectorless: store/inspect only, "
                         "never executable qualification")
            lines.append(REMEDY)
            vectorless += 1
            continue
        if alias == "plain/1":  # its three cases are built in code, not mined
            lines += ["  geometry: 3 cases conform to the spec's roles",
                      f"    {'plain':<28} QUALIFIED 3/3 cases bit-for-bit"]
            qualified += 1
            continue
        cases = by_ref[vectors]
        lines.append(f"  geometry: {len(cases)} cases conform to the spec's roles")
        for name, decode, kw, correct in ARMS[alias]:
            more, (q, f) = arm_lines(name, decode, kw, correct, cases)
            lines += more
            qualified, refused = qualified + q, refused + f
    lines += ["", f"{qualified} implementations QUALIFIED bit-for-bit, {refused} deliberately-wrong arms "
              f"correctly refused, {vectorless} vectorless specs refused executable qualification"]
    return "\n".join(lines) + "\n"


def test_every_committed_fixture_is_cited_by_a_seed(seeds):
    cited = {v for _, _, v in seeds if v}
    assert set(fixtures_by_ref()) <= cited


def test_whole_run_matches_the_independent_decoder(seeds):
    r = run("conform")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected_report(seeds, lambda alias, spec_id: True)
    assert r.stdout.endswith("\n" + SUMMARY_ALL + "\n")


@pytest.mark.parametrize(
    "pick, taken",
    [
        ("family", 2),  # every seed of fp8-rowwise/1 and no other
        ("prefix", 1),  # a digest prefix selects by spec
        ("sha256:", 11),
        ("", 11),
        ("full id", 1),  # given as printed; the dispatcher hands the bare digest on
    ],
)
def test_seed_filter(seeds, pick, taken):
    mx_id = next(s for a, s, _ in seeds if a == "mxfp8/1")
    word = {"family": "fp8-rowwise/1", "prefix": mx_id[:19], "full id": mx_id}.get(pick, pick)
    probe = word[7:] if pick == "full id" else word
    selected = lambda alias, spec_id: probe == alias or probe in spec_id  # noqa: E731
    assert sum(selected(a, s) for a, s, _ in seeds) == taken
    r = run("conform", word)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected_report(seeds, selected)


@pytest.mark.parametrize("word, shown", [("nope", 'Some("nope")'), ('fp8"x\\', 'Some("fp8\\"x\\\\")'),
                                         ("FP8-ROWWISE/1", 'Some("FP8-ROWWISE/1")')])
def test_seed_filter_without_a_match(word, shown):
    r = run("conform", word)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", f"no seed matches {shown}\n")


def test_numpy_narrowing_agrees_with_the_formats():
    # Ties to even, overflow past 65504, subnormals and signed NaNs.
    xs = np.array([1.0, 65504.0, 65520.0, 2.0**-24, 2.0**-25, 3 * 2.0**-25, -(2.0**-26), np.inf], np.float32)
    assert list(f16_bits(xs)) == [0x3C00, 0x7BFF, 0x7C00, 0x0001, 0x0000, 0x0002, 0x8000, 0x7C00]
    assert list(f16_bits(e4m3fn([0x7F, 0xFF]))) == [0x7E00, 0xFE00]
    assert list(bf16_bits(e4m3fn([0x7F, 0xFF]))) == [0x7FC0, 0xFFC0]
    assert list(bf16_bits(np.array([1 + 2.0**-8, 1 + 3 * 2.0**-8], np.float32))) == [0x3F80, 0x3F82]
    finite = np.arange(0x7C00, dtype=np.uint16).view(np.float16).astype(np.float32)
    assert (f16_bits(finite) == np.arange(0x7C00)).all()
