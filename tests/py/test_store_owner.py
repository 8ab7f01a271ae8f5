"""A store is its root owner's, whoever runs a word in it. Each word that makes folders or files in
a store runs as root on a store of another user whose folders it has to make again (a new store in a
folder given to that user; the store's `tmp` removed, as an earlier program could leave it; the
namespace the word fills removed too). Afterwards no folder, and no file but the read-only objects,
is root's, and the owner's own put, gc, `store prepare-readers`, `Store.open` and reads all pass."""
import hashlib
import http.server
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

import morvelin._quill as q
from ckpt import manifest_bytes
from model_source import safetensors

QOR = os.path.abspath(os.environ.get("MV_QOR", "build/check/qor"))  # some words run from another folder
OWNER = 1234  # an unprivileged owner: root could open anything
peer_gate = threading.Event()


def qor(*args):
    return [QOR, *map(str, args)]


def module(code, *args):
    """A child interpreter running `code` (with `q` and `sys` imported and argv after it)."""
    return [sys.executable, "-c", "import sys\nimport morvelin._quill as q\n" + textwrap.dedent(code),
            *map(str, args)]


def as_owner(work):
    """What `work()` returns, run in a forked child that has become the owner (group and user)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups([])
            os.setgid(OWNER)
            os.setuid(OWNER)
            out = work()
        except BaseException as e:  # noqa: BLE001 - told to the parent whatever it is
            out = f"raised {e!r}"
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    chunks = []
    while chunk := os.read(r, 65536):
        chunks.append(chunk)
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(b"".join(chunks))


def run(argv, data=None):
    r = subprocess.run(argv, input=data, capture_output=True, timeout=300)
    return [r.returncode, r.stderr.decode(errors="replace")]


def new_input(top, data):
    path = os.path.join(top, "input-" + hashlib.sha256(data).hexdigest()[:8])
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o644)
    return path


def foreign_entries(root):
    """Every folder and file below `root` (itself included) that is not the owner's, but for the
    read-only objects, which stay as they were made."""
    out = []
    paths = [root] + [os.path.join(where, name) for where, dirs, files in os.walk(root) for name in dirs + files]
    for path in paths:
        st = os.lstat(path)
        if (st.st_uid, st.st_gid) == (OWNER, OWNER):
            continue
        if stat.S_ISREG(st.st_mode) and st.st_mode & 0o222 == 0:
            continue
        out.append(f"{os.path.relpath(path, root)} {oct(stat.S_IMODE(st.st_mode))} uid {st.st_uid}")
    return out


def snapshot(top):
    """Every entry below `top` (itself included) with its owner, mode and bytes or listing."""
    out = {}
    for where, dirs, files in os.walk(top):
        for name in [None, *dirs, *files]:
            path = where if name is None else os.path.join(where, name)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what = hashlib.sha256(f.read()).hexdigest()
            elif stat.S_ISDIR(st.st_mode):
                what = sorted(os.listdir(path))
            else:
                what = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
            out[os.path.relpath(path, top)] = (st.st_uid, st.st_gid, oct(st.st_mode), what)
    return out


def owners_store(top, name="store"):
    """A new store of the owner's below `top`, made by the owner; its root."""
    root = os.path.join(top, name)
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    assert as_owner(lambda: run(qor("store", "init", root))) == [0, ""]
    return root


def owners_pass(root, top):
    """The owner's writers, maintenance, preparation for readers, module and a read, each as
    [name, exit status, stderr]."""
    data = os.urandom(7000)
    path = new_input(top, data)
    hexd = hashlib.sha256(data).hexdigest()

    def work():
        # Collection first: it would take the object put just after, which no root holds.
        out = [["gc", *run(qor("gc", root))], ["put", *run(qor("put", root, path))],
               ["store prepare-readers", *run(qor("store", "prepare-readers", root))]]
        try:
            q.Store.open(root)
            out.append(["Store.open", 0, ""])
        except Exception as e:  # noqa: BLE001 - the refusal is what the row reports
            out.append(["Store.open", 1, str(e)])
        got = subprocess.run(qor("get", root, hexd, "--out", "-"), capture_output=True, timeout=300)
        out.append(["get", 0 if got.returncode == 0 and got.stdout == data else 1, got.stderr.decode()])
        return out

    return as_owner(work)


