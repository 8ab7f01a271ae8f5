"""The synthetic checkpoint words of qor, run as a user runs them."""
import hashlib
import os
import re
import sqlite3
import stat
import struct

import pytest

from conftest import asan_env, blob_path, run, startup_rss_kib

MIB = 1 << 20
SEGMENT = 64 * MIB


# A sanitizer build keeps freed memory in quarantine, which would count as
# peak memory; a small quarantine lets the peak RSS lines mean what they say.
ENV = asan_env("quarantine_size_mb=4")


def qor(*args):
    return run(*args, env=ENV)


def splitmix(seed_text, n):
    """The payload of a part: SplitMix64 from the seed text's SHA-256, little-endian."""
    state = struct.unpack("<Q", hashlib.sha256(seed_text.encode()).digest()[:8])[0]
    out = bytearray()
    mask = (1 << 64) - 1
    while len(out) < n:
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        out += struct.pack("<Q", z ^ (z >> 31))
    return bytes(out[:n])


class Written:
    def __init__(self, root, result):
        assert result.returncode == 0, result.stderr
        self.root = root
        self.out = result.stdout
        self.lines = result.stdout.splitlines()

    def field(self, name):
        m = re.search(rf"^  {name} +(\S+)$", self.out, re.M)
        return m.group(1)

    @property
    def header(self):
        return self.field("header_digest").removeprefix("sha256:")

    def digests(self):
        return [self.field(n) for n in ("header_digest", "manifest_id", "tensor_schema_digest")]


def write(root, *flags):
    return Written(root, qor("checkpoint", "write", root, *flags))


@pytest.fixture(scope="module")
def default(tmp_path_factory):
    root = tmp_path_factory.mktemp("ckpt") / "store"
    return write(root)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    root = tmp_path_factory.mktemp("ckpt") / "store"
    return write(root, "--blocks", "2", "--scale", "16")


# ---- write ----------------------------------------------------------------

def test_default_write_reports_counts_and_the_repeated_segment(default):
    lines = default.lines
    assert lines[0] == f"checkpoint written to {default.root}"
    assert re.fullmatch(r"  header_digest   sha256:[0-9a-f]{64}", lines[1])
    assert re.fullmatch(r"  manifest_id     sha256:[0-9a-f]{64}", lines[2])
    assert re.fullmatch(r"  tensor_schema_digest sha256:[0-9a-f]{64}", lines[3])
    # Per block: query 2 parts (2 segments), output 1 (1), feed-forward 3
    # (2 + 1 inline), norm 1 (1), query norm 1 (inline); then embeddings
    # (2 segments), final norm, decoder in and out (1 each).
    assert lines[4] == "  components 3  tensors 64  parts 100  segments 77  inline 24"
    assert re.fullmatch(r"  encodings 3  configs 2  assets 1  header \d+ B canonical \(encode \d+\.\d ms\)", lines[5])
    size = 12 * (4 * MIB + 8192 + 8 * MIB + 8 * MIB + MIB + 4 + 4096 + 128) + 128 * MIB + 4096 + 2 * MIB
    m = re.fullmatch(r"  tensor bytes (\d+) \((\d+\.\d) MiB\) in \d+\.\d\ds = [\d.]+ MiB/s", lines[6])
    assert m and int(m.group(1)) == size and m.group(2) == f"{size / MIB:.1f}"
    assert lines[7] == "  byte-identical dedup: 1048576 B (1.0 MiB) already installed"
    m = re.fullmatch(r"  peak RSS (\d+\.\d) MiB", lines[8])
    # Payload is generated and stored in 1 MiB chunks: nothing near the 128 MiB part's size.
    assert m and float(m.group(1)) - startup_rss_kib() / 1024 < 64
    assert len(lines) == 9


