"""The dispatcher's --ca-file step: the bundle is read and its roots added
before any word is looked at."""
import contextlib
import pathlib
import subprocess
import sys

import pytest

from conftest import refused, run, sha

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "core" / "transport"))
from scenario_server import pattern  # noqa: E402


def make_ca(tmp_path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=qor-test-ca", "-keyout", str(tmp_path / "ca.key"),
                    "-out", str(tmp_path / "ca.pem")], check=True, capture_output=True)
    return tmp_path / "ca.pem"


def test_a_missing_bundle_refuses_even_before_a_usage_error(tmp_path):
    missing = tmp_path / "nope.pem"
    r = run("nonsense", "--ca-file", missing)
    assert r.returncode == 1
    assert r.stderr == f"REFUSED IO_FAILED: read {missing}: No such file or directory (os error 2)\n"


def issued_leaf(tmp_path):
    """A server certificate that a CA issued (CA:FALSE, not self-signed): it anchors no chain alone."""
    ca = make_ca(tmp_path)
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=qor-test-leaf", "-keyout", tmp_path / "leaf.key", "-out", tmp_path / "leaf.csr"],
                   check=True, capture_output=True)
    (tmp_path / "leaf.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", tmp_path / "leaf.csr", "-CA", ca, "-CAkey", tmp_path / "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", tmp_path / "leaf.cnf", "-out", tmp_path / "leaf.pem"],
                   check=True, capture_output=True)
    return (tmp_path / "leaf.pem").read_text()


