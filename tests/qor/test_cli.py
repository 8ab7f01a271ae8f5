"""qor as a user runs it: exit statuses, usage and refusal lines, output files."""
import hashlib
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import QOR, ok, run, startup_rss_kib
from safetensors_files import carrier, write_json


def test_version_names_the_running_executable():
    r = run("version")
    assert r.returncode == 0
    digest = hashlib.sha256(open(QOR, "rb").read()).hexdigest()
    assert r.stdout == f"qor 0.3.84 sha256:{digest}\n"


def test_capabilities():
    r = run("capabilities")
    assert (r.returncode, r.stdout) == (0, "deliver/1\nensure/1\nget-range/1\nkeyed-roots/1\npressure/1\n")


def documented_commands():
    """The command lines of the list that opens qor/main.cpp (and is installed
    as qor.txt): each "//   qor ..." line up to its description or first flag."""
    out = []
    with open(pathlib.Path(__file__).parents[2] / "qor" / "main.cpp", encoding="utf-8") as f:
        for line in f:
            if not line.startswith("//"):
                break
            if line.startswith("//   qor "):
                words = line[len("//   qor "):].split("  ")[0].split()
                cut = next((i for i, w in enumerate(words) if w.startswith(("--", "[--"))), len(words))
                out.append(" ".join(words[:cut]))
    return out


@pytest.mark.parametrize("args", [[], ["--help"], ["--x", "1"], ["nonsense"], ["version", "extra"], ["get", "r"],
                                  ["get", "a", "b", "c"], ["fetch", "plan", "x"], ["fetch", "bounded", "r"],
                                  ["fetch", "url", "r"]])
def test_unmatched_words_print_usage(args):
    r = run(*args)
    assert (r.returncode, r.stdout) == (2, "")
    lines = r.stderr.split("\n")
    assert lines[0] == "usage: see the header of qor/main.cpp"
    assert re.fullmatch(r"  installed as /.+/share/doc/morvelin/qor\.txt", lines[1]), lines[1]
    assert lines[2] == "commands:" and lines[-1] == ""
    # Every command once, from the routing table: exactly the documented ones.
    listed = [line.removeprefix("  qor ") for line in lines[3:-1]]
    assert all(line.startswith("  qor ") for line in lines[3:-1])
    assert len(listed) == len(set(listed))
    assert sorted(listed) == sorted(documented_commands())


def variables_read():
    """The environment variables qor's sources read: by name, and through the C library (PATH for
    a program started by name, TMPDIR for the system's temporary directory)."""
    names = set()
    source = pathlib.Path(__file__).parents[2]
    for path in [*(source / "core").rglob("*.cpp"), *(source / "qor").rglob("*.cpp")]:
        text = path.read_text(encoding="utf-8")
        names.update(re.findall(r'getenv\("(\w+)"\)', text))
        if re.search(r"execvpe?\(", text):
            names.add("PATH")
        if "temp_directory_path(" in text:
            names.add("TMPDIR")
    return names


def test_the_manual_names_every_variable_qor_reads():
    roff = (pathlib.Path(QOR).parent / "doc" / "qor.1").read_text(encoding="utf-8")
    section = roff.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
    entries = re.findall(r"^\.TP\n\.B (\w+)\n(.+)$", section, re.M)
    assert {"MORVELIN_LOCK_WAIT", "QOR_CREDENTIAL", "MORVELIN_HOME"} <= variables_read()
    assert sorted(name for name, _ in entries) == sorted(variables_read())
    assert all(text.strip() for _, text in entries)


def entries(lines, start):
    """The command entries among `lines` as their words: each line where `start` matches, with the
    more indented lines below it up to a blank or unindented line."""
    out, current = [], None
    for line in lines:
        if re.match(start, line):
            current = line.split()
            out.append(current)
        elif current is not None and line.startswith(" ") and line.strip():
            current.extend(line.split())
        else:
            current = None
    return [" ".join(words) for words in out]


