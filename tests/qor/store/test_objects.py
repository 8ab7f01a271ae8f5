"""qor get, put, fill, contains and verify on a real store."""
import hashlib
import os
import re
import socket
import subprocess

import pytest

from conftest import QOR, blob_path, put_bytes, refused, run, run_bytes

HEX = "0123456789abcdef" * 4


def test_put_then_get_back_byte_exact(store, tmp_path):
    data = os.urandom((5 << 20) + 12345)
    digest = put_bytes(store, tmp_path, data)
    # Through a real pipe, as a user would check it.
    piped = subprocess.run(f'"{QOR}" get "{store}" {digest} --out - | sha256sum', shell=True,
                           capture_output=True, text=True, check=True)
    assert piped.stdout.split()[0] == digest
    # The printed form of the id works as well.
    assert run_bytes("get", store, f"sha256:{digest}", "--out", "-").stdout == data
    out = tmp_path / "back"
    r = run("get", store, digest, "--out", out)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(rf"read {len(data)} verified bytes in \d+\.\d{{3}} s \(\d+\.\d MiB/s\)\n", r.stdout)
    assert out.read_bytes() == data
    # Without --out the bytes are only counted.
    r = run_bytes("get", store, digest)
    assert re.fullmatch(rb"read \d+ verified bytes in \d+\.\d{3} s \(\d+\.\d MiB/s\)\n", r.stdout)
    # Putting it again: the object was already there.
    r = run("put", store, tmp_path / "src")
    assert r.stdout == (f"present (lost the admission race; this process claims nothing about its bytes) "
                        f"sha256:{digest} length={len(data)}\n")


def test_get_ranges(store, tmp_path):
    data = bytes(range(256)) * 4
    digest = put_bytes(store, tmp_path, data)

    def ranged(text):
        r = run("get", store, digest, "--range", text)
        assert r.returncode == 0, r.stderr
        m = re.fullmatch(r"range (\d+) bytes in \d+\.\d{3} s, sha256:([0-9a-f]{64})\n", r.stdout)
        assert m, r.stdout
        return int(m.group(1)), m.group(2)

    assert ranged("10:5") == (5, hashlib.sha256(data[10:15]).hexdigest())
    assert ranged("10") == (1, hashlib.sha256(data[10:11]).hexdigest())
    # Into a file, exactly the range, in place of what the file held.
    out = tmp_path / "range.bin"
    out.write_bytes(b"x" * 100)
    r = run("get", store, digest, "--range", "10:16", "--out", out)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(rf"range 16 bytes in \d+\.\d{{3}} s, sha256:{hashlib.sha256(data[10:26]).hexdigest()}\n",
                        r.stdout), r.stdout
    assert out.read_bytes() == data[10:26]
    assert refused(run("get", store, digest, "--range", "x:y"), "RANGE_BOUNDS")
    assert refused(run("get", store, digest, "--range", "1020:5"), "RANGE_BOUNDS")

    def streamed(text):
        return run_bytes("get", store, digest, "--out", "-", "--range", text)

    assert streamed("10:").stdout == data[10:]
    assert streamed("+3:4").stdout == data[3:7]
    r = streamed(f"{len(data)}:")
    assert (r.returncode, r.stdout) == (0, b"")
    for bad in ["10", ":5", f"{len(data) + 1}:", "1:1024", "1:x", "18446744073709551615:2"]:
        r = run("get", store, digest, "--out", "-", "--range", bad)
        assert refused(r, "RANGE_BOUNDS"), bad
        assert r.stderr == (f'REFUSED RANGE_BOUNDS: --range "{bad}" is not <off>:<len> or <off>: inside '
                            f"{len(data)} B\n")
        assert r.stdout == ""
    # The streaming lease is released: no marker stays behind.
    assert os.listdir(os.path.join(store, "tmp", "leases")) == []


