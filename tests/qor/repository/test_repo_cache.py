"""`qor repo-cache admit` and `backfill`: two stores on one cache directory,
the status lines and exit statuses, and the refusals of the object words and
of a cache root that is, or lies inside, the store."""
import os
import re

import pytest

from conftest import blob_path, canon, ok, refused, run, run_bytes, sha


def status(r):
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1, r.stdout
    return r.stdout


@pytest.fixture
def pair(tmp_path):
    """Two stores and a cache path beside them; a blob stored in the first."""
    a, b = tmp_path / "a", tmp_path / "b"
    ok("store", "init", a)
    ok("store", "init", b)
    data = bytes(range(256)) * 40
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    ok("put", a, src)
    return a, b, tmp_path / "cache", sha(data), len(data), data


def test_a_second_store_takes_what_the_first_backfilled(pair):
    a, b, cache, digest, length, data = pair
    assert status(run("repo-cache", "admit", cache, b, "blob", digest, length)) == '{"status":"missing"}\n'
    assert status(run("repo-cache", "backfill", cache, a, "blob", f"sha256:{digest}", length)) == '{"status":"stored"}\n'
    assert status(run("repo-cache", "backfill", cache, a, "blob", digest, length)) == '{"status":"present"}\n'
    for _ in range(2):
        assert status(run("repo-cache", "admit", cache, b, "blob", digest, length)) == '{"status":"hit"}\n'
    assert open(blob_path(b, digest), "rb").read() == data
    assert os.stat(blob_path(cache, digest)).st_mode & 0o777 == 0o444
    assert run_bytes("get", b, digest, "--out", "-").stdout == data
    # A manifest the cache does not hold is an answer, not a failure.
    assert status(run("repo-cache", "admit", cache, b, "manifest", "e" * 64, 10)) == '{"status":"missing"}\n'


def test_a_cached_copy_that_is_not_the_object_is_never_admitted(pair):
    a, b, cache, digest, length, data = pair
    ok("repo-cache", "backfill", cache, a, "blob", digest, length)
    cached = blob_path(cache, digest)
    os.chmod(cached, 0o644)
    with open(cached, "r+b") as f:
        f.truncate(length - 1)
    assert status(run("repo-cache", "admit", cache, b, "blob", digest, length)) == '{"status":"corrupt"}\n'
    assert not os.path.exists(blob_path(b, digest))
    # A backfill proves the short file wrong and replaces it.
    assert status(run("repo-cache", "backfill", cache, a, "blob", digest, length)) == '{"status":"stored"}\n'
    assert open(cached, "rb").read() == data


@pytest.mark.parametrize("word", ["admit", "backfill"])
def test_refusals_come_before_any_store_or_cache_is_touched(pair, word, tmp_path):
    a, b, cache, digest, length, _ = pair
    cases = [
        (("Blob", digest, length, a), "WRONG_TYPE", 'repo cache kind "Blob" is not blob or manifest'),
        (("blob", digest.upper(), length, a), "MALFORMED_DIGEST", None),
        (("blob", digest, "-1", a), "NUMBER_RANGE", 'repo cache length "-1" is not an unsigned integer'),
        (("blob", digest, length, tmp_path), "STORE_ERA", None),
    ]
    for (kind, d, n, root), code, message in cases:
        r = run("repo-cache", word, cache, root, kind, d, n)
        assert refused(r, code), r.stderr
        if message:
            assert r.stderr == f"REFUSED {code}: {message}\n"
    # The store itself, or a directory inside it, is never its cache.
    for inside in (a, a / "blobs", a / "cache"):
        assert refused(run("repo-cache", word, inside, a, "blob", digest, length), "STORE_ERA")
    assert not os.path.exists(a / "cache")
    assert not os.path.exists(cache)


def test_a_relative_cache_root_is_the_current_directorys(pair, tmp_path):
    a, b, cache, digest, length, _ = pair
    assert status(run("repo-cache", "backfill", "cache", a, "blob", digest, length, cwd=tmp_path)) == \
        '{"status":"stored"}\n'
    assert os.path.exists(blob_path(cache, digest))
    # From inside the store, "." is the store: refused.
    assert refused(run("repo-cache", "admit", ".", a, "blob", digest, length, cwd=a), "STORE_ERA")