def test_the_manual_says_every_entry_of_the_command_list_word_for_word():
    doc = pathlib.Path(QOR).parent / "doc"
    listed = (doc / "qor.txt").read_text(encoding="utf-8").replace("\u2026", "...").split("\n")
    listed = entries(listed[listed.index(next(x for x in listed if x.startswith("usage: "))) + 1:], r" {0,2}qor ")
    # One line per paragraph (no line breaks, so no hyphenation), no fonts.
    page = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=2000n", doc / "qor.1"], capture_output=True,
                          text=True, check=True).stdout
    section = page.split("\nCOMMANDS\n", 1)[1].split("\nFILES\n", 1)[0]
    shown = entries(section.split("\n"), r" {7}qor ")
    assert len(listed) > 100
    assert [x for x in shown if x not in listed] == [] and shown == listed


def test_home_resolution_order(tmp_path):
    env = {"PATH": os.environ.get("PATH", ""), "HOME": str(tmp_path)}
    assert run("home", env=env).stdout == f"{tmp_path}/.morvelin\n"
    assert run("home", env={**env, "MORVELIN_HOME": "/srv/m"}).stdout == "/srv/m\n"
    assert run("home", "/x/y", env={**env, "MORVELIN_HOME": "/srv/m"}).stdout == "/x/y\n"
    r = run("home", env={"PATH": env["PATH"]})
    assert r.returncode == 1 and r.stderr.startswith("REFUSED IO_FAILED: ")


def test_id_names_manifests_and_other_files(tmp_path):
    digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    manifest = ('{"entries":[{"blob":{"length":0,"sha256":"%s"},"kind":"file","path":"a"}]}' % digest).encode()
    (tmp_path / "m.json").write_bytes(manifest)
    r = run("id", str(tmp_path / "m.json"))
    mid = "sha256:" + hashlib.sha256(manifest).hexdigest()
    assert r.returncode == 0
    assert r.stdout == f"object_id: {mid}\nlength:    {len(manifest)}\nkind:      manifest\nmanifest_id: {mid}\n"

    (tmp_path / "t.txt").write_text("hello\n")
    r = run("id", str(tmp_path / "t.txt"))
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert lines[2].startswith("kind:      NOT a morvelin document — ")

    r = run("id", str(tmp_path / "missing"))
    assert (r.returncode, r.stderr) == (1, f"REFUSED IO_FAILED: read {tmp_path}/missing: No such file or directory "
                                           "(os error 2)\n")


def test_id_of_a_long_stream_holds_little_memory(tmp_path):
    # 320 MiB of zeros through a pipe: hashed as it streams, never held whole.
    size = 320 << 20
    zeros = hashlib.sha256()
    block = bytes(1 << 20)
    for _ in range(size >> 20):
        zeros.update(block)
    # A fresh interpreter runs the pipeline, so its children's peak is this pipeline's alone.
    script = ("import resource, subprocess, sys\n"
              "r = subprocess.run(['sh', '-c', 'head -c %d /dev/zero | \"$0\" id /dev/stdin', sys.argv[1]],"
              " capture_output=True, text=True)\n"
              "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
              "sys.stdout.write(r.stdout)\n") % size
    r = subprocess.run([sys.executable, "-c", script, QOR], capture_output=True, text=True)
    first, out = r.stdout.split("\n", 1)
    status, peak_kib = map(int, first.split())
    assert status == 0, r.stderr
    assert out == (f"object_id: sha256:{zeros.hexdigest()}\nlength:    {size}\n"
                   "kind:      NOT a morvelin document — longer than the 67108864-byte document cap\n")
    assert peak_kib - startup_rss_kib() < 128 * 1024, (peak_kib, startup_rss_kib())


@pytest.fixture
def one_object(tmp_path):
    root = tmp_path / "store"
    ok("store", "init", root)
    data = tmp_path / "object"
    data.write_bytes(os.urandom(300_000))
    ok("put", root, data)
    return root, hashlib.sha256(data.read_bytes()).hexdigest(), data