def test_streamed_get_delivers_exact_bytes_to_every_kind_of_destination(store, tmp_path):
    # The kernel copies where it can (into a file, a pipe, a socket, a
    # device) and a buffer carries the rest (a file opened for appending);
    # each destination gets exactly the range, and the stream continues at
    # the destination's own position.
    data = os.urandom((3 << 20) + 4321)
    digest = put_bytes(store, tmp_path, data)
    ranges = [(None, data), ("4097:", data[4097:]), ("5:3", data[5:8]), ("0:0", b"")]

    def args(text):
        return [QOR, "get", store, digest, "--out", "-"] + (["--range", text] if text else [])

    for text, want in ranges:
        for mode in ("wb", "ab"):
            out = tmp_path / f"out-{mode}"
            out.write_bytes(b"head")
            with open(out, mode) as f:
                if mode == "wb":
                    f.write(b"head")
                    f.flush()
                r = subprocess.run(args(text), stdout=f, stderr=subprocess.PIPE)
            assert r.returncode == 0, r.stderr
            assert out.read_bytes() == b"head" + want, (text, mode)
        r = subprocess.run(args(text), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert (r.returncode, r.stdout) == (0, want), text
        with open(os.devnull, "wb") as null:
            assert subprocess.run(args(text), stdout=null).returncode == 0
        a, b = socket.socketpair()
        with a, b:
            p = subprocess.Popen(args(text), stdout=a.fileno(), stderr=subprocess.PIPE)
            a.close()
            got = bytearray()
            while chunk := b.recv(1 << 20):
                got += chunk
            assert p.wait(timeout=60) == 0, p.stderr.read()
            assert bytes(got) == want, text
    assert os.listdir(os.path.join(store, "tmp", "leases")) == []


def test_a_reader_that_goes_away_ends_the_stream_and_the_lease(store, tmp_path):
    digest = put_bytes(store, tmp_path, os.urandom(8 << 20))
    p = subprocess.Popen([QOR, "get", store, digest, "--out", "-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert len(p.stdout.read(10)) == 10
    p.stdout.close()
    assert p.wait(timeout=60) == 1
    assert p.stderr.read().decode().startswith("REFUSED IO_FAILED: write stdout: Broken pipe")
    assert os.listdir(os.path.join(store, "tmp", "leases")) == []


def test_object_words_refuse_ids_that_are_not_hex_before_any_path(store):
    for word in ["get", "contains", "verify"]:
        for bad in ["../../etc/passwd", HEX.upper(), HEX[:63], "sha256:" + HEX[:10]]:
            r = run(word, store, bad)
            assert refused(r, "MALFORMED_DIGEST"), (word, bad, r.stderr)
    # A missing store is reported first.
    assert refused(run("get", "/nonexistent-store", "zz"), "IO_FAILED")


def test_absent_objects(store):
    assert refused(run("get", store, HEX), "OBJECT_ABSENT")
    assert refused(run("get", store, HEX, "--out", "-"), "OBJECT_ABSENT")
    assert refused(run("verify", store, HEX), "OBJECT_ABSENT")
    r = run("contains", store, HEX)
    assert r.returncode == 0
    assert r.stdout.startswith("contains:  false   (presence HINT only)\nrecord:    INVALID — ")


def corrupt(store, digest):
    """Changes one byte of a stored blob in a way its record must notice, whatever the clock's
    grain."""
    path = blob_path(store, digest)
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        f.write(b"S")
    os.utime(path, ns=(2, 2))


def test_a_refused_copy_out_leaves_the_named_file_as_it_was(store, tmp_path):
    """Every word that copies stored bytes into a file the user names proves it can deliver them
    before it creates or truncates that file; the file is also reached through a link."""
    data = b"stored object bytes" * 100

    def corrupted():
        digest = put_bytes(store, tmp_path, data)  # the refusal before removed it
        corrupt(store, digest)
        return digest

    cases = [
        ("get of an absent object", "OBJECT_ABSENT", lambda out: ("get", store, HEX, "--out", out)),
        ("get of a corrupt object", "OBJECT_CORRUPT", lambda out: ("get", store, corrupted(), "--out", out)),
        ("repo get of an absent document", "REPOSITORY_ABSENT",
         lambda out: ("repo", "get", store, "acme", "m", "--out", out)),
        ("manifest get of an absent manifest", "OBJECT_ABSENT",
         lambda out: ("manifest", "get", store, HEX, "--out", out)),
        ("materialize of an absent manifest", "OBJECT_ABSENT",
         lambda out: ("materialize", store, HEX, "a.bin", out)),
    ]
    important = tmp_path / "important.bin"
    link = tmp_path / "link.bin"
    link.symlink_to(important.name)
    for label, code, args in cases:
        for out in (important, link):
            important.write_bytes(b"important bytes")
            r = run(*args(out))
            assert refused(r, code), (label, r.stderr)
            assert important.read_bytes() == b"important bytes", label
            assert link.is_symlink(), label
    assert sorted(p.name for p in tmp_path.iterdir()) == ["important.bin", "link.bin", "src", "store"]


def test_another_users_link_in_a_shared_folder_is_never_written_through(store, tmp_path):
    """In a sticky world-writable folder an output's final link is followed only when it is the
    caller's or the folder owner's, whatever the kernel enforces: a link planted by someone else
    is refused and its target left alone; the caller's own link is still written through."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's link needs root")
    digest = put_bytes(store, tmp_path, b"stored object bytes")
    pub = tmp_path / "pub"
    pub.mkdir()
    os.chmod(pub, 0o1777)
    victim = tmp_path / "victim"
    for label, args in [("get", lambda out: ("get", store, digest, "--out", out)),
                        ("gc holds", lambda out: ("gc", "holds", store, "--out", out))]:
        plain = tmp_path / f"{label}.plain"
        assert run(*args(plain)).returncode == 0, label
        victim.write_bytes(b"root's own bytes")
        os.chmod(victim, 0o600)
        planted = pub / f"{label}.planted"
        os.symlink(victim, planted)
        os.lchown(planted, 65534, 65534)
        r = run(*args(planted))
        assert refused(r, "PERMISSION_DENIED"), (label, r.stderr)
        assert f"write {planted}: " in r.stderr and "symbolic link of uid 65534" in r.stderr, label
        assert victim.read_bytes() == b"root's own bytes", label
        own = pub / f"{label}.own"
        os.symlink(victim, own)
        assert run(*args(own)).returncode == 0, label
        assert own.is_symlink() and victim.read_bytes() == plain.read_bytes(), label


def test_get_out_of_an_empty_object_creates_the_file(store, tmp_path):
    digest = put_bytes(store, tmp_path, b"")
    out = tmp_path / "out"
    out.write_bytes(b"older and longer")
    r = run("get", store, digest, "--out", out)
    assert r.returncode == 0 and r.stdout.startswith("read 0 verified bytes in "), r.stderr
    assert out.read_bytes() == b""
    r = run("get", store, digest, "--out", tmp_path / "missing" / "out")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"{tmp_path / 'missing' / 'out'}: No such file or directory (os error 2)\n"


def test_put_expectations(store, tmp_path):
    src = tmp_path / "f"
    src.write_bytes(b"expected bytes")
    digest = hashlib.sha256(b"expected bytes").hexdigest()
    r = run("put", store, src, "--expect", digest)
    assert (r.returncode, r.stderr) == (2, "--expect requires --expect-length: an ObjectRef is length-bearing\n")
    r = run("put", store, src, "--expect", digest, "--expect-length", "abc")
    assert (r.returncode, r.stderr) == (2, '--expect-length takes a byte count, not "abc"\n')
    assert refused(run("put", store, src, "--expect", HEX, "--expect-length", "14"), "OBJECT_ID_MISMATCH")
    assert refused(run("put", store, src, "--expect", "nothex", "--expect-length", "14"), "MALFORMED_DIGEST")
    assert run("store", "info", store).stdout.splitlines()[1] == "blobs:      0"
    r = run("put", store, src, "--expect", f"sha256:sha256:{digest}", "--expect-length", "+14")
    assert r.stdout == f"admitted sha256:{digest} length=14\n"
    # --expect-length alone is ignored.
    assert run("put", store, src, "--expect-length", "1").returncode == 0
    assert refused(run("put", store, tmp_path / "missing"), "IO_FAILED")


def test_put_fault_stages(store, tmp_path):
    src = tmp_path / "f"
    src.write_bytes(b"x")
    r = run("put", store, src, "--fault", "sync")
    assert r.returncode == 2
    assert r.stderr == ('--fault sync: stages are ["open", "partial", "written", "fsync", "chmod", "linked", '
                        '"record"]\n')
    # "--fault --ready f": the fault flag takes "1", which is no stage.
    assert run("put", store, src, "--fault", "--ready", tmp_path / "r").returncode == 2
    assert run("store", "info", store).stdout.splitlines()[1] == "blobs:      0"


def test_contains_and_verify(store, tmp_path):
    digest = put_bytes(store, tmp_path, b"some bytes" * 100)
    r = run("contains", store, digest)
    st = os.stat(blob_path(store, digest))
    assert r.stdout == (f"contains:  true   (presence HINT only)\n"
                        f"record:    valid (dev:ino {st.st_dev}:{st.st_ino}, 1000 bytes)\n")
    assert run("verify", store, digest).stdout == f"VERIFIED sha256:{digest} (rehashed: false)\n"
    # A touched file loses its record; the rehash agrees and refreshes it.
    os.utime(blob_path(store, digest), ns=(1, 1))
    assert run("contains", store, digest).stdout.splitlines()[1].startswith("record:    INVALID — ")
    r = run("verify", store, digest)
    assert re.fullmatch(r"RECORD INVALIDATED \(.+\) — rehashed, bytes are good, record refreshed\n", r.stdout)
    assert run("verify", store, digest).stdout == f"VERIFIED sha256:{digest} (rehashed: false)\n"
    r = run("verify", store, digest, "--paranoid")
    assert r.returncode == 1
    assert r.stderr.startswith("REFUSED UNKNOWN_FIELD: --paranoid is DELETED (owner ruling 2026-08-25).")
    assert r.stderr.endswith("`qor scrub <root> --rate 1.0`.\n")
    # Corrupt bytes are removed.
    path = blob_path(store, digest)
    corrupt(store, digest)
    r = run("verify", store, digest)
    assert r.returncode == 1
    assert r.stderr.startswith(f"CORRUPT REMOVED sha256:{digest} (")
    assert not os.path.exists(path)


def test_fill_puts_skips_and_refuses(store, tmp_path):
    a, b = b"first object" * 10, b"second object" * 10
    (tmp_path / "a").write_bytes(a)
    (tmp_path / "b").write_bytes(b)
    da, db = hashlib.sha256(a).hexdigest(), hashlib.sha256(b).hexdigest()
    listing = tmp_path / "list"
    listing.write_text(f"  {da} {len(a)} {tmp_path / 'a'} trailing\r\n\n   \n{db}\t{len(b)}\t{tmp_path / 'b'}\n"
                       f"{db} {len(b)} {tmp_path / 'a'}\n"
                       f"only two\nNOTHEX 1 {tmp_path / 'a'}\n")
    r = run("fill", store, listing)
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert lines[0] == f"put    sha256:{da}"
    assert lines[1] == f"put    sha256:{db}"
    assert lines[2] == f"skip   sha256:{db} (valid verification record)"
    assert lines[3].startswith('REFUSE "only two" KEY_GRAMMAR: ')
    assert lines[4].startswith("REFUSE sha256:NOTHEX MALFORMED_DIGEST: ")
    assert lines[5] == "fill: put 2, skipped 1, refused 2"
    # A wrong file for a digest is refused by the store, the rest goes on.
    listing.write_text(f"{HEX} 10 {tmp_path / 'a'}\n{da} {len(a)} {tmp_path / 'a'}\n")
    r = run("fill", store, listing, "--slow-ms", "1")
    assert r.returncode == 1
    assert r.stdout.splitlines()[0].startswith(f"REFUSE sha256:{HEX} LENGTH_MISMATCH: ")
    assert r.stdout.splitlines()[-1] == "fill: put 0, skipped 1, refused 1"
    # A corrupt stored copy is requeued and put again.
    path = blob_path(store, da)
    os.chmod(path, 0o644)
    with open(path, "r+b") as f:
        f.write(b"Z")
    os.utime(path, ns=(2, 2))  # a change the record must notice, whatever the clock's grain
    listing.write_text(f"{da} {len(a)} {tmp_path / 'a'}\n")
    r = run("fill", store, listing)
    assert r.returncode == 0, r.stdout
    assert re.fullmatch(rf"requeue sha256:{da} \(.+; corrupt bytes removed\)", r.stdout.splitlines()[0])
    assert r.stdout.splitlines()[1:] == [f"put    sha256:{da}", "fill: put 1, skipped 0, refused 0"]
    assert run("get", store, da, "--out", "-").stdout == a.decode()
    # A list that cannot be read is a refusal naming it.
    for unread, why in [(tmp_path / "nolist", "No such file or directory (os error 2)"),
                        (tmp_path, "Is a directory (os error 21)")]:
        r = run("fill", store, unread)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"REFUSED IO_FAILED: read {unread}: {why}\n")
