"""`qor ingest run` and `qor ingest-worker` over sources these tests write: the isolated launch (both
tiers, as root and as an unprivileged uid, the child's limits and namespaces seen from outside while
it runs), the limits biting, the worker's progress pipe going away, a killed worker resumed, and a
closed source plan of a diffusers-style folder run through it."""
import errno
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

import pytest

from conftest import QOR, ok, run
from safetensors_files import bank_profile, carrier, pair, source_plan, write_json  # noqa: F401

# A sanitizer build maps terabytes of shadow memory: the tests that are not about the address-space
# limit give it 64 TiB, which is still a finite limit.
AS = ("--rlimit-as-mb", str(1 << 26))
AS_BYTES = (1 << 26) << 20
FSIZE_BYTES = 65536 << 20
NOBODY = 65534


def sanitized():
    """Whether this qor carries AddressSanitizer, whose shadow memory needs terabytes of address space."""
    with open(QOR, "rb") as f:
        return b"__asan_init" in f.read()


def model(dirpath, tensors, payload=True):
    """A safetensors file of U8 tensors (name to element count) with distinct bytes, and its order."""
    tensors = {k: ("U8", [n]) for k, n in tensors.items()}
    payloads = {k: os.urandom(n) for k, (_, [n]) in tensors.items()} if payload else None
    path = carrier(os.path.join(dirpath, "m.safetensors"), tensors, payloads=payloads)
    order = write_json(os.path.join(dirpath, "order.json"), [["model", k] for k in tensors])
    return ["model=plain/1", "--source", f"model={path}", "--source-profile", "as-is/1", "--order", order]