def repo_commit(root, top, peer):
    data = b"a member of the model"
    member = new_input(top, data)
    manifest = manifest_bytes([("x.bin", "file", (hashlib.sha256(data).hexdigest(), len(data)))])
    assert run(qor("put", root, member))[0] == 0
    path = new_input(top, manifest)
    assert run(qor("manifest", "admit", root, path, "--expect", hashlib.sha256(manifest).hexdigest()))[0] == 0
    mutation = os.path.join(top, "mutation.json")
    with open(mutation, "w") as f:
        json.dump({"action": "put_checkpoint",
                   "manifest": {"length": len(manifest), "sha256": hashlib.sha256(manifest).hexdigest()},
                   "repo": {"name": "m", "org": "acme"}}, f, separators=(",", ":"), sort_keys=True)
    return qor("repo", "commit", root, "-", mutation), None


def keyed_root(root, top, peer):
    data = b"a keyed member"
    local = new_input(top, data)
    manifest = manifest_bytes([("x.bin", "file", (hashlib.sha256(data).hexdigest(), len(data)))])
    return module("q.Store.open(sys.argv[1]).put_keyed_root('loras', sys.argv[2], bytes.fromhex(sys.argv[3]), "
                  "[('x.bin', sys.argv[4])])", root, "cd" * 32, manifest.hex(), local), None


@pytest.fixture
def peer():
    """A loopback HTTP peer serving 3 MiB of random bytes at /obj, whole or by ranges (so that a
    fetch in two lanes of 1 MiB parts assembles them in its scratch file): (url, bytes). It answers
    a request for a range past the first byte once `peer_gate` is set; it is set from the start."""
    data = os.urandom(3 << 20)
    peer_gate.set()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the standard library's name
            asked = self.headers.get("Range")
            if asked is None:
                self.send_response(200)
                body = data
            else:
                first, last = map(int, asked.removeprefix("bytes=").split("-"))
                if asked != "bytes=0-0":
                    peer_gate.wait(300)
                body = data[first:last + 1]
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{first + len(body) - 1}/{len(data)}")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/obj", data
    server.shutdown()
    server.server_close()


def staging_fetch(root, top, peer):
    url, data = peer
    return qor("staging", "fetch", root, url, hashlib.sha256(data).hexdigest(), len(data), "--allow-hosts",
               "127.0.0.1", "--allow-local"), None


def fetch_url(root, top, peer):
    url, data = peer
    return qor("fetch", "url", root, url, hashlib.sha256(data).hexdigest(), len(data), "--streams", "2",
               "--part-mib", "1", "--allow-hosts", "127.0.0.1", "--allow-local"), None


def ingest_inputs(top):
    """The flags of an `ingest run` of a carrier of one tensor, written below `top` where every user
    may read it (with room for a sanitizer build's shadow memory)."""
    path = os.path.join(top, "model-" + os.urandom(4).hex() + ".safetensors")
    safetensors(path, {"a": os.urandom(400)})
    order = new_input(top, b'[["model", "a"]]')
    os.chmod(path, 0o644)
    return ["model=plain/1", "--source", f"model={path}", "--source-profile", "as-is/1", "--order", order,
            "--rlimit-as-mb", 1 << 26]


def stored_read(root, top, peer):
    data = os.urandom(5000)
    assert run(qor("put", root, new_input(top, data)))[0] == 0
    return qor("get", root, hashlib.sha256(data).hexdigest(), "--out", "-"), None


