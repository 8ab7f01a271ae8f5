"""A store whose filesystem fills up: writers are refused CAPACITY_EXHAUSTED, readers go on reading,
no command dies of a signal, and the store takes new objects once space returns. Run as root on
small mounted filesystems (a loop ext4 with 1 KiB blocks, smaller than a memory page, and a tmpfs)."""
import hashlib
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import QOR, blob_files, blob_path, canon, info_blobs, ok, parked, put_bytes, run, run_bytes, refused, sha
from safetensors_files import carrier, write_json


@pytest.fixture
def volume(tmp_path, mounted):
    """A small mounted filesystem of a kind: ext4 on a loop image with 1 KiB blocks, or tmpfs (2 and 8
    MiB unless `mib` says otherwise); below `under` when given."""
    def make(kind, mib=None, under=None):
        if kind == "tmpfs":
            return mounted(kind, f"size={mib or 2}m", under=under)
        image = tmp_path / "ext4.img"
        with open(image, "wb") as f:
            f.truncate((mib or 8) << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-b", "1024", "-m", "0", str(image)], capture_output=True, text=True)
        if made.returncode != 0:
            pytest.skip(f"cannot make an ext4 image: {made.stderr.strip()}")
        return mounted(kind, "loop", fstype="ext4", device=str(image), under=under)
    return make


def fill_leaving(point, leave):
    """Writes `point`/filler until at most `leave` bytes stay free; the filler's path."""
    filler = point / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                st = os.statvfs(point)
                free = st.f_bavail * st.f_frsize
                if free <= leave:
                    break
                f.write(b"x" * min(1024, free - leave))
        except OSError:
            pass
    return filler


NOBODY = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]


def no_signal(r):
    """A finished qor run that was not killed by a signal (SIGBUS above all) nor stopped by the
    sanitizer's report of one; the run."""
    assert r.returncode >= 0 and b"AddressSanitizer" not in (r.stderr if isinstance(r.stderr, bytes)
                                                              else r.stderr.encode()), r.stderr
    return r


def put(root, path):
    return no_signal(run("put", root, path))


# (filesystem, bytes left free before the second put): 0 leaves nothing for anyone; 12 and 24 KiB
# let the object's temporary fit but not the catalog's shared-memory index in full, which SQLite
# then left with holes that a later store into its mapping turned into SIGBUS.
CASES = [("ext4", 0), ("ext4", 12 << 10), ("ext4", 24 << 10), ("tmpfs", 0), ("tmpfs", 12 << 10)]


@pytest.mark.parametrize("kind,leave", CASES)
def test_a_full_filesystem_refuses_writers_and_serves_readers(volume, tmp_path, kind, leave):
    point = volume(kind)
    root = point / "store"
    assert run("store", "init", root).returncode == 0
    first = os.urandom(5000)
    (tmp_path / "first").write_bytes(first)
    assert put(root, tmp_path / "first").returncode == 0
    # A lease's marker is an empty file in a directory that its first lease makes.
    assert run_bytes("get", root, sha(first), "--out", "-").stdout == first

    filler = fill_leaving(point, leave)
    second = os.urandom(1000)
    (tmp_path / "second").write_bytes(second)
    r = put(root, tmp_path / "second")
    assert r.returncode == 0 or refused(r, "CAPACITY_EXHAUSTED"), r.stderr

    # Reads need no free space, however often they come.
    for _ in range(2):
        got = no_signal(run("get", root, sha(first)))
        assert got.returncode == 0, got.stderr
        streamed = no_signal(run_bytes("get", root, sha(first), "--out", "-"))
        assert streamed.returncode == 0 and streamed.stdout == first, streamed.stderr
        again = put(root, tmp_path / "second")
        assert again.returncode == 0 or refused(again, "CAPACITY_EXHAUSTED"), again.stderr

    # Space back: the same store takes new objects and serves all of them.
    filler.unlink()
    third = os.urandom(3000)
    (tmp_path / "third").write_bytes(third)
    assert put(root, tmp_path / "third").returncode == 0
    assert put(root, tmp_path / "second").returncode == 0
    for data in (first, second, third):
        streamed = no_signal(run_bytes("get", root, sha(data), "--out", "-"))
        assert streamed.returncode == 0 and streamed.stdout == data, streamed.stderr


