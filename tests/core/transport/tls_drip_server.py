#!/usr/bin/python3
"""Loopback TLS peer that paces its own records: the TLS state runs over memory buffers, so each
connection decides how the encrypted bytes go out, one byte at a time included. Every connection
plays the mode named on the command line:

  handshake  the server's handshake records a byte every 10 ms (never finished in time)
  head       a prompt handshake, then the response's records a byte every 10 ms
  trickle    a prompt handshake and head, then a body of 500 bytes whose one record goes out a
             byte every 10 ms: slow, never silent, and whole in the end
  stall      a prompt handshake and head, then half of the body and silence

Arguments: mode, certificate, key. Prints its port on the first line of standard output, binds
127.0.0.1 only, and stops by itself after five minutes.
"""
import socket
import ssl
import sys
import threading
import time

BODY = bytes((i * 31 + 7) % 251 for i in range(500))
DRIP = 0.01


def serve(conn, ctx, mode):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)

    def out(drip):
        data = outgoing.read()
        if not drip:
            conn.sendall(data)
            return
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(DRIP)

    def fill():
        data = conn.recv(65536)
        if not data:
            raise OSError("closed")
        incoming.write(data)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            out(mode == "handshake")
            fill()
    out(False)
    request = b""
    while b"\r\n\r\n" not in request:
        try:
            request += tls.read(65536)
        except ssl.SSLWantReadError:
            fill()
    tls.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(BODY))
    out(mode == "head")
    if mode == "trickle":
        tls.write(BODY)
        out(True)
    elif mode == "stall":
        tls.write(BODY[:len(BODY) // 2])
        out(False)
        conn.recv(1)  # until the client lets go
    else:
        tls.write(BODY)
        out(False)


def handle(conn, ctx, mode):
    try:
        serve(conn, ctx, mode)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    mode, cert, key = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(300)
    print(listener.getsockname()[1], flush=True)
    start = time.monotonic()
    while time.monotonic() - start < 300:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            break
        threading.Thread(target=handle, args=(conn, ctx, mode), daemon=True).start()


if __name__ == "__main__":
    main()
