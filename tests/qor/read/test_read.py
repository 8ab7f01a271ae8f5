"""The read words of qor and the projection words, run against real stores.

Checkpoints are built here from first principles: part bytes are stored as
blobs with `qor fill` (one process for a checkpoint's blobs), the header is written in its diagnostic form and
encoded with `qor cbor encode`, the manifest is canonical JSON admitted with
`qor store admit-file`. Every digest the words print is recomputed here
from the bytes the test chose.
"""
import fcntl
import hashlib
import json
import os
import re
import subprocess
import threading
import time

import pytest

from conftest import QOR, asan_env, blob_path, ok, refused, run, sha


def canonical(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


def noise(seed, n):
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < n:
        out += block
        block = hashlib.sha256(block).digest()
    return bytes(out[:n])


SAME = {"carrier": {"t": "same_as_logical"}, "shape": {"t": "same"}}
# One role: the tensor's bytes as they are.
PLAIN = {"logical_dtypes": ["u8"], "roles": {"value": SAME}}
# Two roles, so a tensor has two parts ("data" before "scale").
PAIR = {"logical_dtypes": ["u8"],
        "roles": {"data": SAME, "scale": {"carrier": {"dtypes": ["u8"], "t": "set"}, "shape": {"t": "same"}}}}


class Store:
    """A store root and the checkpoints written into it."""

    def __init__(self, root):
        self.root = root
        ok("store", "init", root)
        self.n = 0
        self.pending = []

    def blob(self, data):
        ref = self.later(data)
        self.fill()
        return ref

    def later(self, data):
        """The [id, length] of `data`, stored with the next manifest's own blobs: each `qor` started
        costs the sanitizer's start and exit, so a checkpoint's blobs go in with one `qor fill`."""
        self.pending.append(data)
        return [f"sha256:{sha(data)}", len(data)]

    def fill(self):
        """Stores the blobs set aside by `later`, in the order they were."""
        listed, rows = f"{self.root}.fill", []
        for data in self.pending:
            self.n += 1
            path = f"{self.root}.in{self.n}"
            with open(path, "wb") as f:
                f.write(data)
            rows.append((sha(data), len(data), path))
        with open(listed, "w") as f:
            f.writelines(f"{d} {n} {path}\n" for d, n, path in rows)
        ok("fill", self.root, listed)
        for _, _, path in rows:
            os.unlink(path)
        os.unlink(listed)
        self.pending = []

    def manifest(self, entries):
        """entries: {path: (kind, data)}; returns the manifest's bare digest."""
        rows = []
        for path in sorted(entries):
            kind, data = entries[path]
            d, n = self.later(data)
            rows.append({"blob": {"length": n, "sha256": d[7:]}, "kind": kind, "path": path})
        self.fill()
        doc = canonical({"entries": rows})
        path = f"{self.root}.manifest"
        with open(path, "wb") as f:
            f.write(doc)
        ok("store", "admit-file", self.root, "manifest", sha(doc), len(doc), path)
        return sha(doc)

    def checkpoint(self, tensors, files=None):
        """tensors: [(component, key, [(role, bytes, segment size)])] in header
        order. Returns (manifest digest, header bytes, expected fill digest,
        expected byte total)."""
        specs = []
        for _, _, parts in tensors:
            spec = PLAIN if len(parts) == 1 else PAIR
            if spec not in specs:
                specs.append(spec)
        components = []
        fill = hashlib.sha256()
        total = 0
        for comp, key, parts in tensors:
            rows = []
            for role, data, seg in parts:
                fill.update(data)
                total += len(data)
                if len(data) <= 256:
                    body = {"inline_hex": data.hex()}
                else:
                    body = {"segments": [self.later(data[i:i + seg]) for i in range(0, len(data), seg)]}
                rows.append([role, "u8", [len(data)], body])
            spec = PLAIN if len(parts) == 1 else PAIR
            row = [key, "u8", [len(parts[0][1])], spec, rows]
            for c in components:
                if c[0] == comp:
                    c[1].append(row)
                    break
            else:
                components.append([comp, [row]])
        header = None
        # Encodings are listed by encoding id, which only the encoder knows.
        for order in (specs, specs[::-1]):
            diag = {"assets": [], "configs": [], "format": "vasktensors/1", "encodings": order,
                    "components": [[c, [[k, d, s, order.index(sp), p] for k, d, s, sp, p in ts]]
                                   for c, ts in components]}
            src = f"{self.root}.diag.json"
            with open(src, "wb") as f:
                f.write(canonical(diag))
            r = run("cbor", "encode", src, "--out", f"{self.root}.hdr")
            if r.returncode == 0:
                header = open(f"{self.root}.hdr", "rb").read()
                break
        assert header is not None, r.stderr
        entries = {"model.vasktensors": ("vasktensors", header)}
        for path, data in (files or {}).items():
            entries[path] = ("file", data)
        return self.manifest(entries), header, fill.hexdigest(), total


def lines(r):
    return r.stdout.splitlines()


def field(r, label):
    for line in lines(r):
        if line.startswith(label):
            return line[len(label):]
    raise AssertionError(f"no {label!r} in {r.stdout!r}")


# A checkpoint of two components: an inline part, a part of three small
# segments, a two-part tensor and a last tensor in a second component.
def build_model(path):
    s = Store(str(path))
    big = noise("unet/big", 3000)
    tensors = [
        ("unet", "tiny", [("value", noise("tiny", 16), 0)]),
        ("unet", "big", [("value", big, 1024)]),
        ("unet", "pair", [("data", noise("pair/data", 600), 512), ("scale", noise("pair/scale", 600), 4096)]),
        ("vae", "last", [("value", noise("vae/last", 300), 4096)]),
    ]
    m, header, fill, total = s.checkpoint(tensors, files={"readme.md": b"# model\n"})
    return {"store": s, "root": s.root, "manifest": m, "header": header, "fill": fill, "total": total,
            "big": big, "tensors": tensors}


# Shared by the tests that leave the store as they found it.
@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return build_model(tmp_path_factory.mktemp("shared") / "store")


# For the tests that damage objects, rewrite records or leave markers.
@pytest.fixture
def own_model(tmp_path):
    return build_model(tmp_path / "store")


# ---- read transform ------------------------------------------------------------------

TRANSFORM = """\
the ONE fill-transform implementation \u2014 decomposition is arithmetic, not a walk

h3 fused qkv, 56 head-major groups, [21504, 5376] bf16
  runs     56  bytes  77070336  mean run  1376256 B  class long-run
contiguous 1x1-conv to_qkv (groups=1)
  runs      1  bytes   1048576  mean run  1048576 B  class long-run
per-element gather class (unit 2 B)
  runs   8192  bytes     16384  mean run        2 B  class gather
     gather-class: planned as real work (v1 measured 0.12 GiB/s), never free

block-granularity boundary rule:
  unit  32 el over 32-el blocks: fill-applicable
  unit  64 el over 32-el blocks: fill-applicable
  unit  16 el over 32-el blocks: REFUSED PERMUTE_NOT_BLOCK_GRANULAR
"""


def test_transform_report_is_pinned():
    r = run("read", "transform")
    assert (r.returncode, r.stdout, r.stderr) == (0, TRANSFORM, "")


def test_transform_takes_exactly_two_words():
    assert run("read", "transform", "x").returncode == 2


# ---- read plan -----------------------------------------------------------------------

def test_plan_reports_totals_contract_and_first_items(model):
    r = run("read", "plan", model["root"], model["manifest"])
    assert r.returncode == 0, r.stderr
    out = lines(r)
    io = model["total"] - 16
    # One item per segment: 1 inline + 3 + 2 + 1 + 1.
    assert out[0] == f"items:      8 covering {model['total']} B ({io} B disk leg)"
    assert out[1] == "inline:     1 parts, 16 B out of the header \u2014 zero I/O, still in the plan and in order"
    assert out[2] == "order:      construction"
    assert out[3] == "contract:   reversed caller traversal plans in its own order: YES"
    assert out[4:] == [
        "  dest[0] unet/tiny#value +0 16 B",
        "  dest[1] unet/big#value +16 1024 B",
        "  dest[2] unet/big#value +1040 1024 B",
        "  dest[3] unet/big#value +2064 952 B",
        "  dest[4] unet/pair#data +3016 512 B",
        "  dest[5] unet/pair#data +3528 88 B",
    ]


def test_plan_window_cuts_segments_and_zero_keeps_them(model):
    r = ok("read", "plan", model["root"], model["manifest"], "--window", "400")
    # Every segment is cut at 400 B: 1 + (3 + 3 + 3) + (2 + 1) + 2 + 1 items.
    assert lines(r)[0].startswith("items:      16 covering")
    assert lines(r)[4:] == ["  dest[0] unet/tiny#value +0 16 B", "  dest[1] unet/big#value +16 400 B",
                            "  dest[2] unet/big#value +416 400 B", "  dest[3] unet/big#value +816 224 B",
                            "  dest[4] unet/big#value +1040 400 B", "  dest[5] unet/big#value +1440 400 B"]
    assert lines(ok("read", "plan", model["root"], model["manifest"], "--window", "0"))[0].startswith(
        "items:      8 covering")
    # A malformed number is refused, never read as the default.
    r = run("read", "plan", model["root"], model["manifest"], "--window", "12k")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == '--window takes a byte count, not "12k"\n'


def test_plan_with_a_single_inline_tensor(tmp_path):
    s = Store(str(tmp_path / "s"))
    m, *_ = s.checkpoint([("c", "t", [("value", b"\x07" * 9, 0)])])
    r = ok("read", "plan", s.root, "sha256:" + m)
    assert lines(r) == ["items:      1 covering 9 B (0 B disk leg)",
                        "inline:     1 parts, 9 B out of the header \u2014 zero I/O, still in the plan and in order",
                        "order:      construction",
                        "contract:   reversed caller traversal plans in its own order: YES",
                        "  dest[0] c/t#value +0 9 B"]


# ---- loading --------------------------------------------------------------------------

def test_manifest_word_forms(model):
    root, m = model["root"], model["manifest"]
    bare = ok("read", "plan", root, m).stdout
    assert ok("read", "plan", root, "sha256:" + m).stdout == bare
    assert ok("read", "plan", root, "sha256:sha256:" + m).stdout == bare
    absent = "ab" * 32
    r = run("read", "plan", root, absent)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"REFUSED OBJECT_ABSENT: manifest sha256:{absent} is absent\n")