def close_fd(n):
    return lambda: os.close(n)


@pytest.mark.parametrize("stdout", ["full", "closed"])
def test_lost_output_is_a_refusal(one_object, stdout):
    root, digest, data = one_object
    words = [("version",), ("registry",), ("id", data), ("get", root, digest, "--out", "-"),
             ("get", root, digest, "--range", "0:10", "--out", "-"), ("store", "info", root)]
    for args in words:
        if stdout == "full":
            with open("/dev/full", "wb") as full:
                r = subprocess.run([QOR, *map(str, args)], stdout=full, stderr=subprocess.PIPE, text=True)
            expect = "REFUSED CAPACITY_EXHAUSTED: write stdout: the filesystem is full"
        else:
            r = subprocess.run([QOR, *map(str, args)], stderr=subprocess.PIPE, text=True, preexec_fn=close_fd(1))
            expect = "REFUSED IO_FAILED: write stdout: Bad file descriptor"
        assert r.returncode == 1 and r.stderr.startswith(expect), (args, r.stderr)
    # Nothing the reads opened took the place of standard output.
    for dirpath, _, files in os.walk(root / "tmp"):
        for f in files:
            assert os.path.getsize(os.path.join(dirpath, f)) == 0, f


def test_closed_standard_input_and_error_are_occupied(one_object):
    root, digest, data = one_object
    r = subprocess.run([QOR, "get", root, digest, "--out", "-"], stdout=subprocess.PIPE,
                       preexec_fn=lambda: (os.close(0), os.close(2)))
    assert r.returncode == 0 and r.stdout == data.read_bytes()
    r = subprocess.run([QOR, "get", root, "ab" * 32, "--out", "-"], capture_output=True, preexec_fn=close_fd(0))
    assert r.returncode == 1 and r.stderr.startswith(b"REFUSED OBJECT_ABSENT")


def test_flags_are_held_to_the_command_list(one_object, tmp_path):
    root, digest, data = one_object
    cases = [
        # (arguments, exit status, whole standard error)
        (("gc", root, "--dry_run"), 2, "unknown flag --dry_run for qor gc <root>\n"),
        (("get", root, digest, "--outt", tmp_path / "x"), 2, f"unknown flag --outt for qor get <root> <sha256>\n"),
        # A closed source plan's worker runs as the plan says: confinement flags are refused, not dropped.
        *[(("ingest", "run", root, "--source-plan", tmp_path / "plan.json", f"--{flag}", *value), 2,
           f"unknown flag --{flag} for qor ingest run <root>\n")
          for flag, value in (("no-netns", ()), ("rlimit-as-mb", ("4096",)), ("rlimit-fsize-mb", ("1",)))],
        (("get", root, digest, "--out"), 2, "--out needs a value\n"),
        (("scrub", root, "--pass"), 2, "--pass needs a value\n"),
        (("scrub", root, "--pass", "2x"), 2, '--pass takes an unsigned decimal number, not "2x"\n'),
        (("scrub", root, "--rate", "abc"), 2, '--rate takes a fraction from 0 to 1, not "abc"\n'),
        (("get", root, digest, "--range", "x:y"), 1, 'REFUSED RANGE_BOUNDS: --range "x:y" is not <off>:<len> or <off>\n'),
        (("get", root, digest, "--range", "5:"), 1, 'REFUSED RANGE_BOUNDS: --range "5:" is not <off>:<len> or <off>\n'),
        (("checkpoint", "size", "many"), 1,
         'REFUSED NUMBER_RANGE: tensor count "many" is not an unsigned decimal number\n'),
    ]
    for args, status, stderr in cases:
        r = run(*args)
        assert (r.returncode, r.stderr, r.stdout) == (status, stderr, ""), args
    # Nothing was collected or scrubbed away by a refused command line.
    assert ok("contains", root, digest).stdout.startswith("contains:  true")
    # The trust bundle flag stands beside any command; a value that parses is read as before.
    r = run("get", root, digest, "--range", "+2:3", "--ca-file", tmp_path / "absent.pem")
    assert r.returncode == 1 and r.stderr.startswith("REFUSED IO_FAILED: read ")
    r = ok("get", root, digest, "--range", "+2:3")
    assert r.stdout.startswith("range 3 bytes in ") and r.stdout.endswith(
        f"sha256:{hashlib.sha256(data.read_bytes()[2:5]).hexdigest()}\n")