def test_write_leaves_every_blob_recorded_and_no_unsynced_marker(default):
    # Parts may be synced in batches under a marker of the writer; a finished
    # write has synced them all and retired its marker, and every blob it
    # linked has its verification row.
    unsynced = default.root / "tmp" / "unsynced"
    assert not unsynced.exists() or list(unsynced.iterdir()) == []
    blobs = sorted(p.name for p in (default.root / "blobs").rglob("*") if p.is_file())
    con = sqlite3.connect(f"file:{default.root / 'morvelin.sqlite'}?mode=ro", uri=True)
    try:
        rows = sorted(r[0] for r in con.execute("SELECT sha256 FROM morvelin_verified_blobs"))
    finally:
        con.close()
    # 77 segments of which one repeats another, the asset and the header.
    assert rows == blobs and len(blobs) == 76 + 2


def test_same_flags_give_the_same_identities(tmp_path, small):
    again = write(tmp_path / "again", "--blocks", "2", "--scale", "16")
    assert again.digests() == small.digests()
    assert qor("checkpoint", "write", tmp_path / "again", "--blocks", "2", "--scale", "16").returncode == 1


def test_flags_that_change_identity(tmp_path, small):
    plain = write(tmp_path / "plain", "--blocks", "2", "--scale", "16", "--plain")
    assert "  components 3  tensors 14  parts 14  " in plain.out
    assert "  encodings 1  configs 2  assets 1  " in plain.out
    bare = write(tmp_path / "bare", "--blocks", "2", "--scale", "16", "--no-configs")
    assert "  encodings 3  configs 0  assets 1  " in bare.out
    d = small.digests()
    # Plain mode stores other parts of the same logical tensors.
    assert plain.digests()[0] != d[0] and plain.digests()[1] != d[1] and plain.digests()[2] == d[2]
    # Configs are not tensors: the schema stays, header and manifest change.
    assert bare.digests()[0] != d[0] and bare.digests()[1] != d[1] and bare.digests()[2] == d[2]
    # No part's bytes changed: the other store's flags read this one back.
    r = qor("checkpoint", "read", bare.root, bare.header, "--blocks", "2", "--scale", "16")
    assert r.returncode == 0 and "byte-identical parts 20/20, mismatched 0" in r.stdout


def test_unparsable_flags_are_refused_and_zero_is_one(tmp_path):
    r = qor("checkpoint", "write", tmp_path / "a", "--blocks", "x", "--scale", "16")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == '--blocks takes an unsigned decimal number, not "x"\n'
    assert not (tmp_path / "a").exists()
    z = write(tmp_path / "z", "--blocks", "0", "--scale", "0")
    one = write(tmp_path / "one", "--blocks", "0", "--scale", "1")
    assert z.digests() == one.digests()
    assert "  components 2  tensors 4  parts 4  segments 5  inline 0" in z.out


def test_scale_64_stores_the_decoders_inline(tmp_path):
    w = write(tmp_path / "s", "--blocks", "0", "--scale", "64")
    # embeddings 128x128 bf16 (1 segment), final norm 16 f32 and both decoders 8x8 f32 inline.
    assert "  components 2  tensors 4  parts 4  segments 1  inline 3" in w.out
    assert "  byte-identical dedup: 0 B (0.0 MiB) already installed" in w.out


def test_a_root_that_holds_files_is_refused(tmp_path):
    (tmp_path / "r").mkdir()
    (tmp_path / "r" / "x").write_text("x")
    r = qor("checkpoint", "write", tmp_path / "r", "--blocks", "0")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("REFUSED ")


@pytest.mark.parametrize("blocks,code", [("19999999", "COUNT_CAP"), ("18446744073709551615", "COUNT_CAP"),
                                         ("15000", "TOTAL_REFS_CAP")])
def test_plans_no_header_can_carry_are_refused_before_the_store_exists(tmp_path, blocks, code):
    r = qor("checkpoint", "write", tmp_path / "r", "--blocks", blocks)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(f"REFUSED {code}: ")
    assert not (tmp_path / "r").exists()


def test_a_role_shape_that_does_not_divide_is_refused(tmp_path):
    r = qor("checkpoint", "write", tmp_path / "r", "--blocks", "1", "--scale", "5000")
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ") and r.stdout == ""


# ---- read -----------------------------------------------------------------

def read(w, *flags, header=None):
    return qor("checkpoint", "read", w.root, header or w.header, *flags)


