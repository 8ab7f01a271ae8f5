"""Ingest candidates from the command line: `ingest reingest` converting a stored checkpoint into a
candidate without reading its segments, `ingest install` publishing a stamped candidate once,
`ingest restamp` refusing every planted defect, `ingest reap` and `ingest sessions`, and session
names that would leave `tmp/ingest` refused before any path is formed."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time

import pytest

from conftest import QOR, ok, refused, run

STAMP = os.path.join(os.path.dirname(QOR), "stamp_candidate")
POWERCUT_SHIM = os.environ.get("MV_POWERCUT_SHIM", "build/check/powercut/libmv_powercut.so")
SELECTION = "e" * 64


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """One plain synthetic checkpoint, written once for the module: its directory and header id."""
    d = tmp_path_factory.mktemp("written")
    out = ok("checkpoint", "write", d / "store", "--blocks", "1", "--scale", "16", "--plain").stdout
    header = re.search(r"header_digest\s+sha256:([0-9a-f]{64})", out).group(1)
    ok("get", d / "store", header, "--out", d / "h.cbor")
    ok("cbor", "decode", d / "h.cbor", "--out", d / "h.json")
    return d, header


@pytest.fixture
def stored(written, tmp_path):
    """A private copy of a store holding one plain synthetic checkpoint: its root, header id,
    target, the rekey of its first tensor and the construction order under that rekey."""
    d, header = written
    root = tmp_path / "store"
    shutil.copytree(d / "store", root, symlinks=True)
    components = json.loads((d / "h.json").read_text())["components"]
    first, key = components[0][0], components[0][1][0][0]
    order = [[c[0], (t[0] + ".renamed" if (c[0], t[0]) == (first, key) else t[0])] for c in components
             for t in c[1]]
    (tmp_path / "order.json").write_text(json.dumps(order))
    (tmp_path / "kept-order.json").write_text(json.dumps([[c[0], t[0]] for c in components for t in c[1]]))
    return {"root": root, "dir": tmp_path, "header": header,
            "target": ",".join(f"{c[0]}=plain/1" for c in components),
            "rekey": f"{first}={key}:{key}.renamed"}


def reingest(s, *flags, rekey=True):
    extra = ["--rekey", s["rekey"]] if rekey else []
    order = s["dir"] / ("order.json" if rekey else "kept-order.json")
    return run("ingest", "reingest", s["root"], s["header"], s["target"], "--order", order, *extra, *flags)


def candidate(s, session, tier=1):
    """A stamped candidate in `session`, as a worker leaves one; its receipt id."""
    ok("ingest", "reingest", s["root"], s["header"], s["target"], "--order", s["dir"] / "order.json",
       "--rekey", s["rekey"], "--session", session)
    r = subprocess.run([STAMP, s["root"], session, str(tier)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def session_dir(s, session):
    return s["root"] / "tmp" / "ingest" / session


def test_a_rekey_carries_every_segment_unread(stored):
    r = reingest(stored)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "converter    vasktensors.inherit/1 (identity)"
    assert re.fullmatch(r"ops          (\d+) tensors — 1 rekey, (\d+) unchanged; \d+ inherit by object reference",
                        lines[1])
    assert re.fullmatch(r"objects      [1-9]\d* distinct segment objects carry WITHOUT being read", lines[2])
    counters = dict(line.split() for line in lines[3:9])
    assert list(counters) == ["bytes_hashed", "bytes_written", "bytes_inherited", "tensors", "parts", "segments"]
    assert counters["bytes_hashed"] == "0" and int(counters["bytes_inherited"]) > 0
    assert lines[9] == (f"CAS-asserted: {counters['bytes_inherited']} B inherited, 0 B hashed — "
                        "ZERO re-hash, ZERO re-upload")
    header = re.fullmatch(r"candidate    header sha256:([0-9a-f]{64})", lines[10]).group(1)
    manifest = re.fullmatch(r"candidate    manifest sha256:([0-9a-f]{64})", lines[11]).group(1)
    assert re.fullmatch(r"in \d+\.\d ms, peak RSS \d+\.\d MiB", lines[12])
    record = json.loads((session_dir(stored, "reingest") / "session.json").read_bytes())
    assert [c["sha256"] for c in record["candidates"]] == [header, manifest]
    assert record["tenant"] == "dev"
    ok("manifest", "verify", stored["root"], manifest)

    # The session is another tenant's now; a plan that changes nothing opens none.
    assert refused(reingest(stored, "--tenant", "other"), "TRANSACTION_CONFLICT")
    same = reingest(stored, "--session", "same", rekey=False)
    assert refused(same, "CONVERTS_NOTHING") and len(same.stdout.splitlines()) == 3
    assert not session_dir(stored, "same").exists()


@pytest.mark.parametrize("org,version,lane,flags", [
    ("acme", "v1", "main", []),
    ("local", SELECTION, "local", ["--observed", "absent"]),
])
def test_install_publishes_a_candidate_once(stored, org, version, lane, flags):
    receipt = candidate(stored, "s1")
    record = json.loads((session_dir(stored, "s1") / "session.json").read_bytes())
    manifest = "sha256:" + record["candidates"][1]["sha256"]
    args = ["ingest", "install", stored["root"], "s1", org, "model", version, lane, *flags]
    r = run(*args)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"installed    {manifest} as {org}/model {version} {lane}\n"
                        f"             from receipt {receipt}\n")
    assert not session_dir(stored, "s1").exists()
    ok("repo", "get", stored["root"], org, "model", "--out", stored["dir"] / "repo.json")
    assert manifest[7:] in (stored["dir"] / "repo.json").read_text()
    listed = ok("ingest", "sessions", stored["root"]).stdout.splitlines()
    assert "candidate    s1 (temporary — not a release)" not in listed
    assert (f"manifest     {manifest}" in listed) == (org != "local")

    again = run(*args)
    assert again.returncode == 1
    assert again.stderr == ('REFUSED ROOT_ABSENT: no candidate "s1" — reaped, never created, or already '
                            "installed\n")


@pytest.mark.parametrize("org,version,lane,flags", [
    ("acme", "v1", "main", []),
    ("local", SELECTION, "local", ["--observed", "absent"]),
])
def test_install_over_a_document_past_its_cap_is_refused_by_its_size(stored, org, version, lane, flags):
    candidate(stored, "s1")
    doc = os.path.join(stored["root"], "repos", org, "model.json")
    os.makedirs(os.path.dirname(doc), exist_ok=True)
    with open(doc, "wb") as f:
        f.truncate((8 << 20) + 1)  # sparse: one byte past the document cap
    r = run("ingest", "install", stored["root"], "s1", org, "model", version, lane, *flags)
    assert (r.returncode, r.stderr) == (1, f"REFUSED SIZE_CAP: read {doc}: 8388609 bytes exceeds cap 8388608\n")
    assert session_dir(stored, "s1").exists()


def rewritten(path, change):
    """The canonical document at `path` changed by `change`, written back canonical."""
    doc = json.loads(path.read_bytes())
    change(doc)
    path.write_bytes(json.dumps(doc, sort_keys=True, separators=(",", ":")).encode())


def test_a_damaged_altered_or_unobserved_candidate_is_refused_and_kept(stored):
    candidate(stored, "s1")
    d = session_dir(stored, "s1")
    pristine = {p.name: p.read_bytes() for p in d.iterdir()}
    local = run("ingest", "install", stored["root"], "s1", "local", "model", SELECTION, "local")
    assert local.stderr == "REFUSED MISSING_FIELD: local ingest install requires --observed <sha256:...|absent>\n"
    # Documents the receipt does not bind, each altered alone and still canonical, and a profile
    # that install reads only to refuse a damaged candidate.
    for name, change, code in (("subject.json", lambda doc: doc["candidates"].pop(), "CROSS_SUBJECT_REPLAY"),
                               ("stamp.json", lambda doc: doc.update(golden="absent"), "CROSS_SUBJECT_REPLAY"),
                               ("profile.json", lambda doc: doc.clear(), "MISSING_FIELD")):
        rewritten(d / name, change)
        r = run("ingest", "install", stored["root"], "s1", "acme", "model", "v1", "main")
        assert refused(r, code), (name, r.stderr)
        (d / name).write_bytes(pristine[name])
    assert {p.name: p.read_bytes() for p in d.iterdir()} == pristine
    assert not (stored["root"] / "repos" / "acme").exists()


PLANTS = [("candidate", "STAMP_MISMATCH"), ("candidate-surplus", "STAMP_MISMATCH"),
          ("converter", "STAMP_MISMATCH"), ("evidence-metadata", "EVIDENCE_NOT_RESIDENT"),
          ("structure", "STAMP_MISMATCH"), ("encoding", "UNREGISTERED_ENCODING"),
          ("quota-bytes", "QUOTA_EXHAUSTED"), ("quota-tensors", "QUOTA_EXHAUSTED"),
          ("profile-bytes", "STAMP_MISMATCH"), ("tensor-schema", "TENSOR_SCHEMA_MISMATCH"),
          ("golden-absent", "GOLDEN_MISMATCH")]


def test_restamp_reproduces_the_receipt_and_refuses_every_plant(stored):
    # The tier comes from the candidate's own observation: a tier 2 run restamps identically too.
    for session, tier, extras in (("t1", 1, ([], ["--plant", ""])), ("t2", 2, ([],))):
        receipt = candidate(stored, session, tier)
        for extra in extras:
            r = ok("ingest", "restamp", stored["root"], session, *extra)
            assert r.stdout.startswith("restamped    sha256:"), r.stdout
            assert r.stdout.endswith(f"receipt      {receipt}\n             IDENTICAL to the receipt the border "
                                     "minted\n")
    before = {p.name: p.read_bytes() for p in session_dir(stored, "t1").iterdir()}
    for plant, code in PLANTS:
        r = run("ingest", "restamp", stored["root"], "t1", "--plant", plant, "--golden", "pass")
        assert refused(r, code), (plant, r.stdout, r.stderr)
        assert r.stdout == f"plant        {plant}\n"
        # With both streams in one place the plant is named before its refusal.
        both = subprocess.run([QOR, "ingest", "restamp", str(stored["root"]), "t1", "--plant", plant],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert both.stdout.startswith(f"plant        {plant}\nREFUSED {code}: "), (plant, both.stdout)
    assert run("ingest", "restamp", stored["root"], "t1", "--plant", "quota").stderr == \
        'REFUSED UNKNOWN_FIELD: no plant "quota"\n'
    # The bytes a receipt says its run moved are judged against the quota too.
    rewritten(session_dir(stored, "t1") / "receipt.json", lambda doc: doc["observations"].update(bytes_written=999999999))
    r = run("ingest", "restamp", stored["root"], "t1")
    assert refused(r, "QUOTA_EXHAUSTED") and " B moved over the profile's max_source_bytes " in r.stderr, r.stderr
    (session_dir(stored, "t1") / "receipt.json").write_bytes(before["receipt.json"])
    assert {p.name: p.read_bytes() for p in session_dir(stored, "t1").iterdir()} == before
    (session_dir(stored, "t1") / "profile.json").unlink()
    (session_dir(stored, "t1") / "subject.json").unlink()
    assert run("ingest", "restamp", stored["root"], "t1").stderr == (
        'REFUSED ROOT_ABSENT: no candidate "t1" document "profile.json"\n'
        'REFUSED ROOT_ABSENT: no candidate "t1" document "subject.json"\n')


def test_reap_removes_candidates_whose_writer_is_gone_and_the_listing_follows(stored):
    assert ok("ingest", "reap", stored["root"]).stdout == "0 reaped, 0 live, 0 released manifests (unchanged by reaping)\n"
    for session in ("b", "a"):
        assert reingest(stored, "--session", session).returncode == 0
    assert ok("ingest", "sessions", stored["root"]).stdout == (
        "candidate    a (temporary — not a release)\ncandidate    b (temporary — not a release)\n"
        "0 released manifests, 2 candidate sessions\n")
    assert ok("ingest", "reap", stored["root"]).stdout == (
        "reaped       a\nreaped       b\n2 reaped, 0 live, 0 released manifests (unchanged by reaping)\n")
    assert ok("ingest", "sessions", stored["root"]).stdout == "0 released manifests, 0 candidate sessions\n"


def paused(root, at, *args):
    """qor running `args`, stopped by the power-cut shim at `at` ("before:<name>" or "after:<name>":
    the first folder made, rename into or removal of that name below the store) and left stopped."""
    counter = root.parent / f"counter-{time.monotonic_ns()}"
    counter.write_bytes(bytes(8))
    env = dict(os.environ, LD_PRELOAD=POWERCUT_SHIM, MV_POWERCUT_ROOT=str(root), MV_POWERCUT_PAUSE=at,
               MV_POWERCUT_LOG=str(counter) + ".log", MV_POWERCUT_COUNTER=str(counter),
               ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))
    proc = subprocess.Popen([QOR, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    deadline = time.monotonic() + 120
    while True:
        with open(f"/proc/{proc.pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return proc
        assert proc.poll() is None and time.monotonic() < deadline, (at, args, proc.communicate())
        time.sleep(0.02)


def go_on(proc):
    proc.send_signal(signal.SIGCONT)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, (proc.args, out, err)
    return out


def ingest_rows(s):
    """The catalog's ingest operations and their holds, by session."""
    with sqlite3.connect(f"file:{s['root'] / 'morvelin.sqlite'}?mode=ro", uri=True) as db:
        return db.execute("SELECT o.id, count(h.key) FROM morvelin_operations o LEFT JOIN morvelin_holds h "
                          "ON h.operation_id=o.id WHERE o.name='ingest' GROUP BY o.id").fetchall()


