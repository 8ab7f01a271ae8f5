#!/usr/bin/python3
"""Loopback peer for the transport tests: plays the hub's closure and presign
endpoints, an object store's PUT sink and its ranged GETs, one scenario per
first path segment ("/<scenario>/v1/morvelin/closure", "/<scenario>/objects/
<name>", "/<scenario>/obj/<length>" for the object of that length whose bytes
`pattern` spells), and keeps a log of every request per scenario
("GET /log/<scenario>").

A scenario registered with "POST /register/<scenario>" plays a whole model
hub instead: its closure, presigned URLs "/<scenario>/blob/<hex>" (or under
the registration's "object_base") and those GETs served from real files,
ranges honoured, each object failing in the ways its "faults" list names,
one fault per ask, in order.

Prints its port on the first line of standard output. Binds 127.0.0.1 only,
with TLS when given a certificate and key, and stops by itself once the
process that started it is gone, or after an hour in all.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
LOG = {}

MANIFEST = {"sha256": "a" * 64, "length": 10}
MODELS = {}
# A busy peer of the "waiting" scenarios states this many one-second waits
# in a row, far more than the four attempts an object or a PUT gets, before
# it serves; FIRST_ASKS counts them per scenario.
WAITS = 11
FIRST_ASKS = {}


def row(i):
    return {"sha256": "%064x" % i, "length": 100 + i}


def closure_doc(objects, complete, model="m"):
    return {"model": model, "release": "r1", "lane": "main", "scope": "runtime", "manifest": MANIFEST,
            "objects": objects, "presign_max_digests": 2, "complete": complete}


BLOCK = bytes((i * 31 + 7) % 251 for i in range(251))


def pattern(length):
    """The test object of `length` bytes; the C++ side makes the same."""
    return (BLOCK * (length // 251 + 1))[:length]


def envelope(code, message="", remedy="", **top):
    doc = {"error": {"code": code, "message": message, "remedy": remedy}}
    doc.update(top)
    return doc


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        return self.rfile.read(n)

    def record(self, body):
        parts = self.path.split("/")
        scenario = parts[1] if len(parts) > 1 else ""
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k.lower(), v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with LOCK:
            LOG.setdefault(scenario, []).append(entry)
            return scenario, "/".join(parts[2:]), len(LOG[scenario])

    def send(self, status, payload, headers=(), raw=False):
        data = payload if raw else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("content-length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) == 4 and parts[2] == "blob" and parts[1] in MODELS:
            scenario, _, _ = self.record(b"")
            self.model_get(MODELS[scenario], parts[3])
        elif len(parts) == 3 and parts[1] == "log":
            with LOCK:
                entries = list(LOG.get(parts[2], []))
            self.send(200, entries)
        elif len(parts) >= 4 and parts[2] == "obj":
            scenario, _, n = self.record(b"")
            getattr(self, "get_" + scenario.replace("-", "_"))(int(parts[3]), n)
        else:
            self.send(404, b"nothing here", raw=True)

    def do_POST(self):
        raw = self.body()
        parts = self.path.split("/")
        if len(parts) == 3 and parts[1] == "register":
            model = json.loads(raw)
            model["asked"] = {}
            with LOCK:
                MODELS[parts[2]] = model
            return self.send(200, {})
        scenario, endpoint, n = self.record(raw)
        ask = json.loads(raw or b"{}")
        if scenario in MODELS:
            return self.model_hub(MODELS[scenario], scenario, endpoint, ask)
        getattr(self, "hub_" + scenario.replace("-", "_"))(endpoint, ask, n)

    def do_PUT(self):
        raw = self.body()
        scenario, _, n = self.record(raw)
        getattr(self, "put_" + scenario.replace("-", "_"))(n)

    # ---- hub scenarios ----
    def hub_ok(self, endpoint, ask, n):
        if endpoint.endswith("closure"):
            self.send(200, closure_doc([row(2), row(1), MANIFEST, row(1)], True))
        else:
            self.send(200, {"urls": {d: "https://objects.example/" + d for d in ask["digests"]},
                            "expires_at_unix": 1000, "server_time_unix": 400})

    def hub_subset(self, endpoint, ask, n):
        self.send(200, {"urls": {ask["digests"][0]: "https://objects.example/x"},
                        "expires_at_unix": 300, "server_time_unix": 400})

    def hub_spent(self, endpoint, ask, n):
        self.send(200, {"urls": {d: "https://objects.example/" + d for d in ask["digests"]},
                        "expires_at_unix": 400, "server_time_unix": 400})

    def hub_paged(self, endpoint, ask, n):
        after = ask.get("after")
        if after is None:
            self.send(200, closure_doc([row(1), row(2)], False))
        elif after == row(2)["sha256"]:
            self.send(200, closure_doc([row(3), row(4)], False))
        else:
            self.send(200, closure_doc([row(5)], True))

    def hub_stuck(self, endpoint, ask, n):
        self.send(200, closure_doc([row(1), row(2)], False))

    def hub_drift(self, endpoint, ask, n):
        self.send(200, closure_doc([row(1)], False, model="m" if "after" not in ask else "other"))

    def hub_retry(self, endpoint, ask, n):
        if n <= 2:
            self.send(503, envelope("busy", "try later", retry_after_unix=1001, server_time_unix=1000))
        else:
            self.hub_ok(endpoint, ask, n)

    def hub_busy(self, endpoint, ask, n):
        self.send(503, envelope("busy", "try later"))

    def hub_later(self, endpoint, ask, n):
        self.send(503, envelope("busy", "try later", retry_after_unix=1030, server_time_unix=1000))

    def hub_far(self, endpoint, ask, n):
        self.send(503, envelope("busy", "try later", retry_after_unix=4000000000, server_time_unix=1000))

    def hub_unauth(self, endpoint, ask, n):
        self.send(401, envelope("unauthorized", "token expired"))

    def hub_missing(self, endpoint, ask, n):
        self.send(404, envelope("no_such_ref", "", "check the name"))

    def hub_bare404(self, endpoint, ask, n):
        self.send(404, b"not found", raw=True)

    def hub_null(self, endpoint, ask, n):
        self.send(200, None)

    def hub_silent(self, endpoint, ask, n):
        time.sleep(3)
        self.close_connection = True

    def hub_drip(self, endpoint, ask, n):
        # Never silent, never done: a head a byte at a time, for 3 s at most.
        head = b"HTTP/1.1 200 OK\r\nx-slow: " + b"a" * 300
        try:
            for i in range(len(head)):
                self.wfile.write(head[i:i + 1])
                self.wfile.flush()
                time.sleep(0.01)
        except OSError:
            pass
        self.close_connection = True

    def hub_early(self, endpoint, ask, n):
        self.close_connection = True

    def hub_gzip(self, endpoint, ask, n):
        self.send(200, closure_doc([], True), headers=[("content-encoding", "gzip")])

    def hub_chunked(self, endpoint, ask, n):
        data = json.dumps(closure_doc([row(7)], True)).encode()
        self.send_response(200)
        self.send_header("transfer-encoding", "chunked")
        self.send_header("trailer", "x-check")
        self.end_headers()
        half = len(data) // 2
        for piece in (data[:half], data[half:]):
            self.wfile.write(b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n")
        self.wfile.write(b"0\r\nx-check: done\r\n\r\n")

    def hub_http10(self, endpoint, ask, n):
        data = json.dumps(closure_doc([row(9)], True)).encode()
        self.wfile.write(b"HTTP/1.0 200 OK\r\ncontent-length: %d\r\n\r\n" % len(data) + data)
        self.close_connection = True

    # ---- a registered model ----
    def model_hub(self, model, scenario, endpoint, ask):
        if endpoint.endswith("closure"):
            self.send(200, {"model": model["model"], "release": model["release"], "lane": ask.get("lane") or "",
                            "scope": "runtime", "manifest": model["manifest"], "objects": model["objects"],
                            "presign_max_digests": model.get("presign_max_digests", 4), "complete": True})
            return
        base = model.get("object_base") or "%s://127.0.0.1:%d/%s/blob" % (
            "https" if isinstance(self.connection, ssl.SSLSocket) else "http", self.server.server_address[1],
            scenario)
        now = int(time.time())
        self.send(200, {"urls": {d: "%s/%s" % (base, d) for d in ask["digests"]},
                        "expires_at_unix": now + 3600, "server_time_unix": now})

    def model_get(self, model, hex_digest):
        with LOCK:
            n = model["asked"].get(hex_digest, 0)
            model["asked"][hex_digest] = n + 1
        faults = model.get("faults", {}).get(hex_digest, [])
        fault = faults[n] if n < len(faults) else None
        path = model["files"].get(hex_digest)
        if path is None:
            return self.send(404, b"gone", raw=True)
        with open(path, "rb") as f:
            data = f.read()
        if fault == "slow":
            time.sleep(float(model.get("stall_seconds", 30)))
        if fault == "500":
            return self.send(500, b"oops", raw=True)
        if fault == "403":
            return self.send(403, b"denied", raw=True)
        if fault == "redirect":
            return self.send(302, b"", headers=[("location", self.path)], raw=True)
        span = self.asked(len(data))
        if span is None or fault == "whole":
            status, body, extra = 200, data, []
        else:
            a, b = span
            status, body = 206, data[a:b + 1]
            extra = [("content-range", "bytes %d-%d/%d" % (a + (1 if fault == "shift" else 0), b, len(data)))]
        if fault == "gzip":
            extra.append(("content-encoding", "gzip"))
        self.send_response(status)
        self.send_header("content-length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if fault == "cut":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault == "stall":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            time.sleep(float(model.get("stall_seconds", 30)))
        self.wfile.write(body)

    # ---- PUT sinks ----
    def put_created(self, n):
        self.send(201, b"", raw=True)

    def put_held(self, n):
        self.send(412, b"precondition failed", raw=True)

    def put_busy_then_held(self, n):
        if n == 1:
            self.send(503, b"busy", headers=[("retry-after", "1")], raw=True)
        else:
            self.put_held(n)

    def put_busy(self, n):
        self.send(503, b"busy", raw=True)

    def put_stating(self, n):
        self.send(503, b"busy", headers=[("retry-after", "3600")], raw=True)

    def put_waiting(self, n):
        if n <= WAITS:
            self.send(503, b"busy", headers=[("retry-after", "1")], raw=True)
        else:
            self.put_created(n)

    def put_moved(self, n):
        self.send(301, b"", headers=[("location", "https://elsewhere.example/x")], raw=True)

    def put_moved_near(self, n):
        self.send(301, b"", headers=[("location", "http://127.0.0.1:1/x")], raw=True)

    # ---- object GETs ----
    def asked(self, length):
        """(first, last) of the request's range, or None for a whole GET."""
        value = self.headers.get("range")
        if not value:
            return None
        first, last = value[len("bytes="):].split("-")
        return int(first), min(int(last), length - 1)

    def serve(self, length, cut=None, total=None, first_shift=0, headers=()):
        data = pattern(length)
        span = self.asked(length)
        if span is None:
            status, body, extra = 200, data, []
        else:
            a, b = span
            status, body = 206, data[a:b + 1]
            extra = [("content-range", "bytes %d-%d/%d" % (a + first_shift, b, total or length))]
        self.send_response(status)
        self.send_header("content-length", str(len(body)))
        for k, v in list(extra) + list(headers):
            self.send_header(k, v)
        self.end_headers()
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def get_plain(self, length, n):
        self.serve(length)

    def get_dripping(self, length, n):
        self.hub_drip(None, None, n)

    def get_cut(self, length, n):
        # The first body breaks after 100000 bytes; later asks are whole.
        self.serve(length, cut=100000 if n == 1 else None)

    def get_cut_second(self, length, n):
        # The probe passes; the first part's answer breaks after 100000 bytes.
        self.serve(length, cut=100000 if n == 2 else None)

    def get_shifting(self, length, n):
        # The probe is honest; every other Content-Range starts one byte late.
        self.serve(length, first_shift=0 if self.headers.get("range") == "bytes=0-0" else 1)

    def get_cutting(self, length, n):
        self.serve(length, cut=100000)

    def get_flaky(self, length, n):
        if n <= 2:
            self.send(500, b"oops", raw=True)
        else:
            self.serve(length)

    def get_busy(self, length, n):
        self.send(503, b"busy", raw=True)

    def get_stating(self, length, n):
        self.send(503, b"busy", headers=[("retry-after", "3600")], raw=True)

    def get_pausing(self, length, n):
        if n <= 3:
            self.send(503, b"busy", headers=[("retry-after", "1")], raw=True)
        else:
            self.serve(length)

    def get_waiting(self, length, n):
        # Asks from the object's first byte (a whole GET, or a range from 0
        # other than the one-byte probe) are told to come back in a second,
        # WAITS times; every other ask is served at once, so that a ranged
        # read's other parts do not wait.
        value = self.headers.get("range")
        if value is None or (value.startswith("bytes=0-") and value != "bytes=0-0"):
            with LOCK:
                k = FIRST_ASKS.get("waiting", 0)
                FIRST_ASKS["waiting"] = k + 1
            if k < WAITS:
                return self.send(503, b"busy", headers=[("retry-after", "1")], raw=True)
        self.serve(length)

    def get_denied(self, length, n):
        self.send(403, b"denied", raw=True)

    def get_denied_once(self, length, n):
        if n == 1:
            self.send(403, b"denied", raw=True)
        else:
            self.serve(length)

    def get_gone(self, length, n):
        self.send(404, b"gone", raw=True)

    def get_shifted(self, length, n):
        self.serve(length, first_shift=1)

    def get_wrong_total(self, length, n):
        self.serve(length, total=length + 1)

    def get_ignoring(self, length, n):
        self.send(200, pattern(length), raw=True)

    def get_stating_ranges(self, length, n):
        # Honours the probe and states an hour's wait to every other range.
        if self.headers.get("range") == "bytes=0-0":
            self.serve(length)
        else:
            self.send(503, b"busy", headers=[("retry-after", "3600")], raw=True)

    def get_forgetting(self, length, n):
        # Honours the probe and answers 200 to every other range.
        if self.headers.get("range") == "bytes=0-0":
            self.serve(length)
        else:
            self.send(200, pattern(length), raw=True)

    def get_gzip(self, length, n):
        self.serve(length, headers=[("content-encoding", "gzip")])

    def get_long(self, length, n):
        self.send(200, pattern(length + 1), raw=True)

    def get_moving(self, length, n):
        self.send(302, b"", headers=[("location", "/plain/obj/%d" % length)], raw=True)

    def get_looping(self, length, n):
        self.send(302, b"", headers=[("location", "/looping/obj/%d" % length)], raw=True)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends with the test process that started it (its parent changes when
    # that one dies, however it dies), so a lost server cannot linger; not
    # after a quiet spell, as a test may leave its server idle for minutes on
    # a loaded machine and then ask it again. The hour is only a backstop.
    parent = os.getppid()
    start, lifetime = time.monotonic(), float(os.environ.get("SCENARIO_SERVER_SECONDS", "3600"))
    while os.getppid() == parent and time.monotonic() - start < lifetime:
        time.sleep(0.2)
    server.shutdown()


if __name__ == "__main__":
    main()