@pytest.mark.parametrize("word", ["../../../etc/passwd", "AB" * 32, "ab" * 31, "sha256:", ""])
def test_malformed_manifest_words_refused_before_any_path(model, word):
    for verb in ("plan", "stream", "fill", "verify-fill", "lease", "prove"):
        r = run("read", verb, model["root"], word)
        assert r.returncode == 1
        assert r.stderr.startswith("REFUSED MALFORMED_DIGEST: manifest: "), r.stderr
        assert r.stdout == ""
    r = run("materialize", model["root"], word, "readme.md", "/tmp/never")
    assert r.stderr.startswith("REFUSED MALFORMED_DIGEST: manifest: ")
    r = run("checkout", model["root"], word, "/tmp/never")
    assert r.stderr.startswith("REFUSED MALFORMED_DIGEST: manifest: ")


def test_plain_file_manifest_is_refused_by_read_words_and_checked_out(tmp_path):
    s = Store(str(tmp_path / "s"))
    m = s.manifest({"a/b.txt": ("file", b"hello"), "c.txt": ("file", b"world!")})
    for verb in ("plan", "stream", "fill", "verify-fill", "lease", "prove"):
        r = run("read", verb, s.root, m)
        assert r.returncode == 1
        assert r.stderr.startswith(f"REFUSED ATTACHMENT_CARDINALITY: sha256:{m} has no vasktensors entry"), r.stderr
    r = run("read", "span", s.root, m, "c", "t", "value", 0, 1)
    assert r.returncode == 1 and "ATTACHMENT_CARDINALITY" in r.stderr
    dest = tmp_path / "out"
    r = ok("checkout", s.root, m, dest, "--no-symlink")
    assert lines(r) == [f"dest:       {dest}", "checkout:   1 dirs, 0 symlinks, 2 copies, 11 B",
                        "vasktensors: 0 validated headers; payload segments remain CAS-only"]
    assert (dest / "a" / "b.txt").read_bytes() == b"hello"