def filled(s, words):
    """Words with the stored checkpoint's places ("{root}", "{header}", ...) filled in."""
    fill = {"{root}": s["root"], "{header}": s["header"], "{target}": s["target"], "{order}": s["dir"] / "order.json",
            "{rekey}": s["rekey"]}
    return [fill.get(w, w) for w in words]


INSTALL = ["ingest", "install", "{root}", "s", "acme", "model", "v1", "main"]
REAP = ["ingest", "reap", "{root}"]
# A writer of a candidate stopped at one of its steps: (case, what stands before it, its words, where it
# stops). Whatever another process does meanwhile, no candidate is removed while its writer lives.
LIVE_STEPS = [
    ("a new candidate just after its record has its name", None, None, "after:session.json"),
    ("a reap of a dead writer's candidate, removing it", "candidate", REAP, "before:session.json"),
    ("an install, removing its installed candidate", "stamped", INSTALL, "before:session.json"),
]


@pytest.mark.parametrize("case,before,words,at", LIVE_STEPS, ids=[c[0] for c in LIVE_STEPS])
def test_no_candidate_goes_from_under_a_live_writer(stored, case, before, words, at):
    if before == "candidate":
        assert reingest(stored, "--session", "s").returncode == 0
    elif before == "stamped":
        candidate(stored, "s")
    if words is None:
        # The writer making a new candidate: a reap meanwhile finds it alive.
        writer = paused(stored["root"], at, "ingest", "reingest", stored["root"], stored["header"], stored["target"],
                        "--order", stored["dir"] / "order.json", "--rekey", stored["rekey"], "--session", "s")
        try:
            assert ok("ingest", "reap", stored["root"]).stdout == (
                "live         s (its writer is alive \u2014 left as it is)\n"
                "0 reaped, 1 live, 0 released manifests (unchanged by reaping)\n")
            assert "candidate    header sha256:" in go_on(writer)
        finally:
            writer.kill()
            writer.wait()
    else:
        # A word removing a candidate: a writer opening the same session meanwhile is refused, rather
        # than resuming a candidate that is about to go, and may open it again once the word is done.
        remover = paused(stored["root"], at, *filled(stored, words))
        try:
            assert refused(reingest(stored, "--session", "s"), "STORE_BUSY")
            go_on(remover)
        finally:
            remover.kill()
            remover.wait()
        assert ok("ingest", "sessions", stored["root"]).stdout.endswith(" 0 candidate sessions\n")
        assert reingest(stored, "--session", "s").returncode == 0
    assert "candidate    s (temporary \u2014 not a release)\n" in ok("ingest", "sessions", stored["root"]).stdout
    assert [row[0] for row in ingest_rows(stored)] == ["s"]


