"""`qor checkpoint reproduce`: a synthetic checkpoint's header and manifest stored again over the
payload the store already holds, trusted on verification records alone."""
import json
import os
import re

import pytest

from conftest import ok, run


@pytest.fixture
def stored(tmp_path):
    """A small synthetic checkpoint, its header's diagnostic form, its construction order and an
    entries list naming the header and one held file."""
    root = tmp_path / "store"
    out = ok("checkpoint", "write", root, "--blocks", "1", "--scale", "64").stdout
    header_id = re.search(r"header_digest\s+sha256:([0-9a-f]{64})", out).group(1)
    ok("get", root, header_id, "--out", tmp_path / "h.cbor")
    ok("cbor", "decode", tmp_path / "h.cbor", "--out", tmp_path / "h.json")
    diag = json.loads((tmp_path / "h.json").read_text())
    order = [[c[0], t[0]] for c in diag["components"] for t in c[1]]
    (tmp_path / "order.json").write_text(json.dumps(order))
    name, digest, length = diag["assets"][0][0], diag["assets"][0][1][7:], diag["assets"][0][2]
    vocab = [name, "file", {"length": length, "sha256": digest}]
    return {"root": root, "dir": tmp_path, "header": header_id, "order": order, "vocab": vocab,
            "segments": [s[0][7:] for c in diag["components"] for t in c[1] for p in t[4]
                         for s in p[3].get("segments", [])]}


def reproduce(s, entries, order=None, header=None):
    (s["dir"] / "entries.json").write_text(json.dumps(entries))
    (s["dir"] / "o.json").write_text(json.dumps(s["order"] if order is None else order))
    return run("checkpoint", "reproduce", s["root"], header or s["dir"] / "h.json", s["dir"] / "entries.json",
               "--order", s["dir"] / "o.json")


def test_the_same_inputs_give_the_same_ids_twice(stored):
    entries = [["model.vasktensors", "vasktensors"], stored["vocab"]]
    first, second = reproduce(stored, entries), reproduce(stored, entries)
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout
    lines = first.stdout.splitlines()
    assert lines[0] == f"header       sha256:{stored['header']} length={os.path.getsize(stored['dir'] / 'h.cbor')}"
    assert lines[1].startswith("manifest     sha256:")
    assert lines[2] == f"tensors      {len(stored['order'])}"
    # The vocabulary file is both an asset segment and a manifest file: it counts once.
    assert lines[3] == f"inherited    {len(set(stored['segments'])) + 1} blobs"
    assert lines[4:] == ["tensor_payload_read 0", "tensor_payload_hash 0"]
    manifest = lines[1].split()[1]
    shown = ok("manifest", "show", stored["root"], manifest).stdout
    assert "model.vasktensors" in shown and "tokenizer/vocab.txt" in shown


def test_refusals(stored):
    head = ["model.vasktensors", "vasktensors"]
    vocab = stored["vocab"]
    wrong_length = [vocab[0], "file", {"length": vocab[2]["length"] + 1, "sha256": vocab[2]["sha256"]}]
    swapped = [stored["order"][1], stored["order"][0], *stored["order"][2:]]
    missing = stored["dir"] / "none.json"
    cases = [
        (([head], swapped, None),
         "REFUSED TRAVERSAL_ORDER_MISMATCH: header traversal differs from the supplied construction order"),
        (([head], stored["order"][:-1], None),
         "REFUSED TRAVERSAL_ORDER_MISMATCH: header traversal differs from the supplied construction order"),
        (([head], None, missing),
         f"REFUSED IO_FAILED: read header diagnostic {missing}: No such file or directory (os error 2)"),
        (([], None, None), "REFUSED ATTACHMENT_CARDINALITY: manifest reproduction lists no VaskTensors header"),
        (([vocab], None, None), "REFUSED ATTACHMENT_CARDINALITY: manifest reproduction lists no VaskTensors header"),
        (([head, ["z.vasktensors", "vasktensors"]], None, None),
         "REFUSED ATTACHMENT_CARDINALITY: manifest reproduction lists more than one VaskTensors header"),
        (([head, ["x"]], None, None), "REFUSED WRONG_TYPE: manifest reproduction entry 1 has fewer than 2 fields"),
        (([head, ["x", "fi\"le", {}]], None, None),
         'REFUSED WRONG_TYPE: manifest reproduction entry 1 kind "fi\\"le" has arity 3; expected vasktensors=2 or file=3'),
        (([head, ["x", "file"]], None, None),
         'REFUSED WRONG_TYPE: manifest reproduction entry 1 kind "file" has arity 2; expected vasktensors=2 or file=3'),
        (([head, [vocab[0], "file", {**vocab[2], "extra": 1}]], None, None),
         'REFUSED UNKNOWN_FIELD: manifest reproduction file: unknown field "extra"'),
        (([head, wrong_length], None, None),
         f"REFUSED LENGTH_MISMATCH: manifest file: sha256:{vocab[2]['sha256']} appears at both "
         f"{vocab[2]['length']} and {vocab[2]['length'] + 1} bytes"),
        (({"entries": [head]}, None, None),
         "REFUSED WRONG_TYPE: manifest reproduction.entries: expected array, got object"),
    ]
    for (entries, order, header), line in cases:
        r = reproduce(stored, entries, order, header)
        assert (r.returncode, r.stderr) == (1, line + "\n"), entries
        assert r.stdout == ""
    # Entries out of path order are refused by sealing, after the record checks.
    r = reproduce(stored, [vocab, ["a.vasktensors", "vasktensors"]])
    assert (r.returncode, r.stderr) == (1, f'REFUSED PATH_ORDER: "a.vasktensors" does not strictly follow "{vocab[0]}"\n')
    assert ok("manifest", "walk", stored["root"], run_manifest(stored)).returncode == 0


def run_manifest(stored):
    out = reproduce(stored, [["model.vasktensors", "vasktensors"]])
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()[1].split()[1]


def files(top):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(top) for f in names)


def test_a_touched_segment_is_refused_without_a_rehash(stored):
    """The segment's bytes are unchanged, so a rehash would vouch for them: the refusal shows that
    reproduction trusted the record alone, and it stores nothing before the check."""
    digest = stored["segments"][0]
    path = stored["root"] / "blobs" / digest[:2] / digest[2:4] / digest
    before = path.read_bytes()
    os.utime(path, (1_577_836_800, 1_577_836_800))
    manifests = files(stored["root"] / "manifests")
    r = reproduce(stored, [["model.vasktensors", "vasktensors"]])
    assert r.returncode == 1
    assert re.fullmatch(rf"REFUSED OBJECT_CORRUPT: sha256:{digest} has no current exact verification record "
                        r"\(.+\); metadata reproduction never rehashes inherited payload\n", r.stderr), r.stderr
    assert path.read_bytes() == before
    assert files(stored["root"] / "manifests") == manifests
    # The store's own verify rehashes it, renews the record, and reproduction then succeeds.
    ok("verify", stored["root"], digest)
    assert reproduce(stored, [["model.vasktensors", "vasktensors"]]).returncode == 0
