"""`qor checkpoint page`: one page of the objects a journal link names,
printed as one canonical JSON line, against links stored in a real store."""
import pytest

from conftest import canon, ok, refused, run, sha

PLAN = "sha256:" + "c" * 64
BLOBS = sorted(({"length": n, "sha256": sha(b"blob %d" % n)} for n in (10, 20, 30)), key=lambda r: r["sha256"])
MANIFESTS = [{"length": 7, "sha256": "d" * 64}, {"length": 9, "sha256": "e" * 64}]
ENTRIES = ([{"kind": "blob", "length": r["length"], "object_id": "sha256:" + r["sha256"]} for r in BLOBS]
           + [{"kind": "manifest", "length": r["length"], "object_id": "sha256:" + r["sha256"]} for r in MANIFESTS])


def put_link(store, tmp_path, link):
    """Stores the link document whole; its (hex digest, length)."""
    data = canon({"format": "morvelin.ingest.durability/1", **link}).encode()
    path = tmp_path / sha(data)
    path.write_bytes(data)
    ok("put", store, path)
    return sha(data), len(data)


@pytest.fixture
def links(store, tmp_path):
    """A root link (no predecessor, no progress) and a second link naming both."""
    root = put_link(store, tmp_path, {"blobs": [BLOBS[0]], "bytes": 10, "index": 0, "manifests": [],
                                      "operation": "op/slot", "plan": PLAN})
    progress = {"length": 4, "sha256": "f" * 64}
    second = put_link(store, tmp_path, {
        "blobs": BLOBS, "bytes": 74, "index": 1, "manifests": MANIFESTS, "operation": "op/slot", "plan": PLAN,
        "prev": {"length": root[1], "sha256": root[0]}, "progress": progress})
    return root, second


@pytest.mark.parametrize("flags, start, end", [
    ([], 0, 5),
    (["--limit", "2"], 0, 2),
    (["--offset", "2", "--limit", "2"], 2, 4),
    (["--offset", "4"], 4, 5),
    (["--offset", "5"], 5, 5),
])
def test_pages_blobs_then_manifests(store, links, flags, start, end):
    root, (digest, length) = links
    r = ok("checkpoint", "page", store, digest, length, *flags)
    page = {"bytes": 74, "index": 1, "objects": ENTRIES[start:end], "operation": "op/slot", "plan_digest": PLAN,
            "previous": ["sha256:" + root[0], root[1]], "progress": ["sha256:" + "f" * 64, 4]}
    if end < len(ENTRIES):
        page["next_offset"] = end
    assert r.stdout == canon(page) + "\n"
    assert r.stderr == ""


@pytest.mark.parametrize("word", ["{}", "sha256:{}", "sha256:sha256:{}"])
def test_root_link_has_no_previous_or_progress(store, links, word):
    (digest, length), _ = links
    r = ok("checkpoint", "page", store, word.format(digest), length)
    first = {"kind": "blob", "length": BLOBS[0]["length"], "object_id": "sha256:" + BLOBS[0]["sha256"]}
    assert r.stdout == canon({"bytes": 10, "index": 0, "objects": [first], "operation": "op/slot",
                              "plan_digest": PLAN}) + "\n"


@pytest.mark.parametrize("flags, code, message", [
    (["--limit", "0"], "COUNT_CAP", "checkpoint page limit is outside 1..=128"),
    (["--limit", "129"], "COUNT_CAP", "checkpoint page limit is outside 1..=128"),
    (["--offset", "6"], "COUNT_CAP", "checkpoint page offset exceeds its object count"),
])
def test_refuses_a_limit_or_offset_out_of_range(store, links, flags, code, message):
    _, (digest, length) = links
    r = run("checkpoint", "page", store, digest, length, *flags)
    assert refused(r, code) and r.stderr == f"REFUSED {code}: {message}\n"
    assert r.stdout == ""


def test_refuses_a_link_that_is_absent_mistaken_or_malformed(store, links):
    _, (digest, length) = links
    assert run("checkpoint", "page", store, "1" * 64, 100).returncode == 1
    assert run("checkpoint", "page", store, digest, length + 1).returncode == 1
    r = run("checkpoint", "page", store, "xyz", length)
    assert refused(r, "MALFORMED_DIGEST") and "checkpoint head" in r.stderr
    r = run("checkpoint", "page", store, digest, "many")
    assert (r.returncode, r.stderr) == (2, "length must be a byte count\n")
    # A count flag that does not parse is a usage error, as for every flag.
    r = run("checkpoint", "page", store, digest, length, "--limit", "abc")
    assert (r.returncode, r.stderr) == (2, '--limit takes an unsigned decimal number, not "abc"\n')
    assert run("checkpoint", "page", str(store) + "-none", digest, length).returncode == 1