# ---- fill digests -----------------------------------------------------------------------

def test_stream_fill_and_verify_fill_agree_with_the_bytes(model):
    root, m, fill = model["root"], model["manifest"], model["fill"]
    stream = ok("read", "stream", root, m)
    filled = ok("read", "fill", root, m)
    verify = ok("read", "verify-fill", root, m)
    for r in (stream, filled, verify):
        assert lines(r)[-1] == f"fill sha256:{fill}"
    assert lines(verify)[0].startswith(f"sequential: {model['total']} B in ")
    rev = ok("read", "verify-fill", root, m, "--order", "reverse")
    reverse = hashlib.sha256()
    for _, _, parts in reversed(model["tensors"]):
        for _, data, _ in parts:
            reverse.update(data)
    assert lines(rev)[-1] == f"fill sha256:{reverse.hexdigest()}" != f"fill sha256:{fill}"
    # Any other --order is refused.
    r = run("read", "verify-fill", root, m, "--order", "Reverse")
    assert (r.returncode, r.stderr) == (1, 'REFUSED UNKNOWN_FIELD: --order "Reverse" is not reverse\n')


def test_stream_report(model):
    root, m, total = model["root"], model["manifest"], model["total"]
    r = ok("read", "stream", root, m)
    out = lines(r)
    assert out[0] == "order:      construction"
    assert out[1] == "ring:       4 slots x 16777216 B, 4 readers, 1 batches"
    assert re.fullmatch(rf"filled:     8 items, {total} B \({total - 16} B disk leg\) in \d+ ms", out[2])
    assert re.fullmatch(r"throughput: (\d+\.\d{3}|inf) GB/s \((\d+|inf) MiB/s\) over the disk leg", out[3])
    assert out[4] == "peak buf:   67108864 B (caller-owned ring)"
    assert re.fullmatch(r"digest:     \d+ ms OUTSIDE the read clock \(our sha256, not the read\)", out[5])
    assert len(out) == 7


def test_stream_small_slots_reuse_one_slot_and_count_batches(model):
    root, m, fill = model["root"], model["manifest"], model["fill"]
    # Items of 16, 1024, 1024, 952, 512, 88, 600, 300 B with a window of
    # 1024: slots of 1100 B hold [16,1024] [1024] [952] [512,88] [600,300].
    r = ok("read", "stream", root, m, "--slots", "1", "--slot-bytes", "1100", "--workers", "0", "--window", "1024")
    assert lines(r)[1] == "ring:       1 slots x 1100 B, 0 readers, 5 batches"
    assert lines(r)[4] == "peak buf:   1100 B (caller-owned ring)"
    assert lines(r)[-1] == f"fill sha256:{fill}"
    r = ok("read", "stream", root, m, "--no-digest")
    assert not any(l.startswith(("digest:", "fill sha256:")) for l in lines(r))


