"""The writers run through power cuts: one row each. A row's set-up runs
without the shim and its result counts as durable; its steps are the tracked
commands, and what each successful command printed is what it acknowledged.
"""
import hashlib
import json
import os
import re
import subprocess

from powercut import PYTHON, QOR, Step, Writer, blob_path, fill, qor, rows_without_files, sound, with_python


def qor_ok(*args):
    r = subprocess.run([QOR, *map(str, args)], capture_output=True, text=True)
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout


def source(src, name, size, seed):
    """A file of `size` bytes below `src` (outside the tracked tree)."""
    path = os.path.join(src, name)
    data = bytes((seed * 131 + i * 7 + (i >> 9)) & 0xFF for i in range(size))
    with open(path, "wb") as f:
        f.write(data)
    return path


def put_acks(out):
    m = re.fullmatch(r"admitted sha256:([0-9a-f]{64}) length=\d+\n", out)
    return [("blob", m.group(1))] if m else []


def checkpoint_acks(out):
    manifest = re.search(r"manifest_id +sha256:([0-9a-f]{64})", out).group(1)
    header = re.search(r"header_digest +sha256:([0-9a-f]{64})", out).group(1)
    return [("manifest", manifest), ("blob", header)]


def repo_acks(out):
    m = re.fullmatch(r"repository sha256:([0-9a-f]{64})\n", out)
    return [("repo", "acme", "m", m.group(1))]


def init_store(top, store, src):
    qor_ok("store", "init", store)
    return []


def mutation(src, store):
    """A mutation that puts the store's one checkpoint into acme/m."""
    digest = written_manifest(store)
    length = os.path.getsize(os.path.join(store, "manifests", digest[:2], digest[2:4], f"{digest}.json"))
    path = os.path.join(src, "mutation.json")
    with open(path, "w") as f:
        json.dump({"action": "put_checkpoint", "manifest": {"length": length, "sha256": digest},
                   "repo": {"name": "m", "org": "acme"}}, f, separators=(",", ":"), sort_keys=True)
    return path


def written_manifest(store):
    names = [n for _, _, files in os.walk(os.path.join(store, "manifests")) for n in files]
    assert len(names) == 1, names
    return names[0].removesuffix(".json")


CHECKPOINT = ["--blocks", "1", "--scale", "16"]


def with_checkpoint(top, store, src):
    return checkpoint_acks(qor_ok("checkpoint", "write", store, *CHECKPOINT))


def rooted_with_loose(top, store, src):
    acks = with_checkpoint(top, store, src)
    acks += repo_acks(qor_ok("repo", "commit", store, "-", mutation(src, store)))
    for i in range(3):
        qor_ok("put", store, source(src, f"loose{i}", 3000 + i, 40 + i))
    return acks


def reclaim_planned(top, store, src):
    """A repository checkpoint beside loose blobs under a disk budget, and a
    reclaim plan (in `src`) that needs one byte more than the loose blobs
    (3000 + 3001 + 3002 B) free, so it drops the repository. Nothing is kept as
    acknowledged: the run may remove all of it; what is checked is that no
    half-removed object is ever served and the catalog stays whole."""
    rooted_with_loose(top, store, src)
    qor_ok("store", "ensure", store, "--disk-budget", "1000")
    qor_ok("reclaim", "plan", store, "--need", "9004", "--out", os.path.join(src, "plan.json"))
    return []


ROOTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "roots_writer.py")
PUTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "puts_writer.py")
DERIVED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "derived_writer.py")
PREPARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "prepare_writer.py")


def admitted_lines(out):
    return [("blob", m.group(1)) for m in re.finditer(r"^admitted sha256:([0-9a-f]{64})$", out, re.M)]


