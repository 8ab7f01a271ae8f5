"""qor store init/info/ensure, the binding flags, reap and scrub."""
import hashlib
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import QOR, asan_env, blob_path, put_bytes, refused, run


def report(root):
    return run("store", "info", root).stdout.splitlines()


def test_init_reports_an_empty_store(tmp_path):
    root = tmp_path / "s"
    r = run("store", "init", root)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:4] == [f"root:       {root}", "blobs:      0", "repo-cache: (none)", "disk-budget: (none)"]
    assert re.fullmatch(r"durability: (ephemeral|persistent|network) \([a-z0-9_]+\)", lines[4])
    assert len(lines) == 5
    for d in ("blobs", "manifests", "repos", "checkouts", "staging", "tmp"):
        assert (root / d).is_dir()
    # init refuses the store it made: it is no longer empty.
    r = run("store", "init", root)
    assert refused(r, "STORE_ERA") and "is not empty" in r.stderr
    # ensure and info open it.
    assert run("store", "ensure", root).returncode == 0
    assert run("store", "info", root).stdout.splitlines()[:2] == [f"root:       {root}", "blobs:      0"]


def test_info_and_ensure_on_what_is_not_a_store(tmp_path):
    assert run("store", "info", tmp_path / "absent").returncode == 1
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "x").write_text("x")
    assert refused(run("store", "ensure", tmp_path / "d"), "STORE_ERA")
    assert refused(run("store", "info", tmp_path / "d"), "STORE_ERA")
    # ensure creates an absent root and an empty one.
    assert run("store", "ensure", tmp_path / "new").returncode == 0
    (tmp_path / "empty").mkdir()
    assert run("store", "ensure", tmp_path / "empty").returncode == 0
    assert (tmp_path / "empty" / "blobs").is_dir()


# The words that make a store refuse a folder that holds something, with advice in their own words.
@pytest.mark.parametrize("words, advice", [
    (["store", "init"], "use `qor store ensure` or `qor store info` for an existing Store"),
    (["checkpoint", "write"], "`qor checkpoint write` makes a new Store: name a folder that is absent or empty"),
], ids=["store init", "checkpoint write"])
def test_a_word_that_makes_a_store_refuses_a_folder_in_use_in_the_words_of_qor(tmp_path, words, advice):
    root = tmp_path / "s"
    assert run("store", "init", root).returncode == 0
    r = run(*words, root)
    assert (r.returncode, r.stderr) == (1, f"REFUSED STORE_ERA: {root} is not empty; {advice}\n")


# A store root given as a symbolic link is refused by every word, naming the folder the link leads
# to (every link on the way resolved), or what it reads where it leads nowhere; named with a slash
# after it (`link/`), it is the same link.
@pytest.mark.parametrize("words", [["store", "info"], ["store", "ensure"], ["store", "init"], ["gc"],
                                   ["put", "{root}", "{file}"]], ids=" ".join)
def test_a_root_that_is_a_link_is_refused_naming_where_it_leads(tmp_path, words):
    real = tmp_path / "real"
    assert run("store", "init", real).returncode == 0
    os.symlink("real", tmp_path / "via")
    os.symlink(tmp_path / "via", tmp_path / "link")
    os.symlink(tmp_path / "gone", tmp_path / "dangling")
    (tmp_path / "file").write_text("x")
    shown = os.path.realpath(real)
    for link, said in [(tmp_path / "link", f"a symbolic link to {shown}, not a real Store directory; name {shown} "
                                           "itself"),
                       (tmp_path / "dangling", f"a symbolic link to {tmp_path / 'gone'}, not a real Store "
                                               "directory")]:
        for given in (str(link), f"{link}/"):
            args = [w.format(root=given, file=tmp_path / "file") for w in words]
            if "{root}" not in words:
                args.append(given)
            r = run(*args)
            assert (r.returncode, r.stderr) == (1, f"REFUSED STORE_ERA: {given} is {said}\n"), args