def test_a_usable_bundle_lets_the_command_run(tmp_path):
    r = run("capabilities", "--ca-file", make_ca(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("deliver/1\n")


def test_ensure_reads_its_own_bundle(tmp_path):
    # The dispatcher leaves --ca-file to ensure, so a missing file is not
    # reported by it; ensure is not a word of this build and gets the usage text.
    r = run("ensure", "a", "b", "--ca-file", tmp_path / "nope.pem")
    assert r.returncode == 2


SERVER = pathlib.Path(__file__).parents[1] / "core" / "transport" / "scenario_server.py"
SAN = "subjectAltName=IP:127.0.0.1\n"
DATA = pattern(1000)
ADMITTED = f"admitted     sha256:{sha(DATA)}\ntransferred  {len(DATA)} B\n"


@contextlib.contextmanager
def tls_object(store, cert, key):
    """A TLS scenario server presenting `cert` while the block runs; the `fetch url` words of DATA from it."""
    proc = subprocess.Popen(["/usr/bin/python3", SERVER, "--tls", cert, key], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield ["fetch", "url", store, f"https://127.0.0.1:{port}/plain/obj/{len(DATA)}", sha(DATA), len(DATA),
               "--allow-hosts", "127.0.0.1", "--allow-local"]
    finally:
        proc.kill()
        proc.wait()


# A bundle may be a whole chain: its CA certificates are trusted and the rest
# passed over; a bundle with none is refused, saying what it holds, and its
# file named.
@pytest.mark.parametrize("members, refusal", [
    (["leaf.pem", "ca.pem"], None),
    (["leaf.pem"], "1 certificate(s), none of them a CA certificate or self-signed"),
    ([], "no PEM certificate in it"),
], ids=["leaf-and-its-ca", "leaf-alone", "not-pem"])
def test_a_bundle_is_taken_for_its_ca_certificates(store, tmp_path, members, refusal):
    issued_leaf(tmp_path)
    bundle = tmp_path / "bundle.pem"
    bundle.write_text("".join((tmp_path / m).read_text() for m in members) or "hello\n")
    with tls_object(store, tmp_path / "leaf.pem", tmp_path / "leaf.key") as fetch:
        r = run(*fetch, "--ca-file", bundle)
    if refusal:
        assert (r.returncode, r.stdout, r.stderr) == \
            (1, "", f"REFUSED UNKNOWN_FORMAT: holds no usable CA certificate: {refusal} ({bundle})\n")
    else:
        assert (r.returncode, r.stdout) == (0, ADMITTED), r.stderr


def fullchain(tmp_path):
    """A leaf that an intermediate CA issued, the intermediate issued by the root CA ca.pem, and
    fullchain.pem (the leaf, then the intermediate, as ACME clients write it), which the server
    presents."""
    ca = make_ca(tmp_path)
    (tmp_path / "ca.cnf").write_text("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    (tmp_path / "leaf.cnf").write_text(SAN + "basicConstraints=CA:FALSE\n")
    issuer, issuer_key = ca, tmp_path / "ca.key"
    for name, cnf in (("intermediate", "ca.cnf"), ("leaf", "leaf.cnf")):
        subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", f"/CN=qor-test-{name}", "-keyout", tmp_path / f"{name}.key", "-out",
                        tmp_path / f"{name}.csr"], check=True, capture_output=True)
        subprocess.run(["openssl", "x509", "-req", "-in", tmp_path / f"{name}.csr", "-CA", issuer, "-CAkey",
                        issuer_key, "-CAcreateserial", "-days", "2", "-extfile", tmp_path / cnf, "-out",
                        tmp_path / f"{name}.pem"], check=True, capture_output=True)
        issuer, issuer_key = tmp_path / f"{name}.pem", tmp_path / f"{name}.key"
    (tmp_path / "fullchain.pem").write_text((tmp_path / "leaf.pem").read_text() +
                                            (tmp_path / "intermediate.pem").read_text())


# As the README says of --ca-file: the file must hold the root the server's chain ends in. A
# fullchain.pem of leaf and intermediate holds no root and is refused TLS_UNTRUSTED; with the root
# added it will do.
@pytest.mark.parametrize("members, trusted", [
    (["fullchain.pem"], False),
    (["fullchain.pem", "ca.pem"], True),
], ids=["leaf-and-intermediate", "leaf-intermediate-and-root"])
def test_a_full_chain_is_trusted_only_with_its_root(store, tmp_path, members, trusted):
    fullchain(tmp_path)
    bundle = tmp_path / "bundle.pem"
    bundle.write_text("".join((tmp_path / m).read_text() for m in members))
    with tls_object(store, tmp_path / "fullchain.pem", tmp_path / "leaf.key") as fetch:
        r = run(*fetch, "--ca-file", bundle)
    if trusted:
        assert (r.returncode, r.stdout) == (0, ADMITTED), r.stderr
    else:
        assert refused(r, "TLS_UNTRUSTED") and "127.0.0.1: TLS refused: " in r.stderr, r.stderr


def self_signed(d, extensions):
    """A self-signed server certificate for 127.0.0.1 with exactly `extensions`: (certificate, key)."""
    (d / "ext.cnf").write_text(extensions)
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=qor-test-server", "-keyout", d / "server.key", "-out", d / "server.csr"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", d / "server.csr", "-signkey", d / "server.key", "-days", "2",
                    "-extfile", d / "ext.cnf", "-out", d / "server.pem"], check=True, capture_output=True)
    return d / "server.pem", d / "server.key"


# A server's own self-signed certificate is its trust anchor whatever its basic
# constraints say, as `curl --cacert` and `openssl verify -CAfile` take it.
@pytest.mark.parametrize("extensions", [SAN + "basicConstraints=critical,CA:TRUE\n", SAN,
                                        SAN + "basicConstraints=CA:FALSE\n"],
                         ids=["ca", "no-constraints", "not-ca"])
def test_a_self_signed_server_is_trusted_through_its_own_certificate(store, tmp_path, extensions):
    cert, key = self_signed(tmp_path, extensions)
    with tls_object(store, cert, key) as fetch:
        r = run(*fetch)
        assert refused(r, "TLS_UNTRUSTED") and "127.0.0.1: TLS refused: " in r.stderr, r.stderr
        r = run(*fetch, "--ca-file", cert)
        assert (r.returncode, r.stdout) == (0, ADMITTED), r.stderr