def with_many_loose(top, store, src, repeat=1):
    """A store holding more loose blobs, in more fan-out directories, than a
    collection syncs one by one (each `repeat` times its usual size)."""
    qor_ok("store", "init", store)
    lines = []
    for i in range(80):
        data = b"loose %d " % i * (40 + i) * repeat
        path = os.path.join(src, f"many{i}")
        with open(path, "wb") as f:
            f.write(data)
        lines.append(f"{hashlib.sha256(data).hexdigest()} {len(data)} {path}\n")
    with open(os.path.join(src, "many.list"), "w") as f:
        f.writelines(lines)
    qor_ok("fill", store, os.path.join(src, "many.list"))
    return []


def many_loose_short_reserve(top, store, src):
    """with_many_loose, the store's room reserve cut to 40 KiB: room for the
    catalog's index and the rows of some loose blobs at a time, but not of
    all of them at once. The blobs are large enough (1.3 MiB in all) that
    their room holds the whole reserve again and the put after it: while the
    reserve is short, the owner's writes leave what it lacks free."""
    with_many_loose(top, store, src, repeat=16)
    os.truncate(os.path.join(store, "morvelin.sqlite-reserve"), 40 << 10)
    return []


def full_again(store, src, base):
    """Once the power is back, and before any program has opened the store,
    the run's volume filled beside it but for 1.5 MiB (less than the reserve
    and as much again), then the same as on a filesystem that was never cut:
    the owner's puts take every byte they may, and a collection still runs
    and frees their room for a put. What did not work."""
    rows = []
    for shift in range(11, -1, -1):
        for i in range(3):
            path = os.path.join(src, f"again-{shift}-{i}")
            if not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(os.urandom(1024 << shift))
            with open(path, "rb") as f:
                rows.append(f"{hashlib.sha256(f.read()).hexdigest()} {1024 << shift} {path}\n")
    listed = os.path.join(src, "again.list")
    with open(listed, "w") as f:
        f.writelines(rows)
    filler = os.path.join(base, "refill")
    fill(filler, 1536 << 10)
    bad = []
    try:
        r = subprocess.run([QOR, "fill", store, listed], capture_output=True, text=True)
        if "REFUSE sha256:" + rows[-1].split()[0] not in r.stdout:
            bad.append(f"the owner's puts found room to the end: {r.stdout[-200:]} {r.stderr}")
        # The room the fill's catalog log gave back as it ended goes to puts of a process each.
        for i in range(16):
            if subprocess.run([QOR, "put", store, source(src, "last", 1024, 12 + i)], capture_output=True).returncode:
                break
        for args in (["gc", store], ["put", store, source(src, "again", 20_000, 11)]):
            r = subprocess.run([QOR, *args], capture_output=True, text=True)
            if r.returncode != 0:
                bad.append(f"{args[0]} on the filesystem the owner's puts filled after the cut: {r.stderr.strip()}")
    finally:
        os.unlink(filler)
    return bad


def many_loose_no_reserve(top, store, src):
    """with_many_loose (1.3 MiB of loose blobs), the store's room reserve
    removed by hand: on the filesystem filled to its last block, not even
    one verification row can be deleted, so the collection removes the
    files first."""
    with_many_loose(top, store, src, repeat=16)
    os.unlink(os.path.join(store, "morvelin.sqlite-reserve"))
    return []


def rows_without_files_untrusted(store, src, base):
    """Once the power is back: the rows a cut left without their files vouch
    for nothing (a get of such a blob is refused, a put of its bytes writes
    the file again), and the next collection drops them. What did not hold."""
    bad = []
    stale = rows_without_files(store)
    for digest in stale:
        r = qor("get", store, digest, "--out", "-")
        if r.returncode == 0 or not r.stderr.startswith(b"REFUSED "):
            bad.append(f"blob {digest} served from a row without its file: {r.stderr.decode().strip()}")
    with open(os.path.join(src, "many.list")) as f:
        sources = {line.split()[0]: line.split()[2] for line in f}
    # A collected blob's bytes put again, over its row when a cut left one.
    for digest in (stale or [d for d in sources if not os.path.exists(blob_path(store, d))])[:1]:
        r = qor("put", store, sources[digest])
        path = blob_path(store, digest)
        if r.returncode != 0 or not os.path.isfile(path) or not sound(path, digest):
            bad.append(f"a put of collected blob {digest} wrote no file: {r.stderr.decode().strip()}")
    r = qor("gc", store)
    if r.returncode != 0:
        bad.append(f"gc after the cut: {r.stderr.decode().strip()}")
    bad += [f"verification row of blob {d} outlived its file past a collection" for d in rows_without_files(store)]
    return bad


