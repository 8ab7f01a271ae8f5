"""A list or document a word reads from a file the user names is read one way, whatever the file is
and however its reading ends. A FIFO or a pipe (a process substitution, /dev/fd/N) is read as `cat`
reads it: the word waits for the writer and reads until the writer closes it, and gives what it
gives for a regular file of the same bytes. A line over its cap is refused naming the file and the
line, as is a line the word cannot take; an allocation that fails is refused CAPACITY_EXHAUSTED naming the
file."""
import os
import resource
import subprocess
import threading
import time

import pytest

from conftest import QOR, asan_env, canon, ok, put_bytes, run, stage_checkpoint, write_inventory
from gguf_files import F32, Gguf
from test_capped_reads import LINES as CAPPED_LINES, SANITIZED, WORDS as CAPPED_WORDS, inputs  # noqa: F401

MiB = 1 << 20
LINE_CAP = 16384
# How long a writer waits, after the word has begun to wait for it, before it opens the FIFO or
# writes to the pipe.
WRITER_DELAY = 1


@pytest.fixture(scope="module")
def named(inputs, tmp_path_factory):
    """The store of `inputs`, its checkpoint committed as acme/m, one blob nothing references, and
    the contents of each input file, by name."""
    base = tmp_path_factory.mktemp("named")
    root, manifest, header = inputs["root"], inputs["manifest"], inputs["header"]
    ok("repo", "commit", root, "-", inputs["mutation"])
    ok("store", "ensure", root, "--disk-budget", 1 << 40)
    loose = put_bytes(root, base, b"nothing references this blob\n", "loose")
    _, _, _, closure = stage_checkpoint(root, manifest_digest(root), base)
    inventory_file = write_inventory(base / "inventory.jsonl", closure)
    refs = "".join(canon({"length": o["length"], "sha256": o["sha256"]}) + "\n" for o in closure)
    plan = base / "plan.json"
    refs_file = base / "refs.jsonl"
    refs_file.write_text(refs)
    ok("fetch", "plan-objects", root, "s", "--refs", refs_file, "--out", plan)
    current = base / "current.json"
    ok("repo", "get", root, "acme", "m", "--out", current)
    key = f"blobs/{loose[:2]}/{loose[2:4]}/{loose}"
    loose_file = base / "loose"
    text = {
        "holds": canon({"key": key, "kind": "blob", "length": loose_file.stat().st_size}) + "\n",
        "inventory": inventory_file.read_text(),
        "refs": refs,
        "names": canon({"name": "m", "org": "acme"}) + "\n",
        "plan": plan.read_text(),
        "fill": f"{loose} {loose_file.stat().st_size} {loose_file}\n",
        "header": header.read_bytes(),
        "config": '{"b": [1, 2.50], "a": "x"}\n',
        "repository": current.read_text(),
        "mutation": inputs["mutation"].read_text(),
        "rows": canon({"blob": {"length": loose_file.stat().st_size, "sha256": loose}, "path": "w.bin"}) + "\n",
        "manifest": manifest.read_bytes(),
    }
    return {**inputs, "current": current, "refs_file": refs_file, "inventory_file": inventory_file, "manifest_digest": manifest_digest(root),
            "text": text}


def manifest_digest(root):
    [digest] = [p.stem for p in (root / "manifests").glob("*/*/*.json")]
    return digest