def test_default_read_finds_every_part_identical(default):
    r = read(default)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"checkpoint read back from {default.root}"
    assert re.fullmatch(r"  header \d+ B, strict parse \d+\.\d ms, validate \d+\.\d ms", lines[1])
    assert re.fullmatch(r"  64 tensors, 100 parts, 1 assets, \d+ B \(\d+\.\d MiB\) reconstructed in .*", lines[2])
    assert lines[3] == "  byte-identical parts 100/100, mismatched 0"
    m = re.fullmatch(r"  peak RSS (\d+\.\d) MiB", lines[4])
    assert m and float(m.group(1)) - startup_rss_kib() / 1024 < 64
    assert r.stderr == ""


def test_read_with_other_flags_reports_each_disagreement(small):
    r = read(small, "--blocks", "2", "--scale", "16", "--plain")
    assert r.returncode == 1
    assert "UNEXPECTED PART unet/blocks.0.attn1.to_q.weight#data — not in the regenerated plan" in r.stderr

    r = read(small, "--blocks", "1", "--scale", "16")
    assert r.returncode == 1
    assert r.stderr.count("UNEXPECTED PART unet/blocks.1.") == 8
    assert "byte-identical parts 12/12, mismatched 8" in r.stdout

    # Every part whose shape follows the scale differs; the scalar
    # weight_scale_2 of each feed-forward tensor does not.
    r = read(small, "--blocks", "2", "--scale", "8")
    assert r.returncode == 1
    assert r.stderr.count("BYTE MISMATCH ") == 18
    assert "weight_scale_2" not in r.stderr
    assert "byte-identical parts 2/20, mismatched 18" in r.stdout


def test_read_counts_planned_parts_the_header_lacks(small):
    r = read(small, "--blocks", "3", "--scale", "16")
    assert r.returncode == 1
    assert r.stderr.count("MISSING PART unet/blocks.2.") == 8
    assert "MISSING PART unet/blocks.2.ff.net.0.proj.weight#weight_scale_2 — planned but not in the header" in r.stderr
    assert "byte-identical parts 20/28, mismatched 8" in r.stdout


def test_read_refuses_a_corrupt_segment(tmp_path):
    w = write(tmp_path / "c", "--blocks", "0", "--scale", "16")
    r = qor("checkpoint", "locate", w.root, w.header, "text_encoder", "embeddings.weight", "value", "0", "8")
    seg = re.search(r"segment 0    sha256:([0-9a-f]{16})", r.stdout).group(1)
    path = next((w.root / "blobs").glob(f"*/*/{seg}*"))
    os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
    data = bytearray(path.read_bytes())
    data[100] ^= 1
    path.write_bytes(bytes(data))
    r = read(w, "--blocks", "0", "--scale", "16")
    assert r.returncode == 1 and r.stderr.startswith("REFUSED OBJECT_CORRUPT: ")


def test_a_header_is_named_by_its_bare_digest_alone(small):
    # The dispatcher turns the printed id into the bare digest; a prefix
    # left after that, upper case, a path or a short digest name no stored
    # header: each is absent, and none reaches a path.
    r = qor("checkpoint", "info", small.root, "sha256:" + small.header)
    assert r.returncode == 0 and r.stdout.startswith(f"header sha256:{small.header} (")
    words = ["sha256:sha256:" + small.header, "sha256:" + small.header[:-1], small.header.upper(),
             "../../../etc/passwd", small.header[:-1], "", "0" * 64]
    for word in words:
        for verb in ("read", "info"):
            r = qor("checkpoint", verb, small.root, word)
            assert (r.returncode, r.stdout) == (1, ""), (verb, word)
            assert r.stderr == f"REFUSED OBJECT_ABSENT: {word}: No such file or directory (os error 2)\n", r.stderr
    # The store is opened before the word is looked at.
    r = qor("checkpoint", "info", small.root / "nowhere", "sha256:" + small.header)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ") and "OBJECT_ABSENT" not in r.stderr


# ---- info -----------------------------------------------------------------