ROWS = [
    # (word, what is removed before root runs it, root's command and its standard input, given the
    # store, a folder every user may enter and a loopback peer)
    ("store init", None, lambda root, top, peer: (qor("store", "init", root), None)),
    ("put", ["tmp"], lambda root, top, peer: (qor("put", root, new_input(top, os.urandom(9000))), None)),
    ("gc", ["tmp"], lambda root, top, peer: (qor("gc", root), None)),
    ("store prepare-readers", ["tmp"], lambda root, top, peer: (qor("store", "prepare-readers", root), None)),
    ("Store.open", ["tmp"], lambda root, top, peer: (module("q.Store.open(sys.argv[1])", root), None)),
    ("store ensure", ["tmp"], lambda root, top, peer: (qor("store", "ensure", root), None)),
    ("reap", ["tmp"], lambda root, top, peer: (qor("reap", root), None)),
    ("get (a reader's hold)", ["tmp"], stored_read),
    ("fetch url (two lanes)", ["tmp"], fetch_url),
    ("repo commit", ["tmp", "repos/acme"], repo_commit),
    ("staging fetch", ["tmp", "staging"], staging_fetch),
    ("put_keyed_root", ["tmp", "roots"], keyed_root),
    # Its worker is the owner's: the candidate's folders and files too.
    ("ingest run", ["tmp"], lambda root, top, peer: (qor("ingest", "run", root, *ingest_inputs(top)), None)),
]


@pytest.fixture
def top(public_dir):
    """A folder every user may enter, as a string."""
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    return str(public_dir)


@pytest.mark.parametrize("word,removed,command", ROWS, ids=[r[0] for r in ROWS])
def test_what_root_makes_in_another_users_store_is_that_users(top, peer, word, removed, command):
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    if removed is not None:
        assert as_owner(lambda: run(qor("store", "init", root)))[0] == 0
    argv, data = command(root, top, peer)
    for name in removed or []:
        shutil.rmtree(os.path.join(root, name), ignore_errors=True)
    status, err = run(argv, data)
    assert status == 0, err
    assert foreign_entries(root) == []
    failed = [row for row in owners_pass(root, top) if row[1] != 0]
    assert failed == []


def parked_put(root, top, peer):
    """Root's put of a FIFO nothing is written to yet: it waits with its temporary made. The
    command and what lets it go on."""
    fifo = os.path.join(top, "input.fifo")
    os.mkfifo(fifo, 0o644)
    # Held open for writing (read and write, so the open does not wait for a reader) until it is
    # let go: the put's open returns and its first read waits.
    held = os.open(fifo, os.O_RDWR)

    def release():
        os.write(held, os.urandom(4000))
        os.close(held)

    return qor("put", root, fifo), "put-", release


def parked_fetch(root, top, peer):
    """Root's two-lane fetch from a peer that holds its answer: it waits with its scratch file made."""
    peer_gate.clear()
    return fetch_url(root, top, peer)[0], "put-range-", peer_gate.set


PARKED = [("put", parked_put), ("fetch url (two lanes)", parked_fetch)]


@pytest.mark.parametrize("word,command", PARKED, ids=[r[0] for r in PARKED])
def test_what_root_writes_in_another_users_store_leaves_the_owner_its_maintenance(top, peer, word, command):
    """While root's writer is between making its temporary and finishing, the temporary is already
    the owner's, and the owner's reap passes, keeping it."""
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)
    assert as_owner(lambda: run(qor("store", "init", root)))[0] == 0
    argv, prefix, release = command(root, top, peer)
    writer = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while not (temps := [n for n in os.listdir(os.path.join(root, "tmp")) if n.startswith(prefix)]):
            if writer.poll() is not None or time.monotonic() > deadline:
                writer.kill()
                pytest.fail(f"no temporary {prefix}* while the writer waits: {writer.communicate()}")
            time.sleep(0.02)
        assert foreign_entries(root) == []
        assert as_owner(lambda: run(qor("reap", root))) == [0, ""]
        assert os.path.exists(os.path.join(root, "tmp", temps[0]))
        release()
        out, err = writer.communicate(timeout=300)
        assert writer.returncode == 0, err
    finally:
        peer_gate.set()
        writer.kill()
        writer.wait()