REINGEST = ["ingest", "reingest", "{root}", "{header}", "{target}", "--order", "{order}", "--rekey", "{rekey}",
            "--session", "s"]
# A writer killed at a step where its operation's row stands without a whole candidate: (case, what
# stands before it, its words, where it dies, what it leaves of its candidate's folder).
DEAD_STEPS = [
    ("a writer before it makes its candidate's folder", None, REINGEST, "before:s", None),
    ("a writer before it names its candidate's record", None, REINGEST, "after:s", []),
    ("an install after it removed its candidate", "stamped", INSTALL, "after:s", None),
]


@pytest.mark.parametrize("then", ["reap", "open again"])
@pytest.mark.parametrize("case,before,words,at,left", DEAD_STEPS, ids=[c[0] for c in DEAD_STEPS])
def test_what_a_writer_that_died_before_its_candidate_left_is_reaped_or_opened(stored, case, before, words, at, left,
                                                                               then):
    if before == "stamped":
        candidate(stored, "s")
    writer = paused(stored["root"], at, *filled(stored, words))
    writer.kill()
    writer.communicate()
    folder = session_dir(stored, "s")
    assert (sorted(p.name for p in folder.iterdir()) if folder.exists() else None) == left
    assert [row[0] for row in ingest_rows(stored)] == ["s"]
    if then == "reap":
        assert ok("ingest", "reap", stored["root"]).stdout.startswith("reaped       s\n1 reaped, 0 live, ")
        # Nothing holds its objects any more.
        assert ingest_rows(stored) == [] and not folder.exists()
    # The session opens again, and its candidate stands.
    assert reingest(stored, "--session", "s").returncode == 0
    assert "candidate    s (temporary \u2014 not a release)\n" in ok("ingest", "sessions", stored["root"]).stdout


