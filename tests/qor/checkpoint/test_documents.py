"""qor cbor check/encode/decode/plant and config canonicalize: offline tools."""
import hashlib
import json
import os
import subprocess

import pytest

from conftest import QOR, refused, run, run_bytes

CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "fuzz", "corpus", "header_fuzz")


def header(name):
    return os.path.join(CORPUS, name)


def test_check_lists_components_and_tensor_order():
    path = header("small")
    data = open(path, "rb").read()
    r = run("cbor", "check", path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"header_digest sha256:{hashlib.sha256(data).hexdigest()}\nbytes {len(data)}\n"
                        "components 1\ntensors 2\ncomponent unet 2\norder unet 0 w\norder unet 1 big/b\n")


def test_decode_then_encode_gives_the_same_bytes(tmp_path):
    for name in ["minimal", "small", "segmented", "fp8-configs"]:
        original = open(header(name), "rb").read()
        diag = tmp_path / f"{name}.json"
        assert run("cbor", "decode", header(name), "--out", diag).returncode == 0
        text = diag.read_text()
        assert text.endswith("}\n") and json.loads(text)["format"] == "vasktensors/1"
        assert run("cbor", "decode", header(name)).stdout == text
        r = run_bytes("cbor", "encode", diag)
        assert (r.returncode, r.stdout) == (0, original), name


def test_header_refusals(tmp_path):
    assert refused(run("cbor", "check", header("long-head")), "NONCANONICAL_ENCODING")
    (tmp_path / "j").write_text('{"format":"vasktensors/1"}')
    assert run("cbor", "encode", tmp_path / "j").returncode == 1
    (tmp_path / "deep").write_text("[" * 20 + "]" * 20)
    assert refused(run("cbor", "encode", tmp_path / "deep"), "DEPTH_CAP")
    r = run("cbor", "check", tmp_path / "missing")
    assert (r.returncode, r.stderr) == (1, f"REFUSED IO_FAILED: read {tmp_path / 'missing'}: No such file or "
                                           "directory (os error 2)\n")
    r = run("cbor", "decode", header("small"), "--out", tmp_path / "no" / "dir")
    assert r.returncode == 1 and r.stderr.startswith(f"{tmp_path / 'no' / 'dir'}: No such file or directory")


@pytest.mark.parametrize("stdout, said", [("full", "CAPACITY_EXHAUSTED: write stdout: the filesystem is full"),
                                          ("closed", "IO_FAILED: write stdout: Bad file descriptor")])
def test_a_document_lost_on_standard_output_is_a_refusal(stdout, said):
    args = [QOR, "cbor", "decode", header("small")]
    if stdout == "full":
        with open("/dev/full", "wb") as full:
            r = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, text=True)
    else:
        r = subprocess.run(args, stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.close(1))
    assert r.returncode == 1 and r.stderr.startswith(f"REFUSED {said}") and r.stderr.count("\n") == 1, r.stderr


def test_plant_falsifies_exactly_one_thing(tmp_path):
    out = tmp_path / "anchor"
    assert run("cbor", "plant", header("segmented"), "anchor-length", "--out", out).returncode == 0
    assert refused(run("cbor", "check", out), "BYTE_LENGTH_MISMATCH")
    r = run_bytes("cbor", "plant", header("small"), "asset-logical-digest")
    assert r.returncode == 0
    planted = tmp_path / "asset"
    planted.write_bytes(r.stdout)
    diag = json.loads(run("cbor", "decode", planted).stdout)
    orig = json.loads(run("cbor", "decode", header("small")).stdout)
    assert diag != orig
    assert hashlib.sha256(b"wrong asset bytes").hexdigest() in json.dumps(diag)
    assert hashlib.sha256(b"wrong asset bytes").hexdigest() not in json.dumps(orig)


@pytest.mark.parametrize("name,word,line", [
    ("minimal", "asset-logical-digest", "REFUSED MISSING_FIELD: header has no model asset\n"),
    ("minimal", "anchor-length", "REFUSED MISSING_TENSOR: header has no plantable segment\n"),
    ("segmented", "Anchor-Length", 'REFUSED UNKNOWN_FIELD: unknown CBOR plant "Anchor-Length"\n'),
])
def test_plant_refusals_write_nothing(tmp_path, name, word, line):
    out = tmp_path / "out"
    r = run("cbor", "plant", header(name), word, "--out", out)
    assert (r.returncode, r.stderr) == (1, line)
    assert not out.exists()


def test_plant_reads_the_header_before_the_word():
    assert refused(run("cbor", "plant", header("long-head"), "nonsense"), "NONCANONICAL_ENCODING")


def test_config_canonicalize(tmp_path):
    src = tmp_path / "config.json"
    src.write_text('{ "b": [1, 2.50, 1e2], "a": "\\u00e9" }')
    out = tmp_path / "canonical.json"
    r = run("config", "canonicalize", src, "--out", out)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert out.read_bytes() == '{"a":"é","b":[1,2.5,100]}'.encode()

    r = run("config", "canonicalize", tmp_path / "missing")
    assert (r.returncode, r.stderr) == (2, "--out <canonical.json> is required\n")
    r = run("config", "canonicalize", tmp_path / "missing", "--out", out)
    assert r.returncode == 1 and r.stderr.startswith(f"REFUSED IO_FAILED: read {tmp_path / 'missing'}: ")
    (tmp_path / "array.json").write_text("[1, 2]")
    array_out = tmp_path / "array-out.json"
    assert refused(run("config", "canonicalize", tmp_path / "array.json", "--out", array_out), "WRONG_TYPE")
    assert not array_out.exists()
    r = run("config", "canonicalize", src, "--out", tmp_path / "no" / "dir")
    assert r.returncode == 1 and r.stderr.startswith(f"REFUSED IO_FAILED: write {tmp_path / 'no' / 'dir'}: ")


def test_id_of_a_header_prints_its_schema_and_diagnostic_form():
    path = header("small")
    data = open(path, "rb").read()
    r = run("id", path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"object_id: sha256:{hashlib.sha256(data).hexdigest()}"
    assert lines[2] == "kind:      vasktensors/1 header"
    assert lines[3].startswith("schema:    sha256:") and lines[4] == "tensors:   2"
    assert lines[5] == "pretty:"
    assert "\n".join(lines[6:]) + "\n" == run("cbor", "decode", path).stdout
