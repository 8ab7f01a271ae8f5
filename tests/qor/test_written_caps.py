"""A word never writes a file that the word reading it back refuses: a writer whose output would
pass its reader's cap refuses SIZE_CAP before a byte is written, naming the file, the size and the
cap, and at the cap itself writes what its reader takes."""
import os

import pytest

from conftest import ok, run

MiB = 1 << 20
PLAN_CAP = 64 * MiB
SESSION = "s"


def plan_refs(path, size):
    """A refs file of distinct absent objects whose fetch plan is exactly `size` bytes: each plan entry
    is {"length":L,"sha256":H} and a comma, so the lengths' digits make up the last bytes. Lengths of
    12 digits keep the objects fewer (each is examined) and their sum far inside 64 bits."""
    head = len('{"held":[],"session":"%s","wanted":[' % SESSION) + len("]}")
    entry = len('{"length":,"sha256":""},') + 64 + 12
    count, rest = divmod(size - head + 1, entry)
    # `rest` entries carry a length of 13 digits, the others one of 12.
    assert rest <= count
    lines = "".join('{"length":%d,"sha256":"%064x"}\n' % (10**12 if i < rest else 10**11, i) for i in range(count))
    path.write_text(lines)
    return path


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    root = tmp_path_factory.mktemp("written") / "store"
    ok("store", "init", root)
    return root


# (name, the writer's words, the reader's words, the reader's cap, the file the writer is given).
# {out} is the written file, {store} the store, {input} the writer's input made by `make(path, size)`
# for an output of `size` bytes.
PAIRS = [
    ("fetch plan-objects, then fetch complete",
     ["fetch", "plan-objects", "{store}", SESSION, "--refs", "{input}", "--out", "{out}"],
     ["fetch", "complete", "{store}", "{out}"], PLAN_CAP, plan_refs),
]


def cases():
    for name, *_ in PAIRS:
        yield pytest.param(name, 0, id=f"{name}, at the cap")
        yield pytest.param(name, 1, id=f"{name}, a byte past it")


@pytest.mark.parametrize("name, past", cases())
def test_a_writer_writes_only_what_its_reader_takes(store, tmp_path, name, past):
    [(_, writer, reader, cap, make)] = [p for p in PAIRS if p[0] == name]
    size = cap + past
    out = tmp_path / "out"
    fill = {"store": store, "input": make(tmp_path / "input", size), "out": out}
    r = run(*[w.format(**fill) for w in writer], timeout=600)
    if past:
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", f"REFUSED SIZE_CAP: write {out}: {size} bytes exceeds cap {cap}\n")
        assert not os.path.exists(out)
        return
    assert r.returncode == 0, r.stderr
    assert out.stat().st_size == size
    # Read back, it meets the reader's own judgement of its content, never its size.
    r = run(*[w.format(**fill) for w in reader], timeout=600)
    assert "SIZE_CAP" not in r.stderr, r.stderr
