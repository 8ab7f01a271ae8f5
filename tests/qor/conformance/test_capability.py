"""`qor capability`: an (encoding, device) pair against the compiled-in
capability records, widened by observed ones, in human and machine form."""
import json
import re

import pytest

from conftest import run

CAP = 67_108_864


@pytest.fixture(scope="module")
def mx():
    """(bare digest, vectors id) of the mxfp8/1 seed, from `qor registry`."""
    r = run("registry")
    m = re.search(r"^  mxfp8/1 +sha256:([0-9a-f]{64})  roles=\[.*\] vectors=(sha256:[0-9a-f]{64})$", r.stdout, re.M)
    assert m, r.stdout
    return m.groups()


def admitted(identity, device, vectors, impl="qor-conform-reference", n=7):
    return (f"capability records: {n} ({n} qualified pairs)\nADMITTED ({identity}, {device})\n"
            f"  implementation {impl}\n  qualified against vectors {vectors}\n")


def unqualified(identity, device, devices):
    shown = "[" + ", ".join(f'"{d}"' for d in devices) + "]"
    return (f"no qualified record for ({identity}, {device}). Qualified devices for this encoding: {shown}. "
            "An unrecognised device is the ABSENCE of evidence, never permission -- remedy: qualify an "
            "implementation against this spec's vectors on this device.")


def observed(tmp_path, records, name="observed.json"):
    """An ObservedCapabilityRecords file in canonical form."""
    p = tmp_path / name
    p.write_text(json.dumps({"records": records}, separators=(",", ":"), sort_keys=True))
    return p


def record(digest, device, impl="kernel-x"):
    return {"device": device, "encoding": "sha256:" + digest, "implementation": impl, "note": "bench box"}


def test_admission_table(mx, tmp_path):
    digest, vectors = mx
    ident = "sha256:" + digest
    extra = observed(tmp_path, [record(digest, "gpu0"), record(digest, "gpu0", "again"), record(digest, "cpu", "dup")])
    refused_line = "capability records: 7 (7 qualified pairs)\n"
    cases = [
        # (words, status, stdout, stderr)
        ([digest, "cpu"], 0, admitted(ident, "cpu", vectors), ""),
        ([ident, "cpu"], 0, admitted(ident, "cpu", vectors), ""),
        ([digest, "gpu0"], 1, refused_line,
         f"REFUSED CAPABILITY_UNQUALIFIED: {unqualified(ident, 'gpu0', ['cpu'])}\n"),
        ([digest, "CPU"], 1, refused_line,
         f"REFUSED CAPABILITY_UNQUALIFIED: {unqualified(ident, 'CPU', ['cpu'])}\n"),
        # Upper-case hex is neither a bare digest nor a matching identity.
        ([digest.upper(), "cpu"], 1, refused_line,
         f"REFUSED CAPABILITY_UNQUALIFIED: {unqualified(digest.upper(), 'cpu', [])}\n"),
        (["ignored", "cpu", "--alias", "mxfp8/1"], 0, admitted(ident, "cpu", vectors), ""),
        (["ignored", "gpu0", "--alias", "mxfp8/1"], 1, refused_line,
         f"REFUSED CAPABILITY_UNQUALIFIED: {unqualified(ident, 'gpu0', ['cpu'])}\n"),
        ([digest, "cpu", "--alias", "mxfp8"], 2, refused_line, 'no seed aliased "mxfp8"\n'),
        # The observed device counts once although the file names it twice,
        # and the compiled-in cpu record keeps its implementation.
        ([digest, "gpu0", "--records", extra], 0, admitted(ident, "gpu0", vectors, "kernel-x", 8), ""),
        ([digest, "cpu", "--records", extra], 0, admitted(ident, "cpu", vectors, n=8), ""),
        ([digest, "gpu1", "--records", extra], 1, "capability records: 8 (8 qualified pairs)\n",
         f"REFUSED CAPABILITY_UNQUALIFIED: {unqualified(ident, 'gpu1', ['cpu', 'gpu0'])}\n"),
    ]
    for words, status, out, err in cases:
        r = run("capability", *words)
        assert (r.returncode, r.stdout, r.stderr) == (status, out, err), words


def test_records_file_faults(mx, tmp_path):
    digest, _ = mx
    missing = tmp_path / "absent.json"
    noncanonical = tmp_path / "spaced.json"
    noncanonical.write_text('{"records": []}')
    unknown = observed(tmp_path, [record("ab" * 32, "gpu0")], "unknown.json")
    huge = tmp_path / "huge.json"
    with open(huge, "wb") as f:
        f.truncate(CAP + 1)  # sparse: the cap, not the disk, is what is tested
    cases = [
        (missing, 2, f"{missing}: No such file or directory (os error 2)\n"),
        (tmp_path, 2, f"{tmp_path}: Is a directory (os error 21)\n"),
        (noncanonical, 1, None),
        (unknown, 1, None),
        (huge, 1, f"REFUSED SIZE_CAP: read {huge}: {CAP + 1} bytes exceeds cap {CAP}\n"),
    ]
    for path, status, err in cases:
        r = run("capability", digest, "cpu", "--records", path)
        assert (r.returncode, r.stdout) == (status, ""), path
        if err is not None:
            assert r.stderr == err
        else:
            assert r.stderr.startswith("REFUSED ") and r.stderr.count("\n") == 1, r.stderr
    codes = [run("capability", digest, "cpu", "--records", p).stderr.split(":")[0] for p in (noncanonical, unknown)]
    assert codes == ["REFUSED NONCANONICAL_ENCODING", "REFUSED VECTORS_REQUIRED"]


def test_json_documents(mx):
    digest, vectors = mx
    ident = "sha256:" + digest
    r = run("capability", digest, "gpu0", "--json")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == json.dumps(
        {"admitted": False, "code": "CAPABILITY_UNQUALIFIED", "device": "gpu0", "encoding": ident,
         "implementation": "", "note": "", "qualified_devices": ["cpu"],
         "reason": unqualified(ident, "gpu0", ["cpu"]), "vectors": ""},
        separators=(",", ":"), sort_keys=True) + "\n"
    r = run("capability", "x", "cpu", "--alias", "mxfp8/1", "--json")
    assert r.returncode == 0
    doc = json.loads(r.stdout)
    assert (doc["admitted"], doc["code"], doc["implementation"], doc["vectors"], doc["reason"]) == (
        True, "", "qor-conform-reference", vectors, "")
