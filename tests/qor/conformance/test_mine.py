"""`qor vectors mine`: keyword text into a fixture under <vectors>/mined,
written whole or not at all, and only under a plain file name."""
import hashlib
import json
import os
import pathlib
import resource
import signal

import pytest

from conftest import run

MINED = pathlib.Path(__file__).resolve().parents[3] / "vectors" / "mined"
CAP = 67_108_864


def keyword_text(doc, eol="\n", indent=""):
    """Mining input for every case of a fixture document, roles listed in
    reverse name order among unrelated prose."""
    lines = ["Producer notes: these lines are not keywords and are ignored."]
    for case in doc["cases"]:
        logical = case["logical"]
        shape = ",".join(map(str, logical["shape"]))
        lines += [f"case {case['name']}", f"{indent}logical {logical['dtype']} {shape}".rstrip()]
        for name, role in sorted(case["roles"].items(), reverse=True):
            rshape = ",".join(map(str, role["shape"]))
            lines.append(f"{indent}role {name} {role['dtype']} {rshape} {role['bits']}".replace("  ", " "))
        lines += [f"{indent}expect {case['expect_logical_bits']}", "a line that mentions case in passing"]
    return eol.join(lines) + eol


@pytest.fixture
def vectors(tmp_path):
    d = tmp_path / "vectors"
    d.mkdir()
    return d


def mine(vectors, text_or_path, name, *more, tmp=None):
    path = text_or_path
    if not isinstance(text_or_path, pathlib.Path):
        path = vectors.parent / "input.txt"
        path.write_bytes(text_or_path if isinstance(text_or_path, bytes) else text_or_path.encode())
    return run("vectors", "mine", path, name, "--vectors", vectors, *more)


@pytest.mark.parametrize("fixture", sorted(p.stem for p in MINED.glob("*.json")))
def test_committed_fixtures_mine_back_byte_for_byte(vectors, fixture):
    raw = (MINED / f"{fixture}.json").read_bytes()
    doc = json.loads(raw)
    r = mine(vectors, keyword_text(doc), fixture)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    out = vectors / "mined" / f"{fixture}.json"
    assert out.read_bytes() == raw
    lines = r.stdout.splitlines()
    assert lines[:3] == [f"mined {out} ({len(raw)} B)", f"  cases     {len(doc['cases'])}",
                         f"  fixture_id sha256:{hashlib.sha256(raw).hexdigest()}"]
    for line, case in zip(lines[3:], doc["cases"], strict=True):
        shape = "[" + ", ".join(map(str, case["logical"]["shape"])) + "]"
        roles = "[" + ", ".join(f'"{n}"' for n in sorted(case["roles"])) + "]"
        assert line == f"    {case['name']:<34} logical {case['logical']['dtype']} {shape}, roles {roles}"
    # Indentation and CRLF line ends change nothing; mining again replaces
    # the file with the same bytes and leaves no temporary behind.
    again = mine(vectors, keyword_text(doc, eol="\r\n", indent="   \t"), fixture)
    assert (again.returncode, again.stdout) == (0, r.stdout)
    assert os.listdir(vectors / "mined") == [f"{fixture}.json"]


def test_small_inputs(vectors):
    text = ("case one-x\nlogical u8 1,x,2\nrole value u8 1,,2 AAE=\nexpect AAE=\n"
            "case two\nrole b u8 AA==\nrole a u8 AQ==\n")
    r = mine(vectors, text, "small")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[3:] == [
        f"    {'one-x':<34} logical u8 [1, 2], roles [\"value\"]",
        f"    {'two':<34} logical f32 [], roles [\"a\", \"b\"]",
    ]
    doc = json.loads((vectors / "mined" / "small.json").read_bytes())
    assert doc["cases"][0]["roles"]["value"]["shape"] == [1, 2]
    assert doc["cases"][1]["roles"]["a"] == {"bits": "AQ==", "dtype": "u8", "shape": []}
    # --match keeps the cases whose name contains the text.
    r = mine(vectors, text, "only", "--match", "-x")
    assert r.returncode == 0 and "  cases     1\n" in r.stdout


