"""qor reclaim usage|plan|run and qor store rebuild on real stores."""
import hashlib
import json
import os
import pathlib
import re
import shutil
import sqlite3
import stat
import time

import pytest

from conftest import canon, ok, put_bytes, refused, run, written  # noqa: F401 (a fixture)


@pytest.fixture
def budgeted(written, tmp_path):
    """A copy of the written store with the checkpoint as acme/m, 50 loose bytes and a budget."""
    src, digest, length = written
    root = tmp_path / "store"
    shutil.copytree(src, root, symlinks=True)
    mut = tmp_path / "mut.json"
    mut.write_text(canon({"action": "put_checkpoint", "manifest": {"length": length, "sha256": digest},
                          "repo": {"name": "m", "org": "acme"}}))
    ok("repo", "commit", root, "-", mut)
    put_bytes(str(root), tmp_path, b"L" * 50, "loose")
    ok("store", "ensure", root, "--disk-budget", "1000")
    return str(root), digest


def test_plan_then_run_drops_exactly_the_plan(budgeted, tmp_path):
    root, _ = budgeted
    repo_doc = os.path.join(root, "repos", "acme", "m.json")
    plan = tmp_path / "plan.json"
    r = ok("reclaim", "plan", root, "--need", "+51", "--out", plan, "--json")
    printed = json.loads(r.stdout)
    assert json.loads(plan.read_text()) == printed
    assert [(v["org"], v["name"]) for v in printed["victims"]] == [("acme", "m")]
    assert printed["unreferenced_bytes"] == 50

    r = ok("reclaim", "plan", root, "--need", "0")
    assert r.stdout == "0 B needed: 50 B already unreferenced plus 0 B from 0 roots\n"

    rows = tmp_path / "rows.jsonl"
    r = ok("reclaim", "usage", root, "--rows", rows)
    lines = [json.loads(line) for line in rows.read_text().splitlines()]
    assert [line["kind"] for line in lines] == ["root", "all"]
    assert r.stdout.startswith("acme/m  closure ")
    assert "all 1 candidate(s) together free" in r.stdout

    # Without the operator's assurance nothing is deleted.
    assert refused(run("reclaim", "run", root, "--plan", plan), "DURABILITY_UNPROVEN")
    assert os.path.isfile(repo_doc)

    r = ok("reclaim", "run", root, "--plan", plan, "--assume-upstream")
    first, dropped = r.stdout.splitlines()
    assert re.fullmatch(r"dropped 1 root, reclaimed \d+ B in \d+ objects \(0 demoted to the cache here, 0 already "
                        r"there\)", first)
    assert dropped == "  dropped acme/m"
    assert not os.path.exists(repo_doc)
    assert ok("gc", root, "--dry-run").stdout.startswith("would reclaim 0 B in 0 objects")


@pytest.mark.parametrize("value", ["-1", "", "+", "18446744073709551616", "12a"])
def test_need_must_be_a_byte_count(budgeted, value):
    r = run("reclaim", "plan", budgeted[0], "--need", value)
    assert r.returncode == 2
    assert r.stderr == f"--need takes a byte count, not {json.dumps(value)}\n"


