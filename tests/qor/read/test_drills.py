"""The read-path drills (`read arms`, `read tear`, `read swap`) run as child
processes against checkpoints written by `qor checkpoint write`. Every
stored object is compared byte for byte, with its mode and link count,
before and after a drill."""
import os
import re
import subprocess

import pytest

from conftest import QOR, blob_path, ok, run


def write(root, *flags):
    r = ok("checkpoint", "write", root, *flags)
    return re.search(r"^  manifest_id +sha256:([0-9a-f]{64})$", r.stdout, re.M).group(1)


def objects(root):
    """Every blob file of the store: path -> (bytes, mode, links)."""
    out = {}
    for d, _, files in os.walk(os.path.join(root, "blobs")):
        for f in files:
            p = os.path.join(d, f)
            st = os.lstat(p)
            out[p] = (open(p, "rb").read(), st.st_mode & 0o7777, st.st_nlink)
    return out


@pytest.fixture
def encoded(tmp_path):
    root = str(tmp_path / "store")
    return root, write(root, "--scale", "64")


@pytest.fixture(scope="module")
def inline_only(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("drills") / "store")
    return root, write(root, "--plain", "--scale", "5000")


def drill(*args, tmpdir=None):
    env = dict(os.environ)
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    return subprocess.run([QOR, "read", *map(str, args)], capture_output=True, text=True, env=env)


ARM_LINE = re.compile(r"  (FIRED |GREEN ) .*|         canonical sha256:[0-9a-f]{12} vs pretty sha256:[0-9a-f]{12} "
                      "\u2014 different objects")


@pytest.mark.parametrize("kind", ["encoded", "inline_only"])
def test_arms_fire_on_written_checkpoints_and_leave_the_store_alone(kind, request, tmp_path):
    root, m = request.getfixturevalue(kind)
    before = objects(root)
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    r = drill("arms", root, m, tmpdir=tmpdir)
    assert (r.returncode, r.stderr) == (0, "")
    out = r.stdout.splitlines()
    assert out[0] == "read-path red arms, planted live:"
    assert out[-2:] == ["", "17 fired, 0 missed"]
    assert [line for line in out[1:-2] if not ARM_LINE.fullmatch(line)] == []
    assert sum(line.startswith("  GREEN  ") for line in out) == 2
    assert objects(root) == before
    # The materialize arm's private directory is gone with everything in it.
    assert os.listdir(tmpdir) == []


def tear_lines(digest, n):
    return [f"torn object: sha256:{digest} ({n} B, truncated by 1)",
            f"  FIRED  torn read: SHORT_READ \u2014 sha256:{digest} is {n - 1} B on disk, the reference declares {n} B "
            "\u2014 refusing the range rather than exposing a partial object",
            "  buffer untouched: YES (no partial success is exposed)"]


def swap_lines(digest, n):
    return [f"swapped object: sha256:{digest} ({n} B, same-length replacement renamed over the path after acquire)",
            "  FIRED  the reader returned the VERIFIED bytes \u2014 the swap never reached it",
            "         (the pinned descriptor is the only door; the pathname was not re-resolved)"]


def test_tear_and_swap_put_the_segment_back_and_the_next_lease_rehashes_it(encoded):
    root, m = encoded
    before = objects(root)
    for word, expect in (("tear", tear_lines), ("swap", swap_lines)):
        r = drill(word, root, m)
        assert (r.returncode, r.stderr) == (0, ""), word
        digest, n = re.match(r"\w+ object: sha256:([0-9a-f]{64}) \((\d+) B", r.stdout).groups()
        assert r.stdout.splitlines() == expect(digest, int(n))
        path = blob_path(root, digest)
        assert before[path][0] != b"" and len(before[path][0]) == int(n)
        # Byte-identical, mode 0444, one link; no replacement left beside it.
        assert objects(root) == before
        lease = ok("read", "lease", root, m).stdout.splitlines()
        assert lease[3:5] == ["rehashed:   1",
                              f"  RECEIPT record-invalidated-rehash op=acquire host \u2014 sha256:{digest}: "
                              "rehashed on acquire"]
        ok("verify", root, digest)


def test_a_checkpoint_without_segments_has_nothing_to_tear_or_swap(inline_only):
    root, m = inline_only
    before = objects(root)
    for word in ("tear", "swap"):
        r = drill(word, root, m)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == f"REFUSED MISSING_TENSOR: no segmented part to {word}\n"
    assert objects(root) == before


def test_a_segment_shared_by_a_hard_link_is_refused_untouched(encoded, tmp_path):
    root, m = encoded
    digest = re.match(r"torn object: sha256:([0-9a-f]{64})", drill("tear", root, m).stdout).group(1)
    os.link(blob_path(root, digest), tmp_path / "shared")
    before = objects(root)
    for word in ("tear", "swap"):
        r = drill(word, root, m)
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == (f"REFUSED NOT_REGULAR_FILE: sha256:{digest} has 2 links \u2014 this arm mutates bytes and "
                            "will not run against a store that shares inodes with another tree\n")
    assert objects(root) == before


@pytest.mark.parametrize("word", ["arms", "tear", "swap"])
def test_drills_take_exactly_a_root_and_a_manifest(word, encoded):
    root, m = encoded
    assert run("read", word, root).returncode == 2
    assert run("read", word, root, m, "extra").returncode == 2
    r = run("read", word, root, "f" * 64)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"REFUSED OBJECT_ABSENT: manifest sha256:{'f' * 64} is absent\n"
