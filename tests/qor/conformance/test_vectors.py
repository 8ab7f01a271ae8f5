"""`qor vectors gen` and `qor vectors verify` on real directories, with the
closure files and machine results re-derived here from hashlib and literals."""
import hashlib
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ok, run

# The independent CBOR writer of the binding tests.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "py"))
import vask  # noqa: E402

SUMMARY = re.compile(r"\n(\d+) pass, (\d+) fail, (\d+) closure specs, \d+\.\d{3}s\n\Z")


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """A directory written by `vectors gen`, never changed: copy before tampering."""
    d = tmp_path_factory.mktemp("vectors") / "fresh"
    r = ok("vectors", "gen", d)
    assert r.stdout == f"wrote 85 vectors and 13 closure spec objects to {d}\n"
    return d


def copy_of(generated, tmp_path):
    d = tmp_path / "copy"
    shutil.copytree(generated, d, symlinks=True)
    return d


def summary(stdout):
    m = SUMMARY.search(stdout)
    assert m, stdout[-300:]
    return tuple(int(x) for x in m.groups())


# ---- the closure and the machine results from literals, not project code

def plain_spec(fixture):
    """plain/1: every dtype, one role "value" carried as the logical dtype in
    the logical shape; its vectors are the fixture's object reference (or none)."""
    if fixture is None:
        return vask.spec(list(vask.DTYPE_CODES), [("value", None)])
    vectors = [[hashlib.sha256(fixture).digest(), len(fixture)]]
    return vask.cbor([[vask.DTYPE_CODES[n] for n in sorted(vask.DTYPE_CODES)], [], [["value", [0], [0]]], vectors])


# bf16 of rank 2, one u8 role "value" whose first extent is a ceil-block of
# axis 0 with block 1 and multiplier 2^53 - 1, the second axis 1.
PROBE = vask.cbor([[vask.DTYPE_CODES["bf16"]], [2], [["value", [1, [vask.DTYPE_CODES["u8"]]],
                                                       [1, [[3, 0, 1, 2**53 - 1], [0, 1]]]]], []])
spec_id = vask.spec_id


def test_closure_files_are_named_by_their_digest(generated):
    fixture = (generated / "cases" / "encoding_vectors" / "plain.json").read_bytes()
    names = sorted(os.listdir(generated / "closure"))
    assert len(names) == 13
    for doc in (plain_spec(fixture), plain_spec(None), PROBE):
        name = hashlib.sha256(doc).hexdigest()[:12] + ".cbor"
        assert name in names
        assert (generated / "closure" / name).read_bytes() == doc
    # Every file's name is the start of its own content's digest.
    for name in names:
        assert hashlib.sha256((generated / "closure" / name).read_bytes()).hexdigest()[:12] + ".cbor" == name
    assert (generated / "cases" / "encoding" / "plain.cbor").read_bytes() == plain_spec(fixture)


def test_machine_results_byte_for_byte(generated):
    fixture = (generated / "cases" / "encoding_vectors" / "plain.json").read_bytes()
    plain = spec_id(plain_spec(fixture))
    canonical = vask.canonical
    admitted = {"admitted": True, "code": "", "device": "cpu", "encoding": plain,
                "implementation": "qor-conform-reference",
                "note": "reference decoder in the qor conformance harness, qualified bit-for-bit against "
                        "producer-mined vectors",
                "qualified_devices": ["cpu"], "reason": "", "vectors": spec_id(fixture)}
    reason = (f"no qualified record for ({plain}, cuda.sm89). Qualified devices for this encoding: "
              '["cpu"]. An unrecognised device is the ABSENCE of evidence, never permission -- '
              "remedy: qualify an implementation against this spec's vectors on this device.")
    unqualified = {"admitted": False, "code": "CAPABILITY_UNQUALIFIED", "device": "cuda.sm89", "encoding": plain,
                   "implementation": "", "note": "", "qualified_devices": ["cpu"], "reason": reason, "vectors": ""}
    machine = generated / "cases" / "machine"
    assert (machine / "capability-admitted.json").read_bytes() == canonical(admitted)
    assert (machine / "capability-unqualified.json").read_bytes() == canonical(unqualified)