def test_usage_lines_and_refusals(budgeted, tmp_path):
    root, _ = budgeted
    assert run("reclaim", "plan", root, "--keep", "acme").returncode == 2
    assert run("reclaim", "plan", root, "--need", "1", "--keep", "acme").stderr == \
        "--keep takes <org>/<name>, not \"acme\"\n"
    # Keep values are taken in order: the first bad one decides the outcome.
    for keeps, status in [(["acme/m/x", "acme"], 1), (["acme", "acme/m/x"], 2), (["acme/m", "a/b/c"], 1)]:
        r = run("reclaim", "plan", root, "--need", "1", *[a for k in keeps for a in ("--keep", k)])
        assert r.returncode == status, (keeps, r.stderr)
        assert r.stderr.startswith("REFUSED KEY_GRAMMAR: " if status == 1 else "--keep takes"), (keeps, r.stderr)
    assert run("reclaim", "usage", root).stderr == "--rows <jsonl> is required\n"
    assert run("reclaim", "run", root).stderr == "--plan <plan.json> is required\n"
    both = tmp_path / "both.jsonl"
    both.write_text(canon({"name": "m", "org": "acme", "kind": "repo"}) + "\n\n")
    rows = tmp_path / "rows.jsonl"
    assert refused(run("reclaim", "usage", root, "--rows", rows, "--keep", both, "--candidates", both),
                   "DISPOSITION_CONFLICT")
    assert not rows.exists()
    nameless = tmp_path / "nameless.jsonl"
    nameless.write_text(canon({"org": "acme"}) + "\n")
    r = run("reclaim", "usage", root, "--rows", rows, "--keep", nameless)
    assert (r.returncode, r.stderr) == (1, f'REFUSED MISSING_FIELD: read {nameless}, line 1: RepositoryRow: missing "name"\n')
    assert not rows.exists()
    ok("store", "ensure", root, "--no-disk-budget")
    assert refused(run("reclaim", "plan", root, "--need", "1"), "RECLAIM_NOT_PERMITTED")


def released(catalog):
    db = sqlite3.connect(catalog)
    try:
        return db.execute("SELECT org,name,manifest_sha256 FROM morvelin_released_manifests ORDER BY 1,2,3").fetchall()
    finally:
        db.close()


def test_rebuild_replaces_only_its_own_stores_table(budgeted, written, tmp_path):
    root, digest = budgeted
    catalog = os.path.join(root, "morvelin.sqlite")
    db = sqlite3.connect(catalog)
    db.execute("INSERT INTO morvelin_released_manifests VALUES ('gone','x',?)", ("0" * 64,))
    db.commit()
    db.close()
    rows = tmp_path / "rows.jsonl"
    r = ok("store", "rebuild", root, "--rows", rows, "--sqlite", catalog + "/")
    assert re.fullmatch(r"rebuilt 1 repos, 0 releases, \d+ checkpoint objects\n", r.stdout)
    assert released(catalog) == []  # the checkpoint is not published; the stale row is gone
    assert rows.read_text().splitlines()[0].startswith('{"document_sha256"')

    # Another store's catalog is never replaced under this store's lock.
    other = tmp_path / "other"
    ok("store", "init", other)
    r = run("store", "rebuild", root, "--sqlite", other / "morvelin.sqlite")
    assert refused(r, "NOT_CONTAINED") and "is not the catalog of" in r.stderr

    rows.unlink()
    r = run("store", "rebuild", root, "--rows", rows, "--sqlite", os.path.join(root, "morvelin.sqlite.bak"))
    assert r.returncode == 2 and r.stderr == "--sqlite path must end in morvelin.sqlite\n"
    assert rows.exists()


# Catalogs that no word takes, made at the catalog's path from the healthy catalog's bytes once its
# own files are gone, with the refusal of each.
BROKEN_CATALOGS = {
    "zero bytes": (lambda db, healthy: db.write_bytes(b""), "UNKNOWN_FORMAT"),
    "one byte": (lambda db, healthy: db.write_bytes(b"S"), "UNKNOWN_FORMAT"),
    "missing": (lambda db, healthy: None, "DURABILITY_UNPROVEN"),
    "random bytes": (lambda db, healthy: db.write_bytes(os.urandom(4096)), "IO_FAILED"),
    "cut to 100 bytes": (lambda db, healthy: db.write_bytes(healthy[:100]), "IO_FAILED"),
    "cut to 5000 bytes": (lambda db, healthy: db.write_bytes(healthy[:5000]), "IO_FAILED"),
    "mangled header": (lambda db, healthy: db.write_bytes(b"X" + healthy[1:]), "IO_FAILED"),
    "fifo": (lambda db, healthy: os.mkfifo(db), "UNKNOWN_FORMAT"),
    "folder": (lambda db, healthy: (db.mkdir(), (db / "inside").write_bytes(healthy)), "UNKNOWN_FORMAT"),
}