@pytest.mark.parametrize("flags,message", [
    (["--slots", "0"], "REFUSED BUFFER_SIZE: a slot ring needs at least one slot\n"),
    (["--slot-bytes", "0"], "REFUSED BUFFER_SIZE: every slot must be the same non-zero length; got [0, 0, 0, 0]\n"),
    (["--slot-bytes", "1000", "--window", "0"],
     "REFUSED BUFFER_SIZE: one plan item is 1024 B and the slot is 1000 B \u2014 a slot cannot hold a single item; "
     "use a larger slot or a smaller transfer window\n"),
    (["--slots", "4294967296", "--slot-bytes", "4294967296"],
     "REFUSED ARITH_OVERFLOW: a ring of 4294967296 slots x 4294967296 B overflows\n"),
])
def test_stream_ring_shapes_refused_before_allocation(model, flags, message):
    r = run("read", "stream", model["root"], model["manifest"], *flags)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)
    # The lease was released: no marker is left behind.
    assert os.listdir(os.path.join(model["root"], "tmp", "leases")) == []


# Sanitizer builds must be told that a failed allocation returns null.
NULL_ON_FAILURE = asan_env("allocator_may_return_null=1")


def test_stream_ring_that_cannot_be_allocated_is_a_refusal(model):
    r = run("read", "stream", model["root"], model["manifest"], "--slots", "1048576", "--slot-bytes", "1099511627776",
            env=NULL_ON_FAILURE)
    assert r.returncode == 1
    # (A sanitizer build warns on its own line first.)
    assert r.stderr.splitlines()[-1].startswith(
        "REFUSED SIZE_CAP: the slot ring of 1152921504606846976 B cannot be allocated"), r.stderr


def test_fill_report_and_batches(model):
    root, m, total, fill = model["root"], model["manifest"], model["total"], model["fill"]
    r = ok("read", "fill", root, m)
    out = lines(r)
    assert out[:3] == ["order:      construction", "workers:    4   window 16777216 B   ring 268435456 B",
                       "batches:    1"]
    assert re.fullmatch(rf"filled:     8 items, {total} B \({total - 16} B disk leg\) in \d+ ms", out[3])
    # Read time is kept in nanoseconds: never an infinite rate.
    assert re.fullmatch(r"throughput: \d+\.\d{3} GB/s \(\d+ MiB/s\) over the disk leg", out[4]), out[4]
    assert out[5] == "peak buf:   268435456 B (caller-owned ring \u2014 Morvelin allocated no destination)"
    assert out[-1] == f"fill sha256:{fill}"
    # Many tiny batches: still a finite rate and the same digest.
    r = ok("read", "fill", root, m, "--ring", "1100", "--window", "1024", "--workers", "0")
    assert lines(r)[1] == "workers:    0   window 1024 B   ring 1100 B"
    assert lines(r)[2] == "batches:    5"
    assert "inf" not in lines(r)[4] and "NaN" not in lines(r)[4]
    assert lines(r)[-1] == f"fill sha256:{fill}"
    # Halves of the buffer hashed beside the reads of the next batch: the
    # same digest, whatever the batch cut, and the batches counted are the
    # plan's cut at the whole buffer, with the digest or without it.
    for ring, batches in (("2048", 3), ("2100", 3), ("4096", 2), ("8191", 1)):
        r = ok("read", "fill", root, m, "--ring", ring, "--window", "1024", "--workers", "2")
        assert lines(r)[-1] == f"fill sha256:{fill}", ring
        assert lines(r)[2] == f"batches:    {batches}", ring
        r = ok("read", "fill", root, m, "--ring", ring, "--window", "1024", "--no-digest")
        assert lines(r)[2] == f"batches:    {batches}", ring
    r = ok("read", "fill", root, m, "--no-digest")
    assert len(lines(r)) == 6


def read_figures(r):
    """(disk-leg bytes, ms, GB/s, MiB/s) of a ring word's report."""
    filled = next(l for l in lines(r) if l.startswith("filled:"))
    rate = next(l for l in lines(r) if l.startswith("throughput:"))
    m = re.fullmatch(r"filled:     \d+ items, \d+ B \((\d+) B disk leg\) in (\d+) ms", filled)
    t = re.fullmatch(r"throughput: (\S+) GB/s \((\S+) MiB/s\) over the disk leg", rate)
    assert m and t, (filled, rate)
    return int(m[1]), int(m[2]), float(t[1]), float(t[2])


@pytest.mark.parametrize("word,flags", [
    ("stream", []),
    ("stream", ["--no-digest"]),
    ("stream", ["--slots", "1", "--slot-bytes", "1100", "--workers", "0", "--window", "1024"]),
    ("fill", []),
    ("fill", ["--no-digest"]),
    ("fill", ["--ring", "1100", "--window", "1024", "--workers", "0"]),
])
def test_read_clock_and_rate_agree_for_a_non_empty_read(model, word, flags):
    # However fast the read, a read that moved bytes took time: the clock
    # never shows 0 ms, the rate is never infinite, and rate x time gives
    # back the disk leg (up to the rounding of the printed figures).
    r = ok("read", word, model["root"], model["manifest"], *flags)
    leg, ms, gbs, mibs = read_figures(r)
    assert leg > 0 and ms >= 1
    assert gbs * 1e9 * ms / 1000 == pytest.approx(leg, abs=0.0005e9 * ms / 1000 + 1)
    assert mibs * 1048576 * ms / 1000 == pytest.approx(leg, abs=0.5 * 1048576 * ms / 1000 + 1)


