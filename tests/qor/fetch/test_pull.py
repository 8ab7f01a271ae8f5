"""The pull word `qor fetch <root> <ref> --hub URL` against a real model
hub (the transport tests' scenario server playing a registered model whose
objects are a real checkpoint's files) and nginx on loopback over HTTP and
TLS: event and summary lines, faults per object, reruns that fetch only what
is missing after a failure or a SIGKILL, and two pulls at once."""
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import QOR, blob_path, ok, run

SERVER = os.path.join(os.path.dirname(__file__), "..", "..", "core", "transport", "scenario_server.py")
MODEL = "acme/tiny"


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A store holding one synthetic checkpoint: (root, manifest ref, closure objects, {hex: file})."""
    return make_source(tmp_path_factory.mktemp("source"))


def make_source(parent, blocks=2, scale=16):
    """`parent`/store holding a synthetic checkpoint of that shape, as the `source` fixture gives it."""
    root = parent / "store"
    r = ok("checkpoint", "write", root, "--blocks", str(blocks), "--scale", str(scale))
    digest = re.search(r"manifest_id +sha256:([0-9a-f]{64})", r.stdout).group(1)
    mpath = root / "manifests" / digest[:2] / digest[2:4] / f"{digest}.json"
    manifest = {"sha256": digest, "length": mpath.stat().st_size}
    walked = root.parent / "walked.jsonl"
    ok("manifest", "walk", root, digest, "--refs", walked)
    objects = {}
    for line in walked.read_text().splitlines():
        ref = json.loads(line)
        if ref["sha256"] != digest:
            objects[ref["sha256"]] = ref["length"]
    files = {h: blob_path(root, h) for h in objects}
    files[digest] = str(mpath)
    refs = [{"sha256": h, "length": n} for h, n in sorted(objects.items())]
    return root, manifest, refs, files


@pytest.fixture(scope="module")
def hub():
    proc = subprocess.Popen(["/usr/bin/python3", SERVER], stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    yield f"http://127.0.0.1:{port}"
    proc.kill()
    proc.wait()


NAMES = iter(range(1 << 30))


def register(hub, source, faults=None, object_base=None, stall_seconds=None, model=MODEL):
    """A fresh scenario serving the source model (as `model`); its hub URL."""
    _, manifest, refs, files = source
    name = f"model{next(NAMES)}"
    body = {"model": model, "release": "1.0", "manifest": manifest, "objects": refs, "files": files,
            "faults": faults or {}, "presign_max_digests": 3}
    if object_base:
        body["object_base"] = object_base
    if stall_seconds is not None:
        body["stall_seconds"] = stall_seconds
    req = urllib.request.Request(f"{hub}/register/{name}", data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req).read()
    return f"{hub}/{name}", name


def gets(hub, name):
    with urllib.request.urlopen(f"{hub}/log/{name}") as r:
        return [e["path"].rsplit("/", 1)[1] for e in json.load(r) if e["method"] == "GET"]


def pull(store, hub_url, *extra, **kw):
    return run("fetch", store, f"{MODEL}@1.0", "--hub", hub_url, "--lane", "main", *extra, **kw)


def failed(r, code):
    """True when the pull failed with a refusal of that code as its last line (event lines may come first)."""
    return r.returncode == 1 and r.stderr.splitlines()[-1].startswith(f"REFUSED {code}: ")


def resident(store, source):
    _, manifest, refs, _ = source
    return {r["sha256"] for r in refs if os.path.exists(blob_path(store, r["sha256"]))}


def test_pull_prints_its_lines_and_a_second_run_fetches_nothing(store, hub, source):
    _, manifest, refs, files = source
    url, name = register(hub, source)
    r = pull(store, url)
    assert r.returncode == 0, r.stderr
    total = manifest["length"] + sum(x["length"] for x in refs)
    wanted = len(refs) + 1
    lines = r.stderr.splitlines()
    assert lines[0] == ('{"event":"pull.progress","total_bytes":%d,"held_bytes":0,"wanted_objects":%d,'
                        '"origin_bytes":0,"cache_bytes":0,"origin_objects":0,"cache_objects":0}' % (total, wanted))
    assert lines[-3] == ('{"event":"pull.progress","total_bytes":%d,"held_bytes":0,"wanted_objects":%d,'
                         '"origin_bytes":%d,"cache_bytes":0,"origin_objects":%d,"cache_objects":0}'
                         % (total, wanted, total, wanted))
    assert lines[-2] == ('{"event":"pull.cache","model":"%s","manifest":"sha256:%s","scope":"runtime",'
                         '"cache_written_bytes":0,"cache_bytes":0,"total_bytes":%d}' % (MODEL, manifest["sha256"], total))
    streams = json.loads(lines[-1])
    assert list(streams) == ["event", "model", "seconds", "bytes_moved", "streams", "levels", "backoffs",
                             "admission", "durability"]
    # The admission counters count blobs; the manifest is stored by its own path.
    assert streams["bytes_moved"] == total and streams["admission"]["objects"] == wanted - 1
    assert re.fullmatch(r'.*"seconds":\d+\.\d{3},.*', lines[-1])
    assert list(streams["durability"]) == ["class", "filesystem", "syncs", "sync_seconds", "recovery"]
    assert r.stdout == (f"model        {MODEL}@1.0 lane main\n"
                        f"manifest     sha256:{manifest['sha256']}\n"
                        "held         0 object(s), 0 B \u2014 NOT fetched\n"
                        "cached       0 object(s), 0 B \u2014 from the mounted cache, NOT the origin\n"
                        f"fetched      {wanted} object(s), {total} B, {streams['streams']} stream(s)\n"
                        "complete     every declared object verifiably local\n")
    for h, path in files.items():
        if path.endswith(".json"):
            continue
        with open(path, "rb") as a, open(blob_path(store, h), "rb") as b:
            assert a.read() == b.read()
    assert sorted(gets(hub, name)) == sorted(files)
    doc = json.loads(open(os.path.join(store, "repos", "acme", "tiny.json")).read())
    assert doc["releases"][0]["lanes"][0]["manifest"]["sha256"] == manifest["sha256"]

    again = pull(store, url)
    assert again.returncode == 0, again.stderr
    assert f"held         {wanted} object(s), {total} B \u2014 NOT fetched\n" in again.stdout
    assert f"fetched      0 object(s), 0 B, 16 stream(s)\n" in again.stdout
    assert sorted(gets(hub, name)) == sorted(files)


FAULTS = [
    # (faults of the first object, extra flags, refusal of the first run or None)
    (["500", "500"], [], None),
    (["cut"], [], None),
    (["redirect"], ["--max-redirects", "2"], None),
    (["redirect"], [], "REDIRECT_REFUSED"),
    (["gzip", "gzip", "gzip", "gzip"], [], "TRANSFER_FAILED"),
    (["403"], [], "TRANSFER_FAILED"),
]


@pytest.mark.parametrize("faults, extra, code", FAULTS)
def test_a_faulty_object_mends_or_fails_alone_and_a_rerun_fetches_what_is_missing(store, hub, source, faults,
                                                                                    extra, code):
    _, _, refs, files = source
    victim = refs[len(refs) // 2]["sha256"]
    url, name = register(hub, source, faults={victim: faults})
    r = pull(store, url, "--streams", "1", "--streams-start", "1", *extra)
    if code is None:
        assert r.returncode == 0, r.stderr
        assert resident(store, source) == {x["sha256"] for x in refs}
        return
    assert failed(r, code), r.stderr
    assert "sha256:" + victim in r.stderr
    walks = [line for line in open(os.path.join(store, "logs", "transport.log")) if " walk " in line]
    assert walks[-1].endswith(f" outcome={code}\n")
    missing = set(files) - resident(store, source) - {h for h in files if files[h].endswith(".json")
                                                       and os.path.exists(os.path.join(
                                                           store, "manifests", h[:2], h[2:4], h + ".json"))}
    assert victim in missing
    before = len(gets(hub, name))
    again = pull(store, url, *extra, "--max-redirects", "2")
    assert again.returncode == 0, again.stderr
    assert sorted(gets(hub, name)[before:]) == sorted(missing)


def test_a_killed_pull_is_resumed_by_fetching_only_what_is_missing(store, hub, source):
    _, _, refs, files = source
    victim = refs[-1]["sha256"]
    url, name = register(hub, source, faults={victim: ["stall"]}, stall_seconds=60)
    proc = subprocess.Popen([QOR, "fetch", store, f"{MODEL}@1.0", "--hub", url, "--lane", "main", "--streams", "1",
                             "--streams-start", "1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Streams 1 takes objects in digest order, so the victim (last) is
        # asked only after every other blob landed.
        while victim not in gets(hub, name):
            assert proc.poll() is None
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    held = resident(store, source)
    assert victim not in held and held
    before = len(gets(hub, name))
    again = pull(store, url)
    assert again.returncode == 0, again.stderr
    fetched = gets(hub, name)[before:]
    assert victim in fetched
    assert not set(fetched) & held


def test_two_pulls_at_once_both_complete(store, hub, source):
    _, _, refs, files = source
    url, _ = register(hub, source)
    cmd = [QOR, "fetch", store, f"{MODEL}@1.0", "--hub", url, "--lane", "main"]
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for p in procs:
        out, err = p.communicate()
        assert p.returncode == 0, err
        assert out.endswith("complete     every declared object verifiably local\n")
    assert resident(store, source) == {x["sha256"] for x in refs}
    again = pull(store, url)
    assert "fetched      0 object(s)" in again.stdout


def test_a_loopback_hub_is_local_for_its_own_host_only(store, hub, source):
    port = hub.rsplit(":", 1)[1]
    url, name = register(hub, source, object_base=f"http://127.0.0.2:{port}/x/blob")
    r = pull(store, url, "--allow-hosts", "127.0.0.2")
    assert failed(r, "SOURCE_NOT_ALLOWED"), r.stderr
    assert "127.0.0.2: plaintext http" in r.stderr
    assert gets(hub, name) == []


@pytest.mark.parametrize("args, status, line", [
    ([], 2, "--hub <base-url> is required\n"),
    (["--hub", "http://127.0.0.1:1", "--allow-local", "0"], 2,
     '--allow-local takes no value, or 1 or true; not "0"\n'),
])
def test_pull_usage(store, args, status, line):
    r = run("fetch", store, f"{MODEL}@1.0", *args)
    assert (r.returncode, r.stderr) == (status, line)


ONE_OF_EACH = "bounded fetch requires one unsigned --max-download-bytes and --max-download-objects\n"


@pytest.mark.parametrize("limits, code", [
    (["--max-download-bytes", "+5", "--max-download-objects", "1"], "CAPACITY_EXHAUSTED"),
    (["--max-download-bytes", "-5", "--max-download-objects", "1"], ONE_OF_EACH),
    (["--max-download-bytes", "5", "--max-download-bytes", "5", "--max-download-objects", "1"], ONE_OF_EACH),
    (["--max-download-bytes", "5"], ONE_OF_EACH),
    (["--max-download-bytes", "", "--max-download-objects", "1"], ONE_OF_EACH),
    (["--max-download-bytes", "1" * 21, "--max-download-objects", "1"], ONE_OF_EACH),
])
def test_bounded_pull_limits(store, hub, source, limits, code):
    url, name = register(hub, source)
    r = run("fetch", "bounded", store, f"{MODEL}@1.0", "--hub", url, "--lane", "main", *limits)
    if code.endswith("\n"):
        assert (r.returncode, r.stderr) == (2, code)
        return
    assert failed(r, code)
    assert "download needs" in r.stderr and "host allowance is 5 bytes and 1 objects" in r.stderr
    assert gets(hub, name) == []


def test_bounded_pull_at_exactly_the_wanted_size_passes(store, hub, source):
    _, manifest, refs, _ = source
    url, _ = register(hub, source)
    total = manifest["length"] + sum(x["length"] for x in refs)
    ok("fetch", "bounded", store, f"{MODEL}@1.0", "--hub", url, "--lane", "main", "--max-download-bytes", total,
       "--max-download-objects", len(refs) + 1)


@pytest.fixture(scope="module")
def nginx(tmp_path_factory, source):
    """nginx on loopback serving the source's objects by digest, over HTTP and TLS: (http base, https base, CA)."""
    d = tmp_path_factory.mktemp("nginx")
    www = d / "www"
    www.mkdir()
    (d / "tmp").mkdir()
    for h, path in source[3].items():
        shutil.copy(path, www / h)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=test-ca", "-keyout", d / "ca.key", "-out", d / "ca.pem"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=127.0.0.1", "-keyout", d / "server.key", "-out", d / "server.csr"],
                   check=True, capture_output=True)
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", d / "ext.cnf", "-out", d / "server.pem"],
                   check=True, capture_output=True)
    ports = []
    for _ in range(2):
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        ports.append(s.getsockname()[1])
        s.close()
    t = d / "tmp"
    (d / "nginx.conf").write_text(
        f"daemon off; master_process off; worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log;\n"
        "events { worker_connections 256; }\n"
        f"http {{ access_log off; sendfile on; client_body_temp_path {t}; proxy_temp_path {t}; "
        f"fastcgi_temp_path {t}; uwsgi_temp_path {t}; scgi_temp_path {t};\n"
        f"server {{ listen 127.0.0.1:{ports[0]}; root {www}; }}\n"
        f"server {{ listen 127.0.0.1:{ports[1]} ssl; ssl_certificate {d}/server.pem; "
        f"ssl_certificate_key {d}/server.key; root {www}; }} }}\n")
    proc = subprocess.Popen(["/usr/sbin/nginx", "-q", "-p", str(d), "-e", f"{d}/error.log", "-c", f"{d}/nginx.conf"])
    import socket
    for port in ports:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.02)
    yield f"http://127.0.0.1:{ports[0]}", f"https://127.0.0.1:{ports[1]}", str(d / "ca.pem")
    proc.kill()
    proc.wait()