HEX = "ab" * 32
# Every word that takes a store root, as the usage text lists it, with operands and flags that reach the
# store: {root} is the root, {in} a folder of inputs each word would read.
STORE_WORDS = [
    ("reap <root>", ["reap", "{root}"]),
    ("scrub <root>", ["scrub", "{root}"]),
    ("store init|info|ensure [<root>]", ["store", "info", "{root}"]),
    ("get <root> <sha256>", ["get", "{root}", HEX]),
    ("put <root> <file>", ["put", "{root}", "{in}/doc.json"]),
    ("fill <root> <list>", ["fill", "{root}", "{in}/doc.json"]),
    ("contains <root> <sha256>", ["contains", "{root}", HEX]),
    ("verify <root> <sha256>", ["verify", "{root}", HEX]),
    ("bench-store <root>", ["bench-store", "{root}"]),
    ("store prepare-readers [<root>]", ["store", "prepare-readers", "{root}"]),
    ("store complete-vasktensors [<root>]", ["store", "complete-vasktensors", "{root}"]),
    ("store admit-file <root> blob|manifest <sha256> <length> <file>",
     ["store", "admit-file", "{root}", "blob", HEX, "2", "{in}/doc.json"]),
    ("repo-cache admit <cache> <root> blob|manifest <sha256> <length>",
     ["repo-cache", "admit", "{in}", "{root}", "blob", HEX, "2"]),
    ("repo-cache backfill <cache> <root> blob|manifest <sha256> <length>",
     ["repo-cache", "backfill", "{in}", "{root}", "blob", HEX, "2"]),
    ("repo-cache resume <root> <sha256> <length>", ["repo-cache", "resume", "{root}", HEX, "2", "--plan", f"sha256:{HEX}"]),
    ("repo-cache restore <root> <sha256> <length>", ["repo-cache", "restore", "{root}", HEX, "2"]),
    ("checkpoint read <root> <header>", ["checkpoint", "read", "{root}", HEX]),
    ("checkpoint info <root> <header>", ["checkpoint", "info", "{root}", HEX]),
    ("checkpoint locate <root> <header> <component> <tensor> <role> <offset> <length>",
     ["checkpoint", "locate", "{root}", HEX, "model", "a", "value", "0", "1"]),
    ("read plan <root> <manifest>", ["read", "plan", "{root}", HEX]),
    ("read stream <root> <manifest>", ["read", "stream", "{root}", HEX]),
    ("read fill <root> <manifest>", ["read", "fill", "{root}", HEX]),
    ("read verify-fill <root> <manifest>", ["read", "verify-fill", "{root}", HEX]),
    ("read lease <root> <manifest>", ["read", "lease", "{root}", HEX]),
    ("read prove <root> <manifest>", ["read", "prove", "{root}", HEX]),
    ("read span <root> <manifest> <component> <tensor> <role> <offset> <length>",
     ["read", "span", "{root}", HEX, "model", "a", "value", "0", "1"]),
    ("render <root> <sha256>", ["render", "{root}", HEX]),
    ("checkout <root> <manifest> <dest>", ["checkout", "{root}", HEX, "{in}/checkout"]),
    ("materialize <root> <manifest> <entry> <dest>", ["materialize", "{root}", HEX, "model", "{in}/materialized"]),
    ("read arms <root> <manifest>", ["read", "arms", "{root}", HEX]),
    ("read tear|swap <root> <manifest>", ["read", "tear", "{root}", HEX]),
    ("read tear|swap <root> <manifest>", ["read", "swap", "{root}", HEX]),
    ("repo commit <root> <observed.json>|- <mutation.json>", ["repo", "commit", "{root}", "-", "{in}/doc.json"]),
    ("repo get <root> <org> <name>", ["repo", "get", "{root}", "acme", "tiny", "--out", "{in}/repo.json"]),
    ("repo list <root>", ["repo", "list", "{root}", "--rows", "{in}/rows.jsonl"]),
    ("repo usage <root>", ["repo", "usage", "{root}", "--rows", "{in}/rows.jsonl"]),
    ("local resolve <root> <name>", ["local", "resolve", "{root}", "tiny"]),
    ("local remove <root> <name>", ["local", "remove", "{root}", "tiny", "--observed", f"sha256:{HEX}"]),
    ("local replace <root> <name> <selection> <manifest> <length>",
     ["local", "replace", "{root}", "tiny", HEX, HEX, "2", "--observed", "absent"]),
    ("gc <root>", ["gc", "{root}"]),
    ("gc plan <root>", ["gc", "plan", "{root}", "--holds", "{in}/empty", "--out", "{in}/plan.jsonl"]),
    ("gc holds <root>", ["gc", "holds", "{root}", "--out", "{in}/holds.jsonl"]),
    ("gc headers <root>", ["gc", "headers", "{root}", "--out", "{in}/requests.jsonl"]),
    ("reclaim usage <root>", ["reclaim", "usage", "{root}", "--rows", "{in}/rows.jsonl"]),
    ("reclaim plan <root>", ["reclaim", "plan", "{root}", "--need", "1"]),
    ("reclaim run <root>", ["reclaim", "run", "{root}", "--plan", "{in}/reclaim.json"]),
    ("store rebuild <root>", ["store", "rebuild", "{root}"]),
    ("store rebuild <root>", ["store", "rebuild", "{root}", "--rows", "{in}/rows.jsonl"]),
    ("manifest get <root> <manifest>", ["manifest", "get", "{root}", HEX, "--out", "{in}/manifest.json"]),
    ("manifest show <root> <manifest>", ["manifest", "show", "{root}", HEX]),
    ("manifest walk <root> <manifest>", ["manifest", "walk", "{root}", HEX]),
    ("manifest admit <root> <file>", ["manifest", "admit", "{root}", "{in}/doc.json", "--expect", HEX]),
    ("manifest verify <root> <manifest>", ["manifest", "verify", "{root}", HEX]),
    ("fetch url <root> <url>|- <sha256> <length>", ["fetch", "url", "{root}", "-", HEX, "2"]),
    ("fetch plan <root> <session> <manifest-file>", ["fetch", "plan", "{root}", "s", "{in}/doc.json"]),
    ("fetch admit <root> <plan-file> <sha256>", ["fetch", "admit", "{root}", "{in}/doc.json", HEX]),
    ("fetch bounded <root> <ref>", ["fetch", "bounded", "{root}", "acme/tiny", "--hub", "http://127.0.0.1:9",
                                    "--max-download-bytes", "1", "--max-download-objects", "1"]),
    ("fetch complete <root> <plan-file>", ["fetch", "complete", "{root}", "{in}/doc.json"]),
    ("fetch plan-objects <root> <session>", ["fetch", "plan-objects", "{root}", "s"]),
    ("fetch <root> <ref>", ["fetch", "{root}", "acme/tiny", "--hub", "http://127.0.0.1:9"]),
    ("checkpoint page <root> <link-sha256> <length>", ["checkpoint", "page", "{root}", HEX, "2"]),
    ("staging list <root>", ["staging", "list", "{root}"]),
    ("staging clear <root>", ["staging", "clear", "{root}"]),
    ("staging drop <root> <sha256>", ["staging", "drop", "{root}", HEX]),
    ("staging fetch <root> <url>|- <sha256> <length>", ["staging", "fetch", "{root}", "-", HEX, "2"]),
    ("push <root> <sha256>", ["push", "{root}", HEX]),
    ("source pull <root> <source-uri>", ["source", "pull", "{root}", "hf://acme/tiny@" + "0" * 40]),
    ("ensure <root> <ref>", ["ensure", "{root}", "acme/tiny", "--hub", "http://127.0.0.1:9"]),
    ("pressure <root>", ["pressure", "{root}"]),
    ("ingest install <root> <session> <org> <name> <version> <lane>",
     ["ingest", "install", "{root}", "s", "acme", "tiny", "1.0", "main"]),
    ("ingest reap <root>", ["ingest", "reap", "{root}"]),
    ("ingest sessions <root>", ["ingest", "sessions", "{root}"]),
    ("ingest restamp <root> <session>", ["ingest", "restamp", "{root}", "s"]),
    ("ingest reingest <root> <header> <target>", ["ingest", "reingest", "{root}", HEX, "model=plain/1"]),
    ("ingest run <root> <target>",
     ["ingest", "run", "{root}", "model=plain/1", "--source", "model={in}/m.safetensors", "--source-profile",
      "as-is/1", "--order", "{in}/order.json", "--rlimit-as-mb", str(1 << 26)]),
    ("ingest run <root>", ["ingest", "run", "{root}", "--source-plan", "{in}/source-plan.json"]),
    ("ingest-worker <root> <target>",
     ["ingest-worker", "{root}", "model=plain/1", "--source", "model={in}/m.safetensors", "--source-profile",
      "as-is/1", "--order", "{in}/order.json", "--session", "s"]),
    ("checkpoint reproduce <root> <header-diagnostic> <entries>",
     ["checkpoint", "reproduce", "{root}", "{in}/doc.json", "{in}/doc.json"]),
]
# `checkpoint write` makes the store it is given, as `store init` and `store ensure` do (whose line the
# `store info` row stands for); `home` only names a root.
MAKES_OR_NAMES = {"checkpoint write <root>", "home [<root>]"}