def init(root, user=None):
    r = subprocess.run(as_user(user, [QOR, "store", "init", root]), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return root


def as_user(user, argv):
    return argv if user is None else ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups", *argv]


def observed(stdout, name):
    return int(re.search(rf"^  {name} +(\d+)$", stdout, re.M).group(1))


def header_of(stdout):
    return re.search(r"^candidate    header (sha256:[0-9a-f]{64})$", stdout, re.M).group(1)


@pytest.fixture
def shared_dir():
    """A scratch directory that an unprivileged uid can use too: sticky, as a store may sit in a
    folder others may write only where nobody can take its name away."""
    d = tempfile.mkdtemp(prefix="mv-run-")
    os.chmod(d, 0o1777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def limits_of(pid):
    rows = {}
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            for name in ("Max address space", "Max file size", "Max core file size"):
                if line.startswith(name):
                    rows[name] = line[len(name):].split()[:2]
    return rows


def started_worker(proc):
    """The lines a run printed up to its worker's pid, and that pid, once the
    pid has become the worker itself; a run that ended first fails with what
    it said."""
    seen = []
    for line in proc.stdout:
        seen.append(line)
        if line.startswith("worker       pid "):
            break
    else:
        pytest.fail(f"no worker started: {seen}, {proc.communicate(timeout=120)}")
    pid = int(seen[-1].split()[-1])
    wait_for_worker(pid, proc)
    return seen, pid


def wait_for_worker(pid, proc):
    """Waits until `pid` has become the worker itself (past any unshare in
    front of it); a run that ended first fails with what it said."""
    # Making a network namespace can take a loaded machine well over a second: the wait is
    # bounded by a deadline, not by a count of looks.
    until, argv = time.monotonic() + 60, []
    while time.monotonic() < until:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except FileNotFoundError:
            pytest.fail(f"the worker ended before it was seen: {proc.communicate(timeout=120)}")
        if argv[0] != b"unshare" and b"ingest-worker" in argv:
            return
        time.sleep(0.001)
    pytest.fail(f"the worker never started: /proc/{pid}/cmdline still {argv}")


def uids_of(pid):
    """The real, effective, saved and filesystem user ids of process `pid`."""
    with open(f"/proc/{pid}/status") as f:
        return [int(u) for line in f if line.startswith("Uid:") for u in line.split()[1:]]


# (who runs it, whose store it is): root's worker in another user's store is that user's.
RUNNERS = [(None, None), (NOBODY, NOBODY), (None, NOBODY)]


@pytest.mark.parametrize("user,owner", RUNNERS, ids=["root", "nobody", "root in nobody's store"])
@pytest.mark.parametrize("tier", [1, 2])
def test_the_worker_runs_inside_the_limits_and_namespaces_of_its_tier(shared_dir, user, owner, tier):
    root = init(os.path.join(shared_dir, "store"), owner)
    args = model(shared_dir, {"a": 4096, "b": 100})
    # The worker reads its config from a pipe and so waits there, alive, until the test has looked.
    fifo = os.path.join(shared_dir, "config.fifo")
    os.mkfifo(fifo, 0o666)
    extra = ["--no-netns"] if tier == 1 else []
    argv = as_user(user, [QOR, "ingest", "run", root, *args, "--config", f"cfg={fifo}", *AS, *extra])
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen, pid = started_worker(proc)
    try:
        assert limits_of(pid) == {"Max address space": [str(AS_BYTES)] * 2,
                                  "Max file size": [str(FSIZE_BYTES)] * 2,
                                  "Max core file size": ["0", "0"]}
        mine, its = os.readlink("/proc/self/ns/net"), os.readlink(f"/proc/{pid}/ns/net")
        assert (mine != its) == (tier == 2)
        assert uids_of(pid) == [owner or 0] * 4
    finally:
        with open(fifo, "w") as f:
            f.write('{"b": 2, "a": 1}')
    out, err = proc.communicate(timeout=120)
    out = "".join(seen) + out
    assert proc.returncode == 0, (out, err)
    kib = f"as {AS_BYTES // 1024} KiB, fsize {FSIZE_BYTES // 1024} KiB"
    assert (f"isolation    tier 2 \u2014 netns + rlimits ({kib})" if tier == 2 else
            f"isolation    tier 1 \u2014 separate process + rlimits ({kib}); no netns, as --no-netns asks") in out
    assert observed(out, "isolation_tier") == tier
    assert re.search(r"^worker exited 0 in \d+\.\ds$", out, re.M)


OWNER = 1234
# What the owner tries on the worker that root started as it, run as the owner: each is what it
# got, "read" or the errno of the refusal.
OWNER_LOOKS = r"""
import ctypes, json, os, sys
pid, said = int(sys.argv[1]), {}
for name, look in (("environ", lambda p: open(p, "rb").read()), ("mem", lambda p: os.close(os.open(p, os.O_RDONLY))),
                   ("cwd", os.listdir)):
    try:
        look(f"/proc/{pid}/{name}")
        said[name] = "read"
    except OSError as e:
        said[name] = e.errno
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
if libc.ptrace(16, pid, None, None) == 0:  # PTRACE_ATTACH
    said["ptrace"] = "attached"
    libc.ptrace(17, pid, None, None)  # PTRACE_DETACH
else:
    said["ptrace"] = ctypes.get_errno()
print(json.dumps(said))
"""
REFUSED = {"environ": errno.EACCES, "mem": errno.EACCES, "cwd": errno.EACCES, "ptrace": errno.EPERM}


def fields_of(pid):
    """/proc/<pid>/stat's fields after the command name: state, ppid, pgrp, session, tty_nr, ..."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def gids_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return [int(g) for line in f if line.startswith("Gid:") for g in line.split()[1:]]


@pytest.mark.parametrize("tier,streams", [(1, "terminal"), (2, "file")],
                         ids=["tier 1, root on a terminal", "tier 2, root's streams a file of its own"])
def test_root_s_worker_in_a_user_s_store_holds_nothing_of_root_s(shared_dir, tier, streams):
    """Root's run, on a terminal of its own or writing to a file only root may open, with a secret in
    its environment and a descriptor it was given without close-on-exec, starts the worker of uid 1234's
    store: the worker has only the environment it reads, /dev/null and the run's two pipes, no terminal,
    a session of its own, the owner's ids alone, and the owner can neither read it nor attach to it."""
    root = init(os.path.join(shared_dir, "store"), OWNER)
    args = model(shared_dir, {"a": 4096})
    fifo = os.path.join(shared_dir, "config.fifo")
    os.mkfifo(fifo, 0o666)
    # Root's working folder, open to all, in a folder of root's alone: nobody else may reach it.
    private = tempfile.mkdtemp(prefix="mv-root-")
    work = os.path.join(private, "work")
    os.mkdir(work, 0o755)
    secret = os.open(os.path.join(work, "secret"), os.O_RDWR | os.O_CREAT, 0o600)
    if streams == "terminal":
        master, stream = os.openpty()
        own_terminal = {"preexec_fn": lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)}
    else:
        master, stream = None, os.open(os.path.join(work, "log"), os.O_RDWR | os.O_CREAT, 0o600)
        own_terminal = {}
    env = {**os.environ, "ROOT_SECRET": "hub-token-xyz", "QOR_CREDENTIAL": "hf_root_token", "MORVELIN_LOCK_WAIT": "7"}
    extra = ["--no-netns"] if tier == 1 else []
    proc = subprocess.Popen([QOR, "ingest", "run", root, *args, "--config", f"cfg={fifo}", *AS, *extra],
                            stdin=stream, stdout=subprocess.PIPE, stderr=stream, text=True, env=env,
                            pass_fds=(secret,), cwd=work, start_new_session=True, **own_terminal)
    seen, pid = started_worker(proc)
    # Looked at once it waits for its config, past its start and whatever its start opens.
    config = blocked_on_config(fifo, proc)
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if v)
        links = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        runs = {os.readlink(f"/proc/{proc.pid}/fd/{fd}") for fd in os.listdir(f"/proc/{proc.pid}/fd")}
        stat = fields_of(pid)
        looks = subprocess.run(as_user(OWNER, [sys.executable, "-c", OWNER_LOOKS, str(pid)]),
                               capture_output=True, text=True)
        facts = {
            "environment": environ,
            "standard input": links.get(0),
            # Pipes the run itself reads, one for each stream.
            "standard output and error": [links.get(1, "").startswith("pipe:") and links.get(1) in runs,
                                          links.get(2, "").startswith("pipe:") and links.get(2) in runs,
                                          links.get(1) != links.get(2)],
            # Nothing else but what it opened of its own inputs.
            "other descriptors": sorted(v for fd, v in links.items()
                                        if fd > 2 and not v.startswith(os.path.realpath(shared_dir) + "/")),
            "terminal": stat[4],
            "a session of its own": stat[3] == str(pid),
            "ids": (uids_of(pid), gids_of(pid)),
            "the owner's looks": json.loads(looks.stdout or "null") or looks.stderr,
        }
        assert facts == {
            "environment": {b"MORVELIN_LOCK_WAIT": b"7"},
            "standard input": "/dev/null",
            "standard output and error": [True, True, True],
            "other descriptors": [],
            "terminal": "0",
            "a session of its own": True,
            "ids": ([OWNER] * 4, [OWNER] * 4),
            "the owner's looks": REFUSED,
        }
    finally:
        os.write(config, b'{"a": 1}')
        os.close(config)
        out, _ = proc.communicate(timeout=120)
        if master is None:
            said = os.pread(stream, 1 << 16, 0).decode(errors="replace")
        else:
            os.set_blocking(master, False)
            try:
                said = os.read(master, 1 << 16).decode(errors="replace")
            except OSError:
                said = ""
            os.close(master)
        os.close(stream)
        os.close(secret)
        shutil.rmtree(private, ignore_errors=True)
    assert proc.returncode == 0, ("".join(seen) + out, said)
    assert observed(out, "isolation_tier") == tier