PLAN = "sha256:" + "c" * 64


def put_bytes(store, tmp_path, data):
    path = tmp_path / f"in-{sha(data)}"
    path.write_bytes(data)
    ok("put", store, path)
    return {"length": len(data), "sha256": sha(data)}


@pytest.fixture
def journal(tmp_path):
    """A source store holding a two-link journal (three objects and a snapshot that is no conversion journal),
    everything published onto a cache; a second store bound to that cache. (source, target, cache, links, objects)
    with links as (hex, length) oldest first."""
    a, b, cache = tmp_path / "a", tmp_path / "b", tmp_path / "cache"
    ok("store", "init", a)
    ok("store", "init", b)
    objects = [put_bytes(a, tmp_path, b"object %d" % i * (i + 1)) for i in range(3)]
    progress = put_bytes(a, tmp_path, b"not a journal line\n")
    first = sorted(objects[:2], key=lambda r: r["sha256"])
    second = sorted([objects[2], progress], key=lambda r: r["sha256"])
    links, prev, total = [], None, 0
    for index, blobs in enumerate([first, second]):
        total += sum(r["length"] for r in blobs)
        doc = {"blobs": blobs, "bytes": total, "format": "morvelin.ingest.durability/1", "index": index,
               "manifests": [], "operation": "convert/s", "plan": PLAN}
        if prev:
            doc["prev"] = prev
        if index == 1:
            doc["progress"] = progress
        ref = put_bytes(a, tmp_path, canon(doc).encode())
        links.append((ref["sha256"], ref["length"]))
        prev = ref
    for r in objects + [progress] + [{"sha256": h, "length": n} for h, n in links]:
        assert status(run("repo-cache", "backfill", cache, a, "blob", r["sha256"], r["length"])) == '{"status":"stored"}\n'
    ok("store", "ensure", b, "--repo-cache", cache)
    return a, b, cache, links, objects + [progress]


def test_chain_lists_the_links_oldest_first(journal):
    _, _, cache, links, objects = journal
    r = ok("repo-cache", "chain", cache, *links[-1])
    sizes = [objects[0]["length"] + objects[1]["length"], sum(o["length"] for o in objects)]
    assert r.stdout == "".join(f"{i:<6} sha256:{h} {sizes[i]} B durable, 2 blob(s), 0 manifest(s), plan {PLAN}, "
                               f"length 2\n" for i, (h, _) in enumerate(links)) + "operation    convert/s\n"
    # The root alone is a chain of one.
    assert ok("repo-cache", "chain", cache, *links[0]).stdout.splitlines()[0].endswith(", length 1")
    assert refused(run("repo-cache", "chain", cache, "1" * 64, 5), "OBJECT_ABSENT")


def test_resume_restores_the_proven_objects_and_says_what_became_of_the_snapshot(journal):
    _, b, _, links, objects = journal
    total = sum(o["length"] for o in objects)
    chain_line = f"chain        2 link(s) over operation convert/s \u2014 {total} B declared durable\n"
    conversion = "conversion   REFUSED "
    r = run("repo-cache", "resume", b, *links[-1], "--plan", PLAN)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines(keepends=True)
    assert lines[0] == chain_line
    assert lines[1].startswith(conversion) and lines[1].endswith(
        " \u2014 the objects stand and the conversion re-derives what they mean\n")
    assert lines[2:] == [f"held         0 object(s), 0 B \u2014 NOT restored\n",
                         f"restored     4 object(s), {total} B \u2014 from the cache, verified into this Store\n",
                         "absent       0 object(s) the cache could not answer for, 0 corrupt\n",
                         "complete     every declared object is resident and verified\n"]
    for o in objects:
        assert os.path.exists(blob_path(b, o["sha256"]))
    again = ok("repo-cache", "resume", b, *links[-1], "--plan", PLAN, "--no-journal")
    assert again.stdout == chain_line + (f"held         4 object(s), {total} B \u2014 NOT restored\n"
                                         "restored     0 object(s), 0 B \u2014 from the cache, verified into this Store\n"
                                         "absent       0 object(s) the cache could not answer for, 0 corrupt\n"
                                         "complete     every declared object is resident and verified\n")