NAMES = [("..", "an ingest session name is one path segment"),
         (".", "an ingest session name is one path segment"),
         ("../victim", "an ingest session name is one path segment"),
         ("a/b", "an ingest session name is one path segment"),
         ("", "ingest session: name length 0 out of bounds")]


def test_a_session_name_leaving_the_ingest_directory_is_refused(stored):
    # A whole stamped candidate beside the ingest directory, where "../victim" would reach it,
    # and one below a candidate, where "a/b" would.
    candidate(stored, "real")
    victim = stored["root"] / "tmp" / "victim"
    shutil.copytree(session_dir(stored, "real"), victim)
    shutil.copytree(session_dir(stored, "real"), session_dir(stored, "a") / "b")
    # A link in the ingest directory is no candidate: its documents are never read through it.
    session_dir(stored, "link").symlink_to(victim)
    assert run("ingest", "install", stored["root"], "link", "acme", "model", "v1", "main").stderr == \
        'REFUSED ROOT_ABSENT: no candidate "link" — reaped, never created, or already installed\n'
    assert run("ingest", "restamp", stored["root"], "link").stderr.count("REFUSED ROOT_ABSENT: ") == 3
    before = sorted(p.relative_to(stored["root"]) for p in stored["root"].rglob("*"))
    for name, detail in NAMES:
        for args in (["ingest", "install", stored["root"], name, "acme", "model", "v1", "main"],
                     ["ingest", "restamp", stored["root"], name],
                     ["ingest", "reingest", stored["root"], stored["header"], stored["target"], "--order",
                      stored["dir"] / "order.json", "--rekey", stored["rekey"], "--session", name]):
            r = run(*args)
            assert (r.returncode, r.stdout, r.stderr) == (1, "", f"REFUSED KEY_GRAMMAR: {detail}\n"), args
    assert sorted(p.relative_to(stored["root"]) for p in stored["root"].rglob("*")) == before


def test_a_header_word_must_be_a_digest_before_it_names_a_file(stored):
    for header, code in (("../../h", "MALFORMED_DIGEST"), ("A" * 64, "MALFORMED_DIGEST"),
                         ("0" * 64, "OBJECT_ABSENT")):
        r = run("ingest", "reingest", stored["root"], header, stored["target"], "--order", stored["dir"] / "order.json")
        assert refused(r, code), (header, r.stderr)