def test_fill_direct_adds_its_receipt(model):
    r = ok("read", "fill", model["root"], "sha256:" + model["manifest"], "--direct")
    assert lines(r)[0] == ("  RECEIPT buffered-instead-of-direct op=read_fill host \u2014 O_DIRECT requested; the v1 "
                           "buffered baselines are unbeaten and the page cache is what makes warm reloads nearly free "
                           "\u2014 served buffered")
    assert lines(r)[1] == "order:      construction"


def test_fill_item_longer_than_ring_is_refused(model):
    r = run("read", "fill", model["root"], model["manifest"], "--ring", "1000", "--window", "0")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("REFUSED BUFFER_SIZE: one plan item is 1024 B and the slot is 1000 B \u2014 a slot cannot hold "
                        "a single item; use a larger slot or a smaller transfer window\n")
    r = run("read", "fill", model["root"], model["manifest"], "--ring", "18446744073709551615", env=NULL_ON_FAILURE)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1].startswith("REFUSED SIZE_CAP: the fill ring of 18446744073709551615 B"), r.stderr
    assert os.listdir(os.path.join(model["root"], "tmp", "leases")) == []


def segment_files(model):
    diag = json.loads(ok("cbor", "decode", header_file(model)).stdout)
    refs = []
    for _, tensors in diag["components"]:
        for _, _, _, _, parts in tensors:
            for part in parts:
                refs += [d[7:] for d, _ in part[3].get("segments", [])]
    return refs


def header_file(model):
    path = model["root"] + ".header"
    with open(path, "wb") as f:
        f.write(model["header"])
    return path


def test_a_damaged_segment_ends_every_road(own_model):
    model = own_model
    root, m = model["root"], model["manifest"]
    seg = segment_files(model)[0]
    path = blob_path(root, seg)
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        f.write(b"\xff")
    for verb in ("stream", "fill", "verify-fill", "prove"):
        r = run("read", verb, root, m)
        assert r.returncode == 1, (verb, r.stdout)
        assert r.stderr.startswith("REFUSED "), r.stderr
        assert "fill sha256:" not in r.stdout


# ---- read lease and prove --------------------------------------------------------------------

def test_lease_report_and_release(model):
    root, m = model["root"], model["manifest"]
    r = ok("read", "lease", root, "sha256:" + m, "--ready", str(model["root"] + ".ready"))
    out = lines(r)
    assert out[0] == f"manifest:   sha256:{m}"
    assert re.fullmatch(r"hold:       read-\d+-\d+", out[1])
    # The header and the seven segments (3 + 2 + 1 + 1), each pinned once.
    seg_bytes = sum(len(d) for _, _, parts in model["tensors"] for _, d, _ in parts if len(d) > 256)
    assert re.fullmatch(rf"verified:   8 objects, {seg_bytes + len(model['header'])} B in \d+ ms", out[2])
    assert out[3:] == ["rehashed:   0", "released:   explicitly"]
    # No hold of 0 seconds writes a ready file.
    assert not os.path.exists(model["root"] + ".ready")
    assert os.listdir(os.path.join(root, "tmp", "leases")) == []


def marker_locked(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def wait_for(path, proc):
    for _ in range(600):
        if os.path.exists(path) and open(path).read().endswith("\n"):
            return open(path).read().strip()
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.05)
    raise AssertionError("no ready file")