SPELLED = [
    # (word, its arguments after the root, given a folder every user may enter)
    ("put", lambda top: [new_input(top, os.urandom(3000))]),
    ("gc", lambda top: []),
    ("store info", lambda top: []),
    ("ingest run", ingest_inputs),
]


@pytest.mark.parametrize("spelling", ["store/", "./store//"])
@pytest.mark.parametrize("word,args", SPELLED, ids=[r[0] for r in SPELLED])
@pytest.mark.parametrize("who", ["root", "owner"])
def test_a_root_named_with_trailing_slashes_is_the_store_for_root_and_its_owner(top, who, word, args, spelling):
    """A store root spelled with trailing slashes (relative, from the folder that holds it) names the
    same store: the owner's words pass there, and root's, acting for the owner, as well."""
    os.mkdir(os.path.join(top, "store"))
    os.chown(os.path.join(top, "store"), OWNER, OWNER)
    assert as_owner(lambda: run(qor("store", "init", os.path.join(top, "store"))))[0] == 0
    argv = [*qor(*word.split(), spelling), *map(str, args(top))]
    if who == "owner":
        argv = ["setpriv", "--reuid", str(OWNER), "--regid", str(OWNER), "--clear-groups", *argv]
    r = subprocess.run(argv, capture_output=True, timeout=300, cwd=top)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    assert foreign_entries(os.path.join(top, "store")) == []


def test_a_module_call_in_another_users_store_leaves_root_where_it_was(top):
    """A call on another user's store acts as that user; when it
    returns, root's thread is back in its working folder (a private one the owner could not enter)
    and its umask, and a relative name leads there, not to the filesystem's root."""
    root = owners_store(top)
    here = os.path.join(top, "private")
    os.mkdir(here, 0o700)
    code = """
        import os
        os.chdir(sys.argv[2])
        os.umask(0o027)
        q.Store.open(sys.argv[1]).put_file(sys.argv[3])
        with open("after", "w") as f:
            f.write(f"{os.getcwd()} {os.umask(0o022):o}")
        """
    assert run(module(code, root, here, new_input(top, os.urandom(1000)))) == [0, ""]
    with open(os.path.join(here, "after")) as f:
        assert f.read() == f"{here} 27"
    assert not os.path.exists("/after")


def test_a_cache_writer_started_in_another_users_store_writes_roots_own_cache_as_root(top, hub):
    """The cache writers live with the process and serve every store. Started by root's pull into
    the owner's store, they write the owner's cache as the owner; root's pull into its own store
    afterwards, in the same interpreter, has them write root's cache as root (they once kept the
    owner's ids, and root's store refused them)."""
    from test_pull import REF, Published
    published = Published(os.path.join(top, "published"))
    stores, caches = {}, {}
    for who in ("owner", "root"):
        caches[who] = os.path.join(top, f"{who}-cache")
        stores[who] = os.path.join(top, f"{who}-store")
        os.mkdir(caches[who])
        os.mkdir(stores[who])
        if who == "owner":
            for path in (caches[who], stores[who]):
                os.chown(path, OWNER, OWNER)

        def bind(who=who):
            assert run(qor("store", "init", stores[who])) == [0, ""]
            with open(os.path.join(stores[who], "repo-cache"), "w") as f:
                f.write(caches[who] + "\n")

        as_owner(bind) if who == "owner" else bind()
    code = """
        for root, url in zip(sys.argv[1::2], sys.argv[2::2]):
            q.pull(q.Store.open(root), url, sys.argv[-1], lane="main")
        """
    urls = [published.serve(hub)[0] for _ in range(2)]
    assert run(module(code, stores["owner"], urls[0], stores["root"], urls[1], REF)) == [0, ""]
    for who, uid in (("owner", OWNER), ("root", 0)):
        written = [os.lstat(os.path.join(where, name)).st_uid
                   for where, _, names in os.walk(caches[who]) for name in names]
        assert len(written) == len(published.objects) + 1 and set(written) == {uid}, who