def test_resume_discards_another_plans_chain_and_refuses_what_it_cannot_use(journal, tmp_path):
    a, b, cache, links, objects = journal
    other = "sha256:" + "d" * 64
    r = ok("repo-cache", "resume", b, *links[-1], "--plan", other)
    assert r.stdout == (f"chain        DISCARDED JOURNAL_STALE: journal link 0 was written under plan {PLAN}, and the plan "
                        f"re-derived from these sources is {other}; the whole journal is discarded \u2014 nothing "
                        "restored; the conversion starts a new chain\n")
    assert not any(os.path.exists(blob_path(b, o["sha256"])) for o in objects)
    r = run("repo-cache", "resume", "nowhere", "xyz", "many")
    assert refused(r, "MISSING_FIELD") and "resume requires --plan <sha256:...>" in r.stderr
    r = run("repo-cache", "resume", a, *links[-1], "--plan", PLAN)
    assert r.stderr == (f"REFUSED MISSING_FIELD: {a} is bound to no repo cache; bind one with "
                        "`qor store ensure --repo-cache <root>`\n")
    # An object the cache lost: what it held is restored, and the word fails.
    lost = blob_path(cache, objects[0]["sha256"])
    os.remove(lost)
    r = run("repo-cache", "resume", b, *links[-1], "--plan", PLAN, "--no-journal")
    assert r.returncode == 1
    assert "absent       1 object(s) the cache could not answer for, 0 corrupt\n" in r.stdout
    assert r.stderr == ("REFUSED OBJECT_ABSENT: the cache did not hold the whole declared set; what it held is now "
                        "local and proved, and the rest has to be produced again\n")
    assert os.path.exists(blob_path(b, objects[1]["sha256"]))


def test_restore_brings_a_whole_checkpoint_from_the_cache(tmp_path):
    a, b, cache = tmp_path / "a", tmp_path / "b", tmp_path / "cache"
    ok("checkpoint", "write", a, "--blocks", "1", "--scale", "16")
    ok("store", "init", b)
    for kind, sub, suffix in (("blob", "blobs", ""), ("manifest", "manifests", ".json")):
        for top, _, names in os.walk(os.path.join(a, sub)):
            for name in names:
                digest = name[:-len(suffix)] if suffix else name
                size = os.path.getsize(os.path.join(top, name))
                ok("repo-cache", "backfill", cache, a, kind, digest, size)
    manifests = [n for _, _, ns in os.walk(os.path.join(a, "manifests")) for n in ns]
    assert len(manifests) == 1
    digest = manifests[0][:-5]
    length = os.path.getsize(os.path.join(a, "manifests", digest[:2], digest[2:4], manifests[0]))
    ok("store", "ensure", b, "--repo-cache", cache)
    r = ok("repo-cache", "restore", b, digest, length)
    lines = r.stdout.splitlines()
    assert lines[0] == "held         0 object(s), 0 B \u2014 NOT restored"
    assert lines[2:] == ["absent       0 object(s) the cache could not answer for, 0 corrupt",
                         "complete     every declared object is resident and verified"]
    restored = re.fullmatch(r"restored     (\d+) object\(s\), (\d+) B \u2014 from the cache, verified into this Store",
                            lines[1])
    assert restored and int(restored[1]) > 2
    for top, _, names in os.walk(os.path.join(a, "blobs")):
        for name in names:
            assert open(os.path.join(top, name), "rb").read() == open(blob_path(b, name), "rb").read()
    again = ok("repo-cache", "restore", b, digest, length).stdout.splitlines()
    assert again[:2] == [f"held         {restored[1]} object(s), {restored[2]} B \u2014 NOT restored",
                         "restored     0 object(s), 0 B \u2014 from the cache, verified into this Store"]