@pytest.mark.parametrize("tls", [False, True])
def test_pull_from_nginx_over_http_and_tls(store, hub, source, nginx, tls):
    http_base, https_base, ca = nginx
    url, name = register(hub, source, object_base=https_base if tls else http_base)
    extra = ["--ca-file", ca] if tls else ["--allow-local"]
    r = pull(store, url, "--allow-hosts", "127.0.0.1", *extra)
    assert r.returncode == 0, r.stderr
    assert resident(store, source) == {x["sha256"] for x in source[2]}
    assert gets(hub, name) == []


def test_a_second_store_on_one_cache_takes_the_model_without_the_network(tmp_path, hub, source):
    _, manifest, refs, files = source
    total = manifest["length"] + sum(x["length"] for x in refs)
    cache = tmp_path / "cache"
    cache.mkdir()
    stores = []
    for name in ("a", "b"):
        root = tmp_path / name
        ok("store", "init", root)
        (root / "repo-cache").write_text(f"{cache}\n")
        stores.append(str(root))
    url, _ = register(hub, source)
    first = pull(stores[0], url)
    assert first.returncode == 0, first.stderr
    assert f'"cache_written_bytes":{total},"cache_bytes":0,' in first.stderr
    url, name = register(hub, source)
    second = pull(stores[1], url)
    assert second.returncode == 0, second.stderr
    assert f"cached       {len(refs) + 1} object(s), {total} B" in second.stdout
    assert "fetched      0 object(s), 0 B" in second.stdout
    assert f'"cache_bytes":{total},"total_bytes":{total}' in second.stderr
    assert gets(hub, name) == []
    # The manifest and its header are fetched (here: taken from the cache)
    # on their own ahead of the rest: one walk line each, which together
    # cover every object.
    walks = [re.search(r" walk (\d+) (\d+) fetched=0 cached=(\d+) moved=0 .*outcome=ok$", line.rstrip("\n"))
             for line in open(os.path.join(stores[1], "logs", "transport.log")) if " walk " in line]
    assert all(walks) and len(walks) == 3
    assert [sum(int(w.group(i)) for w in walks) for i in (1, 2, 3)] == [len(refs) + 1, total, len(refs) + 1]