def test_held_lease_is_visible_to_another_process_until_released(model):
    root, m = model["root"], model["manifest"]
    ready = root + ".ready"
    p = subprocess.Popen([QOR, "read", "lease", root, m, "--hold-secs", "3", "--ready", ready],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    hold = wait_for(ready, p)
    marker = os.path.join(root, "tmp", "leases", hold + ".lease")
    # Another process sees the hold's marker, locked by its live owner, and
    # can take a lease of its own beside it.
    assert os.path.exists(marker) and marker_locked(marker)
    other = ok("read", "lease", root, m)
    assert field(other, "hold:       ") != hold
    assert os.path.exists(marker) and marker_locked(marker)
    out, err = p.communicate(timeout=30)
    assert p.returncode == 0, err
    assert f"HOLDING {hold} for 3s pid={p.pid}" in out.splitlines()
    assert out.splitlines()[-1] == "released:   explicitly"
    assert not os.path.exists(marker)


@pytest.mark.parametrize("which", ["segment", "header"])
def test_lease_reports_a_rehash_on_acquire(own_model, which):
    model = own_model
    root, m = model["root"], model["manifest"]
    # The header is read before the lease pins it; that read's rehash is the lease's.
    seg = segment_files(model)[2] if which == "segment" else sha(model["header"])
    # A new change time invalidates the verification record; the bytes
    # are the same, so acquisition rehashes and trusts them again.
    st = os.stat(blob_path(root, seg))
    os.utime(blob_path(root, seg), ns=(st.st_atime_ns, st.st_mtime_ns + 1_000_000_000))
    r = ok("read", "lease", root, m)
    assert lines(r)[3:] == ["rehashed:   1",
                            f"  RECEIPT record-invalidated-rehash op=acquire host \u2014 sha256:{seg}: rehashed on acquire",
                            "released:   explicitly"]
    r = ok("read", "stream", root, m)
    assert lines(r)[0] == "order:      construction"
    assert lines(ok("read", "lease", root, m))[3] == "rehashed:   0"


def test_dropped_lease_keeps_its_marker_unlocked(own_model):
    model = own_model
    root, m = model["root"], model["manifest"]
    ready = root + ".ready"
    r = ok("read", "lease", root, m, "--hold-secs", "1", "--ready", ready, "--drop-unreleased")
    hold = open(ready).read().strip()
    assert lines(r)[-1] == "dropped without release \u2014 the row is kept, the lock is not"
    assert f"DEGRADED lease-dropped-unreleased hold={hold} kind=read" in r.stderr
    marker = os.path.join(root, "tmp", "leases", hold + ".lease")
    assert os.path.exists(marker) and not marker_locked(marker)


def test_prove_visits_sampled_parts_and_rehashes_segments(model):
    root, m = model["root"], model["manifest"]
    r = ok("read", "prove", root, m)
    seg_bytes = sum(len(d) for _, _, parts in model["tensors"] for _, d, _ in parts if len(d) > 256)
    assert lines(r) == ["sampled:    5 of 5 parts (every 1th)",
                        f"segments:   7, {seg_bytes} B rehashed from the DELIVERED buffers",
                        "identity:   0 mismatches \u2014 reconstructed bytes hash to the digest the header declares"]
    # --sample 2: step 2 visits parts 0, 2, 4 (tiny, pair#data, last).
    r = ok("read", "prove", root, m, "--sample", "2")
    assert lines(r)[:2] == ["sampled:    3 of 5 parts (every 2th)", "segments:   3, 900 B rehashed from the DELIVERED buffers"]
    # --sample 0 is 1: only the first part, which is inline.
    r = ok("read", "prove", root, m, "--sample", "0")
    assert lines(r)[:2] == ["sampled:    1 of 5 parts (every 5th)", "segments:   0, 0 B rehashed from the DELIVERED buffers"]


# ---- read span ----------------------------------------------------------------------------------

def test_span_reads_ranges_across_segments(model):
    root, m, big = model["root"], model["manifest"], model["big"]
    r = ok("read", "span", root, m, "unet", "big", "value", 1000, 100)
    assert lines(r) == ["unet/big#value [1000, 1100) -> 100 B", f"sha256:     {sha(big[1000:1100])}"]
    r = ok("read", "span", root, "sha256:" + m, "unet", "tiny", "value", 4, 8)
    assert lines(r)[1] == f"sha256:     {sha(noise('tiny', 16)[4:12])}"
    r = ok("read", "span", root, m, "unet", "big", "value", 7, 0)
    assert lines(r) == ["unet/big#value [7, 7) -> 0 B", f"sha256:     {sha(b'')}"]
    # A word that is no number is refused.
    r = run("read", "span", root, m, "unet", "big", "value", "12k", 3)
    assert r.stderr == 'REFUSED NUMBER_RANGE: offset "12k" is not an unsigned decimal number\n'


def test_span_refusals(model):
    root, m = model["root"], model["manifest"]
    for comp, tensor in (("unet", "nope"), ("nope", "big")):
        r = run("read", "span", root, m, comp, tensor, "value", 0, 1)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"REFUSED MISSING_TENSOR: no {comp}/{tensor}\n")
    r = run("read", "span", root, m, "unet", "pair", "value", 0, 1)
    assert (r.returncode, r.stderr) == (1, "REFUSED ROLE_SET_MISMATCH: no role value\n")
    r = run("read", "span", root, m, "unet", "big", "value", 2990, 11)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("REFUSED RANGE_BOUNDS: unet/big#value: range [2990, 3001)"), r.stderr
    # A length far beyond the part is refused against the part, never
    # allocated.
    r = run("read", "span", root, m, "unet", "big", "value", 0, 2 ** 62)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED RANGE_BOUNDS: unet/big#value"), r.stderr
    r = run("read", "span", root, m, "unet", "big", "value", 2 ** 64 - 1, 2)
    assert r.returncode == 1 and "REFUSED " in r.stderr
    assert os.listdir(os.path.join(root, "tmp", "leases")) == []


# ---- render, checkout, materialize ---------------------------------------------------------------

def test_render_header_and_document(model):
    root = model["root"]
    hd = sha(model["header"])
    r = ok("render", root, hd)
    text = r.stdout.split("\n--- projection only ---\n")[0]
    assert json.loads(text)["format"] == "vasktensors/1"
    tail = r.stdout.split("\n--- projection only ---\n")[1].splitlines()
    assert tail[0] == f"canonical:  sha256:{hd} ({len(model['header'])} B)"
    assert tail[1] == (f"pretty:     sha256:{sha(text.encode())} ({len(text.encode())} B) \u2014 a different object, "
                       "and no decoder admits it")
    # The printed id form is accepted too.
    assert ok("render", root, "sha256:" + hd).stdout == r.stdout


def test_render_refusals(model, tmp_path):
    root = model["root"]
    absent = "cd" * 32
    r = run("render", root, absent)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED OBJECT_ABSENT: No such file or directory"), r.stderr
    r = run("render", root, "../../x")
    assert r.returncode == 1 and r.stderr.startswith("REFUSED MALFORMED_DIGEST: object: "), r.stderr
    # A blob above the cap is refused by its size, before it is read, naming the object.
    s = model["store"]
    big = b" " * (64 * 1024 * 1024 + 1)
    d, _ = s.blob(big)
    r = run("render", root, d[7:])
    assert (r.returncode, r.stderr) == (1, f"REFUSED SIZE_CAP: read object {d}: 67108865 bytes exceeds cap 67108864\n")
    d, _ = s.blob(b"not json")
    r = run("render", root, d[7:])
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ")