def root_acks(out):
    return [tuple(json.loads(line)) for line in out.splitlines()]


def roots(store, src, *actions):
    return [Step([[PYTHON, ROOTS, store, src, a]], root_acks) for a in actions]


def derived_source(top, store, src):
    """A store with a small bf16 checkpoint a repository retains."""
    r = subprocess.run(["/usr/bin/python3", DERIVED, store, src, "setup"], capture_output=True, text=True,
                       env=with_python(os.environ))
    assert r.returncode == 0, r.stderr
    return root_acks(r.stdout)


def rooted(top, store, src):
    acks = with_checkpoint(top, store, src)
    return acks + repo_acks(qor_ok("repo", "commit", store, "-", mutation(src, store)))


def cache_of(store):
    return os.path.join(os.path.dirname(store), "cache")


def with_source_blob(top, store, src):
    """A store holding one blob of 200 KiB."""
    qor_ok("store", "init", store)
    return put_acks(qor_ok("put", store, source(src, "cached", 200_000, 9)))


def cached_elsewhere(top, store, src):
    """An empty store, and the cache beside it filled from another store."""
    donor = os.path.join(top, "donor")
    with_source_blob(top, donor, src)
    digest = blob_digest(src, "cached")
    qor_ok("repo-cache", "backfill", cache_of(store), donor, "blob", digest, 200_000)
    qor_ok("store", "init", store)
    return []