@pytest.mark.parametrize("kind", ["ext4", "tmpfs"])
def test_maintenance_on_a_full_filesystem_keeps_rows_and_files_together(volume, tmp_path, kind):
    """gc, scrub and reap on a full filesystem either do their work or refuse CAPACITY_EXHAUSTED,
    print no success line when they refuse, and never leave the catalog counting blobs whose
    files are gone."""
    point = volume(kind)
    root = point / "store"
    assert run("store", "init", root).returncode == 0
    for i in range(6):
        (tmp_path / f"b{i}").write_bytes(os.urandom(1500 + i))
        assert put(root, tmp_path / f"b{i}").returncode == 0
    assert info_blobs(root) == len(blob_files(root)) == 6

    filler = fill_leaving(point, 0)
    for word in (["scrub", root, "--rate", "1"], ["reap", root], ["gc", root]):
        r = no_signal(run(*word))
        if r.returncode != 0:
            assert refused(r, "CAPACITY_EXHAUSTED") and "IO_FAILED" not in r.stderr, (word, r.stderr)
            assert r.stdout == "" or word[0] == "scrub", (word, r.stdout)
        assert info_blobs(root) == len(blob_files(root)), (word, r.stdout, r.stderr)

    # Space back: the same collection finishes the work.
    filler.unlink()
    r = no_signal(run("gc", root))
    assert r.returncode == 0, r.stderr
    assert info_blobs(root) == len(blob_files(root)) == 0


def test_get_out_onto_a_full_filesystem_is_refused_naming_the_file(mounted, store, tmp_path):
    """The copy of an object larger than the room left is refused CAPACITY_EXHAUSTED under the
    file's path. The file there before was written in place: it keeps what was written before the
    filesystem filled, and nothing is left beside it."""
    point = mounted("small", "size=64k")
    data = os.urandom(256 << 10)
    digest = put_bytes(store, tmp_path, data)
    out = point / "copy.bin"
    out.write_bytes(b"the copy before")
    r = no_signal(run("get", store, digest, "--out", out))
    assert r.stderr == (f"REFUSED CAPACITY_EXHAUSTED: write {out}: the filesystem is full "
                        f"(No space left on device (os error 28))\n"), r.stderr
    assert r.returncode == 1 and r.stdout == ""
    kept = out.read_bytes()
    assert 0 < len(kept) < len(data) and data.startswith(kept)
    assert os.listdir(point) == ["copy.bin"]


def fill_with_puts(root, tmp_path):
    """Puts new objects into `root` until its filesystem takes no more: 1 MiB each while they fit,
    then each a quarter of the size of the last one refused, down to 1 KiB. The digests admitted."""
    admitted, size = [], 1 << 20
    while size >= 1024:
        data = os.urandom(size)
        (tmp_path / "fill").write_bytes(data)
        r = put(root, tmp_path / "fill")
        if r.returncode == 0:
            admitted.append(sha(data))
            continue
        assert refused(r, "CAPACITY_EXHAUSTED"), r.stderr
        size //= 4
    return admitted


def reclaim_everything(root, tmp_path):
    """A reclaim run that drops every repository root; its output."""
    plan = tmp_path / "plan.json"
    loose = int(re.search(r"(\d+) B already unreferenced", ok("reclaim", "plan", root, "--need", "0").stdout).group(1))
    ok("reclaim", "plan", root, "--need", str(loose + 1), "--out", plan)
    assert [v["name"] for v in json.loads(plan.read_text())["victims"]] == ["m"]
    return no_signal(run("reclaim", "run", root, "--plan", plan, "--assume-upstream"))


# How a store is collected: `qor gc` over loose puts, or a reclaim run that drops the one repository
# root as well (under a disk budget far above what the filesystem holds).
COLLECTORS = {"gc": lambda root, tmp_path: no_signal(run("gc", root)), "reclaim": reclaim_everything}


def committed_copy(written, root, tmp_path):
    """A copy at `root` of the store `written` made, its checkpoint committed as acme/m so that it is
    retained."""
    src, digest, length = written
    shutil.copytree(src, root, symlinks=True)
    mutation = tmp_path / "mutation.json"
    mutation.write_text(canon({"action": "put_checkpoint", "manifest": {"length": length, "sha256": digest},
                               "repo": {"name": "m", "org": "acme"}}))
    ok("repo", "commit", root, "-", mutation)