def test_checkout_links_and_copies(model, tmp_path):
    root, m = model["root"], model["manifest"]
    dest = tmp_path / "co"
    r = ok("checkout", root, m, dest)
    assert lines(r) == [f"dest:       {dest}",
                        f"checkout:   0 dirs, 2 symlinks, 0 copies, {len(model['header']) + 8} B",
                        "vasktensors: 1 validated header; payload segments remain CAS-only",
                        f"inspect:    qor cbor check {dest}/model.vasktensors"]
    assert os.path.islink(dest / "readme.md")
    assert (dest / "model.vasktensors").read_bytes() == model["header"]
    r = ok("checkout", root, "sha256:" + m, tmp_path / "copy", "--no-symlink")
    assert lines(r)[1] == f"checkout:   0 dirs, 0 symlinks, 2 copies, {len(model['header']) + 8} B"
    assert not os.path.islink(tmp_path / "copy" / "readme.md")


def shared_folder_and_victim(base, name):
    """Below `base`: `pub`, a sticky world-writable folder, and `victim`, root's 0700 folder holding
    root's 0600 file `name` ("root's own")."""
    pub, victim = base / "pub", base / "victim"
    base.mkdir()
    pub.mkdir()
    os.chmod(pub, 0o1777)
    victim.mkdir(mode=0o700)
    (victim / name).write_bytes(b"root's own")
    os.chmod(victim / name, 0o600)
    return pub, victim