def test_roots_plane_reads_another_users_store_as_that_user(top):
    """The device plane's readers open a source's objects inside its store: in another user's store,
    as that user, following no link. The owner swaps a segment's fan-out level, after root's lease,
    for a link to a folder of root's holding a file of that object's name: root's fill is refused,
    and root's file is neither read into the weights nor removed as a corrupt copy."""
    root = os.path.join(top, "store")
    os.mkdir(root)
    os.chown(root, OWNER, OWNER)

    def make():
        from ckpt import Checkpoint
        model = Checkpoint(q.Store.init(root), {"unet": [("w", bytes(range(16))), ("big", os.urandom(3000))],
                                                "vae": [("d", os.urandom(1200))]}, segment=1000)
        return [model.hex, model.header.hex(), model.traversal(), [h for h, n in model.objects if n == 1000][0]]

    manifest, header, traversal, segment = as_owner(make)
    bait = os.path.join(top, "bait")
    os.mkdir(bait, 0o700)
    with open(os.path.join(bait, segment), "wb") as f:
        f.write(b"root's own file" * 100)
    before = snapshot(bait)
    level = os.path.join(root, "blobs", segment[:2], segment[2:4])
    code = """
        import json, os
        store = q.Store.open(sys.argv[1])
        leases = [store.acquire_manifest(sys.argv[2]) for _ in range(2)]
        plan = q.plan(bytes.fromhex(sys.argv[3]), [tuple(t) for t in json.loads(sys.argv[4])])

        def fill(lease):
            plane = q.plane.Plane(devices=[])
            plane.set_pinned_budget(64 << 20)
            ws = plane.register("m", plane.source(store, lease), plan, [["unet/w", "unet/big"], ["vae/d"]])
            try:
                plane.want(ws, "pinned").wait()
                print("filled")
            except Exception as e:
                print(type(e).__name__, e)

        fill(leases[0])
        # The owner's swap, made here by root as the owner could.
        os.rename(sys.argv[5], sys.argv[5] + ".aside")
        os.symlink(sys.argv[6], sys.argv[5])
        os.lchown(sys.argv[5], int(sys.argv[7]), int(sys.argv[7]))
        fill(leases[1])
        """
    r = subprocess.run(module(code, root, manifest, header, json.dumps(traversal), level, bait, OWNER),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    # Root's plane fills from the owner's store; once the level is a link, it fills nothing.
    first, second = r.stdout.splitlines()
    assert first == "filled" and second != "filled", r.stdout
    assert snapshot(bait) == before


@pytest.mark.parametrize("planted", [None, "tmp", "blobs"])
def test_a_call_naming_two_stores_acts_in_each_as_its_owner(top, planted):
    """A module call that names two stores enters both: root's transfer from its own store into the
    owner's writes there as the owner, and a link the owner planted at `tmp` or `blobs` (to a
    folder of root's) once both stores were open leads it nowhere; root's folder is as it was. The
    owner's store and one of root's in the other order are refused, naming both owners."""
    mine = os.path.join(top, "root-store")
    assert run(qor("store", "init", mine)) == [0, ""]
    data = os.urandom(5000)
    assert run(qor("put", mine, new_input(top, data))) == [0, ""]
    theirs = owners_store(top)
    bait = os.path.join(top, "bait")
    os.mkdir(bait, 0o700)
    with open(os.path.join(bait, "passwd"), "wb") as f:
        f.write(b"root's own")
    before = snapshot(bait)
    digest = hashlib.sha256(data).hexdigest()
    code = """
        import os, shutil
        mine, theirs = q.Store.open(sys.argv[1]), q.Store.open(sys.argv[2])
        if sys.argv[5]:
            # The owner's plant, made here by root as the owner could.
            path = os.path.join(sys.argv[2], sys.argv[5])
            shutil.rmtree(path)
            os.symlink(sys.argv[6], path)
            os.lchown(path, int(sys.argv[7]), int(sys.argv[7]))
        for source, destination in ((mine, theirs), (theirs, mine)):
            try:
                q.transfer_object(source, destination, sys.argv[3], int(sys.argv[4]))
                print("moved")
            except q.Refusal as e:
                print(type(e).__name__, e)
        """
    r = subprocess.run(module(code, mine, theirs, digest, len(data), planted or "", bait, OWNER),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    moved, back = r.stdout.splitlines()
    assert snapshot(bait) == before
    assert back.startswith("PermissionDenied") and "uid 0" in back and f"uid {OWNER}" in back, back
    if planted:
        assert moved != "moved"
        return
    assert moved == "moved"
    st = os.lstat(os.path.join(theirs, "blobs", digest[:2], digest[2:4], digest))
    assert (st.st_uid, st.st_gid) == (OWNER, OWNER)
    assert foreign_entries(theirs) == []


# Folders of a store's own layout that an earlier program of root's left root's.
LEFT = ["staging", "logs", "tmp/writers", "tmp/locks", "tmp/ingest"]


def hard_links_unprotected(work):
    """What `work()` returns, run while the kernel lets a user hard-link another user's file
    (fs.protected_hardlinks 0, put back at once)."""
    knob = "/proc/sys/fs/protected_hardlinks"
    with open(knob) as f:
        was = f.read().strip()
    with open(knob, "w") as f:
        f.write("0")
    try:
        return work()
    finally:
        with open(knob, "w") as f:
            f.write(was)


def test_the_printed_mend_of_roots_folders_hands_the_owner_those_folders_alone(top):
    """An earlier program left folders of root's in uid 1234's store; the owner's put is refused
    naming root's mend. Before root runs it the owner plants hard links to a 0600 file of root's
    beside them and at the name of one of them, links at the names of the store's folders, and a
    folder of root's renamed away with a link in its place. Root runs the mend as printed: root's
    bait is unchanged (owner, mode, bytes, listing) and nothing but the folders left is the owner's
    now. Once the owner has taken
    its plants away, the mend run again leaves no folder of root's in the store; a file of root's
    left in one stays root's and the owner's words refuse it by name until the owner removes it,
    and then they pass."""
    root = owners_store(top)
    bait = tempfile.mkdtemp(dir="/tmp", prefix="mv-bait-")
    try:
        # A folder every user may enter, where the owner may hard-link root's 0600 file.
        os.chmod(bait, 0o755)
        secret = os.path.join(bait, "secret")
        with open(secret, "wb") as f:
            f.write(b"root's own")
        os.chmod(secret, 0o600)
        os.mkdir(os.path.join(bait, "sub"), 0o700)
        for name in LEFT:
            path = os.path.join(root, name)
            if not os.path.isdir(path):
                os.mkdir(path)
            os.chown(path, 0, 0)
        os.chmod(os.path.join(root, "tmp", "locks"), 0o700)
        # A file of root's that the same program left in one of them.
        left_file = os.path.join(root, "tmp", "locks", "writers.lock")
        with open(left_file, "wb"):
            pass
        os.chmod(left_file, 0o600)
        for name in ("roots", "tmp/unsynced"):
            if not os.path.isdir(os.path.join(root, name)):
                os.mkdir(os.path.join(root, name))
                os.chown(os.path.join(root, name), OWNER, OWNER)
        data = new_input(top, b"the owner's")
        refused = as_owner(lambda: run(qor("put", root, data)))
        mend = shlex.split(re.search(r"`([^`]+)`", refused[1]).group(1))

        def plant():
            os.link(secret, os.path.join(root, "checkouts", "planted"))
            os.link(secret, os.path.join(root, "tmp", "planted"))
            os.rmdir(os.path.join(root, "tmp", "writers"))
            os.link(secret, os.path.join(root, "tmp", "writers"))
            os.rmdir(os.path.join(root, "roots"))
            os.symlink(os.path.join(bait, "sub"), os.path.join(root, "roots"))
            os.rmdir(os.path.join(root, "tmp", "unsynced"))
            os.symlink(bait, os.path.join(root, "tmp", "unsynced"))
            os.rename(os.path.join(root, "tmp", "ingest"), os.path.join(root, "tmp", "ingest.away"))
            os.symlink(os.path.relpath(os.path.join(bait, "sub"), os.path.join(root, "tmp")),
                       os.path.join(root, "tmp", "ingest"))
            return "planted"

        assert hard_links_unprotected(lambda: as_owner(plant)) == "planted"
        before = snapshot(bait)
        as_printed = [QOR if mend[0] == "qor" else mend[0], *mend[1:]]
        subprocess.run(as_printed, capture_output=True, timeout=300)
        assert snapshot(bait) == before
        assert refused == [1, f"REFUSED PERMISSION_DENIED: {root}/staging is a folder of uid 0 in the store of uid "
                              f"{OWNER} at {root}, which only its owner may write: root gives it back with "
                              f"`qor store ensure {root}`\n"]
        # The folder renamed away is no longer at a name of the store's own, and the hard links are files.
        assert sorted(foreign_entries(root)) == ["checkouts/planted 0o600 uid 0", "tmp/ingest.away 0o755 uid 0",
                                                 "tmp/locks/writers.lock 0o600 uid 0", "tmp/planted 0o600 uid 0",
                                                 "tmp/writers 0o600 uid 0"]

        def take_away():
            for name in ("checkouts/planted", "tmp/planted", "tmp/writers", "roots", "tmp/unsynced", "tmp/ingest"):
                os.unlink(os.path.join(root, name))
            os.rename(os.path.join(root, "tmp", "ingest.away"), os.path.join(root, "tmp", "ingest"))
            return "taken away"

        assert as_owner(take_away) == "taken away"
        r = subprocess.run(as_printed, capture_output=True, timeout=300)
        assert r.returncode == 0, r.stderr
        assert snapshot(bait) == before
        # Root's file stays root's: the owner's words name it, and the owner, whose folder holds it now,
        # removes it.
        assert foreign_entries(root) == ["tmp/locks/writers.lock 0o600 uid 0"]
        assert as_owner(lambda: run(qor("put", root, data))) == [
            1, f"REFUSED PERMISSION_DENIED: register writer: {left_file} is a file of uid 0 in the store of uid "
               f"{OWNER}, which its words neither use nor give away: the store's owner removes it\n"]
        assert as_owner(lambda: os.unlink(left_file)) is None
        assert foreign_entries(root) == []
        assert [row for row in owners_pass(root, top) if row[1:] != [0, ""]] == []
    finally:
        shutil.rmtree(bait, ignore_errors=True)


@pytest.mark.parametrize("uid", [0, 65534], ids=["root's", "another user's"])
def test_a_folder_of_the_store_not_the_owners_is_refused_naming_who_mends_it(top, uid):
    """`logs` of uid 1234's store is root's, as an earlier program of root's leaves it, or another
    user's. The owner's put and root's are refused naming the mend: root's `store ensure` for
    root's folder, which it then gives back; the owner moving another user's away, which root's
    `store ensure` leaves as it is. The mend done, the owner's words pass."""
    root = owners_store(top)
    logs = os.path.join(root, "logs")
    os.makedirs(logs, exist_ok=True)
    os.chown(logs, uid, uid)
    data = new_input(top, b"the owner's, mended")
    mend = (f"root gives it back with `qor store ensure {root}`" if uid == 0 else
            "the store's owner moves it away")
    said = [1, f"REFUSED PERMISSION_DENIED: {logs} is a folder of uid {uid} in the store of uid {OWNER} at {root}, "
               f"which only its owner may write: {mend}\n"]
    assert as_owner(lambda: run(qor("put", root, data))) == said
    assert run(qor("put", root, data)) == said
    ensured = run(qor("store", "ensure", root))
    if uid == 0:
        assert ensured == [0, ""]
    else:
        assert ensured == [1, said[1]]
        assert os.lstat(logs).st_uid == uid
        assert as_owner(lambda: os.rename(logs, logs + ".away")) is None
        shutil.rmtree(logs + ".away")
    assert foreign_entries(root) == []
    assert [row for row in owners_pass(root, top) if row[1:] != [0, ""]] == []