# What `repo apply` of a mutation that puts a checkpoint reads beside the documents.
STAGED = ["--manifest", "{manifest}", "--header", "{header}", "--inventory", "{inventory_file}"]
# (words, the contents of {file} by name in `named`). {out} and {rows} are files the word writes,
# compared with the regular file's run as its output is.
READERS = {
    "gc plan --holds": (["gc", "plan", "{root}", "--holds", "{file}", "--out", "{out}"], "holds"),
    "manifest inspect --inventory": (["manifest", "inspect", "{manifest}", "--refs", "{rows}", "--header", "{header}",
                                      "--inventory", "{file}", "--closure", "{out}"], "inventory"),
    "repo apply --inventory": (["repo", "apply", "-", "{mutation}", "--out", "{out}", "--rows", "{rows}",
                                "--manifest", "{manifest}", "--header", "{header}", "--inventory", "{file}"],
                               "inventory"),
    "fetch plan --refs": (["fetch", "plan", "{root}", "s", "{manifest}", "--refs", "{file}", "--out", "{out}"],
                          "refs"),
    "fetch plan, the manifest": (["fetch", "plan", "{root}", "s", "{file}", "--refs", "{refs_file}", "--out", "{out}"],
                                 "manifest"),
    "fetch plan-objects --refs": (["fetch", "plan-objects", "{root}", "s", "--refs", "{file}", "--out", "{out}"],
                                  "refs"),
    "fetch complete": (["fetch", "complete", "{root}", "{file}"], "plan"),
    "reclaim usage --keep": (["reclaim", "usage", "{root}", "--rows", "{out}", "--keep", "{file}"], "names"),
    "reclaim usage --candidates": (["reclaim", "usage", "{root}", "--rows", "{out}", "--candidates", "{file}"],
                                   "names"),
    "fill, the list": (["fill", "{root}", "{file}"], "fill"),
    "cbor check": (["cbor", "check", "{file}"], "header"),
    "config canonicalize": (["config", "canonicalize", "{file}", "--out", "{out}"], "config"),
    "repo inspect": (["repo", "inspect", "{file}", "--rows", "{out}"], "repository"),
    "repo apply, the current document": (["repo", "apply", "{file}", "{mutation}", "--out", "{out}", "--rows",
                                          "{rows}", *STAGED], "repository"),
    "repo apply, the mutation": (["repo", "apply", "{current}", "{file}", "--out", "{out}", "--rows", "{rows}",
                                  *STAGED], "mutation"),
    "manifest build": (["manifest", "build", "{file}", "--out", "{out}"], "rows"),
    "manifest inspect": (["manifest", "inspect", "{file}", "--refs", "{out}"], "manifest"),
    "manifest admit": (["manifest", "admit", "{root}", "{file}", "--expect", "{manifest_digest}"], "manifest"),
    "id": (["id", "{file}"], "manifest"),
}


# The numbers of read(2) and openat(2) here, as /proc/<pid>/task/<tid>/syscall shows a call a thread
# waits in.
CALLS = {"x86_64": {"read": 0, "openat": 257}, "aarch64": {"read": 63, "openat": 56}}[os.uname().machine]


