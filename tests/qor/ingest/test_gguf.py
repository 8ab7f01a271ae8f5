"""`qor gguf plan` and `qor gguf admit` over GGUF files the tests write: whole
report lines, the digest, --tensors, --probe, --twin and the admission
verdict of each word, and the refusal lines, names from the file escaped."""
import hashlib
import json
import struct

import pytest

from conftest import refused, run
from gguf_files import ARR, BF16, F32, Q4_K, STR, Gguf, arr, gstr

LABELS_ABSENT = ("labels       file_type (absent) — recorded, never consulted; the histogram below is measured off the "
                 "tensor info table")
REVIEWED = "admission    every tensor is described by a reviewed spec"
NOT_REVIEWED = ("GGUF_ENCODING_NOT_REVIEWED: 1 tensors carry ggml Q4_K and no reviewed EncodingSpec describes it: a spec "
                "is a digest identity and needs producer-mined vectors plus a lane that names the exact per-tensor "
                "encodings it executes. The carrier facts above are real; admission is not open (qor-011)")


def plain_file(path, cut=0):
    g = Gguf().tensor("tok_embd", [8, 4], F32, 0).tensor("norm", [8], BF16, 128)
    return g.write(path, 144, cut=cut)


def report_lines(meta, offset, probe=False):
    where = (" (DERIVED: the input is a bounded metadata probe, bytes not present)" if probe
             else " (present on disk)")
    return [
        "plan         GGUF v3, 2 tensors, alignment 32",
        'architecture "llama" — DECLARED by the producer, never admission evidence',
        LABELS_ABSENT,
        f"metadata     {meta} B, 1 KV of which 0 orig_shape",
        f"carrier blob {offset + 144} B whole, opaque, streamed by a path-consuming engine{where}",
        f"decomposed   2 objects over a 144 B data region at offset {offset}",
        "shapes       2 from reversed dims, 0 from the producer's orig_shape KV",
        "  F32          1 tensors             128 B  plain/1 f32",
        "  BF16         1 tensors              16 B  plain/1 bf16",
    ]


def digest_line(lines):
    text = "".join(line + "\n" for line in lines)
    return "plan digest  sha256:" + hashlib.sha256(text.encode()).hexdigest()


@pytest.mark.parametrize("word", ["plan", "admit"])
def test_a_plain_file_is_reported_and_admitted_by_both_words(tmp_path, word):
    meta, offset = plain_file(tmp_path / "m.bin")
    r = run("gguf", word, tmp_path / "m.bin")
    lines = report_lines(meta, offset)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.splitlines() == lines + [digest_line(lines), REVIEWED]


def test_a_quantised_file_is_a_report_line_for_plan_and_a_refusal_for_admit(tmp_path):
    Gguf().tensor("q", [256, 2], Q4_K, 0).tensor("n", [4], F32, 288).write(tmp_path / "q.gguf", 304)
    p = run("gguf", "plan", tmp_path / "q.gguf")
    assert (p.returncode, p.stderr) == (0, "")
    assert "  Q4_K         1 tensors             288 B  UNREVIEWED — no EncodingSpec describes it" in p.stdout
    assert p.stdout.splitlines()[-1] == "admission    NOT OPEN — " + NOT_REVIEWED
    a = run("gguf", "admit", tmp_path / "q.gguf")
    assert a.stderr == "REFUSED " + NOT_REVIEWED + "\n" and refused(a, "GGUF_ENCODING_NOT_REVIEWED")
    assert a.stdout == "\n".join(p.stdout.splitlines()[:-1]) + "\n"


def test_tensor_rows_are_listed_and_covered_by_the_digest(tmp_path):
    meta, offset = plain_file(tmp_path / "m.bin")
    rows = [f"  {'tok_embd':<52} F32     carrier [8, 4] -> logical [4, 8] 32 blocks @{offset} +128",
            f"  {'norm':<52} BF16    carrier [8] -> logical [8] 8 blocks @{offset + 128} +16"]
    base = report_lines(meta, offset)
    for value, listed in [("0", []), ("-1", []), ("x", []), ("+1", rows[:1]), ("99", rows)]:
        r = run("gguf", "plan", tmp_path / "m.bin", "--tensors", value)
        assert r.returncode == 0, (value, r.stderr)
        assert r.stdout.splitlines() == base + listed + [digest_line(base + listed), REVIEWED], value


def test_a_probe_plans_like_the_whole_file_and_says_so(tmp_path):
    meta, offset = plain_file(tmp_path / "head.gguf", cut=1)
    r = run("gguf", "plan", tmp_path / "head.gguf")
    assert refused(r, "GGUF_CARRIER_TRUNCATED") and r.stdout == ""
    assert f"declares a {offset + 144} B carrier and the file is {offset + 143} B." in r.stderr
    p = run("gguf", "plan", tmp_path / "head.gguf", "--probe")
    lines = report_lines(meta, offset, probe=True)
    assert p.returncode == 0 and p.stdout.splitlines() == lines + [digest_line(lines), REVIEWED]