@pytest.mark.parametrize("kind,collector", [("ext4", "gc"), ("tmpfs", "gc"), ("tmpfs", "reclaim")])
def test_a_store_its_puts_filled_to_the_last_block_is_collected_and_takes_puts_again(volume, tmp_path, written,
                                                                                     kind, collector):
    point = volume(kind, 8)
    root = point / "store"
    if collector == "reclaim":
        committed_copy(written, root, tmp_path)
        ok("store", "ensure", root, "--disk-budget", str(1 << 40))
    else:
        ok("store", "init", root)
    # A file beside the store takes all but 3 MiB, so that a few puts take the rest.
    fill_leaving(point, 3 << 20)
    admitted = fill_with_puts(root, tmp_path)
    assert len(admitted) >= 2, admitted
    # Not even the smallest object fits any more.
    (tmp_path / "last").write_bytes(os.urandom(1024))
    assert refused(put(root, tmp_path / "last"), "CAPACITY_EXHAUSTED")

    r = COLLECTORS[collector](root, tmp_path)
    assert r.returncode == 0, r.stderr
    assert "reclaimed " in r.stdout and "reclaimed 0 B" not in r.stdout, r.stdout
    # Every object was unretained (the reclaim dropped the one root): nothing of them is left.
    assert blob_files(root) == [] and info_blobs(root) == 0
    assert ok("gc", root, "--dry-run").stdout.startswith("would reclaim 0 B in 0 objects")
    # The room is back, and the next collection finds the catalog as whole as the first left it.
    after = os.urandom(100_000)
    (tmp_path / "after").write_bytes(after)
    assert put(root, tmp_path / "after").returncode == 0
    streamed = no_signal(run_bytes("get", root, sha(after), "--out", "-"))
    assert streamed.returncode == 0 and streamed.stdout == after, streamed.stderr
    assert no_signal(run("gc", root)).returncode == 0
    assert blob_files(root) == [] and info_blobs(root) == 0


# ---- Collection after any sequence of events -------------------------------------------------

def loose(root, tmp_path, count, size=100_000):
    """`count` owner puts of new objects that nothing retains: garbage for the next collection."""
    for i in range(count):
        (tmp_path / f"loose{i}").write_bytes(os.urandom(size))
        assert put(root, tmp_path / f"loose{i}").returncode == 0


def puts_until_refused(root, tmp_path):
    """One `qor fill` of new objects, three of each power of two from 2 MiB down to 1 KiB, then puts
    of 1 KiB until one is refused, so that the owner's puts take every byte they may; the number
    admitted. The last ones are refused CAPACITY_EXHAUSTED: no object fits any more."""
    rows = []
    for shift in range(11, -1, -1):
        for i in range(3):
            data = os.urandom(1024 << shift)
            path = tmp_path / f"fill-{shift}-{i}"
            path.write_bytes(data)
            rows.append(f"{sha(data)} {len(data)} {path}\n")
    listed = tmp_path / "fill.list"
    listed.write_text("".join(rows))
    r = no_signal(run("fill", root, listed))
    refusals = [line for line in r.stdout.splitlines() if line.startswith("REFUSE ")]
    assert r.returncode == 1 and refusals, (r.stdout, r.stderr)
    assert all(" CAPACITY_EXHAUSTED: " in line for line in refusals), refusals
    assert refusals[-1].startswith(f"REFUSE sha256:{rows[-1].split()[0]} "), refusals
    admitted = int(re.search(r"^fill: put (\d+),", r.stdout, re.M).group(1))
    # The fill's catalog log gives its room back as the process ends: single puts, each in a
    # process of its own, take the last of it.
    for i in range(16):
        (tmp_path / "last").write_bytes(os.urandom(1024))
        r = put(root, tmp_path / "last")
        if r.returncode != 0:
            assert refused(r, "CAPACITY_EXHAUSTED"), r.stderr
            return admitted
        admitted += 1
    pytest.fail("1 KiB puts never stopped")


def collected(root):
    """A `qor gc` that must pass; its output."""
    r = no_signal(run("gc", root))
    assert r.returncode == 0, r.stderr
    return r.stdout


def gc_frees_nothing(root, point, tmp_path):
    # Started short of room, the collection gives the reserve up; it frees nothing to make it again.
    fill_leaving(point, 512 << 10)
    assert collected(root).startswith("reclaimed 0 B in 0 objects")