def test_info_summarises_without_reading_tensors(default):
    r = qor("checkpoint", "info", default.root, default.header)
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    length = os.stat(blob_path(default.root, default.header)).st_size
    assert lines[0] == f"header sha256:{default.header} ({length} B)"
    assert lines[1] == "config text_encoder   36 inline B"
    assert lines[2] == "config unet           53 inline B"
    assert all(re.fullmatch(r"encoding sha256:[0-9a-f]{64} \(inlined\)", l) for l in lines[3:6])
    unet = 12 * (4 * MIB + 8192 + 8 * MIB + 8 * MIB + MIB + 4 + 4096 + 128)
    assert lines[6] == f"component unet           tensors 60    parts 96    segments 72    {unet / MIB:.1f} MiB"
    assert lines[7] == f"component text_encoder   tensors 2     parts 2     segments 3     {(128 * MIB + 4096) / MIB:.1f} MiB"
    assert lines[8] == "component vae            tensors 2     parts 2     segments 2     2.0 MiB"
    assert len(lines) == 9


# ---- locate ---------------------------------------------------------------

def locate(w, component, tensor, role, offset, length, *flags):
    return qor("checkpoint", "locate", w.root, w.header, component, tensor, role, offset, length, *flags)


def test_locate_across_a_segment_boundary(default):
    label = "text_encoder/embeddings.weight#value"
    r = locate(default, "text_encoder", "embeddings.weight", "value", SEGMENT - 8, 24, "--seed", label)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"part {label}: dtype bf16 shape [8192, 8192] nbytes {128 * MIB} segments 2"
    assert re.fullmatch(rf"  segment 0    sha256:[0-9a-f]{{16}}  \+{SEGMENT - 8} \.\. \+{SEGMENT}", lines[1])
    assert re.fullmatch(r"  segment 1    sha256:[0-9a-f]{16}  \+0 \.\. \+16", lines[2])
    assert re.fullmatch(r"  offsets derived in \d+\.\d us with zero fetches", lines[3])
    want = splitmix(label, SEGMENT + 16)[SEGMENT - 8:]
    assert lines[4] == f"  fetched 24 B, sha256:{hashlib.sha256(want).hexdigest()}"
    assert lines[5] == "  against the regenerated source: IDENTICAL"


def test_locate_inline_and_repeated_payloads(small):
    r = locate(small, "unet", "blocks.1.attn1.norm_q.weight", "value", 3, 5, "--seed",
               "unet/blocks.1.attn1.norm_q.weight#value")
    assert r.returncode == 0
    assert r.stdout.splitlines()[1] == "  inline slice [3, 8)"
    assert r.stdout.endswith("IDENTICAL\n")
    # The decoder-out tensor repeats the decoder-in payload under its own name.
    r = locate(small, "vae", "decoder.conv_out.weight", "value", 1000, 3000, "--seed", "vae/decoder.conv_in.weight#value")
    assert r.returncode == 0 and r.stdout.endswith("IDENTICAL\n")
    r = locate(small, "vae", "decoder.conv_out.weight", "value", 1000, 3000, "--seed", "vae/decoder.conv_out.weight#value")
    assert r.returncode == 1 and r.stdout.endswith("  against the regenerated source: DIFFERENT\n")


def test_locate_refusals(small):
    r = locate(small, "unet", "nope", "value", 0, 1)
    assert (r.returncode, r.stderr) == (1, "REFUSED MISSING_TENSOR: no part unet/nope#value in this header\n")
    r = locate(small, "vae", "decoder.conv_in.weight", "value", 0, 0)
    nbytes = int(re.search(r"nbytes (\d+)", r.stdout).group(1))
    assert r.returncode == 0 and "  fetched 0 B, sha256:" + hashlib.sha256(b"").hexdigest() in r.stdout
    r = locate(small, "vae", "decoder.conv_in.weight", "value", nbytes - 4, 5)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED RANGE_BOUNDS: ")
    assert "fetched" not in r.stdout
    r = locate(small, "vae", "decoder.conv_in.weight", "value", "18446744073709551615", 2)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ")
    # Words that are not numbers are refused.
    r = locate(small, "vae", "decoder.conv_in.weight", "value", "x", "-1")
    assert r.stderr == 'REFUSED NUMBER_RANGE: offset "x" is not an unsigned decimal number\n' and r.stdout == ""