def test_plants_in_a_shared_folder_are_refused_or_written_as_the_kernels_rules_say(tmp_path):
    """In a sticky world-writable folder another user's link on the way to an output, FIFO at its
    name or file at its name is never used, whatever the kernel enforces: refused PERMISSION_DENIED
    naming it, without waiting on the FIFO, the victim unchanged. The caller's own link, FIFO and
    file are written as ever. A checkout's destination is opened by the same rules."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's entries needs root")
    s = Store(str(tmp_path / "s"))
    m = s.manifest({"a/b.txt": ("file", b"hello"), "c.txt": ("file", b"world!")})
    blob = sha(b"world!")
    refs = "".join(json.dumps({"length": n, "sha256": sha(d)}, separators=(",", ":")) + "\n"
                   for d, n in sorted(((b"hello", 5), (b"world!", 6)), key=lambda x: sha(x[0])))
    # word: (the command for an output path, the bytes it writes there)
    words = {"get --out": (lambda out: ("get", s.root, blob, "--out", out), b"world!"),
             "manifest walk --refs": (lambda out: ("manifest", "walk", s.root, m, "--refs", out), refs.encode())}
    other, own = 65534, 0
    for n, (word, plant, owner) in enumerate((w, p, o) for w in words for p in ("parent link", "FIFO", "file")
                                             for o in (other, own)):
        command, expected = words[word]
        pub, victim = shared_folder_and_victim(tmp_path / f"out{n}", "out")
        out = pub / "out"
        received = []
        if plant == "parent link":
            os.symlink(victim, pub / "sub")
            os.lchown(pub / "sub", owner, owner)
            out = pub / "sub" / "out"
        elif plant == "FIFO":
            os.mkfifo(out)
            os.chown(out, owner, owner)
            if owner == own:
                reader = threading.Thread(target=lambda: received.append(open(out, "rb").read()), daemon=True)
                reader.start()
        else:
            out.write_bytes(b"planted")
            os.chown(out, owner, owner)
            os.chmod(out, 0o666)
        r = run(*command(out), timeout=120)
        label = (word, plant, owner)
        if owner == other:
            assert refused(r, "PERMISSION_DENIED"), (label, r.stderr)
            why = {"parent link": f"write {out}: {pub / 'sub'}: a symbolic link of uid 65534 in a sticky "
                                  "world-writable folder of uid 0 is not followed",
                   "FIFO": f"write {out}: a FIFO of uid 65534 in a sticky folder of uid 0 that others may write "
                           "is not opened",
                   "file": f"write {out}: a file of uid 65534 in a sticky folder of uid 0 that others may write "
                           "is not opened"}[plant]
            assert r.stderr.startswith(f"REFUSED PERMISSION_DENIED: {why}"), (label, r.stderr)
            if plant == "file":
                assert out.read_bytes() == b"planted", label
        else:
            assert r.returncode == 0, (label, r.stderr)
            if plant == "FIFO":
                reader.join()
                assert received == [expected], label
            else:
                assert (victim / "out" if plant == "parent link" else out).read_bytes() == expected, label
        if owner == other or plant != "parent link":
            assert (victim / "out").read_bytes() == b"root's own" and os.listdir(victim) == ["out"], label

    # The checkout's destination: another user's link there is refused and nothing placed through
    # it; another user's folder, FIFO or file there is refused naming its owner, nothing placed in
    # the folder; the caller's own link and folder are used, and the caller's own FIFO or file there
    # is no folder.
    for n, (plant, owner) in enumerate((p, o) for p in ("link", "folder", "FIFO", "file") for o in (other, own)):
        pub, victim = shared_folder_and_victim(tmp_path / f"co{n}", "c.txt")
        dest = pub / "co"
        if plant == "link":
            os.symlink(victim, dest)
            os.lchown(dest, owner, owner)
        elif plant == "folder":
            dest.mkdir()
            os.chown(dest, owner, owner)
            os.chmod(dest, 0o777)
        elif plant == "FIFO":
            os.mkfifo(dest)
            os.chown(dest, owner, owner)
        else:
            dest.write_bytes(b"planted")
            os.chown(dest, owner, owner)
        r = run("checkout", s.root, m, dest, "--no-symlink", timeout=120)
        label = (plant, owner)
        if plant in ("link", "folder") and owner == own:
            assert r.returncode == 0, (label, r.stderr)
            placed = victim if plant == "link" else dest
            assert (placed / "c.txt").read_bytes() == b"world!" and (placed / "a" / "b.txt").read_bytes() == b"hello"
            continue
        if owner == other:
            why = {"link": "a symbolic link of uid 65534 in a sticky world-writable folder of uid 0 is not followed "
                           "(only the caller's links and the folder owner's are)",
                   "folder": "a folder of uid 65534 in a sticky folder of uid 0 that others may write is not written "
                             "into (only the caller's and the folder owner's are)",
                   "FIFO": "a FIFO of uid 65534 in a sticky folder of uid 0 that others may write is not opened (only "
                           "the caller's and the folder owner's are)",
                   "file": "a file of uid 65534 in a sticky folder of uid 0 that others may write is not opened (only "
                           "the caller's and the folder owner's are)"}[plant]
            assert r.stderr == f"REFUSED PERMISSION_DENIED: mkdir checkout {dest}: {why}\n", (label, r.stderr)
        else:
            assert r.stderr == "REFUSED IO_FAILED: mkdir checkout: Not a directory (os error 20)\n", (label, r.stderr)
        assert (victim / "c.txt").read_bytes() == b"root's own" and os.listdir(victim) == ["c.txt"], label
        if plant == "folder":
            assert os.listdir(dest) == [], label
        else:
            assert os.path.islink(dest) if plant == "link" else not os.path.isdir(dest), label


def test_materialize(model, tmp_path):
    root, m = model["root"], model["manifest"]
    dest = tmp_path / "sub" / "readme.out"
    r = ok("materialize", root, "sha256:sha256:" + m, "readme.md", dest)
    assert re.fullmatch(rf"materialized 8 B to {re.escape(str(dest))} in \d+ ms \(O\(one segment\) resident, atomic\)\n",
                        r.stdout)
    assert dest.read_bytes() == b"# model\n"
    r = run("materialize", root, m, "model.vasktensors", tmp_path / "h")
    assert (r.returncode, r.stderr) == (1, "REFUSED PROJECTION_WEIGHT_PATH: materialize selects ordinary files only\n")
    r = run("materialize", root, m, "nope.md", tmp_path / "n")
    assert (r.returncode, r.stderr) == (1, 'REFUSED NOT_CONTAINED: manifest has no path "nope.md"\n')
    assert not (tmp_path / "h").exists() and not (tmp_path / "n").exists()
    absent = "ef" * 32
    r = run("materialize", root, absent, "readme.md", tmp_path / "a")
    assert r.returncode == 1
    assert r.stderr.startswith(f"REFUSED OBJECT_ABSENT: manifest sha256:{absent} is absent: No such file"), r.stderr


# ---- a synthetic checkpoint of several encodings ------------------------------------------------

def test_synthetic_checkpoint_reads_alike_on_every_road(tmp_path):
    root = tmp_path / "synthetic"
    written = ok("checkpoint", "write", root, "--blocks", "2", "--scale", "16")
    m = re.search(r"^  manifest_id     (sha256:[0-9a-f]{64})$", written.stdout, re.M).group(1)
    header = re.search(r"^  header_digest   sha256:([0-9a-f]{64})$", written.stdout, re.M).group(1)
    plan = ok("read", "plan", root, m)
    assert lines(plan)[3] == "contract:   reversed caller traversal plans in its own order: YES"
    # Encoded tensors have several parts, each its own plan item.
    assert lines(plan)[4].startswith("  dest[0] unet/")
    digests = {lines(ok("read", *verb, root, m))[-1] for verb in
               (["stream"], ["stream", "--slots", "1", "--slot-bytes", "1048576", "--window", "65536"],
                ["fill"], ["fill", "--ring", "1048576", "--window", "65536", "--workers", "7"], ["verify-fill"])}
    assert len(digests) == 1
    forward = digests.pop()
    assert re.fullmatch(r"fill sha256:[0-9a-f]{64}", forward)
    reverse = lines(ok("read", "verify-fill", root, m, "--order", "reverse"))[-1]
    assert re.fullmatch(r"fill sha256:[0-9a-f]{64}", reverse) and reverse != forward
    prove = ok("read", "prove", root, m, "--sample", "1000")
    assert lines(prove)[-1].startswith("identity:   0 mismatches")
    # The header renders, and its pretty form is another object.
    r = ok("render", root, header)
    assert r.stdout.splitlines()[-2] == f"canonical:  sha256:{header} ({os.path.getsize(blob_path(str(root), header))} B)"