def standing(path):
    """What stands at `path`, read without opening a FIFO: None, its bytes, or its kind and contents."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return None
    if stat.S_ISFIFO(mode):
        return "fifo"
    if stat.S_ISDIR(mode):
        return "folder", {name: (path / name).read_bytes() for name in os.listdir(path)}
    return path.read_bytes()


@pytest.mark.parametrize("catalog", BROKEN_CATALOGS)
@pytest.mark.parametrize("flags", [("--rows",), ("--sqlite",), ()], ids=["rows", "sqlite", "plain"])
def test_a_rebuild_over_a_broken_catalog_writes_what_it_names(budgeted, written, tmp_path, catalog, flags):
    """The rows come from the repository files, so --rows writes them whatever the catalog is, and
    leaves it as it was; --sqlite sets aside whatever stands at the catalog's name under a name it
    prints, bytes and all, and writes a catalog every word takes in its place; a rebuild that writes
    neither refuses with the catalog's refusal, and the command it names writes the catalog."""
    root, digest = budgeted
    length = written[2]
    db = pathlib.Path(root) / "morvelin.sqlite"
    alias = json.loads(ok("local", "replace", root, "mine", "sha256:" + "cd" * 32, "sha256:" + digest,
                          f"+{length}", "--observed", "absent").stdout)
    healthy_rows = tmp_path / "healthy.jsonl"
    counted = ok("store", "rebuild", root, "--rows", healthy_rows).stdout
    kept_released = released(db)
    conn = sqlite3.connect(db)
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    healthy = db.read_bytes()
    for suffix in ("", "-wal", "-shm"):
        pathlib.Path(f"{db}{suffix}").unlink(missing_ok=True)
    make, code = BROKEN_CATALOGS[catalog]
    make(db, healthy)
    broken = standing(db)
    rows = tmp_path / "rows.jsonl"
    args = {"--rows": ("--rows", rows), "--sqlite": ("--sqlite", db)}
    r = run("store", "rebuild", root, *(a for f in flags for a in args[f]))
    if flags == ("--rows",):
        assert (r.returncode, r.stdout, r.stderr) == (0, counted, "")
        assert rows.read_text() == healthy_rows.read_text()
        assert standing(db) == broken
        return
    if not flags:
        assert refused(r, code) and r.stdout == "", r.stderr
        hint = f"; without --sqlite this rebuild only counts: `qor store rebuild {root} --sqlite {db}` writes the catalog\n"
        assert r.stderr.endswith(hint), r.stderr
        assert standing(db) == broken
        r = run("store", "rebuild", root, "--sqlite", db)  # the command the hint names
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    if broken is None:
        assert r.stdout == counted
    else:
        # The catalog's line first, then those of the log and index that stood beside it.
        *moved, last = r.stdout.splitlines(keepends=True)
        assert last == counted
        aside = re.fullmatch(rf"set aside {re.escape(str(db))} as ({re.escape(str(db))}\.broken-\d{{8}}T\d{{6}}Z)\n",
                             moved[0]).group(1)
        beside = [f"set aside {db}{suffix} as {aside}{suffix}\n" for suffix in ("-wal", "-shm")]
        assert moved[1:] == beside[:len(moved) - 1]
        assert standing(pathlib.Path(aside)) == broken
    assert not rows.exists()
    assert released(db) == kept_released
    assert json.loads(ok("local", "resolve", root, "mine").stdout) == alias
    ok("store", "info", root)
    put_bytes(root, tmp_path, b"after the rebuild", "after")
    ok("scrub", root, "--rate", "1")
    assert ok("store", "rebuild", root).stdout == counted