def gc_frees_300_kb(root, point, tmp_path):
    loose(root, tmp_path, 3)
    fill_leaving(point, 512 << 10)
    assert collected(root).startswith("reclaimed 300000 B in 3 objects")


def gc_killed_at(where):
    def sequence(root, point, tmp_path):
        loose(root, tmp_path, 3)
        fill_leaving(point, 0)
        p = parked(["gc", root], where, tmp_path / "ready")
        p.kill()
        p.wait()
    return sequence


# Appends to the file on descriptor argv[1] until its filesystem has at most argv[2] bytes left,
# none at all for 0 (the last writes a byte at a time).
NOBODY_FILL = ("import os, sys\nfd, leave = int(sys.argv[1]), int(sys.argv[2])\nfor n in (1 << 20, 4096, 1):\n"
               "    try:\n        while True:\n            st = os.fstatvfs(fd)\n"
               "            free = st.f_bavail * st.f_frsize\n"
               "            if leave and free <= leave: break\n"
               "            os.write(fd, b'x' * (min(n, free - leave) if leave else n))\n"
               "    except OSError: pass\n")


def fill_as_another_user(point, leave=0):
    """The filesystem at `point` filled by uid 65534 (a user the owner cannot stop) to its last block,
    or until at most `leave` bytes are left: that user's file `others` grows, written by that user
    through a descriptor (the mount's parent is closed to others)."""
    filler = point / "others"
    if not filler.exists():
        filler.touch()
        os.chown(filler, 65534, 65534)
    fd = os.open(filler, os.O_WRONLY | os.O_APPEND)
    try:
        subprocess.run([*NOBODY, "/usr/bin/python3", "-c", NOBODY_FILL, str(fd), str(leave)], pass_fds=(fd,),
                       check=True)
    finally:
        os.close(fd)
    if not leave:
        assert os.statvfs(point).f_bavail == 0
    return filler


def filled_by_another_user(root, point, tmp_path):
    # The rest of the filesystem taken by a user the owner cannot stop; a collection then frees
    # less than the reserve and the room it needs besides.
    loose(root, tmp_path, 3)
    fill_as_another_user(point)
    assert collected(root).startswith("reclaimed 300000 B in 3 objects")


SEQUENCES = {
    "a gc that frees nothing": gc_frees_nothing,
    "a gc that frees 300 kB": gc_frees_300_kb,
    "a gc killed as it starts": gc_killed_at("gc-started"),
    "a gc killed after dropping rows": gc_killed_at("gc-rows-dropped"),
    "a gc killed after removing files": gc_killed_at("gc-files-removed"),
    "the rest filled by another user": filled_by_another_user,
}


@pytest.mark.parametrize("sequence", SEQUENCES)
@pytest.mark.parametrize("kind", ["tmpfs", "ext4"])
def test_collection_runs_after_any_sequence_of_events(volume, tmp_path, kind, sequence):
    """Whatever came before (a collection that freed less than the reserve, one killed part way,
    another user's files), the owner's puts never take the room collection needs: after they
    have filled the filesystem as far as they may, `gc` runs and frees their room for the next put."""
    if sequence == "the rest filled by another user" and os.geteuid() != 0:
        pytest.skip("filling as another user needs root")
    point = volume(kind, 8)
    root = point / "store"
    ok("store", "init", root)
    SEQUENCES[sequence](root, point, tmp_path)

    admitted = puts_until_refused(root, tmp_path)
    out = collected(root)
    assert admitted == 0 or "reclaimed 0 B" not in out, out
    assert info_blobs(root) == len(blob_files(root)) == 0
    after = os.urandom(50_000)
    (tmp_path / "after").write_bytes(after)
    assert put(root, tmp_path / "after").returncode == 0
    streamed = no_signal(run_bytes("get", root, sha(after), "--out", "-"))
    assert streamed.returncode == 0 and streamed.stdout == after, streamed.stderr


# ---- Reads on a full filesystem ---------------------------------------------------------------

# A sanitizer build maps terabytes of shadow memory: the ingest's worker is given a finite limit
# large enough for it.
AS = ("--rlimit-as-mb", str(1 << 26))