def test_a_runtime_pull_of_a_model_with_ordinary_files_is_recorded_and_kept(store, hub, source, tmp_path):
    # The hub's runtime closure is the header's; the manifest also lists a
    # file that the pull never fetches. The checkpoint is still recorded,
    # and collection keeps every pulled object instead of refusing the store.
    root, manifest, refs, files = source
    mpath = files[manifest["sha256"]]
    header_entry = json.loads(open(mpath).read())["entries"][0]
    readme = {"length": 11, "sha256": "ab" * 32}
    doc = {"entries": [{"blob": readme, "kind": "file", "path": "README.md"}, header_entry]}
    body = json.dumps(doc, separators=(",", ":"), sort_keys=True).encode()
    with_file = tmp_path / "with-file.json"
    with_file.write_bytes(body)
    digest = hashlib.sha256(body).hexdigest()
    model = (root, {"sha256": digest, "length": len(body)}, refs, {**files, digest: str(with_file)})
    url, name = register(hub, model)
    r = pull(store, url)
    assert r.returncode == 0, r.stderr
    assert "ab" * 32 not in gets(hub, name)
    doc = json.loads(open(os.path.join(store, "repos", "acme", "tiny.json")).read())
    assert doc["checkpoints"][0]["manifest"]["sha256"] == digest
    ok("gc", store)
    assert resident(store, source) == {x["sha256"] for x in refs}