def test_a_set_aside_never_replaces_an_earlier_one(budgeted):
    """Broken catalogs set aside one after another, beside earlier set-asides under every name the
    next two minutes would stamp, each go to a name of their own with their log and index, and
    nothing set aside before is replaced."""
    root, _ = budgeted
    db = pathlib.Path(root) / "morvelin.sqlite"
    now = time.time()
    earlier = {pathlib.Path(f"{db}.broken-{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(now + s))}")
               for s in range(120)}
    for path in earlier:
        path.write_bytes(b"earlier")
    asides = []
    for n in (1, 2):
        for suffix in ("", "-wal", "-shm"):
            pathlib.Path(f"{db}{suffix}").write_bytes(b"broken %d%s" % (n, suffix.encode()))
        lines = ok("store", "rebuild", root, "--sqlite", db).stdout.splitlines()
        names = [re.fullmatch(rf"set aside {re.escape(str(db))}(|-wal|-shm) as (\S+)\1", line).group(2)
                 for line in lines[:3]]
        assert len(set(names)) == 1, lines
        asides.append(names[0])
    assert asides[0] != asides[1]
    assert all(path.read_bytes() == b"earlier" for path in earlier)
    # The index is SQLite's shared memory, written again by whoever opens the log.
    for n, aside in enumerate(asides, 1):
        for suffix in ("", "-wal"):
            assert pathlib.Path(f"{aside}{suffix}").read_bytes() == b"broken %d%s" % (n, suffix.encode())
        assert pathlib.Path(f"{aside}-shm").is_file()
    ok("store", "info", root)


# Each word that counts a store from its census, with its inputs.
CENSUS_WORDS = [
    ("repo", "usage", "{root}", "--rows", "{out}"),
    ("reclaim", "usage", "{root}", "--rows", "{out}"),
    ("reclaim", "plan", "{root}", "--need", "1", "--out", "{out}"),
    ("reclaim", "run", "{root}", "--plan", "{plan}", "--assume-upstream"),
    ("gc", "plan", "{root}", "--holds", "{empty}", "--out", "{out}"),
    ("store", "rebuild", "{root}", "--rows", "{out}"),
]
# What may stand at a blob path without being a file: made at `path`, the blob's own file being at `aside`.
NON_FILES = {
    "directory": lambda path, aside: os.mkdir(path),
    "fifo": lambda path, aside: os.mkfifo(path),
    "link to the blob's own file": lambda path, aside: os.symlink(aside, path),
}


@pytest.mark.parametrize("kind", NON_FILES)
def test_a_non_file_at_a_blob_path_stops_every_census_word_by_name(budgeted, tmp_path, kind):
    """No word counts, plans or rebuilds from a blob tree with something in it that is no blob; the
    refusal names it, and nothing follows a link or changes the store."""
    root, _ = budgeted
    plan, empty = tmp_path / "plan.json", tmp_path / "empty.jsonl"
    empty.write_text("")
    ok("reclaim", "plan", root, "--need", "+51", "--out", plan)
    loose = hashlib.sha256(b"L" * 50).hexdigest()
    key = f"blobs/{loose[:2]}/{loose[2:4]}/{loose}"
    aside = tmp_path / "aside"
    os.rename(os.path.join(root, key), aside)
    NON_FILES[kind](os.path.join(root, key), aside)
    docs = sorted(os.listdir(os.path.join(root, "repos", "acme")))
    for words in CENSUS_WORDS:
        out = tmp_path / "out"
        r = run(*(w.format(root=root, out=out, plan=plan, empty=empty) for w in words))
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", f'REFUSED CENSUS_INCOMPLETE: blob census contains a non-file: "{key}"\n'), words
        assert not out.exists(), words
    assert sorted(os.listdir(os.path.join(root, "repos", "acme"))) == docs
    assert aside.read_bytes() == b"L" * 50