def ingested(root, tmp_path):
    """A model of two tensors run through `qor ingest run` into `root`: (candidate manifest, the
    sha256 of its tensors' bytes in order, as a read fills them)."""
    payloads = {"a": os.urandom(3000), "b": os.urandom(5000)}
    source = carrier(str(tmp_path / "m.safetensors"), {k: ("U8", [len(v)]) for k, v in payloads.items()},
                     payloads=payloads)
    order = write_json(str(tmp_path / "order.json"), [["model", k] for k in payloads])
    r = ok("ingest", "run", root, "model=plain/1", "--source", f"model={source}", "--source-profile", "as-is/1",
           "--order", order, *AS)
    manifest = re.search(r"^candidate    manifest sha256:([0-9a-f]{64})$", r.stdout, re.M).group(1)
    return manifest, hashlib.sha256(payloads["a"] + payloads["b"]).hexdigest()


@pytest.mark.parametrize("reader", ["owner", "another user"])
@pytest.mark.parametrize("kind", ["tmpfs", "ext4"])
def test_a_full_filesystem_serves_reads_it_never_served_before(public_dir, volume, tmp_path, kind, reader):
    """A store filled by an ingest and puts, then its filesystem to the last block, before any read
    lease was ever taken on it: `read stream` serves the model's verified bytes and `read lease` takes
    and releases its lease, for the owner and for a reader of another user. A read writes nothing in
    the catalog, so it needs no room there."""
    point = volume(kind, 8, under=public_dir)
    os.chmod(point, 0o755)
    root = point / "store"
    ok("store", "init", root)
    manifest, fill = ingested(root, tmp_path)
    loose(root, tmp_path, 2)
    as_reader = []
    if reader == "another user":
        ok("store", "prepare-readers", root)
        as_reader = NOBODY
    fill_leaving(point, 0)
    for _ in range(2):
        stream = subprocess.run([*as_reader, os.path.abspath(QOR), "read", "stream", root, manifest],
                                capture_output=True, text=True)
        assert stream.returncode == 0 and stream.stdout.endswith(f"fill sha256:{fill}\n"), stream.stderr
        lease = subprocess.run([*as_reader, os.path.abspath(QOR), "read", "lease", root, manifest],
                               capture_output=True, text=True)
        assert lease.returncode == 0 and "released:   explicitly" in lease.stdout, lease.stderr
    assert os.statvfs(point).f_bavail == 0


# ---- Collection on a filesystem another user filled to its last block ------------------------

def reserve_given_up_by_a_killed_gc(root, point, tmp_path):
    # Started short of room, the collection gives the reserve up and dies before it makes it again;
    # another user then takes that room and the rest.
    fill_as_another_user(point, 512 << 10)
    p = parked(["gc", root], "gc-started", tmp_path / "ready")
    p.kill()
    p.wait()
    assert not (root / "morvelin.sqlite-reserve").exists()
    fill_as_another_user(point)


def reserve_removed_by_hand(root, point, tmp_path):
    (root / "morvelin.sqlite-reserve").unlink()
    fill_as_another_user(point)


def then_gc_killed_at(where, refilled=False):
    """reserve_removed_by_hand, then a collection killed at `where` on the full filesystem; with
    `refilled`, another user takes whatever room it freed."""
    def sequence(root, point, tmp_path):
        reserve_removed_by_hand(root, point, tmp_path)
        p = parked(["gc", root], where, tmp_path / "ready")
        p.kill()
        p.wait()
        if refilled:
            fill_as_another_user(point)
    return sequence


FULL = {
    "the reserve given up by a gc killed as it starts": reserve_given_up_by_a_killed_gc,
    "the reserve removed by hand": reserve_removed_by_hand,
    "a gc killed after removing files before their rows": then_gc_killed_at("gc-files-before-rows"),
    "a gc killed after dropping rows": then_gc_killed_at("gc-rows-dropped"),
    "a gc killed after removing files": then_gc_killed_at("gc-files-removed"),
    "a gc killed after removing files before their rows, the room taken again":
        then_gc_killed_at("gc-files-before-rows", refilled=True),
}