def test_a_busy_store_names_the_process_that_holds_a_writer_marker(tmp_path):
    """A marker's name carries the number of the process that made it, which may have handed its
    descriptor on or be long gone: the refusal names whoever holds the marker's lock now."""
    root = tmp_path / "s"
    assert run("store", "init", root).returncode == 0
    markers = root / "tmp" / "writers"
    markers.mkdir(parents=True, exist_ok=True)
    marker = markers / "99999-1.writer"
    marker.touch(mode=0o600)
    holder = subprocess.Popen(["flock", "--exclusive", str(marker), "sh", "-c", "echo held; exec sleep 600"],
                              stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert holder.stdout.readline() == "held\n"
        r = run("gc", root)
        assert (r.returncode, r.stderr) == (
            1, f"REFUSED STORE_BUSY: the store is held by writer pid {holder.pid} (flock) of uid {os.geteuid()}\n")
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()


@pytest.mark.parametrize("flags,message", [
    (["--repo-cache", "/c", "--no-repo-cache"], "--repo-cache and --no-repo-cache say opposite things; pass one\n"),
    (["--disk-budget", "10", "--no-disk-budget"], "--disk-budget and --no-disk-budget say opposite things; pass one\n"),
    (["--disk-budget", "-5"], '--disk-budget takes a byte count, not "-5"\n'),
    (["--disk-budget", "12x"], '--disk-budget takes a byte count, not "12x"\n'),
    (["--disk-budget", "18446744073709551616"], '--disk-budget takes a byte count, not "18446744073709551616"\n'),
    # The cache conflict is tested before the budget's; a budget that is no number is refused with
    # the command line, before either.
    (["--disk-budget", "5", "--no-repo-cache", "--repo-cache", "/c", "--no-disk-budget"],
     "--repo-cache and --no-repo-cache say opposite things; pass one\n"),
    (["--disk-budget", "x", "--no-repo-cache", "--repo-cache", "/c"], '--disk-budget takes a byte count, not "x"\n'),
])
def test_malformed_binding_flags_touch_nothing(tmp_path, flags, message):
    root = tmp_path / "r"
    r = run("store", "init", root, *flags)
    assert (r.returncode, r.stderr, r.stdout) == (2, message, "")
    assert not root.exists()


def test_disk_budget_binding(store, tmp_path):
    r = run("store", "info", store, "--disk-budget", "+5000000000")
    assert r.returncode == 0, r.stderr
    assert open(os.path.join(store, "disk-budget"), "rb").read() == b"5000000000\n"
    assert r.stdout.splitlines()[3] == "disk-budget: 5000000000 B, holding 0 B"
    put_bytes(store, tmp_path, b"x" * 1000)
    assert report(store)[3] == "disk-budget: 5000000000 B, holding 1000 B"
    # Zero is refused and the budget stays.
    r = run("store", "info", store, "--disk-budget", "0")
    assert refused(r, "NUMBER_RANGE")
    assert "a disk budget of zero admits nothing; clear it instead of setting it to 0" in r.stderr
    assert report(store)[3] == "disk-budget: 5000000000 B, holding 1000 B"
    assert run("store", "ensure", store, "--no-disk-budget").stdout.splitlines()[3] == "disk-budget: (none)"
    assert not os.path.exists(os.path.join(store, "disk-budget"))
    # Clearing what is not set succeeds.
    assert run("store", "info", store, "--no-disk-budget").returncode == 0
    assert [n for n in os.listdir(os.path.join(store, "tmp")) if n.startswith("disk-budget")] == []


def test_repo_cache_binding_is_never_the_store(store, tmp_path):
    sibling = tmp_path / "cache"
    r = run("store", "info", store, "--repo-cache", sibling)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[2] == f"repo-cache: {sibling}"
    assert open(os.path.join(store, "repo-cache"), "rb").read() == f"{sibling}\n".encode()
    assert report(store)[2] == f"repo-cache: {sibling}"

    os.symlink(store, tmp_path / "link")
    for cache, code in [
        ("relative/cache", "KEY_GRAMMAR"),
        (store, "STORE_ERA"),
        (os.path.join(store, "blobs", "c"), "STORE_ERA"),
        (str(tmp_path), "STORE_ERA"),
        (str(tmp_path / "link" / "c"), "STORE_ERA"),        # through a link into the store
        (f"{tmp_path}/x/../store", "KEY_GRAMMAR"),  # not named plainly
        (f"{tmp_path}/./c", "KEY_GRAMMAR"),
    ]:
        r = run("store", "info", store, "--repo-cache", cache)
        assert refused(r, code), (cache, r.stderr)
        assert report(store)[2] == f"repo-cache: {sibling}", cache
    # A store root named relative to the working directory is compared
    # resolved too.
    r = run("store", "info", "store", "--repo-cache", os.path.join(store, "c"), cwd=tmp_path)
    assert refused(r, "STORE_ERA")
    assert run("store", "info", store, "--no-repo-cache").stdout.splitlines()[2] == "repo-cache: (none)"
    assert not os.path.exists(os.path.join(store, "repo-cache"))


def test_a_failing_budget_keeps_the_cache_binding_made_before_it(store, tmp_path):
    r = run("store", "info", store, "--repo-cache", tmp_path / "c", "--disk-budget", "0")
    assert refused(r, "NUMBER_RANGE")
    assert report(store)[2] == f"repo-cache: {tmp_path / 'c'}"


def test_default_root_forms(tmp_path):
    env = {"PATH": os.environ.get("PATH", ""), "MORVELIN_HOME": str(tmp_path / "home-store")}
    r = run("store", "init", env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(f"root:       {tmp_path / 'home-store'}\n")
    assert run("store", "info", env=env).returncode == 0
    assert run("store", "ensure", env=env).returncode == 0
    r = run("store", "prepare-readers", env=env)
    assert r.stdout == f"root:       {tmp_path / 'home-store'}\nreaders:    prepared\n"
    assert run("store", "complete-vasktensors", env=env).stdout == ""
    # HOME's default must exist.
    r = run("store", "info", env={"PATH": env["PATH"], "HOME": str(tmp_path / "nohome")})
    assert refused(r, "STORE_ROOT_ABSENT")


def parked_put(store, src, point, ready):
    """A `qor put` of `src` armed at `point`, once its ready file says it stands there."""
    p = subprocess.Popen([QOR, "put", store, str(src), "--fault", point, "--ready", str(ready)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    while not (ready.exists() and ready.read_text().endswith("\n")):
        if p.poll() is not None or time.monotonic() >= deadline:
            p.kill()
            raise AssertionError(f"the put never reached {point}: {p.communicate()}")
        time.sleep(0.02)
    return p


def test_an_empty_catalog_is_refused_as_version_0_and_left_as_it_is(store, tmp_path):
    """Every word refuses a zero-byte catalog alike, and none writes into it; a rebuild without
    --sqlite, which writes no catalog, refuses it too and names the one that does, after which the
    store works again."""
    db = os.path.join(store, "morvelin.sqlite")
    for suffix in ("-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.unlink(db + suffix)
    open(db, "wb").close()
    for args in (("store", "info", store), ("put", store, db), ("scrub", store), ("store", "rebuild", store)):
        r = run(*args)
        assert refused(r, "UNKNOWN_FORMAT"), (args, r.stderr)
        assert "morvelin.sqlite user_version 0 predates 2; " in r.stderr, r.stderr
        assert os.path.getsize(db) == 0, args
        assert not os.path.exists(db + "-wal"), args
    assert r.stderr.endswith(f"; without --sqlite this rebuild only counts: `qor store rebuild {store} --sqlite "
                             f"{db}` writes the catalog\n"), r.stderr
    r = run("store", "rebuild", store, "--sqlite", db)
    assert r.returncode == 0, r.stderr
    aside = re.fullmatch(rf"set aside {re.escape(db)} as (\S+)\nrebuilt 0 repos, 0 releases, 0 checkpoint objects\n",
                         r.stdout).group(1)
    assert os.path.getsize(aside) == 0
    assert report(store)[1] == "blobs:      0"
    src = tmp_path / "src"
    src.write_bytes(b"after the rebuild")
    assert run("put", store, src).returncode == 0
    assert run("scrub", store, "--rate", "1").returncode == 0
    assert report(store)[1] == "blobs:      1"


def test_a_removed_catalog_is_written_again_by_the_rebuild_the_refusals_name(store):
    """What the version refusal asks for, removing the catalog and rebuilding it: the words then
    refuse the absent catalog until `qor store rebuild`, which without --sqlite only counts and
    says so, and with it writes a catalog that every word takes."""
    db = os.path.join(store, "morvelin.sqlite")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.unlink(db + suffix)
    absent = f"{db} is absent; store is recovery-only until `qor store rebuild`"
    r = run("store", "info", store)
    assert refused(r, "DURABILITY_UNPROVEN") and absent in r.stderr, r.stderr
    r = run("store", "rebuild", store)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", f"REFUSED DURABILITY_UNPROVEN: {absent}; without --sqlite this rebuild only counts: "
               f"`qor store rebuild {store} --sqlite {db}` writes the catalog\n")
    assert not os.path.exists(db)
    assert run("store", "rebuild", store, "--sqlite", db).returncode == 0
    assert report(store)[1] == "blobs:      0"
    assert run("store", "rebuild", store).stdout == "rebuilt 0 repos, 0 releases, 0 checkpoint objects\n"


def test_reap_removes_what_a_killed_put_left(store, tmp_path):
    src = tmp_path / "big"
    src.write_bytes(os.urandom(3 << 20))
    ready = tmp_path / "ready"
    p = parked_put(store, src, "written", ready)
    try:
        assert ready.read_text() == f"written {p.pid}\n"
        temps = [n for n in os.listdir(os.path.join(store, "tmp")) if n.startswith("put-")]
        assert len(temps) == 1
        assert os.path.getsize(os.path.join(store, "tmp", temps[0])) == 3 << 20
        # The writer is alive: its temporary stays.
        r = run("reap", store)
        assert (r.returncode, r.stdout.splitlines()[0]) == (0, "reap: removed 0 orphaned temps, kept 1 with a live writer")
    finally:
        p.send_signal(signal.SIGKILL)
        _, err = p.communicate()
    assert f"FAULT-READY written pid={p.pid}\n" in err
    r = run("reap", store)
    assert (r.returncode, r.stdout.splitlines()[0]) == (0, "reap: removed 1 orphaned temps, kept 0 with a live writer")
    assert [n for n in os.listdir(os.path.join(store, "tmp")) if n.startswith("put-")] == []
    assert report(store)[1] == "blobs:      0"
    assert run("reap", tmp_path / "nostore").returncode == 1


def test_a_put_stands_at_open_before_its_source_gives_a_byte(store, tmp_path):
    """The temporary is made and locked before the source is read: a put from a pipe that nobody
    writes to parks at "open" with an empty temporary, not inside its first read."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR)  # a writer that never writes, so the put's open does not wait
    ready = tmp_path / "ready"
    try:
        p = parked_put(store, fifo, "open", ready)
    except AssertionError:
        os.close(held)
        raise
    try:
        assert ready.read_text() == f"open {p.pid}\n"
        temps = [n for n in os.listdir(os.path.join(store, "tmp")) if n.startswith("put-")]
        assert len(temps) == 1 and os.path.getsize(os.path.join(store, "tmp", temps[0])) == 0
    finally:
        p.send_signal(signal.SIGKILL)
        _, err = p.communicate()
        os.close(held)
    assert f"FAULT-READY open pid={p.pid}\n" in err


SCRUB = re.compile(r"scrub rate=(\S+) pass=(\d+): scanned (\d+) sampled (\d+) rehashed (\d+) corrupt-removed (\d+) "
                   r"\((\d+\.\d) MiB hashed, (\d+\.\d{3}) s, (\d+\.\d) MiB/s\)\n")


def scrub(store, *flags):
    r = run("scrub", store, *flags)
    m = SCRUB.fullmatch(r.stdout)
    assert m, (r.stdout, r.stderr)
    return r.returncode, m.group(1), int(m.group(2)), tuple(int(m.group(i)) for i in range(3, 7))


def test_scrub_samples_by_rate_and_pass(store, tmp_path):
    for i in range(12):
        put_bytes(store, tmp_path, f"object {i}".encode() * 100, name=f"f{i}")
    assert scrub(store, "--rate", "0") == (0, "0", 0, (12, 0, 0, 0))
    assert scrub(store, "--rate", "1.0") == (0, "1", 0, (12, 12, 12, 0))
    for bad in ["abc", "nan", "-1", "1.5", "inf", ""]:
        r = run("scrub", store, "--rate", bad)
        assert (r.returncode, r.stdout, r.stderr) == (2, "", f'--rate takes a fraction from 0 to 1, not "{bad}"\n')
    assert scrub(store)[1:3] == ("0.1", 0)
    assert scrub(store, "--rate", "5e-1", "--pass", "+3")[1:3] == ("0.5", 3)
    first = scrub(store, "--rate", "0.5", "--pass", "7")
    assert first == scrub(store, "--rate", "0.5", "--pass", "7")
    assert 0 < first[3][1] < 12


def flip_unseen(store, digest, data, at):
    """Flips one bit of the blob `digest` holding `data`, at byte `at`, keeping its size and times:
    only a forced rehash can tell. The blob's path."""
    path = blob_path(store, digest)
    st = os.stat(path)
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        f.seek(at)
        f.write(bytes([data[at] ^ 1]))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return path


def test_scrub_finds_and_removes_a_flipped_byte(store, tmp_path):
    data = os.urandom(100_000)
    bad = put_bytes(store, tmp_path, data)
    good = put_bytes(store, tmp_path, b"good bytes", name="g")
    path = flip_unseen(store, bad, data, 4242)
    rc, _, _, counts = scrub(store, "--rate", "1.0")
    assert rc == 1
    assert counts == (2, 2, 2, 1)
    assert not os.path.exists(path)
    assert run("contains", store, bad).stdout.startswith("contains:  false")
    assert report(store)[1] == "blobs:      1"
    assert run("verify", store, good).stdout == f"VERIFIED sha256:{good} (rehashed: false)\n"


def test_scrub_at_rate_zero_still_rehashes_a_changed_file(store, tmp_path):
    data = b"abc" * 5000
    digest = put_bytes(store, tmp_path, data)
    untouched = put_bytes(store, tmp_path, b"left alone", name="u")
    path = blob_path(store, digest)
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        f.write(b"x")
    os.utime(path, ns=(2, 2))  # a change the record must notice, whatever the clock's grain
    rc, _, _, counts = scrub(store, "--rate", "0")
    assert (rc, counts) == (1, (2, 0, 1, 1))
    assert not os.path.exists(path)
    assert run("verify", store, untouched).stdout == f"VERIFIED sha256:{untouched} (rehashed: false)\n"


def test_scrub_at_rate_zero_rehashes_only_blobs_whose_record_does_not_match(store, tmp_path):
    """Outside the sample a blob is hashed only when its file no longer shows its record: a touched
    file and one whose record is gone are hashed (and recorded again), the others are not."""
    digests = [put_bytes(store, tmp_path, f"blob {i}".encode() * 100, name=f"b{i}") for i in range(4)]
    rc, _, _, counts = scrub(store, "--rate", "0")
    assert (rc, counts) == (0, (4, 0, 0, 0))
    os.utime(blob_path(store, digests[1]), ns=(1, 1))
    db = sqlite3.connect(os.path.join(store, "morvelin.sqlite"))
    with db:
        db.execute("DELETE FROM morvelin_verified_blobs WHERE sha256=?", (digests[3],))
    db.close()
    rc, _, _, counts = scrub(store, "--rate", "0")
    assert (rc, counts) == (0, (4, 0, 2, 0))
    rc, _, _, counts = scrub(store, "--rate", "0")
    assert (rc, counts) == (0, (4, 0, 0, 0))
    for digest in digests:
        assert run("verify", store, digest).stdout == f"VERIFIED sha256:{digest} (rehashed: false)\n"


def test_scrub_reports_a_planted_entry_and_goes_on(store, tmp_path):
    """A FIFO, a directory and a link where blobs belong: each is reported and
    counted, and the other blobs are still rehashed."""
    good = put_bytes(store, tmp_path, b"good bytes", name="g")
    planted = {}
    for i, kind in enumerate(["fifo", "dir", "link"]):
        digest = put_bytes(store, tmp_path, f"planted {kind}".encode(), name=f"p{i}")
        path = blob_path(store, digest)
        os.unlink(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "dir":
            os.mkdir(path)
        else:
            os.symlink(blob_path(store, good), path)
        planted[digest] = kind
    r = run("scrub", store, "--rate", "1", timeout=120)
    assert r.returncode == 1, (r.stdout, r.stderr)
    line, refused_line = r.stdout.splitlines()
    assert SCRUB.fullmatch(line + "\n").groups()[2:6] == ("4", "4", "1", "0")
    assert refused_line == "scrub refused 3 entries"
    lines = r.stderr.splitlines()
    assert len(lines) == 3 and all(line.startswith("REFUSED ") for line in lines)
    for digest in planted:
        assert sum(digest in line for line in lines) == 1
    assert run("verify", store, good).stdout == f"VERIFIED sha256:{good} (rehashed: false)\n"


def catalog_unwritable(root):
    """Makes the store's catalog file take no writes, for root too (the immutable flag; modes stop
    only others); an undo for the caller. Skips where the flag cannot be set."""
    db = os.path.join(root, "morvelin.sqlite")
    if os.geteuid() != 0:
        os.chmod(db, 0o444)
        return lambda: os.chmod(db, 0o644)
    r = subprocess.run(["chattr", "+i", db], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"chattr +i: {r.stderr.strip()}")
    return lambda: subprocess.run(["chattr", "-i", db], check=True)


def test_a_catalog_that_takes_no_writes_keeps_files_and_rows_in_step(store, tmp_path):
    """Against a catalog it cannot write, scrub keeps a corrupt blob whose row it cannot drop and
    says so, and a refused put keeps the blob it linked, without a row (another put may have
    acknowledged it meanwhile). Once the catalog takes writes again, the corrupt blob goes with its
    row and scrub records the kept one."""
    data = os.urandom(50_000)
    bad = put_bytes(store, tmp_path, data)
    for i in range(2):
        put_bytes(store, tmp_path, f"kept {i}".encode() * 50, name=f"k{i}")
    path = flip_unseen(store, bad, data, 99)
    (tmp_path / "new").write_bytes(b"never admitted")
    undo = catalog_unwritable(store)
    try:
        r = run("scrub", store, "--rate", "1")
        assert r.returncode == 1, (r.stdout, r.stderr)
        assert r.stdout.splitlines()[1:] == ["scrub refused 1 entries"], r.stdout
        assert r.stderr.startswith("REFUSED ") and f"sha256:{bad} is corrupt and kept: " in r.stderr, r.stderr
        assert os.path.exists(path)
        r = run("put", store, tmp_path / "new")
        assert r.returncode == 1 and r.stderr.startswith("REFUSED "), (r.stdout, r.stderr)
        files = sorted(n for _, _, names in os.walk(os.path.join(store, "blobs")) for n in names)
        assert len(files) == 4 and info_blobs(store) == 3, files
    finally:
        undo()
    rc, _, _, counts = scrub(store, "--rate", "1")
    assert (rc, counts) == (1, (4, 4, 4, 1))
    assert not os.path.exists(path)
    assert info_blobs(store) == 3


def test_no_acknowledged_put_loses_its_blob_to_a_refused_sibling(store, tmp_path):
    """Four puts of one new file at once against a catalog that takes no writes: the one that links
    the blob is refused its row, the others find the blob and acknowledge it. A refused put never
    takes back a blob that a sibling has acknowledged."""
    put_bytes(store, tmp_path, b"first" * 100, name="first")
    undo = catalog_unwritable(store)
    try:
        acknowledged = 0
        for i in range(20):
            data = os.urandom(4096) + f"round {i}".encode()
            src = tmp_path / f"race{i}"
            src.write_bytes(data)
            puts = [subprocess.Popen([QOR, "put", store, str(src)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True) for _ in range(4)]
            done = [(p.wait(timeout=120), *p.communicate()) for p in puts]
            ok = [out for rc, out, _ in done if rc == 0]
            acknowledged += len(ok)
            if ok:
                path = blob_path(store, hashlib.sha256(data).hexdigest())
                assert os.path.exists(path), (i, done)
                with open(path, "rb") as f:
                    assert f.read() == data, i
    finally:
        undo()
    assert acknowledged > 0


def count_row(root):
    """The catalog's kept count of verification rows and its user_version, read with SQLite itself."""
    db = sqlite3.connect(os.path.join(root, "morvelin.sqlite"))
    try:
        kept = db.execute("SELECT n FROM morvelin_counts WHERE name='verified_blobs'").fetchone()[0]
        rows = db.execute("SELECT count(*) FROM morvelin_verified_blobs").fetchone()[0]
        version = db.execute("PRAGMA user_version").fetchone()[0]
    finally:
        db.close()
    assert kept == rows, (kept, rows)
    return kept, version


def info_blobs(root):
    r = run("store", "info", root)
    assert r.returncode == 0, r.stderr
    return int(r.stdout.splitlines()[1].split()[1])


# A writer of the catalog killed inside its transaction: rows inserted and deleted, never committed.
KILLED_WRITER = """
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
db.execute("DELETE FROM morvelin_verified_blobs WHERE rowid IN (SELECT rowid FROM morvelin_verified_blobs LIMIT 1)")
for i in range(5):
    db.execute("INSERT INTO morvelin_verified_blobs VALUES (?, 1, '1', '1', 1, 1)", ("%064x" % (7000 + i),))
print("inside", flush=True)
sys.stdin.read()
"""


def test_info_counts_exactly_across_admissions_removals_rebuild_and_a_killed_writer(store, tmp_path):
    assert info_blobs(store) == 0
    assert count_row(store) == (0, 2)
    digests = [put_bytes(store, tmp_path, f"counted {i}".encode(), name=f"c{i}") for i in range(4)]
    (tmp_path / "again").write_bytes(b"counted 0")
    assert run("put", store, tmp_path / "again").returncode == 0  # the same blob again counts once
    assert info_blobs(store) == 4

    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, os.path.join(store, "morvelin.sqlite")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "inside\n"
    child.kill()
    child.wait()
    assert info_blobs(store) == 4
    assert count_row(store) == (4, 2)

    # Rows written by another program keep the count too, through the catalog's own triggers.
    db = sqlite3.connect(os.path.join(store, "morvelin.sqlite"))
    with db:
        db.execute("INSERT INTO morvelin_verified_blobs VALUES (?, 1, '1', '1', 1, 1)", ("f" * 64,))
        db.execute("INSERT OR REPLACE INTO morvelin_verified_blobs VALUES (?, 2, '1', '1', 1, 1)", ("f" * 64,))
    db.close()
    assert info_blobs(store) == 5
    # A rebuild sets the count to the rows.
    assert run("store", "rebuild", store, "--sqlite", os.path.join(store, "morvelin.sqlite")).returncode == 0
    assert count_row(store) == (5, 2)

    assert run("gc", store).returncode == 0  # nothing retains the loose blobs: all four go
    assert not any(os.path.exists(blob_path(store, d)) for d in digests)
    kept, _ = count_row(store)
    assert kept <= 1 and info_blobs(store) == kept


def catalog_schema(root):
    """The catalog's user_version and every object of its schema, read with SQLite itself."""
    db = sqlite3.connect(os.path.join(root, "morvelin.sqlite"))
    try:
        return (db.execute("PRAGMA user_version").fetchone()[0],
                db.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall())
    finally:
        db.close()


# Catalogs met in the field: one made before the kept count (version 2, no count), and one that an
# earlier program stamped version 3 when it added the count.
FIELD_CATALOGS = {
    "version 2 without the count": "DROP TRIGGER morvelin_verified_blobs_added; "
                                   "DROP TRIGGER morvelin_verified_blobs_removed; DROP TABLE morvelin_counts;",
    "version 3 with the count": "PRAGMA user_version=3;",
}


@pytest.mark.parametrize("state", FIELD_CATALOGS)
def test_reading_words_leave_a_field_catalog_as_it_is_and_a_collection_keeps_its_count(store, tmp_path, state):
    for i in range(3):
        put_bytes(store, tmp_path, f"old {i}".encode(), name=f"o{i}")
    db = sqlite3.connect(os.path.join(store, "morvelin.sqlite"))
    with db:
        db.executescript(FIELD_CATALOGS[state])
    db.close()
    put_bytes(store, tmp_path, b"old 3", name="o3")  # a writer of today admits into the catalog as it is
    before = catalog_schema(store)
    for words in (("store", "info", store), ("store", "ensure", store), ("gc", store, "--dry-run"),
                  ("store", "complete-vasktensors", store)):
        r = run(*words)
        assert r.returncode == 0, (words, r.stderr)
        assert catalog_schema(store) == before, words
    assert info_blobs(store) == 4

    assert run("gc", store).returncode == 0  # a writer: the catalog keeps the count from here on
    version, _ = before
    assert count_row(store) == (0, version)
    put_bytes(store, tmp_path, b"new", name="n")
    assert info_blobs(store) == 1 and count_row(store) == (1, version)


def test_a_put_walks_the_folders_from_slash_to_its_store_once(tmp_path):
    """A writer judges every folder on its way to the store root (none may be one another user could
    have prepared in a sticky shared folder) by opening each by its own name from the one above it.
    Its registration judges the root before it makes its markers folder, and the lock it then shares
    takes that judgement rather than walking again: a put opens the folder above its store that way
    once."""
    root = tmp_path / "above-the-store" / "store"
    r = run("store", "init", root)
    assert r.returncode == 0, r.stderr
    source = tmp_path / "source"
    source.write_bytes(b"x" * 4096)
    trace = tmp_path / "trace"
    # The leak checker of the instrumented build cannot run under a tracer.
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,openat2", "-o", trace, QOR, "put", root, source],
                       capture_output=True, text=True, env=asan_env("detect_leaks=0"))
    assert r.returncode == 0, r.stderr
    walked = [line for line in trace.read_text().splitlines() if re.search(r'openat2?\(\d+, "above-the-store"', line)]
    assert len(walked) == 1, walked