def test_locate_refuses_a_missing_segment_before_fetching(tmp_path):
    w = write(tmp_path / "m", "--blocks", "0", "--scale", "16")
    r = locate(w, "text_encoder", "embeddings.weight", "value", 0, 8)
    seg = re.search(r"segment 0    sha256:([0-9a-f]{16})", r.stdout).group(1)
    next((w.root / "blobs").glob(f"*/*/{seg}*")).unlink()
    r = locate(w, "text_encoder", "embeddings.weight", "value", 0, 8)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED OBJECT_ABSENT: text_encoder/embeddings.weight#value: ")


# ---- size and caps --------------------------------------------------------

def test_size_reports_a_uniform_header():
    r = qor("checkpoint", "size")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    # unet plain 1 part; text_encoder fp8-rowwise 2; vae nvfp4 3.
    assert lines[0] == "uniform-form header, mixed tree: 3699 tensors, 7398 parts, 3 components"
    m = re.fullmatch(r"  (\d+) B canonical \((\d+\.\d\d) MiB\) = (\d+) B/tensor", lines[1])
    assert m and int(m.group(3)) == int(m.group(1)) // 3699 and m.group(2) == f"{int(m.group(1)) / MIB:.2f}"
    assert re.fullmatch(r"  encode \d+\.\d ms   strict parse \d+\.\d ms   validate \d+\.\d ms", lines[2])
    assert re.fullmatch(r"  tensor_schema_digest sha256:[0-9a-f]{64}", lines[3])
    assert re.fullmatch(r"  peak RSS \d+\.\d MiB", lines[4])
    again = qor("checkpoint", "size")
    assert again.stdout.splitlines()[1] == lines[1] and again.stdout.splitlines()[3] == lines[3]


@pytest.mark.parametrize("n,line", [
    ("0", "REFUSED EMPTY_COMPONENTS: components count 0 out of bounds\n"),
    ("1", None), ("2", None),
    ("100001", None), ("18446744073709551615", None),
])
def test_size_refusals(n, line):
    r = qor("checkpoint", "size", n)
    assert r.returncode == 1 and r.stdout == ""
    if line:
        assert r.stderr == line
    elif n in ("1", "2"):
        assert r.stderr.startswith("REFUSED UNCITED_ENCODING: `encodings` lists sha256:")
    else:
        assert r.stderr.startswith("REFUSED COUNT_CAP: checkpoint size: ")


def test_size_within_the_tensor_cap_is_refused_by_the_reference_cap():
    r = qor("checkpoint", "size", "60000")
    assert r.returncode == 1 and r.stderr.startswith("REFUSED TOTAL_REFS_CAP: ")


def test_caps_arms_are_both_refused():
    r = qor("checkpoint", "caps")
    assert r.returncode == 0, r.stdout
    lines = r.stdout.splitlines()
    assert lines[0] == "whole-document reference total: 65537 refs against a cap of 65536"
    assert lines[1] == ("  REFUSED TOTAL_REFS_CAP: transformer/t0001.weight#value: "
                        "whole-document reference total passes 65536")
    assert lines[2] == "whole-document byte total: 2251799813685248 B declared against a cap of 1125899906842624 B"
    assert lines[3].startswith("  REFUSED TOTAL_BYTES_CAP: transformer/huge.weight#value: whole-document byte total ")
    assert len(lines) == 4


@pytest.mark.parametrize("args", [["checkpoint"], ["checkpoint", "write"], ["checkpoint", "caps", "x"],
                                  ["checkpoint", "read", "r"], ["checkpoint", "info", "r", "h", "x"],
                                  ["checkpoint", "locate", "r", "h", "c", "t", "w", "0"]])
def test_wrong_word_counts_are_usage_errors(args):
    r = qor(*args)
    assert (r.returncode, r.stderr) == (2, qor().stderr)