def test_twin_agreement_and_its_refusals(tmp_path):
    meta, offset = plain_file(tmp_path / "m.gguf")
    lines = report_lines(meta, offset)
    head = lines + [digest_line(lines)]

    def twin(name, rows):
        path = tmp_path / name
        path.write_text(json.dumps({"component": "c", "provenance": "p", "tensors": rows}))
        return path

    good = twin("good.json", [{"key": "tok_embd", "shape": [4, 8]}, {"key": "norm", "shape": [8]}])
    r = run("gguf", "admit", tmp_path / "m.gguf", "--twin", good)
    assert r.returncode == 0 and r.stdout.splitlines() == head + [
        f"twin         2 logical shapes agree with {good}", REVIEWED]
    cases = [
        (twin("short.json", [{"key": "tok_embd", "shape": [4, 8]}]),
         "MISSING_TENSOR: norm: the carrier holds it and the named twin does not — the two artifacts do not have the "
         "same tensor schema"),
        (twin("flat.json", [{"key": "tok_embd", "shape": [32]}]),
         "GGUF_SHAPE_UNRECOVERABLE: tok_embd: planned [4, 8] from reversed dims, twin declares [32]. GGUF stores the "
         "reshaped-and-reversed carrier geometry; when the producer's `comfy.gguf.orig_shape.` key is absent the "
         "original shape is not in the file at all, and the carrier's own table stays internally consistent while "
         "describing a different tensor"),
        (tmp_path / "absent.json", f"IO_FAILED: read {tmp_path / 'absent.json'}: No such file or directory (os error 2)"),
        # An endless file is read to one byte past the twin's cap, never whole.
        ("/dev/zero", "SIZE_CAP: read /dev/zero: 67108865 bytes exceeds cap 67108864"),
    ]
    for path, refusal in cases:
        r = run("gguf", "plan", tmp_path / "m.gguf", "--twin", path)
        assert (r.returncode, r.stderr) == (1, f"REFUSED {refusal}\n"), path
        assert r.stdout.splitlines() == head, path


def test_names_and_labels_from_the_file_print_on_one_line(tmp_path):
    g = Gguf("ll\nama").text("ll\nama.x", "1").text("general.file_type", "q\t8\x1b").tensor("a\x1bb", [4], F32, 0)
    meta, offset = g.write(tmp_path / "c.gguf", 16)
    r = run("gguf", "plan", tmp_path / "c.gguf", "--tensors", "1")
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[1] == 'architecture "ll\\nama" — DECLARED by the producer, never admission evidence'
    assert out[2] == LABELS_ABSENT.replace("(absent)", "q\\t8\\u{1b}")
    name = "a\\u{1b}b"
    assert out[8] == f"  {name:<52} F32     carrier [4] -> logical [4] 4 blocks @{offset} +16"
    Gguf().tensor("w\r\n", [1, 1, 1, 1, 1], F32, 0).write(tmp_path / "rank.gguf", 0)
    Gguf().text("bad\x07key", "v").write(tmp_path / "scope.gguf", 0)
    for name, line in [
        ("rank.gguf", "RANK_CAP: w\\r\\n: GGUF declares 5 dimensions; the format allows 1..=4"),
        ("scope.gguf", 'GGUF_ARCH_MIXED: declared architecture "llama" but key "bad\\u{7}key" is scoped to '
                       '"bad\\u{7}key" — one carrier describing two graphs has no single engine contract'),
    ]:
        r = run("gguf", "admit", tmp_path / name)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"REFUSED {line}\n"), name


def test_files_that_are_not_gguf_are_refused_on_their_bytes(tmp_path):
    (tmp_path / "model.gguf").write_bytes(struct.pack("<Q", 2) + b"{}")
    (tmp_path / "v2.gguf").write_bytes(b"GGUF" + struct.pack("<I", 2))
    (tmp_path / "vocab.gguf").write_bytes(Gguf().kv("tokenizer.t", ARR, arr(STR, 2, gstr("a") + gstr(b"\xff"))).head())
    for name, line in [
        ("model.gguf", "GGUF_MAGIC_ABSENT: no GGUF magic: this planner classifies on the bytes, never on the extension"),
        ("v2.gguf", "GGUF_VERSION_UNSUPPORTED: GGUF v2: only v3 is decoded, and a version is not a dialect to guess"),
        ("vocab.gguf", "GGUF_METADATA_TRUNCATED: metadata string is not UTF-8: invalid utf-8 sequence of 1 bytes "
                       "from index 0"),
        ("absent.gguf", f"IO_FAILED: open {tmp_path / 'absent.gguf'}: No such file or directory (os error 2)"),
    ]:
        r = run("gguf", "plan", tmp_path / name)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"REFUSED {line}\n"), name
