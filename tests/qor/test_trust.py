"""The dispatcher's --ca-file step: the bundle is read and its roots added
before any word is looked at."""
import subprocess

from conftest import run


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


def test_an_unusable_bundle_names_its_file(tmp_path):
    bad = tmp_path / "bad.pem"
    bad.write_text("hello\n")
    r = run("version", "--ca-file", bad)
    assert (r.returncode, r.stderr) == (1, f"REFUSED UNKNOWN_FORMAT: holds no usable CA certificate ({bad})\n")


def test_a_usable_bundle_lets_the_command_run(tmp_path):
    r = run("capabilities", "--ca-file", make_ca(tmp_path))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("deliver/1\n")


def test_ensure_reads_its_own_bundle(tmp_path):
    # The dispatcher leaves --ca-file to ensure, so a missing file is not
    # reported by it; ensure is not a word of this build and gets the usage text.
    r = run("ensure", "a", "b", "--ca-file", tmp_path / "nope.pem")
    assert r.returncode == 2