@pytest.mark.parametrize(
    "text, match, status, err",
    [
        ("case a\nrole d u8 AA==\nrole d u8 AQ==\n", None, 1, "REFUSED DUPLICATE_KEY: "),
        ("case a\n", "zzz", 2, 'no mined case matches "zzz"\n'),
        ("logical u8\nrole d u8 AA==\n", None, 2, 'no mined case matches ""\n'),
        ("case a\nlogical u3\n", None, 1, "REFUSED DTYPE_UNKNOWN: "),
        ("case a\nexpect AA=\n", None, 1, "REFUSED BAD_BASE64: "),
        ("case a\nrole d u8\n", None, 1, 'REFUSED MISSING_FIELD: line 2: "role" needs a name, a dtype and bits\n'),
        ("case caf\u00e9\n", None, 1, "REFUSED "),  # outside printable ASCII: the reader refuses it
        (b"case a\xff\n", None, 1, "input.txt: not valid UTF-8 text\n"),
    ],
)
def test_refused_inputs_write_nothing(vectors, text, match, status, err):
    r = mine(vectors, text, "f", *(["--match", match] if match is not None else []))
    assert (r.returncode, r.stdout) == (status, "")
    assert r.stderr.startswith(err) if err.endswith(" ") else r.stderr.endswith(err), r.stderr
    assert r.stderr.count("\n") == 1
    assert not (vectors / "mined").exists()


@pytest.mark.parametrize("name", ["", ".", "..", "../evil", "a/b", "/tmp/evil"])
def test_unsafe_names_create_nothing(vectors, name):
    r = mine(vectors, "case a\n", name)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("REFUSED KEY_GRAMMAR: fixture name ")
    assert sorted(os.listdir(vectors.parent)) == ["input.txt", "vectors"]
    assert os.listdir(vectors) == []


def test_missing_vectors_directory_is_made_with_its_parents(tmp_path):
    missing = tmp_path / "missing" / "x"
    (tmp_path / "input.txt").write_text("case a\n")
    r = run("vectors", "mine", tmp_path / "input.txt", "f", "--vectors", missing)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith(f"mined {missing}/mined/f.json (")
    assert os.listdir(missing / "mined") == ["f.json"]
    # A file where a folder must be made: nothing is made below it.
    (tmp_path / "file").write_text("")
    r = run("vectors", "mine", tmp_path / "input.txt", "f", "--vectors", tmp_path / "file" / "x")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"{tmp_path}/file/x/mined: Not a directory (os error 20)\n"


def test_input_faults(vectors, tmp_path):
    absent = tmp_path / "absent.txt"
    r = mine(vectors, absent, "f")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"{absent}: No such file or directory (os error 2)\n")
    huge = tmp_path / "huge.txt"
    with open(huge, "wb") as f:
        f.truncate(CAP + 1)
    r = mine(vectors, huge, "f")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"REFUSED SIZE_CAP: read {huge}: {CAP + 1} bytes exceeds cap {CAP}\n"
    assert not (vectors / "mined").exists()


def limit_file_size():
    # A write past the limit fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def test_a_failed_write_leaves_the_old_fixture_whole(vectors):
    text = "case a\nrole value u8 " + "QUFB" * 40 + "\n"
    assert mine(vectors, "case old\n", "f").returncode == 0
    before = (vectors / "mined" / "f.json").read_bytes()
    path = vectors.parent / "input.txt"
    path.write_text(text)
    r = run("vectors", "mine", path, "f", "--vectors", vectors, preexec_fn=limit_file_size)
    target = vectors / "mined" / "f.json"
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"{target}: File too large (os error 27)\n"
    assert target.read_bytes() == before
    assert os.listdir(vectors / "mined") == ["f.json"]
    # A directory in the fixture's place: the rename fails, nothing is left.
    target.unlink()
    target.mkdir()
    r = mine(vectors, "case a\n", "f")
    assert r.returncode == 1 and r.stderr.startswith(f"{target}: ")
    assert os.listdir(vectors / "mined") == ["f.json"] and target.is_dir()
