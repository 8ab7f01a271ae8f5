"""The single-object transfer words against the transport tests' scenario
server: `fetch url` (whole, resumed and laned), `fetch plan`, `fetch admit`,
the staging words, `push` to an upload grant, and the flag rules they share."""
import fcntl
import json
import os
import subprocess
import sys
import urllib.request

import pytest

from conftest import blob_path, ok, refused, run, run_bytes, sha

SERVER = os.path.join(os.path.dirname(__file__), "..", "..", "core", "transport", "scenario_server.py")
sys.path.insert(0, os.path.dirname(SERVER))
from scenario_server import pattern  # noqa: E402

LOCAL = ["--allow-hosts", "127.0.0.1", "--allow-local"]


@pytest.fixture(scope="module")
def peer():
    proc = subprocess.Popen(["/usr/bin/python3", SERVER], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


def asks(peer, scenario):
    with urllib.request.urlopen(f"{peer}/log/{scenario}") as r:
        return [dict(e["headers"]).get("range") for e in json.load(r) if e["method"] == "GET"]


@pytest.mark.parametrize("extra, scenario", [
    ([], "plain"),
    (["--streams", "1", "--part-mib", "1"], "cut-second"),
    (["--streams", "4", "--part-mib", "1"], "plain"),
])
def test_fetch_url_admits_once_then_reports_held(store, peer, extra, scenario):
    data = pattern(3 * 1048576 + 5)
    digest = sha(data)
    url = f"{peer}/{scenario}/obj/{len(data)}"
    r = ok("fetch", "url", store, url, digest, len(data), *LOCAL, *extra)
    assert r.stdout == f"admitted     sha256:{digest}\ntransferred  {len(data)} B\n"
    with open(blob_path(store, digest), "rb") as f:
        assert f.read() == data
    before = len(asks(peer, scenario))
    r = ok("fetch", "url", store, url, "sha256:" + digest, len(data), *LOCAL, *extra)
    assert r.stdout == f"held         sha256:{digest}\ntransferred  0 B\n"
    assert len(asks(peer, scenario)) == before


def test_fetch_url_progress_lines(store, peer):
    data = pattern(200000)
    r = ok("fetch", "url", store, f"{peer}/plain/obj/{len(data)}", sha(data), len(data), *LOCAL, "--progress",
           "--progress-bytes", "0")
    lines = [json.loads(x) for x in r.stderr.splitlines()]
    assert lines[0] == {"event": "fetch.delivery", "attempt": 1, "host": "127.0.0.1", "http_status": 200}
    assert lines[-1] == {"event": "fetch.progress", "origin_bytes": len(data), "origin_objects": 1, "attempt": 1}


@pytest.mark.parametrize("value, status", [("1", 0), ("true", 0), ("0", 2), ("yes", 2)])
def test_allow_local_is_on_only_bare_or_one_or_true(store, peer, value, status):
    data = pattern(1000 + len(value))
    r = run("fetch", "url", store, f"{peer}/plain/obj/{len(data)}", sha(data), len(data), "--allow-hosts",
            "127.0.0.1", "--allow-local", value)
    assert r.returncode == status, r.stderr
    if status == 2:
        assert r.stderr == f'--allow-local takes no value, or 1 or true; not "{value}"\n'
        assert not os.path.exists(blob_path(store, sha(data)))


def test_fetch_url_refusals(store, peer):
    data = pattern(5000)
    url = f"{peer}/plain/obj/{len(data)}"
    r = run("fetch", "url", store, url, "xyz", len(data), *LOCAL)
    assert refused(r, "MALFORMED_DIGEST")
    r = run("fetch", "url", store, url, sha(data), "12a", *LOCAL)
    assert r.returncode == 2 and r.stderr == "length must be a byte count\n"
    # Without --allow-local the loopback origin is refused by the policy.
    assert refused(run("fetch", "url", store, url, sha(data), len(data), "--allow-hosts", "127.0.0.1"),
                   "SOURCE_NOT_ALLOWED")
    # The wrong length: the origin's bytes are refused, nothing is stored.
    assert refused(run("fetch", "url", store, url, sha(data), len(data) - 1, *LOCAL), "LENGTH_MISMATCH")
    assert not os.path.exists(blob_path(store, sha(data)))


def test_fetch_plan_and_admit(store, tmp_path):
    blob = pattern(777)
    manifest = tmp_path / "m.json"
    ok("manifest", "build", write_rows(tmp_path, blob), "--out", manifest)
    refs = tmp_path / "refs.jsonl"
    refs.write_text(json.dumps({"length": len(blob), "sha256": sha(blob)}, separators=(",", ":")) + "\n")
    r = run("fetch", "plan", store, "s1", manifest)
    assert r.returncode == 2 and r.stderr == "--refs <jsonl> is required\n"
    plan = tmp_path / "plan.json"
    r = ok("fetch", "plan", store, "s1", manifest, "--refs", refs, "--out", plan, "--why")
    assert f"wanted       2 object(s), {len(blob) + manifest.stat().st_size} B\n" in r.stdout
    assert f"             absent sha256:{sha(blob)}\n" in r.stdout
    # A plan that cannot be written is a failure, not a success without its file.
    r = run("fetch", "plan", store, "s1", manifest, "--refs", refs, "--out", tmp_path / "no" / "plan.json")
    assert refused(r, "IO_FAILED") and "write " in r.stderr
    p = run_bytes("fetch", "admit", store, plan, "sha256:" + sha(blob), input=blob)
    assert p.returncode == 0, p.stderr
    assert p.stdout.decode() == (f"admitted     sha256:{sha(blob)}\nlength       {len(blob)} B\n"
                                 f"key          blobs/{sha(blob)[:2]}/{sha(blob)[2:4]}/{sha(blob)}\n"
                                 "writer       this process won the no-clobber admission\n")
    with open(blob_path(store, sha(blob)), "rb") as f:
        assert f.read() == blob


def write_rows(tmp_path, blob):
    rows = tmp_path / "rows.jsonl"
    rows.write_text(json.dumps({"blob": {"length": len(blob), "sha256": sha(blob)}, "path": "weights.bin"},
                               separators=(",", ":"), sort_keys=True) + "\n")
    return rows


def test_staging_fetch_stages_once_then_reports_present_without_asking(store, peer):
    data = pattern(2 * 1048576 + 3)
    digest = sha(data)
    url = f"{peer}/plain/obj/{len(data)}"
    staged = os.path.join(store, "staging", digest)
    for extra in (["--streams", "2", "--part-mib", "1"], []):
        r = ok("staging", "fetch", store, url, digest, len(data), *LOCAL, *extra)
        assert r.stdout == f"staged       sha256:{digest}\npath         {staged}\ntransferred  {len(data)} B\n"
        with open(staged, "rb") as f:
            assert f.read() == data
        before = len(asks(peer, "plain"))
        r = ok("staging", "fetch", store, "http://unusable.invalid/x", digest, len(data))
        assert r.stdout == f"present      sha256:{digest}\npath         {staged}\ntransferred  0 B\n"
        assert len(asks(peer, "plain")) == before
        os.chmod(staged, 0o644)
        os.remove(staged)


# A staged copy that does not verify is removed and the object fetched in the same run.
@pytest.mark.parametrize("planted", [lambda data: data + b"\0", lambda data: bytes(len(data))],
                         ids=["wrong-length", "wrong-bytes"])
def test_staging_fetch_replaces_a_staged_copy_that_does_not_verify(store, peer, planted):
    data = pattern(3000)
    digest = sha(data)
    staged = os.path.join(store, "staging", digest)
    os.makedirs(os.path.dirname(staged), exist_ok=True)
    with open(staged, "wb") as f:
        f.write(planted(data))
    r = ok("staging", "fetch", store, f"{peer}/plain/obj/{len(data)}", digest, len(data), *LOCAL)
    assert r.stdout == f"staged       sha256:{digest}\npath         {staged}\ntransferred  {len(data)} B\n"
    with open(staged, "rb") as f:
        assert f.read() == data
    assert os.stat(staged).st_mode & 0o777 == 0o444
    assert not os.path.exists(blob_path(store, digest)), "staging is not the store's blobs"


def test_plan_objects_and_complete(store, tmp_path):
    held = bytes(range(256)) * 9
    src = tmp_path / "held.bin"
    src.write_bytes(held)
    ok("put", store, src)
    missing = {"sha256": "cd" * 32, "length": 77}
    refs = tmp_path / "refs.jsonl"
    row = json.dumps({"length": len(held), "sha256": sha(held)}, separators=(",", ":"))
    refs.write_text(f"{row}\n{json.dumps(missing, separators=(',', ':'), sort_keys=True)}\n{row}\n")
    plan_file = tmp_path / "plan.json"
    r = ok("fetch", "plan-objects", store, "s1", "--refs", refs, "--out", plan_file, "--why")
    lines = r.stdout.splitlines()
    assert lines[0] == "plan         sha256:" + sha(plan_file.read_bytes())
    assert lines[1:4] == ["session      s1", f"held         1 object(s), {len(held)} B \u2014 NOT fetched",
                          "wanted       1 object(s), 77 B"]
    assert sorted(lines[4:]) == sorted([f"             recorded sha256:{sha(held)}",
                                        f"             absent sha256:{missing['sha256']}"])
    r = run("fetch", "complete", store, plan_file)
    assert refused(r, "DURABILITY_UNPROVEN") and r.stdout == ""
    refs.write_text(row + "\n")
    ok("fetch", "plan-objects", store, "s2", "--refs", refs, "--out", plan_file)
    r = ok("fetch", "complete", store, plan_file)
    assert r.stdout == ("complete     1 object(s), no manifest anchor\n"
                        f"resident     1 object(s), {len(held)} B, every one verifiably local\n")
    r = run("fetch", "plan-objects", store, "s3")
    assert (r.returncode, r.stderr) == (2, "--refs <jsonl> is required\n")
    r = run("fetch", "plan-objects", store, "s3", "--refs", tmp_path / "none.jsonl")
    assert refused(r, "IO_FAILED") and "read " in r.stderr


def serve_model_file(peer, tmp_path, data, faults):
    """A model scenario of the peer serving `data` at its presigned path, failing its asks in the order `faults`
    names ("ok" passes one ask); the object's URL."""
    digest = sha(data)
    path = tmp_path / digest
    path.write_bytes(data)
    name = f"ranges-{digest[:8]}-{'-'.join(faults)}-{os.getpid()}-{len(os.listdir(tmp_path))}"
    body = {"model": "acme/x", "release": "1", "manifest": {}, "objects": [], "files": {digest: str(path)},
            "faults": {digest: faults}}
    req = urllib.request.Request(f"{peer}/register/{name}", data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req).read()
    return f"{peer}/{name}/blob/{digest}"


PARTS = ["bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727", "bytes=3145728-3145732"]


@pytest.mark.parametrize("faults, streams, refusal, ranges", [
    # A probe that does not prove ranges (a Content-Range for other bytes, or the whole body) makes the fetch whole.
    (["shift"], "1", None, ["bytes=0-0", None]),
    (["whole"], "2", None, ["bytes=0-0", None]),
    # One lane reading in order drops an answer for other bytes than it asked, and asks that part again.
    (["ok", "shift"], "1", None, ["bytes=0-0", PARTS[0], *PARTS]),
    (["ok", "whole"], "1", None, ["bytes=0-0", PARTS[0], *PARTS]),
    # Parallel lanes end the transfer: those bytes can never be put where the part belongs.
    (["ok", "shift"], "2", " B and the origin answered Content-Range Some((", None),
    (["ok", "whole"], "2", " and the origin answered 200 \u2014 it stopped honouring ranges mid-object", None),
])
def test_ranged_fetch_never_admits_bytes_from_a_misplaced_or_whole_answer(store, peer, tmp_path, faults, streams,
                                                                           refusal, ranges):
    data = os.urandom(3 * 1048576 + 5)
    digest = sha(data)
    url = serve_model_file(peer, tmp_path, data, faults)
    name = url.split("/")[3]
    args = ("fetch", "url", store, url, digest, len(data), *LOCAL, "--streams", streams, "--part-mib", "1")
    r = run(*args)
    if refusal is None:
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(f"admitted     sha256:{digest}\n")
        with open(blob_path(store, digest), "rb") as f:
            assert f.read() == data
        assert asks(peer, name) == ranges
        return
    assert refused(r, "TRANSFER_FAILED") and refusal in r.stderr, r.stderr
    assert not os.path.exists(blob_path(store, digest))
    assert not [n for n in os.listdir(os.path.join(store, "tmp")) if n.startswith("put-range-")]
    # The faults are spent: the same words now admit the true bytes.
    again = ok(*args)
    assert again.stdout.startswith(f"admitted     sha256:{digest}\n")
    with open(blob_path(store, digest), "rb") as f:
        assert f.read() == data


def test_staging_list_drop_and_clear(store, peer):
    assert ok("staging", "list", store).stdout == "staged       0 carrier(s), 0 B\n"
    objects = sorted((pattern(n) for n in (1000, 2500)), key=sha)
    for data in objects:
        ok("staging", "fetch", store, f"{peer}/plain/obj/{len(data)}", sha(data), len(data), *LOCAL)
    paths = [os.path.join(store, "staging", sha(d)) for d in objects]
    assert ok("staging", "list", store).stdout == "".join(
        f"sha256:{sha(d)} {len(d)} {p}\n" for d, p in zip(objects, paths)) + "staged       2 carrier(s), 3500 B\n"

    first = sha(objects[0])
    assert ok("staging", "drop", store, "sha256:" + first).stdout == f"dropped      sha256:{first}\n"
    assert ok("staging", "drop", store, first).stdout == f"absent       sha256:{first}\n"
    r = run("staging", "drop", store, "../" + first[3:])
    assert refused(r, "MALFORMED_DIGEST") and r.stderr.startswith("REFUSED MALFORMED_DIGEST: staging drop object: ")
    assert os.path.exists(paths[1])

    # A staging temporary whose writer is gone is cleared; one a live writer holds stays.
    tmp = os.path.join(store, "tmp")
    open(os.path.join(tmp, "stage-orphan"), "wb").close()
    with open(os.path.join(tmp, "stage-live"), "wb") as live:
        fcntl.flock(live, fcntl.LOCK_EX)
        r = ok("staging", "clear", store)
    assert r.stdout == "cleared      1 carrier(s)\nreclaimed    2500 B\ntemps        1 orphan(s)\n"
    assert sorted(n for n in os.listdir(tmp) if n.startswith("stage-")) == ["stage-live"]
    assert ok("staging", "list", store).stdout == "staged       0 carrier(s), 0 B\n"
    r = run("staging", "list", os.path.join(store, "missing"))
    assert r.returncode == 1 and r.stderr.startswith("REFUSED "), r.stderr


def test_staging_words_never_reach_through_a_linked_staging_directory(store, peer, tmp_path):
    """A `staging` that is a link to another folder is no staging directory: the words on one staged
    object refuse it before they touch anything, and list and clear find nothing staged there."""
    data = pattern(1500)
    digest = sha(data)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    os.rmdir(os.path.join(store, "staging"))
    os.symlink(elsewhere, os.path.join(store, "staging"))
    url = f"{peer}/plain/obj/{len(data)}"
    not_real = f"REFUSED STORE_ERA: {os.path.join(store, 'staging')} is not a real staging directory\n"
    cases = [
        (("staging", "drop", store, digest), None),
        (("staging", "fetch", store, url, digest, len(data), *LOCAL), None),
        (("staging", "list", store), "staged       0 carrier(s), 0 B\n"),
        (("staging", "clear", store), "cleared      0 carrier(s)\nreclaimed    0 B\ntemps        0 orphan(s)\n"),
    ]
    # Wrong bytes at the right length, and the right bytes: neither is read, replaced or removed.
    for outside in (b"x" * len(data), data):
        (elsewhere / digest).write_bytes(outside)
        for args, listed in cases:
            asked = len(asks(peer, "plain"))
            r = run(*args)
            if listed is None:
                assert (r.returncode, r.stdout, r.stderr) == (1, "", not_real), args
            else:
                assert (r.returncode, r.stdout) == (0, listed), (args, r.stderr)
            assert len(asks(peer, "plain")) == asked, args
            assert (elsewhere / digest).read_bytes() == outside, args
            assert os.listdir(elsewhere) == [digest], args
    assert os.path.islink(os.path.join(store, "staging"))


def puts(peer, scenario):
    with urllib.request.urlopen(f"{peer}/log/{scenario}") as r:
        return [e for e in json.load(r) if e["method"] == "PUT"]


def test_push_sends_a_stored_object_to_its_upload_grant(store, peer, tmp_path):
    data = b"pushed bytes " * 300
    src = tmp_path / "obj.bin"
    src.write_bytes(data)
    ok("put", store, src)
    digest = sha(data)
    grant = tmp_path / "grant.txt"
    cases = [
        # (scenario, how the grant is given, the last stdout line)
        ("created", "file", f"sent         {len(data)} B"),
        ("created", "env", f"sent         {len(data)} B"),
        ("held", "url", "sent         0 B (the immutable key already held these exact bytes)"),
    ]
    for scenario, given, sent in cases:
        url = f"{peer}/{scenario}/obj/{digest}"
        grant.write_text(f"\n{url}\nx-amz-meta-origin: morvelin\n")
        how = {"file": (["--grant-file", grant], None),
               "env": ([], {**os.environ, "QOR_PUSH_GRANT": grant.read_text()}),
               "url": (["--url", url], None)}[given]
        before = len(puts(peer, scenario))
        r = ok("push", store, "sha256:" + digest, *how[0], *LOCAL, env=how[1])
        status = 201 if scenario == "created" else 412
        assert r.stdout == f"pushed       sha256:{digest}\nstatus       HTTP {status}\n{sent}\n", given
        sent_puts = puts(peer, scenario)[before:]
        assert len(sent_puts) == 1
        headers = dict(sent_puts[0]["headers"])
        assert headers["content-length"] == str(len(data))
        assert headers.get("x-amz-meta-origin") == (None if given == "url" else "morvelin")
        if scenario == "created":
            assert sent_puts[0]["body"] == data.decode()
    r = run("push", store, digest, "--grant-file", grant, "--url", f"{peer}/created/obj/x", *LOCAL)
    assert (r.returncode, r.stderr) == (2, "exactly one of --grant-file <path>, QOR_PUSH_GRANT, or --url "
                                           "<presigned|-> names the destination\n")
    # Without --allow-local the loopback destination is refused before any byte is sent.
    before = len(puts(peer, "created"))
    assert refused(run("push", store, digest, "--url", f"{peer}/created/obj/x", "--allow-hosts", "127.0.0.1"),
                   "SOURCE_NOT_ALLOWED")
    assert len(puts(peer, "created")) == before