def test_an_object_the_manifest_does_not_name_never_moves(store, hub, source, tmp_path):
    """A hub listing one valid object more than the checkpoint reaches: the
    pull fetches the manifest and the header it names, finds the list is
    not their closure and refuses before anything else moves, so the extra
    object is neither asked for nor left in the store."""
    root, manifest, refs, files = source
    extra = tmp_path / "extra.bin"
    extra.write_bytes(b"not part of the checkpoint " * 4096)
    digest = hashlib.sha256(extra.read_bytes()).hexdigest()
    listed = sorted(refs + [{"sha256": digest, "length": extra.stat().st_size}], key=lambda r: r["sha256"])
    url, name = register(hub, (root, manifest, listed, dict(files, **{digest: str(extra)})))
    r = pull(store, url)
    assert failed(r, "NOT_CONTAINED"), r.stderr
    assert r.stderr.endswith("fetch plan blob set differs from the admitted manifest closure\n")
    fetched = gets(hub, name)
    assert digest not in fetched
    assert not os.path.exists(blob_path(store, digest))
    # Only the documents the closure is read from moved: the manifest and
    # the one header.
    assert manifest["sha256"] in fetched and len(fetched) == 2, fetched
    assert len(resident(store, source)) == 1


def test_a_hub_message_cannot_forge_an_event_line(store, tmp_path):
    """A hub's refusal text holding a line break and an event of its own stays inside the one refusal line."""
    forged = 'gone\n{"event":"pull.cache","model":"evil"}\r\n\x1b[2K'

    class Refusing(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("content-length") or 0))
            body = json.dumps({"error": {"code": "no_such_ref", "message": forged, "remedy": ""}}).encode()
            self.send_response(404)
            self.send_header("content-length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refusing)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        r = pull(store, f"http://127.0.0.1:{server.server_address[1]}")
    finally:
        server.shutdown()
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == ('REFUSED REF_NOT_FOUND: no_such_ref: gone\\n{"event":"pull.cache","model":"evil"}\\r\\n'
                        '\\u{1b}[2K\n')


def test_a_pull_with_few_descriptors_finishes_its_sync_within_them(store, hub, source):
    _, _, refs, _ = source
    url, _ = register(hub, source)
    # Enough descriptors for one stream: every object lands, and the sync
    # that makes them durable at the end must fit in what is left, though it
    # would sync on more threads than that.
    r = subprocess.run(["prlimit", "--nofile=16", QOR, "fetch", store, f"{MODEL}@1.0", "--hub", url, "--lane",
                        "main"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert resident(store, source) == {x["sha256"] for x in refs}
    durability = json.loads(r.stderr.splitlines()[-1])["durability"]
    assert durability["class"] == "persistent" and durability["syncs"] >= 1, durability


def test_a_pull_out_of_descriptors_refuses_on_one_line_and_a_rerun_completes(store, hub, source):
    _, _, refs, _ = source
    url, name = register(hub, source)
    # So few descriptors that the pull runs out of them on its way (the catalog's journal cannot open): one
    # refusal line, no summary, nothing torn.
    r = subprocess.run(["prlimit", "--nofile=12", QOR, "fetch", store, f"{MODEL}@1.0", "--hub", url, "--lane",
                        "main"], capture_output=True, text=True)
    assert r.returncode == 1 and r.stdout == "", (r.stdout, r.stderr)
    assert r.stderr.splitlines()[-1].startswith("REFUSED ") and r.stderr.count("REFUSED ") == 1, r.stderr
    landed = resident(store, source)
    before = len(gets(hub, name))
    again = pull(store, url)
    assert again.returncode == 0, again.stderr
    assert resident(store, source) == {x["sha256"] for x in refs}
    assert not set(gets(hub, name)[before:]) & landed, "an object the first pull landed was fetched again"
