"""Every writer of the table cut at its sync boundaries: a sample of them by
default, every one (in both modes) with MV_POWERCUT_ALL=1, every operation
with MV_POWERCUT_ALL=ops. A failing cut names its writer, operation, mode
and seed, and leaves its directory."""
import os
import random

import pytest

from powercut import Harness
from writers import WRITERS

SAMPLE = int(os.environ.get("MV_POWERCUT_SAMPLE", "2"))
EVERY = os.environ.get("MV_POWERCUT_ALL", "")


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.name)
def test_power_cut(writer, tmp_path):
    h = Harness(writer, tmp_path)
    total, syncs = h.count()
    seed = int(os.environ.get("MV_POWERCUT_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    # The end of the run is always cut: what a whole run acknowledged must
    # already be durable when it returns.
    points = list(range(total)) if EVERY == "ops" else syncs
    if EVERY:
        cuts = [(at, garbage) for at in points + [total] for garbage in (False, True)]
    else:
        picks = sorted(rng.sample(points, min(SAMPLE, len(points)))) + [total]
        cuts = [(at, bool(i % 2)) for i, at in enumerate(picks)]
    failures, checked = [], 0
    for at, garbage in cuts:
        bad, acked = h.cut(at, garbage, seed + at)
        checked += acked
        failures += [f"cut before operation {at} of {total} ({'garbage' if garbage else 'dropped'}): {b}"
                     for b in bad]
    print(f"powercut {writer.name}: {len(cuts)} cuts of {total} operations ({len(syncs)} syncs), "
          f"{checked} acknowledgements checked, seed {seed}")
    assert not failures, "\n".join([f"seed {seed}"] + failures)


# The model itself, against a writer whose syncs are known: what a file or
# directory sync covers survives, nothing else does.
SYNC_CASES = r"""
import os, sys
top = sys.argv[1]
def put(name, data, sync_file):
    fd = os.open(os.path.join(top, name), os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, data)
    if sync_file:
        os.fsync(fd)
    os.close(fd)
def sync_dir():
    fd = os.open(top, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
put("old", b"before", True)
sync_dir()
put("whole", b"synced and named", True)
put("unsynced", b"named only", False)
sync_dir()
put("unnamed", b"synced, entry never synced", True)
os.rename(os.path.join(top, "old"), os.path.join(top, "moved"))
with open(os.path.join(top, "pre"), "r+b") as f:
    f.write(b"NEW")
"""


@pytest.mark.parametrize("garbage", [False, True], ids=["dropped", "garbage"])
def test_the_model_keeps_only_what_was_synced(tmp_path, garbage):
    import subprocess

    from powercut import Model, read_log, rebuild, traced_env

    top = tmp_path / "top"
    top.mkdir()
    (top / "pre").write_bytes(b"existing bytes")
    counter = tmp_path / "counter"
    counter.write_bytes(b"\0" * 8)
    model = Model(str(top))
    env = traced_env(str(top), str(tmp_path / "log"), str(counter), None)
    subprocess.run(["/usr/bin/python3", "-c", SYNC_CASES, str(top)], env=env, check=True)
    for r in read_log(tmp_path / "log"):
        model.apply(r)
    before = (top / "pre").stat()
    rebuild(str(top), model, garbage, random.Random(7))
    got = {p.name: p.read_bytes() for p in top.iterdir()}
    assert sorted(got) == ["old", "pre", "unsynced", "whole"]
    # A file that still exists keeps its inode and the modification time it
    # had at the cut, as a verification record of it would expect.
    after = (top / "pre").stat()
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    assert got["old"] == b"before" and got["whole"] == b"synced and named"
    if garbage:
        assert len(got["unsynced"]) == len(b"named only") and got["unsynced"] != b"named only"
        assert got["pre"][3:] == b"existing bytes"[3:] and got["pre"][:3] != b"NEW"
    else:
        assert got["unsynced"] == b"" and got["pre"] == b"existing bytes"


# A filesystem-wide sync: whatever was written below the top before it is
# durable (new directories, renames, removals and file bytes alike), through
# whichever descriptor of that filesystem it was made; what came after it is
# not. A syncfs of another filesystem makes nothing durable here.
SYNCFS_CASES = r"""
import ctypes, os, sys
top, through = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
os.mkdir(os.path.join(top, "d"))
with open(os.path.join(top, "d", "inner"), "wb") as f:
    f.write(b"inner bytes")
with open(os.path.join(top, "gone"), "wb") as f:
    f.write(b"x")
os.rename(os.path.join(top, "pre"), os.path.join(top, "renamed"))
with open(os.path.join(top, "renamed"), "r+b") as f:
    f.write(b"NEW")
fd = os.open(through, os.O_RDONLY)
if libc.syncfs(fd) != 0:
    raise OSError(ctypes.get_errno(), "syncfs")
os.close(fd)
os.unlink(os.path.join(top, "gone"))
with open(os.path.join(top, "late"), "wb") as f:
    f.write(b"after the sync")
"""


@pytest.mark.parametrize("through,covers", [("beside", True), ("/dev/shm", False)],
                         ids=["same-filesystem", "other-filesystem"])
def test_the_model_keeps_what_a_syncfs_covered(tmp_path, through, covers):
    import subprocess

    from powercut import Model, read_log, rebuild, traced_env

    top = tmp_path / "top"
    top.mkdir()
    (top / "pre").write_bytes(b"existing bytes")
    beside = tmp_path / "beside"
    beside.mkdir()
    if through == "beside":
        through = str(beside)
    elif os.stat(through).st_dev == top.stat().st_dev:
        pytest.skip(f"{through} is on the same filesystem as {tmp_path}")
    counter = tmp_path / "counter"
    counter.write_bytes(b"\0" * 8)
    model = Model(str(top))
    env = traced_env(str(top), str(tmp_path / "log"), str(counter), None)
    subprocess.run(["/usr/bin/python3", "-c", SYNCFS_CASES, str(top), through], env=env, check=True)
    for r in read_log(tmp_path / "log"):
        model.apply(r)
    rebuild(str(top), model, True, random.Random(11))
    got = {str(p.relative_to(top)): p.read_bytes() for p in top.rglob("*") if p.is_file()}
    if covers:
        assert got == {"d/inner": b"inner bytes", "gone": b"x", "renamed": b"NEWsting bytes"}
    else:
        # The unsynced overwrite of "pre" comes back as noise in garbage mode.
        assert sorted(got) == ["pre"] and got["pre"][3:] == b"existing bytes"[3:]
