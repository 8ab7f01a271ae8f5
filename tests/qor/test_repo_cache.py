"""`qor repo-cache admit` and `backfill`: two stores on one cache directory,
the status lines and exit statuses, and the refusals of the object words and
of a cache root that is, or lies inside, the store."""
import os

import pytest

from conftest import blob_path, ok, refused, run, run_bytes, sha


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