def test_verdict_files_follow_the_layout(generated):
    base = (generated / "cases" / "header" / "plain-fp8.cbor").read_bytes()
    lines = (generated / "cases" / "header" / "plain-fp8.verdict").read_text().splitlines()
    assert [l.split(": ")[0] for l in lines] == ["doc", "expect", "id", "tensor_schema", "note"]
    assert lines[2] == "id: " + spec_id(base)
    assert (generated / "cases" / "manifest" / "checkpoint.verdict").read_text().splitlines()[3].startswith("manifest: ")
    red = (generated / "cases" / "canonical" / "truncated.verdict").read_text()
    assert red == "doc: header\nexpect: refuse\ncode: MALFORMED_CBOR\nnote: the final byte is absent\n"
    assert (generated / "cases" / "canonical" / "truncated.cbor").read_bytes() == base[:-1]
    mutant = (generated / "cases" / "onebyte" / "header-plain-fp8.verdict").read_text()
    assert f"note: one byte flipped at offset {len(base) // 3} of {spec_id(base)}\n" in mutant


def test_fresh_directory_verifies(generated):
    r = run("vectors", "verify", generated)
    assert r.returncode == 0, r.stdout + r.stderr
    body = r.stdout[: SUMMARY.search(r.stdout).start()]
    assert all(l.startswith("PASS ") for l in body.splitlines()), body
    assert summary(r.stdout) == (95, 0, 13)
    assert "PASS cross: every seed digest resolves in the corpus closure" in r.stdout
    assert f"PASS machine/{'capability-unqualified':<36} exact result" in r.stdout


def test_gen_replaces_cases_and_closure_and_keeps_the_rest(generated, tmp_path):
    d = copy_of(generated, tmp_path)
    (d / "cases" / "header" / "gone-case.cbor").write_bytes(b"\xf6")
    (d / "closure" / "000000000000.cbor").write_bytes(b"junk")
    (d / "mined").mkdir()
    (d / "mined" / "keep.json").write_text("{}")
    # A link in place of `cases`: removed itself, never followed.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_text("x")
    shutil.rmtree(d / "cases")
    os.symlink(outside, d / "cases")
    ok("vectors", "gen", d)
    assert (outside / "precious").read_text() == "x"
    assert not os.path.islink(d / "cases")
    assert not (d / "closure" / "000000000000.cbor").exists()
    assert (d / "mined" / "keep.json").read_text() == "{}"
    assert run("vectors", "verify", d).returncode == 0


def test_gen_goes_past_a_failed_removal_and_stops_at_the_write(generated, tmp_path):
    d = copy_of(generated, tmp_path)
    stuck = d / "cases" / "header" / "plain-fp8.cbor"
    # An immutable file stops even root; elsewhere a read-only file in a
    # read-only directory does.
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", stuck], capture_output=True).returncode != 0:
            pytest.skip("no immutable files here, and root removes from a read-only directory")
        undo = lambda: subprocess.run(["chattr", "-i", stuck], check=True)
    else:
        os.chmod(stuck, 0o444)
        os.chmod(stuck.parent, 0o555)
        undo = lambda: os.chmod(stuck.parent, 0o755)
    try:
        r = run("vectors", "gen", d)
    finally:
        undo()
    assert r.returncode == 1 and r.stderr.startswith(f"REFUSED IO_FAILED: write {stuck}: "), r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("name", ["closure", "cases"])
def test_a_file_in_place_of_a_folder_is_kept_and_stops_gen(generated, tmp_path, name):
    d = copy_of(generated, tmp_path)
    shutil.rmtree(d / name)
    (d / name).write_text("not an old corpus")
    r = run("vectors", "gen", d)
    assert r.returncode == 1 and r.stderr.startswith("REFUSED IO_FAILED: mkdir "), r.stderr
    assert f"{d / name}" in r.stderr and "Not a directory" in r.stderr
    assert r.stdout == ""
    assert (d / name).read_text() == "not an old corpus"


def flip(path, offset=None):
    data = bytearray(path.read_bytes())
    at = len(data) // 3 if offset is None else offset
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


def drop_line(path, key):
    path.write_text("".join(l for l in path.read_text().splitlines(True) if not l.startswith(key + ": ")))


