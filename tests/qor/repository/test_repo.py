"""The repository, local alias and store-key words of qor, against real stores."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import (QOR, canon, ok, parked, refused, run, sha, stage_checkpoint, write_inventory,  # noqa: F401
                      written)  # (a fixture)

ZERO = "0" * 64


@pytest.fixture
def held(written, tmp_path):
    """A private copy of the written store."""
    root, digest, length = written
    copy = tmp_path / "held"
    shutil.copytree(root, copy, symlinks=True)
    return str(copy), digest, length


def put_mutation(tmp_path, digest, length, org="acme", name="m", file="mut.json"):
    f = tmp_path / file
    f.write_text(canon({"action": "put_checkpoint", "manifest": {"length": length, "sha256": digest},
                        "repo": {"name": name, "org": org}}))
    return f


def test_commit_get_and_stale_bytes(held, tmp_path):
    root, digest, length = held
    mut = put_mutation(tmp_path, digest, length)
    r = ok("repo", "commit", root, "-", mut)
    stored = open(os.path.join(root, "repos", "acme", "m.json"), "rb").read()
    assert r.stdout == f"repository sha256:{sha(stored)}\n"

    out = tmp_path / "new" / "dir" / "current.json"
    r = ok("repo", "get", root, "acme", "m", "--out", out)
    assert r.stdout == f"repository acme/m sha256:{sha(stored)}\n"
    assert out.read_bytes() == stored
    assert [p.name for p in out.parent.iterdir()] == ["current.json"]

    # Nothing observed while a document exists.
    r = run("repo", "commit", root, "-", mut)
    assert refused(r, "REPOSITORY_CONFLICT") and "changed since the caller observed them" in r.stderr

    delete = tmp_path / "delete.json"
    delete.write_text(canon({"action": "delete_repository", "repo": {"name": "m", "org": "acme"}}))
    assert ok("repo", "commit", root, out, delete).stdout == "repository deleted\n"
    assert not os.path.exists(os.path.join(root, "repos", "acme", "m.json"))
    # The same observed bytes again are stale now.
    assert refused(run("repo", "commit", root, out, mut), "REPOSITORY_CONFLICT")
    r = run("repo", "get", root, "acme", "m", "--out", tmp_path / "gone.json")
    assert refused(r, "REPOSITORY_ABSENT")
    assert not (tmp_path / "gone.json").exists()


def test_commit_of_an_unheld_manifest_leaves_the_document(held, tmp_path):
    root, digest, length = held
    ok("repo", "commit", root, "-", put_mutation(tmp_path, digest, length))
    doc = os.path.join(root, "repos", "acme", "m.json")
    before = open(doc, "rb").read()
    observed = tmp_path / "observed.json"
    observed.write_bytes(before)
    r = run("repo", "commit", root, observed, put_mutation(tmp_path, "ab" * 32, 10, file="other.json"))
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ")
    assert open(doc, "rb").read() == before


@pytest.mark.parametrize("args, code", [
    (("acme", "nothing"), "REPOSITORY_ABSENT"),
    (("acme", ".."), "KEY_GRAMMAR"),
    (("ac/me", "m"), "KEY_GRAMMAR"),
    (("acme", "c"), "PATH_DIGEST_MISMATCH"),
])
def test_repo_get_refusals(held, tmp_path, args, code):
    root, digest, length = held
    ok("repo", "commit", root, "-", put_mutation(tmp_path, digest, length))
    # A document stored under a name that is not its own.
    shutil.copy(os.path.join(root, "repos", "acme", "m.json"), os.path.join(root, "repos", "acme", "c.json"))
    out = tmp_path / "out.json"
    assert refused(run("repo", "get", root, *args, "--out", out), code)
    assert not out.exists()


@pytest.mark.parametrize("args, line", [
    (("repo", "get", "/nonexistent", "a", "b"), "--out <current.json> is required\n"),
    (("repo", "list", "/nonexistent"), "--rows <jsonl> is required\n"),
    (("repo", "usage", "/nonexistent"), "--rows <jsonl> is required\n"),
    (("local", "remove", "/nonexistent", "a"), "--observed <sha256:...> is required\n"),
    (("local", "remove", "/nonexistent", "a", "--observed", "absent"),
     "--observed absent is invalid for local remove\n"),
    (("local", "replace", "/nonexistent", "a", ZERO, ZERO, "1"), "--observed <sha256:...|absent> is required\n"),
    (("key", "blob", ZERO, ZERO), "usage: qor key blob <sha256> | manifest <sha256> | repo <org> <name>\n"),
    (("key", "tree", ZERO), "usage: qor key blob <sha256> | manifest <sha256> | repo <org> <name>\n"),
])
def test_usage_lines_come_before_anything_is_opened(args, line):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", line)


def test_list_and_usage(store, held, tmp_path):
    rows = tmp_path / "rows.jsonl"
    rows.write_text("old contents\n")
    assert ok("repo", "list", store, "--rows", rows).stdout == ""
    assert rows.read_bytes() == b""
    r = ok("repo", "usage", store, "--rows", rows)
    assert r.stdout == "0 repos: 0 bytes referenced, 0 bytes unique, 0 bytes unreferenced\n"
    assert [json.loads(l) for l in rows.read_text().splitlines()] == [
        {"bytes_total": 0, "bytes_unique_sum": 0, "bytes_unreferenced": 0, "kind": "store", "repos": 0}]

    root, digest, length = held
    ok("repo", "commit", root, "-", put_mutation(tmp_path, digest, length))
    ok("local", "replace", root, "mine", "sha256:" + ZERO, digest, length, "--observed", "absent")
    ok("repo", "list", root, "--rows", rows)
    assert rows.read_text() == canon({"kind": "local", "manifest_length": length, "manifest_sha256": digest,
                                      "name": "mine", "org": "local", "source_selection": "sha256:" + ZERO}) + "\n"
    r = ok("repo", "usage", root, "--rows", rows)
    *repos, totals = [json.loads(l) for l in rows.read_text().splitlines()]
    # The repository lines in census order (org, then name), then the one store line.
    assert [(l["kind"], l["org"], l["name"]) for l in repos] == [("repo", "acme", "m"), ("repo", "local", "mine")]
    assert totals["kind"] == "store" and totals["repos"] == 2
    total = totals["bytes_total"]
    assert total > 0
    assert r.stdout == (f"2 repos: {total} bytes referenced, {totals['bytes_unique_sum']} bytes unique, "
                        f"0 bytes unreferenced\n")


@pytest.mark.parametrize("args, out", [
    (("blob", "ab" * 32), f"blobs/ab/ab/{'ab' * 32}\n"),
    (("blob", "sha256:sha256:" + "0f" * 32), f"blobs/0f/0f/{'0f' * 32}\n"),
    (("manifest", "sha256:" + "12" * 32), f"manifests/12/12/{'12' * 32}.json\n"),
    (("repo", "acme", "m"), "repos/acme/m.json\n"),
    (("repo", "local", "mine"), "repos/local/mine.json\n"),
])
def test_key_prints_store_keys(args, out):
    assert ok("key", *args).stdout == out


@pytest.mark.parametrize("args, code", [
    (("blob", "AB" * 32), "MALFORMED_DIGEST"),
    (("blob", "a" * 63), "MALFORMED_DIGEST"),
    (("manifest", "x" * 64), "MALFORMED_DIGEST"),
    (("repo", "ac/me", "m"), "KEY_GRAMMAR"),
    (("repo", "acme", ".."), "KEY_GRAMMAR"),
])
def test_key_refusals(args, code):
    assert refused(run("key", *args), code)


def resolve(root, name):
    return json.loads(ok("local", "resolve", root, name).stdout)


def test_local_alias_life(held):
    root, digest, length = held
    selection = "cd" * 32
    r = ok("local", "replace", root, "mine", "sha256:sha256:" + selection, "sha256:" + digest, f"+{length}",
           "--observed", "absent")
    row = json.loads(r.stdout)
    doc = open(os.path.join(root, "repos", "local", "mine.json"), "rb").read()
    assert row == {"manifest_digest": "sha256:" + digest, "manifest_length": length, "name": "mine",
                   "repository_digest": "sha256:" + sha(doc), "source_selection": "sha256:" + selection}
    assert r.stdout == canon(row) + "\n"
    assert resolve(root, "mine") == row

    again = run("local", "replace", root, "mine", selection, digest, length, "--observed", "absent")
    assert refused(again, "REPOSITORY_CONFLICT")

    wrong = "sha256:" + "ee" * 32
    r = run("local", "replace", root, "mine", ZERO, digest, length, "--observed", wrong)
    assert refused(r, "REPOSITORY_CONFLICT")
    assert f"observed local repository {wrong}, current is {row['repository_digest']}" in r.stderr
    assert resolve(root, "mine") == row

    moved = json.loads(ok("local", "replace", root, "mine", ZERO, digest, f"000{length}",
                          "--observed", row["repository_digest"]).stdout)
    assert moved["source_selection"] == "sha256:" + ZERO and moved["repository_digest"] != row["repository_digest"]

    # An alias pointed at a manifest the store does not hold stays as it was.
    r = run("local", "replace", root, "mine", ZERO, "ab" * 32, 5, "--observed", moved["repository_digest"])
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ")
    assert resolve(root, "mine") == moved

    r = ok("local", "remove", root, "mine", "--observed", moved["repository_digest"])
    assert r.stdout == '{"name":"mine","removed":true}\n'
    assert refused(run("local", "resolve", root, "mine"), "REPOSITORY_ABSENT")
    # A missing alias with a digest observed is a failed read.
    assert refused(run("local", "remove", root, "mine", "--observed", moved["repository_digest"]), "IO_FAILED")


@pytest.mark.parametrize("selection, manifest, length, code", [
    ("AB" * 32, None, "1", "MALFORMED_DIGEST"),
    (ZERO, "AB" * 32, "1", "MALFORMED_DIGEST"),
    (ZERO, None, "0", "LENGTH_MISMATCH"),
    (ZERO, None, "-5", "LENGTH_MISMATCH"),
    (ZERO, None, "+", "LENGTH_MISMATCH"),
    (ZERO, None, "1" * 21, "LENGTH_MISMATCH"),
])
def test_local_replace_refusals(held, selection, manifest, length, code):
    root, digest, _ = held
    r = run("local", "replace", root, "mine", selection, manifest or digest, length, "--observed", "absent")
    assert refused(r, code)
    assert not os.path.exists(os.path.join(root, "repos", "local", "mine.json"))


@pytest.mark.parametrize("name", ["..", ".", "a/b", ""])
def test_local_names_are_checked(store, name):
    assert refused(run("local", "resolve", store, name), "KEY_GRAMMAR")
    r = run("local", "remove", store, name, "--observed", "sha256:" + ZERO)
    assert refused(r, "KEY_GRAMMAR")


def fill_up(directory):
    """Writes a file "filler" into `directory` until its filesystem is full."""
    with open(directory / "filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"x" * 512)
        except OSError:
            pass


def test_output_files_on_read_only_and_full_filesystems(held, tmp_path, mounted):
    root, digest, length = held
    ok("repo", "commit", root, "-", put_mutation(tmp_path, digest, length))

    ro = mounted("ro", "size=64k", "ro")
    for args in (("repo", "get", root, "acme", "m", "--out", ro / "cur.json"),
                 ("repo", "list", root, "--rows", ro / "rows.jsonl"),
                 ("repo", "usage", root, "--rows", ro / "rows.jsonl")):
        r = run(*args)
        assert refused(r, "IO_FAILED") and "Read-only file system" in r.stderr, args
        assert r.stdout == ""
    r = run("repo", "get", root, "acme", "m", "--out", ro / "sub" / "cur.json")
    assert refused(r, "IO_FAILED") and f"mkdir {ro / 'sub'}: " in r.stderr

    full = mounted("full", "size=8k")
    fill_up(full)
    # No room for the rows: the file, written in place, holds at most a part of them, and nothing
    # was put beside it.
    rows = full / "rows.jsonl"
    r = run("repo", "usage", root, "--rows", rows)
    assert refused(r, "CAPACITY_EXHAUSTED") and f"write {rows}: the filesystem is full (" in r.stderr
    ok("repo", "usage", root, "--rows", tmp_path / "whole.jsonl")
    assert (tmp_path / "whole.jsonl").read_text().startswith(rows.read_text())
    assert sorted(p.name for p in full.iterdir()) == ["filler", "rows.jsonl"]


def release_mutation(tmp_path, digest, length, version):
    f = tmp_path / f"release-{version}.json"
    lanes = [{"lane": lane, "manifest": {"length": length, "sha256": digest}} for lane in ("a", "b", "c")]
    f.write_text(canon({"action": "update_release", "expected_revision": 0, "remove": [],
                        "repo": {"name": "m", "org": "acme"}, "set": lanes, "version": version}))
    return f


def test_inspect_and_list_of_released_repository(held, tmp_path):
    root, digest, length = held
    current = tmp_path / "current.json"
    ok("repo", "commit", root, "-", put_mutation(tmp_path, digest, length))
    for version in ("1.0", "2.0"):
        ok("repo", "get", root, "acme", "m", "--out", current)
        printed = ok("repo", "commit", root, current, release_mutation(tmp_path, digest, length, version)).stdout
    ok("repo", "get", root, "acme", "m", "--out", current)
    doc = current.read_bytes()
    assert printed == f"repository sha256:{sha(doc)}\n"

    rows = tmp_path / "rows.jsonl"
    r = ok("repo", "inspect", current, "--rows", rows)
    assert r.stdout == f"repository acme/m: 2 releases, sha256:{sha(doc)}\n"
    lines = rows.read_text().splitlines()
    assert all(canon(json.loads(l)) == l for l in lines)
    rows_read = [json.loads(l) for l in lines]
    assert rows_read[0] == {"document_sha256": sha(doc), "kind": "repo", "name": "m", "org": "acme"}
    assert rows_read[1] == {"kind": "checkpoint", "manifest_length": length, "manifest_sha256": digest,
                            "name": "m", "org": "acme", "published": True}
    releases = rows_read[2:]
    assert [(x["version"], x["lane"]) for x in releases] == [(v, l) for v in ("1.0", "2.0") for l in "abc"]
    assert all(x["kind"] == "release" and x["release_revision"] == 1 and not x["release_yanked"]
               and x["manifest_sha256"] == digest for x in releases)

    listed = tmp_path / "listed.jsonl"
    ok("repo", "list", root, "--rows", listed)
    assert listed.read_text().splitlines() == lines[2:]


def test_inspect_checks_the_file_before_rows(tmp_path):
    missing = run("repo", "inspect", tmp_path / "none.json")
    assert refused(missing, "IO_FAILED") and f"read {tmp_path / 'none.json'}: " in missing.stderr
    bad = tmp_path / "bad.json"
    bad.write_text('{"checkpoints":[],"releases":[],"repo":{"name":"..","org":"acme"}}')
    r = run("repo", "inspect", bad, "--rows", tmp_path / "rows.jsonl")
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ")
    assert not (tmp_path / "rows.jsonl").exists()
    good = tmp_path / "good.json"
    good.write_text('{"checkpoints":[],"releases":[],"repo":{"name":"m","org":"acme"}}')
    assert run("repo", "inspect", good).stderr == "--rows <jsonl> is required\n"
    assert ok("repo", "inspect", good, "--rows", tmp_path / "rows.jsonl").stdout.startswith(
        "repository acme/m: 0 releases, sha256:")
    assert [json.loads(l)["kind"] for l in (tmp_path / "rows.jsonl").read_text().splitlines()] == ["repo"]


def test_commit_stops_at_the_named_fault_point(held, tmp_path):
    root, digest, length = held
    ready = tmp_path / "ready"
    p = subprocess.Popen([QOR, "repo", "commit", root, "-", put_mutation(tmp_path, digest, length),
                          "--fault", "repo-before-replace", "--ready", ready],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(600):
            if ready.exists() and ready.read_text().endswith("\n"):
                break
            if p.poll() is not None:
                break
            subprocess.run(["sleep", "0.05"])
        assert ready.read_text() == f"repo-before-replace {p.pid}\n"
        assert p.poll() is None
    finally:
        p.kill()
        p.wait()
    # Stopped before anything was written: the repository has no document.
    assert not os.path.exists(os.path.join(root, "repos", "acme", "m.json"))


def kept_documents(root):
    return sorted(n for n in os.listdir(os.path.join(root, "tmp")) if n.startswith("repo-keep-"))


@pytest.mark.parametrize("word", ["reap", "gc"])
def test_a_dead_commits_kept_document_goes_with_reap_and_gc(held, tmp_path, word):
    """A commit killed between its rename and COMMIT leaves the previous document under a second
    name in tmp: kept while its writer lives, removed by reap or gc once it is dead."""
    root, digest, length = held
    current = tmp_path / "current.json"
    ok("repo", "commit", root, "-", put_mutation(tmp_path, digest, length))
    ok("repo", "get", root, "acme", "m", "--out", current)
    p = parked(["repo", "commit", root, current, release_mutation(tmp_path, digest, length, "1.0")],
               "repo-after-replace", tmp_path / "ready")
    try:
        [keep] = kept_documents(root)
        # The commit is parked inside its catalog transaction, so a reap (which writes the catalog)
        # would wait for it as for any live writer; collection refuses at once instead.
        assert refused(run("gc", root), "STORE_BUSY")
        assert kept_documents(root) == [keep]
    finally:
        p.kill()
        p.wait()
    if word == "reap":
        assert "reap: removed 1 orphaned temps, kept 0 with a live writer\n" in ok("reap", root).stdout
    else:
        assert json.loads(ok("gc", root, "--json").stdout)["scratch_reaped"] >= 1
    assert kept_documents(root) == []
    # The document the dead commit put in place stays, and the store takes the next commit.
    ok("repo", "get", root, "acme", "m", "--out", current)
    ok("repo", "commit", root, current, release_mutation(tmp_path, digest, length, "2.0"))


@pytest.mark.parametrize("word", [["repo", "get", "{root}", "acme", "m", "--out", "{tmp}/out.json"],
                                  ["repo", "usage", "{root}", "--rows", "{tmp}/rows.jsonl"],
                                  ["gc", "{root}"],
                                  ["repo", "commit", "{root}", "{tmp}/seen.json", "{mutation}"]],
                         ids=["get", "usage", "gc", "commit"])
def test_a_document_that_does_not_parse_is_named(held, tmp_path, word):
    root, digest, length = held
    doc = os.path.join(root, "repos", "acme", "m.json")
    os.makedirs(os.path.dirname(doc), exist_ok=True)
    for path in (doc, tmp_path / "seen.json"):
        with open(path, "w") as f:
            f.write("{1:2}")
    mutation = put_mutation(tmp_path, digest, length)
    r = run(*[w.format(root=root, tmp=tmp_path, mutation=mutation) for w in word])
    assert r.returncode == 1 and r.stderr == "REFUSED MALFORMED_JSON: repository acme/m: expected a key at offset 1\n"


DOCUMENT_CAP = 8 << 20


# (the word, the org of the document it reads, the step its refusal names the file in).
@pytest.mark.parametrize("word, org, step", [
    (["repo", "get", "{root}", "acme", "m", "--out", "{tmp}/out.json"], "acme", "read"),
    (["repo", "commit", "{root}", "-", "{mutation}"], "acme", "read"),
    (["local", "resolve", "{root}", "m"], "local", "read"),
    (["local", "remove", "{root}", "m", "--observed", "sha256:" + ZERO], "local", "read"),
    (["local", "replace", "{root}", "m", ZERO, "{digest}", "{length}", "--observed", "sha256:" + ZERO], "local",
     "read"),
    (["repo", "list", "{root}", "--rows", "{tmp}/rows.jsonl"], "acme", "read repository"),
], ids=["repo get", "repo commit", "local resolve", "local remove", "local replace", "repo list"])
def test_a_document_past_its_cap_is_refused_by_its_size_naming_the_file(held, tmp_path, word, org, step):
    root, digest, length = held
    doc = os.path.join(root, "repos", org, "m.json")
    os.makedirs(os.path.dirname(doc), exist_ok=True)
    with open(doc, "wb") as f:
        f.truncate(DOCUMENT_CAP + 1)  # sparse: one byte past the cap, refused before it is read
    mutation = put_mutation(tmp_path, digest, length)
    r = run(*[w.format(root=root, tmp=tmp_path, mutation=mutation, digest=digest, length=length) for w in word])
    assert (r.returncode, r.stderr) == (
        1, f"REFUSED SIZE_CAP: {step} {doc}: {DOCUMENT_CAP + 1} bytes exceeds cap {DOCUMENT_CAP}\n")
    assert os.path.getsize(doc) == DOCUMENT_CAP + 1
    assert not (tmp_path / "out.json").exists()


@pytest.fixture
def staged(written, tmp_path):
    """The staged inputs of the written checkpoint: manifest, header and inventory files, the
    manifest reference and the closure as `manifest walk` reaches it."""
    root, digest, length = written
    manifest, header, header_ref, reached = stage_checkpoint(root, digest, tmp_path)
    inventory = write_inventory(tmp_path / "inventory.jsonl", reached)
    return {"digest": digest, "length": length, "manifest": manifest, "header": header, "header_ref": header_ref,
            "inventory": inventory, "reached": reached}


def apply(tmp_path, current, mutation, *flags):
    out, rows = tmp_path / "out" / "replacement.json", tmp_path / "rows.jsonl"
    return run("repo", "apply", current, mutation, "--out", out, "--rows", rows, *flags), out, rows


def test_apply_put_checkpoint_writes_the_document_and_its_fact_rows(staged, tmp_path):
    s = staged
    mut = put_mutation(tmp_path, s["digest"], s["length"])
    r, out, rows = apply(tmp_path, "-", mut, "--manifest", s["manifest"], "--inventory", s["inventory"],
                         "--header", s["header"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "replace\n", "")
    doc = out.read_bytes()
    assert json.loads(doc) == {"checkpoints": [{"manifest": {"length": s["length"], "sha256": s["digest"]},
                                                "published": False}],
                               "releases": [], "repo": {"name": "m", "org": "acme"}}
    lines = rows.read_text().splitlines()
    assert all(line == canon(json.loads(line)) for line in lines)
    rows = [json.loads(line) for line in lines]
    kinds = [row["kind"] for row in rows]
    repo_name = {"name": "m", "org": "acme"}
    assert rows[0] == {"kind": "repo", "document_sha256": sha(doc), **repo_name}
    assert rows[1] == {"kind": "checkpoint", "manifest_length": s["length"], "manifest_sha256": s["digest"],
                       "published": False, **repo_name}
    reached = sorted(s["reached"], key=lambda x: x["sha256"])
    assert rows[2] == {"kind": "checkpoint_facts", "manifest_length": s["length"], "manifest_sha256": s["digest"],
                       "object_count": len(reached), "object_bytes": sum(x["length"] for x in reached),
                       "header_length": s["header_ref"]["length"], "header_sha256": s["header_ref"]["sha256"],
                       **repo_name}
    objects = [row for row in rows if row["kind"] == "checkpoint_object"]
    assert [(o["sha256"], o["length"]) for o in objects] == [(x["sha256"], x["length"]) for x in reached]
    assert {o["object_kind"] for o in objects} <= {"header", "part", "model_asset"}
    assert [o["object_kind"] for o in objects if o["sha256"] == s["header_ref"]["sha256"]] == ["header"]
    # Rows come in kind order: facts, objects, encodings, components.
    assert kinds == sorted(kinds, key=["repo", "checkpoint", "checkpoint_facts", "checkpoint_object",
                                       "checkpoint_encoding", "checkpoint_component"].index)
    assert kinds.count("checkpoint_component") == 3 and "checkpoint_encoding" in kinds


def test_apply_refusals_and_usage(staged, tmp_path):
    s = staged
    other = tmp_path / "other.json"
    other.write_text(canon({"checkpoints": [], "releases": [], "repo": {"name": "n", "org": "acme"}}))
    current = tmp_path / "current.json"
    current.write_text(canon({"checkpoints": [], "releases": [], "repo": {"name": "m", "org": "acme"}}))
    remove = tmp_path / "remove.json"
    remove.write_text(canon({"action": "remove_checkpoint", "checkpoint": ZERO, "repo": {"name": "m", "org": "acme"}}))
    delete = tmp_path / "delete.json"
    delete.write_text(canon({"action": "delete_repository", "repo": {"name": "m", "org": "acme"}}))
    extra = tmp_path / "extra.json"
    extra.write_text(canon({"action": "put_checkpoint", "expected_revision": 0,
                            "manifest": {"length": s["length"], "sha256": s["digest"]},
                            "repo": {"name": "m", "org": "acme"}}))
    local_put = put_mutation(tmp_path, s["digest"], s["length"], org="local", file="local.json")
    local = tmp_path / "replace.json"
    local.write_text(canon({"action": "replace_local", "manifest": {"length": s["length"], "sha256": s["digest"]},
                            "repo": {"name": "m", "org": "acme"}, "version": ZERO}))
    put = put_mutation(tmp_path, s["digest"], s["length"])
    off = tmp_path / "off.json"
    off.write_bytes(s["manifest"].read_bytes().replace(b'"entries"', b'"entrieS"'))
    short = tmp_path / "short.jsonl"
    short.write_text("".join(s["inventory"].read_text().splitlines(keepends=True)[1:]))
    staged_flags = ["--manifest", s["manifest"], "--inventory", s["inventory"]]
    cases = [
        # (current, mutation, flags, exit status, refusal code or usage line)
        ("-", remove, [], 1, ("REPOSITORY_ABSENT", "cannot remove a checkpoint from an absent repository")),
        ("-", delete, [], 1, ("REPOSITORY_ABSENT", "repository is already absent")),
        (other, delete, [], 1, ("REPOSITORY_CONFLICT", "mutation repository differs from observed bytes")),
        ("-", extra, [], 1, ("UNKNOWN_FIELD", "")),
        ("-", local_put, staged_flags + ["--header", s["header"]], 1,
         ("KEY_GRAMMAR", "local repositories require replace_local")),
        ("-", local, staged_flags + ["--header", s["header"]], 1, ("KEY_GRAMMAR", "replace_local requires org local")),
        ("-", put, [], 2, "manifest mutation requires --manifest <json> --inventory <jsonl>\n"),
        ("-", put, staged_flags, 2, "a VaskTensors manifest also requires --header <cbor>\n"),
        ("-", put, ["--manifest", off, "--inventory", s["inventory"], "--header", s["header"]], 1,
         ("OBJECT_ID_MISMATCH", "staged manifest bytes disagree with mutation")),
        ("-", put, ["--manifest", s["manifest"], "--inventory", s["inventory"], "--header", s["manifest"]], 1,
         ("OBJECT_ID_MISMATCH", "staged header bytes disagree with manifest")),
        ("-", put, ["--manifest", s["manifest"], "--inventory", short, "--header", s["header"]], 1,
         ("OBJECT_ABSENT", "is absent or length-mismatched")),
    ]
    # The outputs are checked before any file is read.
    r = run("repo", "apply", "-", tmp_path / "absent.json", "--out", tmp_path / "o.json")
    assert (r.returncode, r.stderr) == (2, "--out <replacement> and --rows <jsonl> are required\n")
    for cur, mutation, flags, status, expect in cases:
        r, out, rows = apply(tmp_path, cur, mutation, *flags)
        assert r.returncode == status, (mutation, r.stderr)
        if status == 2:
            assert r.stderr == expect
        else:
            assert refused(r, expect[0]) and expect[1] in r.stderr, (mutation, r.stderr)
        assert r.stdout == "" and not out.exists() and not rows.exists(), mutation

    # Deleting an existing document: both outputs empty, "delete".
    r, out, rows = apply(tmp_path, current, delete)
    assert (r.returncode, r.stdout) == (0, "delete\n")
    assert out.read_bytes() == b"" and rows.read_bytes() == b""


def test_apply_replace_local_keeps_nothing_of_the_current_alias(staged, tmp_path):
    s = staged
    current = tmp_path / "alias.json"
    current.write_text(canon({"checkpoints": [{"manifest": {"length": 10, "sha256": "ab" * 32}, "published": False,
                                               "source_selection": "cd" * 32}],
                              "releases": [], "repo": {"name": "m", "org": "local"}}))
    mut = tmp_path / "replace.json"
    mut.write_text(canon({"action": "replace_local", "manifest": {"length": s["length"], "sha256": s["digest"]},
                          "repo": {"name": "m", "org": "local"}, "version": "ef" * 32}))
    r, out, rows = apply(tmp_path, current, mut, "--manifest", s["manifest"], "--inventory", s["inventory"],
                         "--header", s["header"])
    assert (r.returncode, r.stdout) == (0, "replace\n"), r.stderr
    assert json.loads(out.read_bytes())["checkpoints"] == [
        {"manifest": {"length": s["length"], "sha256": s["digest"]}, "published": False, "source_selection": "ef" * 32}]
    assert [json.loads(line)["kind"] for line in rows.read_text().splitlines()][:3] == [
        "repo", "checkpoint", "checkpoint_facts"]


def test_apply_of_an_ordinary_file_checkpoint(tmp_path):
    rows_in = tmp_path / "files.jsonl"
    blob = {"length": 10, "sha256": "ab" * 32}
    rows_in.write_text(canon({"blob": blob, "path": "a.txt"}) + "\n" + canon({"blob": blob, "path": "b.txt"}) + "\n")
    manifest = tmp_path / "m.json"
    ok("manifest", "build", rows_in, "--out", manifest)
    inventory = tmp_path / "inventory.jsonl"
    inventory.write_text(canon({"key": f"blobs/ab/ab/{'ab' * 32}", "length": 10}) + "\n")
    data = manifest.read_bytes()
    mut = put_mutation(tmp_path, sha(data), len(data))
    r, out, rows = apply(tmp_path, "-", mut, "--manifest", manifest, "--inventory", inventory, "--header", manifest)
    assert (r.returncode, r.stderr) == (2, "--header is invalid for an ordinary-file manifest\n")
    r, out, rows = apply(tmp_path, "-", mut, "--manifest", manifest, "--inventory", inventory)
    assert r.returncode == 0, r.stderr
    facts = [json.loads(line) for line in rows.read_text().splitlines()][2:]
    # Two entries with the same bytes are one object; no header, encoding or component rows.
    assert facts == [
        {"kind": "checkpoint_facts", "manifest_length": len(data), "manifest_sha256": sha(data), "name": "m",
         "object_bytes": 10, "object_count": 1, "org": "acme"},
        {"kind": "checkpoint_object", "length": 10, "manifest_sha256": sha(data), "name": "m",
         "object_kind": "file", "org": "acme", "sha256": "ab" * 32},
    ]
