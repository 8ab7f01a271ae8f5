"""The source words against a loopback provider (the providers' test
server): `source list`, `source resolve` (text and --json) byte for byte,
`source pull` twice, and the setup's refusals and usage errors."""
import hashlib
import json
import os
import subprocess
import sys
import urllib.request

import pytest

from conftest import ok, refused, run

SERVER = os.path.join(os.path.dirname(__file__), "..", "..", "core", "providers", "provider_server.py")
sys.path.insert(0, os.path.dirname(SERVER))
from provider_server import pattern  # noqa: E402

REV = "0123456789abcdef0123456789abcdef01234567"
HF = f"hf://org/repo@{REV}"
INDEX = json.dumps({"weight_map": {"a": "model-00001.safetensors", "b": "model-00002.safetensors"}})
SHARD1 = pattern(1000)
SHARD2 = pattern(2000)
CONFIG = b"{}"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tree_row(path, size=None, oid=None):
    row = {"type": "file", "path": path}
    if oid:
        row["lfs"] = {"oid": "sha256:" + oid, "size": size}
    elif size is not None:
        row["size"] = size
    return row


def file_target(path):
    return f"/org/repo/resolve/{REV}/{path.replace(' ', '%20')}"


WORLD = {
    f"/api/models/org/repo/tree/{REV}?recursive=true": {"json": [
        tree_row("model.safetensors.index.json", len(INDEX)),
        tree_row("model-00001.safetensors", len(SHARD1), sha(SHARD1)),
        tree_row("model-00002.safetensors", 0, sha(SHARD2)),
        tree_row("config.json", len(CONFIG)),
        tree_row("docs/my file.txt", 1000, sha(SHARD1)),
        {"type": "directory", "path": "docs"},
    ]},
    file_target("model.safetensors.index.json"): {"body": INDEX},
    file_target("model-00001.safetensors"): {"pattern": 1000, "ranges": True},
    file_target("model-00002.safetensors"): {"pattern": 2000, "ranges": True},
    file_target("config.json"): {"body": "{}"},
    file_target("docs/my file.txt"): {"pattern": 1000, "ranges": True},
    "/api/v1/model-versions/5": {"json": {"files": [
        {"id": 11, "name": "m.safetensors", "primary": True, "hashes": {"SHA256": sha(SHARD2)},
         "downloadUrl": "{base}/dl/11"},
        {"id": 12, "name": "readme.txt", "downloadUrl": "{base}/dl/12"},
    ]}},
    "/dl/11": {"pattern": 2000, "ranges": True},
    "/dl/12": {"body": "read me"},
}


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    world = tmp_path_factory.mktemp("provider") / "world.json"
    world.write_text(json.dumps(WORLD))
    proc = subprocess.Popen(["/usr/bin/python3", SERVER, str(world)], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


def log(base):
    with urllib.request.urlopen(f"{base}/__log") as r:
        return json.load(r)


def at(base):
    return ["--api", base, "--allow-local"]


def list_line(digest, size, path):
    d = f"sha256:{digest}" if digest else f"{'(provider declares no digest)':>71}"
    s = f"{size:>14} B" if size is not None else f"{'?':>16}"
    return f"{d}  {s}  {path}\n"


def test_list_prints_digest_and_size_columns(provider):
    r = ok("source", "list", HF, *at(provider))
    assert r.stdout == (list_line(None, 2, "config.json") + list_line(sha(SHARD1), 1000, "docs/my file.txt")
                        + list_line(sha(SHARD1), 1000, "model-00001.safetensors")
                        + list_line(sha(SHARD2), 0, "model-00002.safetensors")
                        + list_line(None, len(INDEX), "model.safetensors.index.json")
                        + "members      5\n")
    r = ok("source", "list", "civitai://5", *at(provider))
    assert r.stdout == (list_line(sha(SHARD2), None, "civitai/files/11") + list_line(None, None, "civitai/files/12")
                        + "members      2\n")


def selection_digest(source, members):
    data = source.encode() + b"\0"
    for path, digest, length in members:
        data += path.encode() + b"\0" + digest.encode() + b"\0" + str(length).encode() + b"\0"
    return sha(data)


def test_resolve_text_and_json(provider):
    members = [("model-00001.safetensors", sha(SHARD1), 1000, "declared", False, []),
               ("model-00002.safetensors", sha(SHARD2), 2000, "declared", False, []),
               ("model.safetensors.index.json", sha(INDEX.encode()), len(INDEX), "computed", True,
                ["model-00001.safetensors", "model-00002.safetensors"])]
    digest = selection_digest(HF, [(p, d, n) for p, d, n, *_ in members])
    total = 3000 + len(INDEX)
    r = ok("source", "resolve", HF, *at(provider))
    want = "".join(f"sha256:{d}  {n:>14} B  {how:9}  {'' if carrier else '  '}{p}\n"
                   for p, d, n, how, carrier, _ in members)
    want += (f"canonical    {HF}\n"
             "profiles     (none) \u2014 THE WHOLE REPOSITORY. A model is a narrowing of this; \n"
             "             pass --source-profile <name> to select one.\n"
             "members      3\n"
             "objects      3 distinct \u2014 what a store admits\n"
             f"member bytes {total}\n"
             f"object bytes {total} \u2014 the container-disk floor\n"
             f"selection    sha256:{digest}\n")
    assert r.stdout == want
    r = ok("source", "resolve", HF, *at(provider), "--json")
    doc = {"canonical": HF, "member_bytes": total, "object_bytes": total, "objects": 3, "resolved_members": 3,
           "selection_sha256": digest, "source_profiles": [],
           "members": [{"carrier": carrier, "length": n, "member": p, "object": f"sha256:{d}", "provenance": how,
                        "requires": shards, "url": f"{provider}{file_target(p)}"}
                       for p, d, n, how, carrier, shards in members]}
    assert r.stdout == json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"


def test_pull_twice_fetches_nothing_held(provider, store):
    r = ok("source", "pull", store, HF, *at(provider))
    rows = [("admitted", sha(CONFIG), 2, "config.json"),
            ("admitted", sha(SHARD1), 1000, "docs/my file.txt"),
            # The same bytes as the docs file: downloaded once, yet not held before the pull.
            ("admitted", sha(SHARD1), 1000, "model-00001.safetensors"),
            ("admitted", sha(SHARD2), 2000, "model-00002.safetensors"),
            ("admitted", sha(INDEX.encode()), len(INDEX), "model.safetensors.index.json")]
    lines = "".join(f"{w}  sha256:{d}  {n} B {p}\n" for w, d, n, p in rows)
    transferred = 2 + 1000 + 2000 + len(INDEX)
    assert r.stdout == lines + f"members      5\nheld         0 member(s) \u2014 NOT fetched\ntransferred  {transferred} B\n"
    before = len(log(provider))
    r = ok("source", "pull", store, HF, *at(provider))
    second = [("held    " if p.endswith("safetensors") or p.startswith("docs") else w, d, n, p)
              for w, d, n, p in rows]
    assert r.stdout.startswith("".join(f"{w}  sha256:{d}  {n} B {p}\n" for w, d, n, p in second))
    assert "held         3 member(s) \u2014 NOT fetched\n" in r.stdout
    assert f"transferred  {2 + len(INDEX)} B\n" in r.stdout
    # The second pull read the tree and the two undigested members whole,
    # probed the member listed at size 0, and asked for no other body.
    entries = log(provider)[before:]
    bodies = [e["target"] for e in entries if e["range"] is None]
    assert sorted(bodies) == sorted([f"/api/models/org/repo/tree/{REV}?recursive=true", file_target("config.json"),
                                     file_target("model.safetensors.index.json")])
    assert [(e["target"], e["range"]) for e in entries if e["range"]] == [
        (file_target("model-00002.safetensors"), "bytes=0-")]


def test_credential_goes_to_the_provider_host(provider, tmp_path):
    cred = tmp_path / "cred"
    cred.write_text("  bearer tok-1\n")
    before = len(log(provider))
    ok("source", "list", "civitai://5", *at(provider), "--credential-file", cred)
    assert [e["authorization"] for e in log(provider)[before:]] == ["Bearer tok-1"]
    env = {**os.environ, "QOR_CREDENTIAL": "worker w t"}
    before = len(log(provider))
    ok("source", "list", "civitai://5", *at(provider), env=env)
    assert [e["authorization"] for e in log(provider)[before:]] == [None]


@pytest.mark.parametrize("args, code", [
    (["source", "list", "civitai://+07"], "SOURCE_NOT_ALLOWED"),
    (["source", "list", "ftp://x"], "SOURCE_NOT_ALLOWED"),
    (["source", "resolve", "hf://org/repo"], "SOURCE_NOT_ALLOWED"),
    (["source", "list", HF, "--api", "ftp://mirror"], "SOURCE_NOT_ALLOWED"),
    (["source", "list", HF, "--api", "not a url"], "SOURCE_NOT_ALLOWED"),
    (["source", "list", HF, "--credential-file", "/nonexistent/cred"], "IO_FAILED"),
    # Without --allow-local the loopback provider is refused by the policy.
    (["source", "list", HF, "--api", "http://127.0.0.1:9"], "SOURCE_NOT_ALLOWED"),
])
def test_setup_refusals_are_one_line(args, code):
    r = run(*args)
    assert refused(r, code), (r.returncode, r.stderr)
    assert r.stdout == ""


def test_credential_refusals(tmp_path, provider):
    cred = tmp_path / "cred"
    cred.write_text("Bearer tok")
    r = run("source", "list", HF, *at(provider), "--credential-file", cred)
    assert refused(r, "CREDENTIAL_REQUIRED")
    cred.write_bytes(b"bearer \xff")
    r = run("source", "list", HF, *at(provider), "--credential-file", cred)
    assert r.returncode == 1 and r.stderr == f"REFUSED IO_FAILED: read {cred}: the file is not UTF-8 text\n"
    r = run("source", "list", HF, *at(provider), "--credential-file", "/nonexistent/cred")
    assert r.stderr == "REFUSED IO_FAILED: read /nonexistent/cred: No such file or directory (os error 2)\n"


@pytest.mark.parametrize("value, status", [("1", 0), ("true", 0), ("0", 2), ("yes", 2)])
def test_allow_local_is_on_only_bare_or_one_or_true(provider, value, status):
    r = run("source", "list", "civitai://5", "--api", provider, "--allow-local", value)
    assert r.returncode == status, r.stderr
    if status == 2:
        assert r.stdout == "" and r.stderr.startswith("--allow-local takes no value")


def test_pull_refuses_without_a_store(tmp_path, provider):
    r = run("source", "pull", tmp_path / "absent", HF, *at(provider))
    assert r.returncode == 1 and r.stderr.startswith("REFUSED ")