def waits_in(pid, call):
    """Whether a thread of process `pid` waits inside `call`."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                if f.read().split(" ", 1)[0] == str(CALLS[call]):
                    return True
        except OSError:
            pass
    return False


def feed(proc, call, open_writer, data):
    """The writer of a FIFO or pipe that comes late: once `proc` waits in `call` (for the writer to
    open the FIFO, or for the pipe's first byte), WRITER_DELAY later, it opens the file (None when
    no reader is left) and writes `data`. A reader that never waits is never written to."""
    while proc.poll() is None and not waits_in(proc.pid, call):
        time.sleep(0.01)
    if proc.poll() is not None:
        return
    time.sleep(WRITER_DELAY)
    fd = open_writer()
    if fd is None:
        return
    try:
        with os.fdopen(fd, "wb") as w:
            w.write(data)
    except BrokenPipeError:
        pass


def reading(named, tmp_path, word, how):
    """Runs `word` with {file} given `how`: a regular file, a FIFO whose writer opens it only once
    the word waits for it, or the read end of a pipe (as /dev/fd/N) whose writer writes only once
    the word waits for a byte; what it gave: status, standard output and error (the file's name as
    {file}), and every file it wrote."""
    words, name = READERS[word]
    data = named["text"][name]
    data = data.encode() if isinstance(data, str) else data
    out, rows = tmp_path / "out", tmp_path / "rows"
    kw, feeding = {}, None
    if how == "regular file":
        path = tmp_path / "source"
        path.write_bytes(data)
    elif how == "FIFO":
        path = tmp_path / "fifo"
        os.mkfifo(path)

        def open_fifo():
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # ENXIO: its reader is gone
                return None
            os.set_blocking(fd, True)
            return fd
        feeding = ("openat", open_fifo)
    else:
        r, w = os.pipe()
        path, kw = f"/dev/fd/{r}", {"pass_fds": (r,)}
        unwritten = [w]  # the write end, until the writer takes it
        feeding = ("read", unwritten.pop)
    fields = {k: v for k, v in named.items() if k != "text"}
    args = [w.format(file=path, out=out, rows=rows, **fields) for w in words]
    proc = subprocess.Popen([QOR, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **kw)
    writer = None
    if how == "pipe":
        os.close(r)
    if feeding:
        writer = threading.Thread(target=feed, args=(proc, feeding[0], feeding[1], data))
        writer.start()
    try:
        stdout, stderr = proc.communicate(timeout=60)
    finally:
        proc.kill()
        if writer:
            writer.join()
        if how == "pipe" and unwritten:
            os.close(unwritten.pop())
    wrote = {p.name: p.read_bytes() for p in (out, rows) if p.exists()}
    for p in (out, rows):
        if p.exists():
            p.unlink()
    return proc.returncode, stdout.replace(str(path), "{file}"), stderr.replace(str(path), "{file}"), wrote


@pytest.mark.parametrize("how", ["FIFO", "pipe"])
@pytest.mark.parametrize("word", READERS)
def test_a_fifo_or_pipe_is_read_as_its_regular_file(named, tmp_path, word, how):
    want = reading(named, tmp_path, word, "regular file")
    assert want[0] == 0, want
    assert reading(named, tmp_path, word, how) == want


# Lists read line by line under the 16 KiB line cap: (words, as READERS spells them).
LISTS = ["gc plan --holds", "manifest inspect --inventory", "repo apply --inventory", "fetch plan --refs",
         "fetch plan-objects --refs", "reclaim usage --keep", "reclaim usage --candidates"]


# Lines a word cannot take, each the second line of its list: (the list, the refusal after "REFUSED ").
LINE_FAULTS = {
    "past its cap": ("\n" + "x" * 20024 + "\n", f"SIZE_CAP: read {{path}}, line 2: {LINE_CAP + 1} bytes exceeds cap "
                                                  f"{LINE_CAP}"),
    "not JSON": ("\nx\n", "MALFORMED_JSON: read {path}, line 2: unexpected byte at offset 0"),
}


@pytest.mark.parametrize("fault", LINE_FAULTS)
@pytest.mark.parametrize("word", LISTS)
def test_a_line_a_word_cannot_take_is_refused_naming_the_file_and_the_line(named, tmp_path, word, fault):
    words, _ = READERS[word]
    text, said = LINE_FAULTS[fault]
    path = tmp_path / "long.jsonl"
    path.write_text(text)
    out, rows = tmp_path / "out", tmp_path / "rows"
    fields = {k: v for k, v in named.items() if k != "text"}
    r = run(*[w.format(file=path, out=out, rows=rows, **fields) for w in words])
    assert (r.returncode, r.stderr) == (1, f"REFUSED {said.format(path=path)}\n"), r.stdout
    assert not out.exists()


# Words that read /dev/zero whole into a buffer that grows (lists are refused at their first line
# instead): those whose cap leaves room to start under an address-space limit of 1.25 times it,
# which the buffer of a stream, growing to one byte past the cap, never fits.
STARVED = [w for w, (_, _, cap) in CAPPED_WORDS.items() if cap >= 64 * MiB and w not in CAPPED_LINES]
# The library that starves a sanitizer build's qor (tests/qor/starve.cpp).
STARVE_SHIM = os.environ.get("MV_STARVE_SHIM", "build/check/starve/libmv_starve.so")


def starved_to(limit):
    """subprocess.run arguments under which a word's allocations fail once it would hold about
    `limit` bytes. An optimised build gets an address-space limit. A sanitizer build maps terabytes
    of shadow, and its own operator new ends the process when an allocation fails, so there the
    starving shim, loaded ahead of the sanitizer, fails the program's allocations past `limit` bytes
    held at once."""
    if SANITIZED:
        return {"env": {**asan_env("verify_asan_link_order=0"), "LD_PRELOAD": STARVE_SHIM,
                        "MV_STARVE_BYTES": str(limit)}}
    return {"preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))}


@pytest.mark.parametrize("word", STARVED)
def test_an_allocation_that_fails_is_refused_naming_the_file(inputs, tmp_path, word):  # noqa: F811
    words, step, cap = CAPPED_WORDS[word]
    out = tmp_path / "out"
    args = [w.format(file="/dev/zero", out=out, refs=tmp_path / "refs", **inputs) for w in words]
    r = run(*args, timeout=120, **starved_to(cap + cap // 4))
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(f"REFUSED CAPACITY_EXHAUSTED: {step.format(file='/dev/zero')}: "), r.stderr
    assert r.stderr.count("\n") == 1, r.stderr
    assert not out.exists()


# Words that read a file into a mapping made for it before a byte is read: the first 64 MiB of a
# GGUF file, its metadata region.
MAPPED = {"gguf plan": ["gguf", "plan", "{file}"], "gguf admit": ["gguf", "admit", "{file}"]}


@pytest.mark.parametrize("word", MAPPED)
def test_a_mapping_that_cannot_be_had_is_refused_naming_the_file(tmp_path, word):
    path = tmp_path / "m.gguf"
    Gguf().tensor("w", [8], F32, 0).write(path, 32)
    r = run(*[w.format(file=path) for w in MAPPED[word]], timeout=120, **starved_to(60_000 * 1024))
    assert r.returncode == 1, r.stderr
    assert r.stderr.startswith(f"REFUSED CAPACITY_EXHAUSTED: read {path}: the GGUF metadata region of {64 * MiB} B "
                               "cannot be allocated: "), r.stderr
    assert r.stderr.count("\n") == 1, r.stderr