@pytest.fixture(scope="module")
def store_word_inputs(tmp_path_factory):
    """The files the store words read: a carrier with its order and source plan, a reclaim plan, a document."""
    d = tmp_path_factory.mktemp("inputs")
    carrier(d / "m.safetensors", {"a": ("U8", [300])})
    write_json(d / "order.json", [["model", "a"]])
    ok("ingest", "source-plan", "--carrier", d / "m.safetensors", "--out", d / "source-plan.json")
    (d / "reclaim.json").write_text('{"victims":[]}')
    (d / "doc.json").write_text("{}")
    (d / "empty").write_text("")
    return d


@pytest.mark.parametrize("root", ["typo/a/b", "."])
def test_a_word_given_no_store_refuses_and_makes_nothing(tmp_path, store_word_inputs, root):
    listed = run().stderr.split("\n")[3:-1]
    takes_root = {line.removeprefix("  qor ") for line in listed if "<root>" in line}
    assert {usage for usage, _ in STORE_WORDS} == takes_root - MAKES_OR_NAMES
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    # A missing root names it; the empty working folder is no store.
    said = (f"stat Store root {root}: No such file or directory" if root != "." else
            ". lacks a real repos/ namespace: not a Morvelin Store")
    for _, args in STORE_WORDS:
        argv = [a.format(root=root, **{"in": store_word_inputs}) for a in args]
        r = subprocess.run([os.path.abspath(QOR), *argv], cwd=cwd, capture_output=True, text=True)
        assert r.returncode == 1 and said in r.stdout + r.stderr, (argv, r.stdout, r.stderr)
        assert os.listdir(cwd) == [], (argv, os.listdir(cwd))