@pytest.mark.parametrize("sequence", FULL)
@pytest.mark.parametrize("kind", ["tmpfs", "ext4"])
def test_collection_frees_garbage_on_a_filesystem_another_user_filled(volume, written, tmp_path, kind, sequence):
    """The store's reserve gone and the filesystem filled to its last block by another user, with
    collections killed at each point on the way: `gc` still removes every object nothing retains
    (a file goes without room, its row in the room that frees). No row left without its file is
    trusted: reading the object is refused, putting its bytes again writes the file, and the next
    collection that finds room drops the row. The retained checkpoint is served verified."""
    if os.geteuid() != 0:
        pytest.skip("filling as another user needs root")
    point = volume(kind, 8)
    root = point / "store"
    committed_copy(written, root, tmp_path)
    retained = blob_files(root)
    # Three objects whose room, once freed, holds the reserve again and one of them put back.
    garbage = [os.urandom(600_000) for _ in range(3)]
    for i, data in enumerate(garbage):
        (tmp_path / f"g{i}").write_bytes(data)
        assert put(root, tmp_path / f"g{i}").returncode == 0

    FULL[sequence](root, point, tmp_path)
    collected(root)
    assert blob_files(root) == retained
    if sequence.endswith("the room taken again"):
        # No room for the rows the killed collection left: they stay, trusted by nothing, until
        # the other user's file goes.
        assert info_blobs(root) > len(retained)
        (point / "others").unlink()
    for data in garbage:
        r = no_signal(run("get", root, sha(data), "--out", "-"))
        assert r.returncode == 1 and r.stderr.startswith("REFUSED "), r.stderr
    ok("manifest", "verify", root, written[1])
    for digest in retained:
        streamed = no_signal(run_bytes("get", root, digest, "--out", "-"))
        assert streamed.returncode == 0 and sha(streamed.stdout) == digest, streamed.stderr
    # A collected object's bytes put again are written again, and served.
    again = put(root, tmp_path / "g0")
    assert again.returncode == 0 and again.stdout.startswith(f"admitted sha256:{sha(garbage[0])}"), again.stderr
    assert open(blob_path(root, sha(garbage[0])), "rb").read() == garbage[0]
    streamed = no_signal(run_bytes("get", root, sha(garbage[0]), "--out", "-"))
    assert streamed.returncode == 0 and streamed.stdout == garbage[0], streamed.stderr
    collected(root)
    assert blob_files(root) == retained and info_blobs(root) == len(retained)


# Filesystems that count no blocks: ramfs, and a tmpfs mounted with size=0, report 0 total, free and
# available blocks. They set no limit, so a store there takes puts and serves reads as anywhere, and
# finds no disk pressure.
UNBOUNDED = {"ramfs": dict(fstype="ramfs", device="ramfs"), "tmpfs size=0": dict(options=("size=0",))}


@pytest.mark.parametrize("kind", UNBOUNDED)
def test_a_filesystem_that_counts_no_blocks_is_never_full(mounted, tmp_path, kind):
    how = dict(UNBOUNDED[kind])
    point = mounted("unbounded", *how.pop("options", ()), **how, private=True)
    st = os.statvfs(point)
    assert (st.f_blocks, st.f_bfree, st.f_bavail) == (0, 0, 0)
    root = point / "store"
    r = run("store", "init", root)
    assert r.returncode == 0, r.stderr
    assert (root / "morvelin.sqlite-reserve").is_file()
    data = os.urandom(300_000)
    (tmp_path / "data").write_bytes(data)
    assert put(root, tmp_path / "data").returncode == 0
    assert run_bytes("get", root, sha(data), "--out", "-").stdout == data
    r = run("pressure", root)
    assert (r.returncode, r.stdout) == (0, '{"event":"pressure","pressure":false,"collected_bytes":0,'
                                           '"capacity_bytes":0,"available_bytes":0,"unable":null}\n')


# A `store init` refused on a full filesystem takes back what it made: once there is room, the next
# init or ensure makes the store there, and every word opens it.
@pytest.mark.parametrize("word", ["init", "ensure"])
def test_a_store_init_refused_for_room_leaves_a_folder_the_next_init_fills(mounted, tmp_path, word):
    point = mounted("tiny", "size=4m")
    root = point / "store"
    filler = fill_leaving(point, 0)
    r = no_signal(run("store", "init", root))
    assert refused(r, "CAPACITY_EXHAUSTED"), r.stderr
    assert sorted(os.listdir(root)) == ["tmp"] and os.listdir(root / "tmp") == ["locks"]
    filler.unlink()
    r = run("store", word, root)
    assert r.returncode == 0, r.stderr
    (tmp_path / "data").write_bytes(b"after the room came back\n")
    assert put(root, tmp_path / "data").returncode == 0
    assert run_bytes("get", root, sha(b"after the room came back\n"), "--out", "-").returncode == 0