def set_expect(path, value):
    path.write_text(re.sub(r"(?m)^expect: .*$", "expect: " + value, path.read_text()))


def crlf_everywhere(d):
    for p in (d / "cases").rglob("*.verdict"):
        p.write_bytes(p.read_bytes().replace(b"\n", b"\r\n"))


def delete_case(d, group, name):
    for p in (d / "cases" / group).glob(name + ".*"):
        p.unlink()


C = lambda *parts: lambda d: d.joinpath("cases", *parts)

# (tamper, exit status, lines that must appear, summary (pass, fail) or None when the run stops)
TAMPERED = {
    # The flip keeps the header valid but moves its tensor schema, so both
    # cross checks built on that schema fail with it.
    "ok header byte": (lambda d: flip(C("header", "plain-fp8.cbor")(d)), 1,
                       [f"FAIL {'header/plain-fp8':<44} ok      id sha256:", ' != frozen Some("sha256:',
                        '; tensor schema Some("sha256:',
                        "FAIL cross: a config change flips header id, not tensor_schema_digest"], (92, 3)),
    "machine result byte": (lambda d: flip(C("machine", "capability-unqualified.json")(d)), 1,
                            [f"FAIL machine/{'capability-unqualified':<36} result moved",
                             "PASS machine/capability-admitted"], None),
    "mutant flipped back": (lambda d: flip(C("onebyte", "header-plain-fp8.cbor")(d)), 1,
                            [f"FAIL {'onebyte/header-plain-fp8':<44} mutant  a flipped byte kept the same object id"],
                            (94, 1)),
    "code line removed": (lambda d: drop_line(C("canonical", "truncated.verdict")(d), "code"), 1,
                          [f"FAIL {'canonical/truncated':<44} refuse  refused MALFORMED_CBOR but the frozen code is \n"],
                          (94, 1)),
    "tensor_schema line removed": (lambda d: drop_line(C("header", "plain-fp8.verdict")(d), "tensor_schema"), 0,
                                   ["PASS header/plain-fp8"], (95, 0)),
    "capitalised expectation": (lambda d: set_expect(C("header", "nvfp4-base.verdict")(d), "OK"), 1,
                                [f"FAIL {'header/nvfp4-base':<44} OK      unknown expectation \"OK\""], (94, 1)),
    "CRLF verdicts": (crlf_everywhere, 0, [], (95, 0)),
    "garbage closure file": (lambda d: d.joinpath("closure", "deadbeef0000.cbor").write_bytes(b"\xff\x00garbage"), 1,
                             ["FAIL closure/"], (95, 0)),
    "stray txt": (lambda d: C("header", "notes.txt")(d).write_text("not a case"), 0, [], (95, 0)),
    "document without verdict": (lambda d: C("header", "plain-fp8.verdict")(d).unlink(), 1, [], None),
    "deleted case": (lambda d: delete_case(d, "encoding", "mxfp8"), 1,
                     [f"FAIL {'encoding/mxfp8':<44} ok      missing from the vectors directory"], (94, 1)),
    "noconfig header removed": (lambda d: delete_case(d, "header", "plain-fp8-noconfig"), 1,
                                ["FAIL cross: a config change flips header id, not tensor_schema_digest"], (93, 2)),
}


@pytest.mark.parametrize("name", TAMPERED)
def test_verify_on_a_tampered_copy(generated, tmp_path, name):
    tamper, status, lines, counts = TAMPERED[name]
    d = copy_of(generated, tmp_path)
    tamper(d)
    r = run("vectors", "verify", d)
    assert r.returncode == status, r.stdout[-2000:] + r.stderr
    for l in lines:
        assert l in r.stdout, (l, r.stdout[-3000:])
    if name == "document without verdict":
        assert not SUMMARY.search(r.stdout) and r.stderr.startswith("REFUSED ")
        assert "plain-fp8.verdict" in r.stderr
        return
    if name == "garbage closure file":
        assert r.stdout.count("FAIL closure/") == 1
    if counts is not None:
        assert summary(r.stdout)[:2] == counts


def test_words_are_listed_in_usage():
    r = run("no-such-word")
    assert "qor vectors gen [<dir>]" in r.stderr and "qor vectors verify [<dir>]" in r.stderr