@pytest.mark.parametrize("sig,whom", [(signal.SIGINT, "group"), (signal.SIGTERM, "run")],
                         ids=["interrupt to the run's group", "termination to the run alone"])
def test_a_signal_that_ends_the_run_ends_its_worker(tmp_path, sig, whom):
    """The worker has a session of its own, out of reach of the terminal's signals to the run's
    process group: the run passes an interrupt, a quit, a hangup or a termination on to it."""
    root = init(str(tmp_path / "store"))
    fifo = str(tmp_path / "config.fifo")
    os.mkfifo(fifo)
    proc = subprocess.Popen([QOR, "ingest", "run", root, *model(str(tmp_path), {"a": 300}), "--config",
                             f"cfg={fifo}", *AS, "--no-netns"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    _, pid = started_worker(proc)

    def gone():
        try:
            return fields_of(pid)[0] in ("Z", "X")
        except FileNotFoundError:
            return True
    try:
        (os.killpg if whom == "group" else os.kill)(proc.pid, sig)
        proc.communicate(timeout=120)
        assert proc.returncode == -sig
        deadline = time.monotonic() + 60
        while not gone() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert gone()
    finally:
        if not gone():
            os.kill(pid, signal.SIGKILL)


def test_the_recorded_tier_is_what_the_worker_could_see(tmp_path):
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "unshare").write_text("#!/bin/sh\nexit 1\n")
    (fake / "unshare").chmod(0o755)
    no_unshare = {**os.environ, "PATH": f"{fake}:{os.environ['PATH']}"}
    cases = [
        # (word, flags after the source, environment, the tier printed and why it has no netns, the tier recorded)
        ("run", [*AS], no_unshare, (1, "no netns on this host"), 1),
        # The user's claim is not forwarded: the run hands over what it set up.
        ("run", [*AS, "--no-netns", "--isolation-tier", "2"], None, (1, "no netns, as --no-netns asks"), 1),
        # By hand, without limits, the worker sees no isolation at all, whatever it is told.
        ("worker", ["--isolation-tier", "2"], None, None, 0),
    ]
    for i, (word, flags, env, printed, recorded) in enumerate(cases):
        root = init(str(tmp_path / f"store{i}"))
        d = tmp_path / f"src{i}"
        d.mkdir()
        words = ["ingest", "run", root] if word == "run" else ["ingest-worker", root]
        r = run(*words, *model(str(d), {"a": 300}), *flags, env=env)
        assert r.returncode == 0, (word, r.stdout, r.stderr)
        if printed is not None:
            tier, why = printed
            assert re.search(rf"^isolation    tier {tier} .*; {re.escape(why)}$", r.stdout, re.M), r.stdout
        assert observed(r.stdout, "isolation_tier") == recorded, (word, flags)


@pytest.mark.parametrize("elements,limit_mb,passes", [
    (1 << 20, 1, True),            # a segment of exactly the file-size limit
    ((1 << 20) + 1, 1, False),     # one byte past it
    (4096, 4, False),              # an address space too small to start in
], ids=["fsize-at", "fsize-past", "as-small"])
def test_the_limits_bite(tmp_path, elements, limit_mb, passes):
    root = init(str(tmp_path / "store"))
    limit = ["--rlimit-fsize-mb", str(limit_mb), *AS] if limit_mb == 1 else ["--rlimit-as-mb", str(limit_mb)]
    r = run("ingest", "run", root, *model(str(tmp_path), {"big": elements}, payload=False), *limit)
    if passes:
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert observed(r.stdout, "bytes_written") == elements
    else:
        assert r.returncode == 1
        assert re.search(r"^worker exited (Some\(\d+\)|None) \u2014 ", r.stderr, re.M), r.stderr
        assert not re.search(r"^candidate    header", r.stdout, re.M)


def test_a_worker_whose_reader_is_gone_stops_and_keeps_its_candidate(tmp_path):
    root = init(str(tmp_path / "store"))
    proc = subprocess.Popen([QOR, "ingest-worker", root, *model(str(tmp_path), {"a": 300}), "--session", "s1",
                             "--progress"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=120) == 1
    assert err.endswith("worker: the supervising run is gone; stopping \u2014 the candidate stays resumable\n"), err
    assert (tmp_path / "store" / "tmp" / "ingest" / "s1" / "session.json").is_file()


def test_a_killed_worker_resumes_to_the_same_header(tmp_path):
    args = model(str(tmp_path), {f"t{i}": 200_000 + i for i in range(6)})
    fresh = ok("ingest", "run", init(str(tmp_path / "fresh")), *args, *AS)
    root = init(str(tmp_path / "store"))
    proc = subprocess.Popen([QOR, "ingest-worker", root, *args, "--progress"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    # Killed at its first progress line: mid-conversion, with the journal of what it wrote so far.
    for line in proc.stdout:
        if line.startswith(b"progress\t"):
            break
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert proc.returncode == -signal.SIGKILL
    resumed = ok("ingest", "run", root, *args, *AS)
    assert header_of(resumed.stdout) == header_of(fresh.stdout)
    session = re.search(r"^session      (\S+)$", resumed.stdout, re.M).group(1)
    docs = tmp_path / "store" / "tmp" / "ingest" / session
    for name in ("receipt.json", "stamp.json", "subject.json", "profile.json"):
        json.loads((docs / name).read_text())


def stored_objects(root):
    """Every object file of a store, by its path below the root."""
    return sorted(str(p.relative_to(root)) for top in ("blobs", "manifests") for p in Path(root, top).rglob("*")
                  if p.is_file())


def test_a_candidate_keeps_what_it_needs_through_a_catalog_rebuild(tmp_path):
    """A catalog that is set aside and written again from the repository files has lost the holds of
    the candidate's operation: what its record names still keeps every object it needs from
    collection, and the candidate still installs."""
    root = init(str(tmp_path / "store"))
    r = ok("ingest", "run", root, *model(str(tmp_path), {"a": 7000}), *AS)
    session = re.search(r"^session      (\S+)$", r.stdout, re.M).group(1)
    objects = stored_objects(root)
    db = Path(root, "morvelin.sqlite")
    db.write_bytes(b"X" + db.read_bytes()[1:])
    ok("store", "rebuild", root, "--sqlite", db)
    assert ok("gc", root).stdout.startswith("reclaimed 0 B in 0 objects, ")
    assert stored_objects(root) == objects
    ok("ingest", "install", root, session, "acme", "model", "v1", "main")


def closed_plan(pair):
    """The closed source plan of the pair's carriers, banked under a registry of its own: its path."""
    d = pair["dir"]
    registry = str(d / "registry.json")
    assert bank_profile(pair, registry).returncode == 0
    plan_path = str(d / "plan.json")
    assert source_plan(pair, registry, "--out", plan_path).returncode == 0
    return plan_path


def test_a_closed_source_plan_runs_with_an_order_file_of_its_own(pair):
    d = pair["dir"]
    plan_path = closed_plan(pair)
    plan = json.load(open(plan_path))
    root = init(str(d / "store"))
    # A link planted at the name every run of this plan once shared must be neither followed nor
    # removed.
    tmp = d / "store" / "tmp"
    tmp.mkdir(exist_ok=True)
    victim = d / "victim"
    victim.write_text("keep")
    planted = tmp / f"source-plan-{plan['session']}.order.json"
    os.symlink(victim, planted)
    r = run("ingest", "run", root, "--source-plan", plan_path, "--tenant", "ignored")
    assert re.search(rf"^session      {plan['session']}$", r.stdout, re.M)
    # The plan's worker runs under the default limits: no flag of the caller's confines it otherwise.
    assert "(as 2097152 KiB, fsize 67108864 KiB)" in r.stdout, r.stdout
    assert victim.read_text() == "keep" and planted.is_symlink()
    assert sorted(p.name for p in tmp.iterdir() if p.name.startswith("source-plan-")) == [planted.name]
    if sanitized():
        # An instrumented worker's shadow memory alone is far past 2 GiB of address space.
        assert r.returncode == 1 and re.search(r"^worker exited ", r.stderr, re.M), (r.stdout, r.stderr)
    else:
        assert r.returncode == 0, (r.stdout, r.stderr)
        assert observed(r.stdout, "tensors") == 5


def order_files(root):
    return {p.name for p in (Path(root) / "tmp").iterdir() if p.name.startswith("source-plan-")}


def full_pipe():
    """A pipe (read end, write end) whose buffer is already full: a process writing to it waits at
    its first write that reaches the pipe, as long as the read end stays open and unread."""
    out, into = os.pipe()
    os.set_blocking(into, False)
    try:
        while True:
            os.write(into, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(into, True)
    return out, into


def parked_plan_run(root, plan_path):
    """A `qor ingest run --source-plan` parked with its order file made: its standard output is a pipe
    that is already full, so its first write, before any worker starts, waits. The process, the read
    end of its pipe (kept open, so that the write waits instead of failing) and the file's name."""
    before = order_files(root)
    out, into = full_pipe()
    proc = subprocess.Popen([QOR, "ingest", "run", root, "--source-plan", plan_path], stdout=into,
                            stderr=subprocess.DEVNULL)
    os.close(into)
    deadline = time.monotonic() + 120
    while not order_files(root) - before:
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            pytest.fail(f"the run never made its order file: {proc.wait()}")
        time.sleep(0.01)
    [name] = order_files(root) - before
    return proc, out, name


REAPERS = {
    "reap": (("reap", "{root}"), lambda out, name: out.splitlines()[0] == (
        "reap: removed 1 orphaned temps, kept 1 with a live writer")),
    "gc": (("gc", "{root}", "--json"), lambda out, name: json.loads(out)["scratch_reaped"] == 1),
    "ingest reap": (("ingest", "reap", "{root}"), lambda out, name: (
        f"removed      tmp/{name} (the order file of a source-plan run that is gone)\n") in out),
}


@pytest.mark.parametrize("reaper", REAPERS)
def test_a_killed_source_plan_run_leaves_its_order_file_to_the_reapers(pair, reaper):
    """A run killed before it could delete its order file leaves it in the store's `tmp`; each word
    that reaps dead writers' temporaries removes it and counts it, and leaves a live run's alone."""
    plan_path = closed_plan(pair)
    root = init(str(pair["dir"] / "store"))
    killed, killed_out, gone = parked_plan_run(root, plan_path)
    killed.send_signal(signal.SIGKILL)
    killed.wait()
    os.close(killed_out)
    live, live_out, kept = parked_plan_run(root, plan_path)
    try:
        assert order_files(root) == {gone, kept}
        words, said = REAPERS[reaper]
        r = run(*(w.format(root=root) for w in words))
        assert r.returncode == 0 and said(r.stdout, gone), (r.stdout, r.stderr)
        assert order_files(root) == {kept}
    finally:
        live.send_signal(signal.SIGKILL)
        live.wait()
        os.close(live_out)
    r = run(*(w.format(root=root) for w in REAPERS["reap"][0]))
    assert r.stdout.splitlines()[0] == "reap: removed 1 orphaned temps, kept 0 with a live writer"
    assert order_files(root) == set()


@pytest.mark.parametrize("word", ["run", "worker"])
def test_a_session_name_outside_the_grammar_is_refused_before_anything_starts(tmp_path, word):
    root = init(str(tmp_path / "store"))
    args = model(str(tmp_path), {"a": 300})
    for name in ["..", ".", "a/b", "../../escape"]:
        words = ["ingest", "run", root] if word == "run" else ["ingest-worker", root]
        r = run(*words, *args, *(AS if word == "run" else ()), "--session", name)
        assert r.returncode == 1 and r.stderr.startswith("REFUSED KEY_GRAMMAR: "), (name, r.stderr)
        assert "worker       pid" not in r.stdout
    assert not (tmp_path / "store" / "tmp" / "ingest").exists()
    assert not (tmp_path / "escape").exists()


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files)


# A part of at most 256 B is inline; a larger one holds a reference per 64 MiB segment it begins. The
# tensors are sparse zeros: only headers are read before the border decides.
SEGMENT = 64 << 20


@pytest.mark.parametrize("sizes, over", [
    ([257] * 65_536, None),
    ([257] * 65_536 + [256] * 8, None),
    ([257] * 65_535 + [SEGMENT], None),
    ([257] * 65_537, "t65536"),
    ([257] * 65_535 + [SEGMENT + 1], "t65535"),
], ids=["at-cap", "at-cap-with-inline", "at-cap-with-a-segment", "one-over", "one-over-by-a-second-segment"])
def test_a_model_over_the_reference_cap_is_refused_before_anything_is_written(tmp_path, sizes, over):
    root = init(str(tmp_path / "store"))
    args = model(str(tmp_path), {f"t{i:05}": n for i, n in enumerate(sizes)}, payload=False)
    carrier_path = args[2].split("=", 1)[1]
    plan = run("ingest", "plan", *args)
    if over is None:
        assert plan.returncode == 0, plan.stderr
        assert f"declared     {sum(sizes)} B will be written\n" in plan.stdout
        return
    said = f"REFUSED TOTAL_REFS_CAP: model/{over}#value: whole-document reference total passes 65536\n"
    assert (plan.returncode, plan.stderr) == (1, said)
    r = run("ingest", "source-plan", "--carrier", carrier_path, "--out", tmp_path / "plan.json")
    assert (r.returncode, r.stderr) == (1, said) and not (tmp_path / "plan.json").exists()
    before = tree(root)
    r = run("ingest", "run", root, *args, *AS)
    assert (r.returncode, r.stderr) == (1, said)
    assert "worker       pid" not in r.stdout
    # No object, candidate, journal or temporary file.
    assert tree(root) == before


def components_model(dirpath, components):
    """A safetensors carrier per component (key to U8 element count, sparse zeros), named after its
    component, the run's arguments and the carriers' paths."""
    args, paths, order = [",".join(f"{c}=plain/1" for c in components)], [], []
    for component, tensors in components.items():
        path = carrier(os.path.join(dirpath, f"{component}.safetensors"), {k: ("U8", [n]) for k, n in tensors.items()})
        args += ["--source", f"{component}={path}"]
        paths.append(path)
        order += [[component, k] for k in tensors]
    args += ["--source-profile", "as-is/1", "--order", write_json(os.path.join(dirpath, "order.json"), order)]
    return args, paths


CAP = 64 << 20
# A tensor of one U8 with a key of 256 B or more takes 21 B and its key in the header; a component of
# 256 tensors or more takes 7 B besides them, one of fewer than 24 takes 5 B.
TENSOR, COMPONENT, SMALL_COMPONENT = 21, 7, 5


def header_length(root, stdout):
    [blob] = Path(root, "blobs").rglob(header_of(stdout)[len("sha256:"):])
    return blob.stat().st_size


def keys_totalling(prefix, count, total):
    """`count` distinct keys whose lengths add up to `total`."""
    base, extra = divmod(total, count)
    return [f"{prefix}{i:05}".ljust(base + (i < extra), "k") for i in range(count)]


def header_sized(tmp_path, over):
    """Five components of one-byte tensors whose header is the cap exactly, or one byte more: the
    parts around the tensors measured on a one-tensor model's header, the tensors counted."""
    small = tmp_path / "small"
    small.mkdir()
    args, _ = components_model(str(small), {"c0": {"k" * 300: 1}})
    root = init(str(small / "store"))
    around = header_length(root, ok("ingest", "run", root, *args, *AS).stdout) - SMALL_COMPONENT - TENSOR - 300
    count = 5 * 3300
    keys = keys_totalling("t", count, CAP + over - around - 5 * COMPONENT - count * TENSOR)
    return {f"c{c}": {k: 1 for k in keys[c::5]} for c in range(5)}


JOURNAL_SEGMENTS = 660


def journal_key(over):
    """The key of one tensor of whole 64 MiB segments whose journal line is the longest a journal
    takes, or one byte more: the line measured as the journal writes it, the key making up the rest."""
    refs = ",".join(f'{{"length":{SEGMENT},"sha256":"{"0" * 64}"}}' for _ in range(JOURNAL_SEGMENTS))
    line = (f'{{"component":"model","key":"","part":{{"dtype":"U8","segments":[{refs}],'
            f'"shape":[{JOURNAL_SEGMENTS * SEGMENT}]}},"role":"value"}}')
    return "j" * (65_535 + over - len(line))


# Each cap the run meets on the whole model: a model just over it, and one just under it. Where the model
# is quick to handle, the source plan is asked too and the one under the cap is run; the others are
# planned (storing them takes minutes, or 41 GiB) and the source plan, which plans alike, is not asked.
CAPS = {
    "header-size": (header_sized, "SIZE_CAP: part.inline: encoded header exceeds 67108864 bytes", False),
    "tensor-count": (lambda tmp_path, over: {"c0": {f"a{i}": 1 for i in range(50_000 + over)},
                                             "c1": {f"b{i}": 1 for i in range(50_000)}},
                     "COUNT_CAP: tensor count over cap", False),
    "component-count": (lambda tmp_path, over: {f"c{i:03}": {"t": 1} for i in range(256 + over)},
                        "EMPTY_COMPONENTS: components count 257 out of bounds", True),
    "component-name": (lambda tmp_path, over: {"c" * (128 + over): {"t": 1}, "d": {"t": 1}},
                       "KEY_GRAMMAR: component: name length 129 out of bounds", True),
    "key-grammar": (lambda tmp_path, over: {"model": {"k y" if over else "k_y": 1}},
                    'KEY_GRAMMAR: tensor key: "k y" leaves the ASCII name grammar', True),
    "journal-line": (lambda tmp_path, over: {"model": {journal_key(over): JOURNAL_SEGMENTS * SEGMENT}},
                     f"COUNT_CAP: model/{journal_key(1)}#value: journal record exceeds its cap", False),
}


@pytest.mark.parametrize("over", [1, 0], ids=["over", "under"])
@pytest.mark.parametrize("cap", CAPS)
def test_every_cap_of_the_written_model_is_met_before_anything_is_written(tmp_path, cap, over):
    make, said, quick = CAPS[cap]
    args, paths = components_model(str(tmp_path), make(tmp_path, over))
    plan = run("ingest", "plan", *args)
    if not over:
        assert plan.returncode == 0, plan.stderr
        if quick:
            root = init(str(tmp_path / "store"))
            r = run("ingest", "run", root, *args, *AS)
            assert r.returncode == 0, r.stderr
        return
    said = f"REFUSED {said}\n"
    assert (plan.returncode, plan.stderr) == (1, said)
    if quick:
        # It names its components after the carriers' files, and a single one "model".
        r = run("ingest", "source-plan", *(a for p in paths for a in ("--carrier", p)), "--out", tmp_path / "plan.json")
        assert r.returncode == 1 and r.stderr.startswith(said.split(":")[0] + ":"), r.stderr
        assert not (tmp_path / "plan.json").exists()
    root = init(str(tmp_path / "store"))
    before = tree(root)
    r = run("ingest", "run", root, *args, *AS)
    assert (r.returncode, r.stderr) == (1, said)
    assert "worker       pid" not in r.stdout
    # No object, candidate, journal or temporary file.
    assert tree(root) == before


@pytest.mark.parametrize("name, said", [
    ("n" * 129, "REFUSED KEY_GRAMMAR: config: name length 129 out of bounds\n"),
    ("n" * 128, None),
], ids=["over", "under"])
def test_a_config_the_header_cannot_hold_is_refused_before_any_object_is_written(tmp_path, name, said):
    """The configs a run is given go into the header besides what planning priced: the worker meets
    the caps again with them before it makes its candidate."""
    root = init(str(tmp_path / "store"))
    before = tree(root)
    config = write_json(tmp_path / "config.json", {"a": 1})
    r = run("ingest-worker", root, *model(str(tmp_path), {"a": 300}), "--session", "s1", "--config", f"{name}={config}")
    if said is None:
        assert r.returncode == 0, r.stderr
        assert stored_objects(root)
        return
    assert (r.returncode, r.stderr) == (1, said)
    # No object, candidate, journal or temporary file.
    assert tree(root) == before


def test_a_run_whose_worker_refuses_its_config_says_no_candidate_was_made(tmp_path):
    """The worker meets a config the header cannot hold before it makes its candidate, so the run's
    closing line claims no candidate to reap; one left by an earlier run of the session is named."""
    root = init(str(tmp_path / "store"))
    config = write_json(tmp_path / "config.json", {"a": 1})
    args = [*model(str(tmp_path), {"a": 300}), "--session", "s1", "--no-netns", *AS]
    refusal = "REFUSED KEY_GRAMMAR: config: name length 129 out of bounds\n"
    r = run("ingest", "run", root, *args, "--config", f"{'n' * 129}={config}")
    assert (r.returncode, r.stderr) == (1, refusal + "worker exited Some(1) \u2014 no candidate was made and nothing "
                                                      "installed\n")
    assert not (tmp_path / "store" / "tmp" / "ingest" / "s1").exists()
    # A worker stopped at its first report, its candidate open, then killed: the candidate stays.
    rd, w = full_pipe()
    worker = subprocess.Popen([QOR, "ingest-worker", root, *model(str(tmp_path), {"a": 300}), "--session", "s1",
                               "--progress"], stdout=w, stderr=subprocess.DEVNULL)
    os.close(w)
    record = tmp_path / "store" / "tmp" / "ingest" / "s1" / "session.json"
    try:
        deadline = time.monotonic() + 60
        while not record.exists() and time.monotonic() < deadline:
            assert worker.poll() is None, worker.returncode
            time.sleep(0.05)
    finally:
        worker.kill()
        worker.wait()
        os.close(rd)
    r = run("ingest", "run", root, *args, "--config", f"{'n' * 129}={config}")
    assert (r.returncode, r.stderr) == (1, refusal + "worker exited Some(1) \u2014 the candidate stays reapable and "
                                                      "nothing installed\n")


def blocked_on_config(fifo, proc):
    """Once the worker `proc` waits for its config on `fifo`: the write end, held open so that it keeps waiting.
    (A writer's non-blocking open succeeds only once a reader has the pipe open.)"""
    while proc.poll() is None:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.01)
    pytest.fail(f"the worker ended before it opened its config: {proc.returncode}")


def test_progress_given_to_the_run_reaches_the_worker_once(tmp_path):
    root = init(str(tmp_path / "store"))
    fifo = str(tmp_path / "config.fifo")
    os.mkfifo(fifo)
    proc = subprocess.Popen([QOR, "ingest", "run", root, *model(str(tmp_path), {"a": 300}), "--config",
                             f"cfg={fifo}", *AS, "--no-netns", "--progress"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    seen, pid = started_worker(proc)
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        argv = f.read().rstrip(b"\0").split(b"\0")
    fd = blocked_on_config(fifo, proc)
    os.write(fd, b'{"a": 1}')
    os.close(fd)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, (out, err)
    assert argv.count(b"--progress") == 1 and argv[-1] == b"--progress", argv


def test_reap_names_what_it_leaves_alone(tmp_path):
    root = init(str(tmp_path / "store"))
    # The worker's progress goes to a pipe already full, so it stops at its first report with its
    # candidate open, alive, until the test lets it go.
    r, w = full_pipe()
    worker = subprocess.Popen([QOR, "ingest-worker", root, *model(str(tmp_path), {"a": 300}), "--session", "busy",
                               "--progress"], stdout=w, stderr=subprocess.DEVNULL)
    os.close(w)
    # Not a candidate of any writer: a directory without a session record, its name on one line.
    os.makedirs(os.path.join(root, "tmp", "ingest", "stray\nname"))
    left = "left         stray\\nname (not a candidate of a dead ingest writer \u2014 untouched)\n"
    live = ("live         busy (its writer is alive \u2014 left as it is)\n" + left +
            "0 reaped, 1 live, 0 released manifests (unchanged by reaping)\n")
    try:
        # Reaping leaves a live writer's candidate alone, so it may ask before the candidate is there.
        deadline = time.monotonic() + 60
        # A writer is live from its operation's row on, before its candidate has a folder: the kill
        # below must find the candidate whole.
        record = os.path.join(root, "tmp", "ingest", "busy", "session.json")
        while ((said := ok("ingest", "reap", root).stdout) != live or not os.path.exists(record)) \
                and time.monotonic() < deadline:
            assert worker.poll() is None, worker.returncode
            time.sleep(0.05)
        assert said == live
    finally:
        worker.kill()
        worker.wait()
        os.close(r)
    assert ok("ingest", "reap", root).stdout == (
        "reaped       busy\n" + left + "1 reaped, 0 live, 0 released manifests (unchanged by reaping)\n")
    assert sorted(os.listdir(os.path.join(root, "tmp", "ingest"))) == ["stray\nname"]


def test_a_keeper_that_cannot_publish_its_link_says_why(tmp_path):
    args = model(str(tmp_path), {"a": 300, "b": 200})

    def convert(name, blocked=None):
        root, cache = str(tmp_path / f"store-{name}"), tmp_path / f"cache-{name}"
        ok("store", "init", root, "--repo-cache", cache)
        if blocked:
            # The path the journal link is published at, taken by a directory: the cache cannot take it.
            (cache / "blobs" / blocked[:2] / blocked[2:4] / blocked).mkdir(parents=True)
        return ok("ingest-worker", root, *args, "--session", "s1").stdout

    first = convert("first")
    link = re.search(r"^chain        sha256:([0-9a-f]{64}) links 1 ", first, re.M).group(1)
    assert "keeper" not in first
    out = convert("blocked", blocked=link)
    assert not re.search(r"^chain ", out, re.M), out
    assert re.search(r"^keeper       REFUSED [A-Z_]+: .*sha256:" + link + r".* \u2014 the chain stops at its last "
                     r"link; the conversion goes on$", out, re.M), out
    assert re.search(r"^candidate    header sha256:", out, re.M)