def blob_digest(src, name):
    with open(os.path.join(src, name), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def status_acks(word, make):
    def acks(out):
        return make() if out == json.dumps({"status": word}, separators=(",", ":")) + "\n" else []
    return acks


def backfill_steps(store, src):
    d = blob_digest(src, "cached")
    line = ["repo-cache", "backfill", cache_of(store), store, "blob", d, 200_000]
    return [Step([line], status_acks("stored", lambda: [("cached", d, 200_000)])),
            Step([line], status_acks("present", lambda: [("cached", d, 200_000)]))]


def admit_steps(store, src):
    d = blob_digest(src, "cached")
    return [Step([["repo-cache", "admit", cache_of(store), store, "blob", d, 200_000]],
                 status_acks("hit", lambda: [("blob", d)]))]


def checkpoint_cached_elsewhere(top, store, src):
    """An empty store, and the cache beside it holding every object of another store's checkpoint."""
    donor = os.path.join(top, "donor")
    with_checkpoint(top, donor, src)
    for kind, sub, suffix in (("blob", "blobs", ""), ("manifest", "manifests", ".json")):
        for folder, _, names in os.walk(os.path.join(donor, sub)):
            for name in names:
                size = os.path.getsize(os.path.join(folder, name))
                qor_ok("repo-cache", "backfill", cache_of(store), donor, kind, name.removesuffix(suffix), size)
    qor_ok("store", "init", store)
    return []


def restore_steps(store, src):
    donor = os.path.join(os.path.dirname(store), "donor")
    digest = written_manifest(donor)
    length = os.path.getsize(os.path.join(donor, "manifests", digest[:2], digest[2:4], f"{digest}.json"))
    objects = [("blob", n) for _, _, names in os.walk(os.path.join(donor, "blobs")) for n in names]

    def acks(out):
        return [("manifest", digest), *objects] if out.endswith("complete     every declared object is resident "
                                                                   "and verified\n") else []
    return [Step([["store", "ensure", store, "--repo-cache", cache_of(store)]]),
            Step([["repo-cache", "restore", store, digest, length]], acks)]


def with_dead_markers(top, store, src):
    """A store with one object and the markers of a writer, a lease and an
    unsynced epoch of this boot whose processes are gone."""
    qor_ok("store", "init", store)
    acks = put_acks(qor_ok("put", store, source(src, "d", 9_000, 6)))
    boot = open("/proc/sys/kernel/random/boot_id").read().strip()
    for sub, name, text in (("writers", "1-2.writer", ""), ("leases", "read-3-4.lease", ""),
                            ("unsynced", f"{boot}.5.6.marker", "since 0\n")):
        os.makedirs(os.path.join(store, "tmp", sub), exist_ok=True)
        with open(os.path.join(store, "tmp", sub, name), "w") as f:
            f.write(text)
    return acks


HUB = []


def hub_url():
    """The scenario server of the transport tests, shared by the writers that
    need a hub; it ends with this process. A writer's set-up asks here once,
    and a server that ended between writers is started again."""
    if HUB and HUB[0][0].poll() is None:
        return HUB[0][1]
    HUB.clear()
    server = os.path.join(os.path.dirname(__file__), "..", "core", "transport", "scenario_server.py")
    proc = subprocess.Popen(["/usr/bin/python3", server], stdout=subprocess.PIPE, text=True)
    HUB.append((proc, f"http://127.0.0.1:{int(proc.stdout.readline())}"))
    return HUB[0][1]


def hub_model(top, store, src):
    """An empty store, and a hub serving a checkpoint written into another
    store; the hub's URL and the closure's blob ids kept in the scratch."""
    donor = os.path.join(top, "donor")
    manifest = re.search(r"manifest_id +sha256:([0-9a-f]{64})",
                         qor_ok("checkpoint", "write", donor, *CHECKPOINT)).group(1)
    walked = os.path.join(src, "walked.jsonl")
    qor_ok("manifest", "walk", donor, manifest, "--refs", walked)
    refs = [json.loads(line) for line in open(walked) if manifest not in line]
    mpath = os.path.join(donor, "manifests", manifest[:2], manifest[2:4], f"{manifest}.json")
    files = {r["sha256"]: os.path.join(donor, "blobs", r["sha256"][:2], r["sha256"][2:4], r["sha256"]) for r in refs}
    files[manifest] = mpath
    scenario = "pull" + hashlib.sha256(src.encode()).hexdigest()[:12]
    body = {"model": "acme/tiny", "release": "1.0", "objects": refs, "files": files,
            "manifest": {"sha256": manifest, "length": os.path.getsize(mpath)}}
    import urllib.request
    url = hub_url()
    urllib.request.urlopen(urllib.request.Request(f"{url}/register/{scenario}", data=json.dumps(body).encode(),
                                                  method="POST")).read()
    with open(os.path.join(src, "hub"), "w") as f:
        json.dump({"url": f"{url}/{scenario}", "blobs": [r["sha256"] for r in refs]}, f)
    qor_ok("store", "init", store)
    return []


def source_origin(top, store, src):
    """An empty store, and the origin serving three source members (one of
    them under two paths); their rows kept in the scratch."""
    data = {"big": source(src, "big", 300_000, 11), "small": source(src, "small", 5_000, 12)}
    files = {}
    objects = {}
    for name, path in data.items():
        with open(path, "rb") as f:
            hex_ = hashlib.sha256(f.read()).hexdigest()
        files[hex_] = path
        objects[name] = (hex_, os.path.getsize(path))
    scenario = "source" + hashlib.sha256(src.encode()).hexdigest()[:12]
    body = {"model": "acme/source", "release": "1.0", "objects": [], "files": files,
            "manifest": {"sha256": "a" * 64, "length": 10}}
    import urllib.request
    url = hub_url()
    urllib.request.urlopen(urllib.request.Request(f"{url}/register/{scenario}", data=json.dumps(body).encode(),
                                                  method="POST")).read()
    base = f"{url}/{scenario}/blob"
    rows = [[path, hex_, n, f"{base}/{hex_}"] for path, (hex_, n) in
            [("a.safetensors", objects["big"]), ("b.safetensors", objects["big"]), ("c.json", objects["small"])]]
    with open(os.path.join(src, "source.json"), "w") as f:
        json.dump(rows, f)
    qor_ok("store", "init", store)
    return []


def pull_steps(store, src):
    with open(os.path.join(src, "hub")) as f:
        hub = json.load(f)

    def acks(out):
        m = re.search(r"^manifest +sha256:([0-9a-f]{64})$", out, re.M)
        if not m or "complete     every declared object verifiably local" not in out:
            return []
        return [("manifest", m.group(1))] + [("blob", b) for b in hub["blobs"]]
    line = ["fetch", store, "acme/tiny@1.0", "--hub", hub["url"], "--lane", "main", "--streams-start", "2"]
    return [Step([line], acks), Step([line], acks)]


def ensure_steps(store, src):
    with open(os.path.join(src, "hub")) as f:
        hub = json.load(f)

    def acks(out):
        last = json.loads(out.splitlines()[-1])
        if last.get("event") != "ensure.result":
            return []
        return [("manifest", last["manifest"].removeprefix("sha256:"))] + [("blob", b) for b in hub["blobs"]]
    line = ["ensure", store, "acme/tiny@1.0", "--hub", hub["url"], "--lane", "main", "--streams-start", "2"]
    return [Step([line], acks), Step([line], acks)]


def reproduce_inputs(top, store, src):
    """A checkpoint, and the inputs that store its header again under a new manifest that also
    names the tokenizer file as an ordinary file."""
    acks = with_checkpoint(top, store, src)
    header = next(a[1] for a in acks if a[0] == "blob")
    qor_ok("get", store, header, "--out", os.path.join(src, "h.cbor"))
    qor_ok("cbor", "decode", os.path.join(src, "h.cbor"), "--out", os.path.join(src, "h.json"))
    diag = json.load(open(os.path.join(src, "h.json")))
    with open(os.path.join(src, "order.json"), "w") as f:
        json.dump([[c[0], t[0]] for c in diag["components"] for t in c[1]], f)
    name, digest, length = diag["assets"][0][:3]
    with open(os.path.join(src, "entries.json"), "w") as f:
        json.dump([["model.vasktensors", "vasktensors"],
                   [name, "file", {"length": length, "sha256": digest.removeprefix("sha256:")}]], f)
    return acks


def reproduce_acks(out):
    header = re.search(r"^header +sha256:([0-9a-f]{64})", out, re.M).group(1)
    manifest = re.search(r"^manifest +sha256:([0-9a-f]{64})", out, re.M).group(1)
    return [("manifest", manifest), ("blob", header)]


STAMP_CANDIDATE = os.path.join(os.path.dirname(QOR), "stamp_candidate")


def reingest_inputs(top, store, src):
    """A plain checkpoint, the order that renames its first tensor, and the words of a reingest
    with that rename (args.json)."""
    acks = checkpoint_acks(qor_ok("checkpoint", "write", store, *CHECKPOINT, "--plain"))
    header = next(a[1] for a in acks if a[0] == "blob")
    qor_ok("get", store, header, "--out", os.path.join(src, "h.cbor"))
    qor_ok("cbor", "decode", os.path.join(src, "h.cbor"), "--out", os.path.join(src, "h.json"))
    components = json.load(open(os.path.join(src, "h.json")))["components"]
    first, key = components[0][0], components[0][1][0][0]
    with open(os.path.join(src, "order.json"), "w") as f:
        json.dump([[c[0], t[0] + ".renamed" if (c[0], t[0]) == (first, key) else t[0]]
                   for c in components for t in c[1]], f)
    with open(os.path.join(src, "args.json"), "w") as f:
        json.dump({"header": header, "target": ",".join(f"{c[0]}=plain/1" for c in components),
                   "rekey": f"{first}={key}:{key}.renamed"}, f)
    return acks


def reingest_command(store, src, session):
    a = json.load(open(os.path.join(src, "args.json")))
    return ["ingest", "reingest", store, a["header"], a["target"], "--order", os.path.join(src, "order.json"),
            "--rekey", a["rekey"], "--session", session]


def candidate_acks(out):
    header = re.search(r"^candidate +header sha256:([0-9a-f]{64})", out, re.M).group(1)
    manifest = re.search(r"^candidate +manifest sha256:([0-9a-f]{64})", out, re.M).group(1)
    return [("manifest", manifest), ("blob", header)]


def stamped_candidate(top, store, src):
    """A reingested candidate in session s1, stamped as a worker leaves one."""
    acks = reingest_inputs(top, store, src)
    qor_ok(*reingest_command(store, src, "s1"))
    r = subprocess.run([STAMP_CANDIDATE, store, "s1"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return acks


def install_acks(out):
    m = re.match(r"installed +sha256:([0-9a-f]{64}) as ([^/ ]+)/(\S+) ", out)
    return [("released", m.group(2), m.group(3), m.group(1))]


def ingest_source(top, store, src):
    """A store, and a safetensors file of two tensors with its construction order."""
    qor_ok("store", "init", store)
    data = [source(src, f"t{i}", 70_000 + i, 5 + i) for i in range(2)]
    header, at = {}, 0
    for i, path in enumerate(data):
        n = os.path.getsize(path)
        header[f"t{i}"] = {"dtype": "U8", "shape": [n], "data_offsets": [at, at + n]}
        at += n
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    with open(os.path.join(src, "m.safetensors"), "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text)
        for path in data:
            f.write(open(path, "rb").read())
    with open(os.path.join(src, "order.json"), "w") as f:
        json.dump([["model", "t0"], ["model", "t1"]], f)
    return []


WRITERS = [
    # Two puts one after the other, so that cuts in the second meet the
    # first one acknowledged.
    Writer("put", init_store,
           lambda store, src: [Step([["put", store, source(src, "a", 70_000, 1)]], put_acks),
                               Step([["put", store, source(src, "b", 5_000, 4)]], put_acks)]),
    # Two different objects and one of them twice, at the same time: the
    # admission race of equal bytes is part of it.
    Writer("concurrent-puts", init_store,
           lambda store, src: [Step([["put", store, source(src, "a", 40_000, 2)],
                                     ["put", store, source(src, "b", 50_000, 3)],
                                     ["put", store, source(src, "a", 40_000, 2)]], put_acks)]),
    # A checkpoint written under a deferred-sync epoch with its background
    # syncer, into a store the command creates.
    # A put follows, so that its cuts meet the checkpoint acknowledged.
    Writer("checkpoint-write", lambda top, store, src: [],
           lambda store, src: [Step([["checkpoint", "write", store, *CHECKPOINT]], checkpoint_acks),
                               Step([["put", store, source(src, "c", 3_000, 5)]], put_acks)]),
    Writer("repo-commit", with_checkpoint,
           lambda store, src: [Step([["repo", "commit", store, "-", mutation(src, store)]], repo_acks),
                               Step([["put", store, source(src, "c", 3_000, 5)]], put_acks)]),
    # A collection that removes loose blobs beside a checkpoint a repository
    # keeps.
    Writer("gc", rooted_with_loose, lambda store, src: [Step([["gc", store]])], rows_follow_files=True),
    # A collection touching so many fan-out directories that it syncs the
    # filesystem once instead, then a put: its cuts meet the collection
    # finished.
    Writer("gc-many", with_many_loose,
           lambda store, src: [Step([["gc", store]]),
                               Step([["put", store, source(src, "c", 3_000, 5)]], put_acks)],
           rows_follow_files=True),
    # A collection on a filesystem full to its last block, then a put into
    # the room it freed: the collection gives the store's reserve up for its
    # catalog writes and, the reserve being too small for every row at once,
    # deletes rows and files in batches.
    Writer("gc-full-disk", many_loose_short_reserve,
           lambda store, src: [Step([["gc", store]]),
                               Step([["put", store, source(src, "c", 3_000, 5)]], put_acks)],
           rows_follow_files=True, volume=8 << 20),
    # A collection on a filesystem full to its last block, cut anywhere:
    # whatever the cut left of the store's reserve, once the filesystem is
    # nearly full again the owner's puts leave collection its room.
    Writer("gc-then-full", lambda top, store, src: with_many_loose(top, store, src, repeat=16),
           lambda store, src: [Step([["gc", store]])], rows_follow_files=True, volume=8 << 20,
           power_back=full_again),
    # A collection on a filesystem full to its last block with the store's
    # reserve gone: the files go before their rows, and a cut between them
    # leaves rows without files, which nothing may trust.
    Writer("gc-no-room", many_loose_no_reserve, lambda store, src: [Step([["gc", store]])], volume=8 << 20,
           power_back=rows_without_files_untrusted),
    # Small puts from eight Python threads of one process, which share their
    # syncs; each put counts as acknowledged as soon as it returns.
    Writer("threaded-puts", init_store,
           lambda store, src: [Step([[PYTHON, PUTS, store, src, 8, 24]], admitted_lines, streaming=True)]),
    # A reap of dead markers (syncing what the unsynced one covers), then a
    # put, so that its cuts meet the reap finished.
    Writer("reap", with_dead_markers,
           lambda store, src: [Step([["reap", store]]),
                               Step([["put", store, source(src, "e", 4_000, 7)]], put_acks)]),
    # A reclaim run dropping a repository and collecting what it held.
    Writer("reclaim", reclaim_planned,
           lambda store, src: [Step([["reclaim", "run", store, "--plan", os.path.join(src, "plan.json"),
                                      "--assume-upstream"]])]),
    # Retention roots written from Python: a tree imported (members,
    # manifest, root document), retained by a second owner, a keyed root and
    # a checkpoint root over a repository's checkpoint.
    # The set-up store reaches the run as a copy, so its verification records
    # no longer vouch for anything: a full scrub re-records them before the
    # checkpoint root, which takes only recorded objects.
    Writer("roots", rooted, lambda store, src: [*roots(store, src, "import", "retain", "keyed"),
                                                Step([["scrub", store, "--rate", "1"]]),
                                                *roots(store, src, "checkpoint")]),
    # The catalog rebuilt from what the store holds, then a put into it.
    Writer("store-rebuild", rooted_with_loose,
           lambda store, src: [Step([["store", "rebuild", store]]),
                               Step([["put", store, source(src, "c", 3_000, 5)]], put_acks)]),
    # A backfill into an empty cache beside the store, then again: every
    # directory level it makes and the file it links must outlive the cut.
    # A checkpoint's header and a new manifest stored again over held
    # payload; the copied store's records are renewed by a scrub first,
    # since reproduction trusts records alone.
    Writer("checkpoint-reproduce", reproduce_inputs,
           lambda store, src: [Step([["scrub", store, "--rate", "1"]]),
                               Step([["checkpoint", "reproduce", store, os.path.join(src, "h.json"),
                                      os.path.join(src, "entries.json"), "--order",
                                      os.path.join(src, "order.json")]], reproduce_acks)]),
    # A stored checkpoint converted into a candidate with one tensor
    # renamed: the new header and manifest over the inherited segments.
    Writer("ingest-reingest", reingest_inputs,
           lambda store, src: [Step([reingest_command(store, src, "r1")], candidate_acks)]),
    # A stamped candidate published into a release lane of acme/model.
    Writer("ingest-install", stamped_candidate,
           lambda store, src: [Step([["ingest", "install", store, "s1", "acme", "model", "v1", "main"]],
                                    install_acks)]),
    # An ingest run: the worker it starts converts into a candidate whose
    # header and manifest it reports once they are stamped.
    Writer("ingest-run", ingest_source,
           lambda store, src: [Step([["ingest", "run", store, "model=plain/1", "--source",
                                      "model=" + os.path.join(src, "m.safetensors"), "--source-profile", "as-is/1",
                                      "--order", os.path.join(src, "order.json"), "--no-netns",
                                      "--rlimit-as-mb", str(1 << 26)]], candidate_acks)]),
    Writer("repo-cache-backfill", with_source_blob, backfill_steps),
    # An admission from a cache another store filled.
    Writer("repo-cache-admit", cached_elsewhere, admit_steps),
    # A whole checkpoint restored from a cache another store filled.
    Writer("repo-cache-restore", checkpoint_cached_elsewhere, restore_steps),
    # A pull from a hub into an empty store under a deferred-sync epoch,
    # then the same pull again, which must find everything held.
    Writer("pull", hub_model, pull_steps),
    # A derived writer from Python: parts admitted under its deferred-sync
    # epoch, a checkpoint that must make them durable before the private
    # root names them, and a commit that finishes the epoch. The set-up
    # store arrives as a copy, so a scrub re-records its source first.
    Writer("derived-write", derived_source,
           lambda store, src: [Step([["scrub", store, "--rate", "1"]]),
                               Step([[PYTHON, DERIVED, store, src, "write"]], root_acks)]),
    # A derived writer killed after its parts were accepted, then resumed by
    # a new session whose first checkpoint names the dead session's unsynced
    # segments; and, apart, another transaction whose checkpoint through its
    # cursor names the same segments, found present by its puts. Each root
    # must name only durable objects.
    Writer("derived-resumed", derived_source,
           lambda store, src: [Step([["scrub", store, "--rate", "1"]]),
                               Step([[PYTHON, DERIVED, store, src, "die"]]),
                               Step([[PYTHON, DERIVED, store, src, "resume"]], root_acks)]),
    Writer("derived-shared-segment", derived_source,
           lambda store, src: [Step([["scrub", store, "--rate", "1"]]),
                               Step([[PYTHON, DERIVED, store, src, "die"]]),
                               Step([[PYTHON, DERIVED, store, src, "share"]], root_acks)]),
    # Ensure: the flight's lock, held-objects list and records written
    # beside the pull, then the same ensure again, which must find
    # everything held and no flight left live.
    Writer("ensure", hub_model, ensure_steps),
    # A source materialised from Python: part files and their state
    # documents under the owner, the members admitted from them, the tree
    # root listing each member before its bytes land; then the same call
    # again, which must find everything held.
    Writer("source-materialize", source_origin, lambda store, src: roots(store, src, "materialize", "materialize")),
    # A download stopped under one owner, its progress adopted by another,
    # whose download then finishes.
    Writer("source-adopt", source_origin, lambda store, src: roots(store, src, "partial", "adopt")),
    # A model-source preparation from Python: a budgeted call that leaves a
    # checkpoint head, then the call that goes on from it and commits.
    Writer("model-source-prepare", init_store,
           lambda store, src: [Step([[PYTHON, PREPARE, store, src, "first"]], root_acks),
                               Step([[PYTHON, PREPARE, store, src, "rest"]], root_acks)]),
    # A selected-source preparation over an admitted carrier, then custody
    # recorded for what its journal names (which collection must still keep).
    Writer("model-source-selected", init_store,
           lambda store, src: [Step([[PYTHON, PREPARE, store, src, "selected"]], root_acks),
                               Step([[PYTHON, PREPARE, store, src, "custody"]], root_acks)]),
]
