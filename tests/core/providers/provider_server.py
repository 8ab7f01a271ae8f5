#!/usr/bin/python3
"""Loopback provider API for the provider tests: plays a HuggingFace tree
endpoint, a Civitai model-version document and their file origins from a
world file written by the test.

usage: provider_server.py <world.json> [<cert.pem> <key.pem>]

The world maps a request target (path and query, exactly as sent) to an
answer: {"status", "headers": [[name, value]...], and one of "json" (any
value, sent as JSON), "body" (text), "hex" (bytes in hex) or "pattern" (a
length: the test bytes of that length)}. In every text of an answer "{base}" stands for this
server's own base URL. "ranges": true answers a "range" header with 206
and the asked bytes ("total": "*" states no total there; "ranges_upto": n
answers a range of more than n bytes with 200 and the whole object, as an
origin that serves small ranges only); "head_only": true
sends the status and headers and closes without a body (an origin stating
a length it would not be asked to send); "cut": n sends the headers of the
whole answer and only its first n body bytes, then closes (a short body);
"pace": s sleeps s seconds after every 64 KiB of a body (a slow origin, so
that a ranged download splits).
"script": [answer, ...] plays a scripted origin: the k-th ask of the target
gets the k-th answer, and every ask past the end the last one. A target not
in the world is 404.

Every request is logged; GET /__log answers the log as JSON (method,
target, range and authorization headers, and "sent": the body bytes handed
to the connection so far, counted before each write so that a client
which has received them finds them counted). Prints its port on the first
line of standard output. Binds 127.0.0.1 only, with TLS when given a
certificate and key, and stops by itself once the process that started it
is gone, or after an hour in all.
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
LOG = []
BLOCK = bytes((i * 31 + 7) % 251 for i in range(251))


def pattern(length):
    """The test bytes of `length`; the tests make the same."""
    return (BLOCK * (length // 251 + 1))[:length]


def substitute(value, base):
    if isinstance(value, str):
        return value.replace("{base}", base)
    if isinstance(value, list):
        return [substitute(v, base) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, base) for k, v in value.items()}
    return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.entry = None
        if self.path == "/__log":
            with LOCK:
                data = json.dumps(LOG).encode()
            return self.answer(200, [], data)
        self.entry = {"method": "GET", "target": self.path, "range": self.headers.get("range"),
                      "authorization": self.headers.get("authorization"), "sent": 0}
        with LOCK:
            LOG.append(self.entry)
        spec = WORLD.get(self.path)
        if spec is None:
            return self.answer(404, [], b"not here")
        if "script" in spec:
            with LOCK:
                k = ASKED.get(self.path, 0)
                ASKED[self.path] = k + 1
            spec = spec["script"][min(k, len(spec["script"]) - 1)]
        base = BASE[0]
        headers = [tuple(h) for h in substitute(spec.get("headers", []), base)]
        if "json" in spec:
            data = json.dumps(substitute(spec["json"], base)).encode()
        elif "hex" in spec:
            data = bytes.fromhex(spec["hex"])
        elif "pattern" in spec:
            data = pattern(spec["pattern"])
        else:
            data = substitute(spec.get("body", ""), base).encode()
        status = spec.get("status", 200)
        asked = self.headers.get("range")
        if spec.get("ranges") and asked and asked.startswith("bytes="):
            first, _, last = asked[6:].partition("-")
            first = int(first)
            last = min(int(last), len(data) - 1) if last else len(data) - 1
            if last + 1 - first > spec.get("ranges_upto", len(data)):
                return self.answer(status, headers, data)
            total = spec.get("total", str(len(data)))
            headers.append(("content-range", f"bytes {first}-{last}/{total}"))
            return self.answer(206, headers, data[first:last + 1], spec.get("cut"), spec.get("pace"))
        if spec.get("head_only"):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("connection", "close")
            self.end_headers()
            self.close_connection = True
            return
        return self.answer(status, headers, data, spec.get("cut"), spec.get("pace"))

    def answer(self, status, headers, data, cut=None, pace=None):
        self.send_response(status)
        names = {k.lower() for k, _ in headers}
        for k, v in headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("content-length", str(len(data)))
        self.end_headers()
        if cut is not None:
            self.send_body(data[:cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if pace:
            for at in range(0, len(data), 65536):
                self.send_body(data[at:at + 65536])
                self.wfile.flush()
                time.sleep(pace)
            return
        self.send_body(data)

    def send_body(self, chunk):
        if self.entry is not None:
            with LOCK:
                self.entry["sent"] += len(chunk)
        self.wfile.write(chunk)


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        """A client that hangs up on an answer it will not read (a length
        probe, an unranged prefix) is expected, not an error to print."""


def main():
    global WORLD
    with open(sys.argv[1]) as f:
        WORLD = json.load(f)
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    scheme = "http"
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    port = server.server_address[1]
    BASE[0] = f"{scheme}://127.0.0.1:{port}"
    print(port, flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # Ends with the test process that started it (its parent changes when
    # that one dies, however it dies), not after a quiet spell: a test may
    # leave its origin idle for minutes on a loaded machine and ask again.
    parent, start = os.getppid(), time.monotonic()
    while os.getppid() == parent and time.monotonic() - start < 3600:
        time.sleep(0.5)


WORLD = {}
BASE = [""]
ASKED = {}

if __name__ == "__main__":
    main()
