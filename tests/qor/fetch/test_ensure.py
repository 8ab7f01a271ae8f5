"""`qor ensure` and `qor pressure` against the scenario hub of the pull
tests: two processes ensuring one model share one transfer, a SIGKILLed
leader is taken over, a silent hub and refusals end in one "ensure.refused"
line, a pull that stops landing objects ends STALLED, and every line is
checked against its template; on a nearly full filesystem, admission evicts
a cached repository but never one `--keep` names."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import QOR, blob_path, ok, run
from test_pull import MODEL, gets, hub, make_source, register, resident, source  # noqa: F401 (fixtures)

U = r"(0|[1-9][0-9]*)"
PROGRESS = re.compile(r'\{"event":"ensure\.progress","model":"acme/tiny","step":"(?P<step>([^"\\]|\\.)*)",'
                      r'"phase":"(?P<phase>resolving|waiting|collecting|fetching)","bytes_done":(?P<done>' + U +
                      r'),"bytes_total":(?P<total>' + U + r'),"rate":(0|[1-9][0-9]*)\.[0-9],"attempt":(?P<attempt>' +
                      U + r')\}')
RESULT = re.compile(r'\{"event":"ensure\.result","model":"acme/tiny","release":"1\.0","lane":"main",'
                    r'"scope":"runtime","manifest":"sha256:[0-9a-f]{64}","manifest_length":' + U +
                    r',"bytes_total":' + U + r',"bytes_held":' + U + r',"bytes_fetched":' + U + r',"bytes_cached":' +
                    U + r',"cache_written_bytes":' + U + r',"collected_bytes":' + U + r',"attempts":' + U +
                    r',"joined":(true|false),"seconds":' + U + r'\.[0-9]{3}\}')
REFUSED = re.compile(r'\{"event":"ensure\.refused","code":"(?P<code>[A-Z_]+)","resumable":(?P<resumable>true|false),'
                     r'"detail":"(?P<detail>([^"\\]|\\.)*)","model":"acme/tiny","step":"(?P<step>([^"\\]|\\.)*)"\}')


def lines(out):
    """Every line matched against the templates: (progress events, the last line's match)."""
    rows = out.splitlines()
    assert rows, out
    progress = [PROGRESS.fullmatch(line) for line in rows[:-1]]
    assert all(progress), out
    last = RESULT.fullmatch(rows[-1]) or REFUSED.fullmatch(rows[-1])
    assert last, rows[-1]
    return progress, last


def ensure_cmd(store, url, *extra):
    return [QOR, "ensure", store, f"{MODEL}@1.0", "--hub", url, "--lane", "main", *extra]


def result_of(out):
    progress, _ = lines(out)
    return progress, json.loads(out.splitlines()[-1])


def flight_record(store):
    d = os.path.join(store, "tmp", "ensure")
    for name in os.listdir(d) if os.path.isdir(d) else []:
        if name.endswith(".json"):
            try:
                with open(os.path.join(d, name)) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
    return None


def wait_until(cond, proc):
    while not cond():
        assert proc.poll() is None, proc.communicate()
        time.sleep(0.02)


def test_ensure_reports_its_phases_and_a_second_run_fetches_nothing(store, hub, source):
    _, manifest, refs, files = source
    url, name = register(hub, source)
    r = subprocess.run(ensure_cmd(store, url, "--step", 'warm "up"\n'), capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    progress, result = result_of(r.stdout)
    assert [m["phase"] for m in progress][:1] == ["resolving"]
    assert {m["phase"] for m in progress} <= {"resolving", "fetching"}
    # The step text cannot end a line or forge another.
    assert all(m["step"] == r'warm \"up\"\u000a' for m in progress)
    total = sum(x["length"] for x in refs) + manifest["length"]
    assert progress[-1]["done"] == progress[-1]["total"] == str(total)
    assert (result["manifest"], result["bytes_total"], result["joined"]) == ("sha256:" + manifest["sha256"], total,
                                                                             False)
    assert result["bytes_fetched"] == total and result["attempts"] == 1
    assert sorted(gets(hub, name)) == sorted(files)
    assert os.listdir(os.path.join(store, "tmp", "ensure")) == []
    assert {"ensure-" + manifest["sha256"] + ".lock", "ensure-admission.lock"} <= set(
        os.listdir(os.path.join(store, "tmp", "locks")))

    again = subprocess.run(ensure_cmd(store, url), capture_output=True, text=True)
    progress, result = result_of(again.stdout)
    first_fetch = next(m for m in progress if m["phase"] == "fetching")
    assert (first_fetch["done"], first_fetch["attempt"]) == (str(total), "1")
    assert (result["bytes_held"], result["bytes_fetched"], result["attempts"]) == (total, 0, 1)
    assert sorted(gets(hub, name)) == sorted(files)


# ramfs and a tmpfs of size=0 count no blocks: admission finds room for the model there, where 0
# bytes available once read as a full disk.
@pytest.mark.parametrize("kind", ["ramfs", "tmpfs size=0"])
def test_ensure_admits_a_model_on_a_filesystem_that_counts_no_blocks(mounted, hub, source, kind):
    if kind == "ramfs":
        point = mounted("unbounded", fstype="ramfs", device="ramfs", private=True)
    else:
        point = mounted("unbounded", "size=0", private=True)
    store = point / "store"
    assert run("store", "init", store).returncode == 0
    _, manifest, refs, _ = source
    url, _ = register(hub, source)
    r = subprocess.run(ensure_cmd(store, url), capture_output=True, text=True)
    assert r.returncode == 0 and r.stderr == "", (r.stdout, r.stderr)
    _, result = result_of(r.stdout)
    assert result["bytes_fetched"] == sum(x["length"] for x in refs) + manifest["length"]


def test_two_ensures_share_one_transfer(store, hub, source):
    _, _, refs, files = source
    url, name = register(hub, source, faults={refs[0]["sha256"]: ["slow"]}, stall_seconds=2)
    leader = subprocess.Popen(ensure_cmd(store, url), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until(lambda: flight_record(store) is not None, leader)
    joiner = subprocess.Popen(ensure_cmd(store, url), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    outs = [p.communicate() for p in (leader, joiner)]
    assert [p.returncode for p in (leader, joiner)] == [0, 0], outs
    (_, led), (waits, joined) = (result_of(out) for out, _ in outs)
    assert (led["joined"], joined["joined"]) == (False, True)
    assert joined["bytes_fetched"] == 0 and joined["bytes_held"] == led["bytes_total"]
    waiting = [m for m in waits if m["phase"] == "waiting"]
    assert waiting and all(m["total"] == str(led["bytes_total"]) for m in waiting), "the leader's record"
    assert sorted(gets(hub, name)) == sorted(files), "every object served once"


def test_a_killed_leader_is_taken_over_by_the_waiting_process(store, hub, source, tmp_path):
    _, _, refs, files = source
    victim = refs[-1]["sha256"]
    url, name = register(hub, source, faults={victim: ["slow"]}, stall_seconds=60)
    leader = subprocess.Popen(ensure_cmd(store, url, "--streams", "1", "--streams-start", "1"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # One stream takes objects in digest order: the victim, last, is
        # asked only once every other blob has landed.
        wait_until(lambda: victim in gets(hub, name), leader)
        seen = tmp_path / "joiner.out"
        with open(seen, "w") as f:
            joiner = subprocess.Popen(ensure_cmd(store, url), stdout=f, stderr=subprocess.PIPE, text=True)
        wait_until(lambda: '"phase":"waiting"' in seen.read_text(), joiner)
    finally:
        leader.send_signal(signal.SIGKILL)
        leader.wait()
    _, err = joiner.communicate()
    out = seen.read_text()
    assert joiner.returncode == 0, (out, err)
    _, result = result_of(out)
    assert result["joined"] is True
    assert result["bytes_fetched"] == next(r["length"] for r in refs if r["sha256"] == victim)
    served = gets(hub, name)
    assert served.count(victim) == 2 and sorted(set(served)) == sorted(files)
    assert resident(store, source) == {r["sha256"] for r in refs}


REFUSALS = [
    # (hub scenario, code, resumable)
    ("silent", "HUB_UNREACHABLE", "true"),
    ("unauth", "CREDENTIAL_REQUIRED", "false"),
    ("missing", "REF_NOT_FOUND", "true"),
]


@pytest.mark.parametrize("scenario, code, resumable", REFUSALS)
def test_a_refused_resolution_is_one_refused_line(store, hub, scenario, code, resumable):
    # The silent hub never answers: the client's silence bound at this
    # resolution ends the resolution, with no deadline given.
    r = subprocess.run(ensure_cmd(store, f"{hub}/{scenario}", "--sample-seconds", "0.05", "--step", "s"),
                       capture_output=True, text=True)
    assert r.returncode == 1 and r.stderr == "", r.stderr
    progress, last = lines(r.stdout)
    assert progress and all(m["phase"] == "resolving" for m in progress)
    assert (last["code"], last["resumable"], last["step"]) == (code, resumable, "s")


def test_pulls_retry_while_objects_land_then_stall_and_final_refusals_end_at_once(store, hub, source):
    _, _, refs, files = source
    victim = refs[len(refs) // 2]["sha256"]
    url, name = register(hub, source, faults={victim: ["403"] * 2000})
    r = subprocess.run(ensure_cmd(store, url, "--sample-seconds", "0.05"), capture_output=True, text=True)
    assert r.returncode == 1, r.stdout
    _, last = lines(r.stdout)
    assert (last["code"], last["resumable"]) == ("STALLED", "true")
    m = re.fullmatch(r"no object landed for [0-9]+\.[0-9] s over ([0-9]+) attempt\(s\), past the 0\.3 s floor: "
                     r"TRANSFER_FAILED: .*", last["detail"])
    assert m, last["detail"]
    assert 1 <= int(m.group(1)) <= gets(hub, name).count(victim), "every attempt asked for the victim again"
    assert victim not in resident(store, source)

    url, name = register(hub, source, faults={victim: ["redirect"]})
    r = subprocess.run(ensure_cmd(store, url, "--sample-seconds", "0.05"), capture_output=True, text=True)
    _, last = lines(r.stdout)
    assert (r.returncode, last["code"], last["resumable"]) == (1, "REDIRECT_REFUSED", "false")
    assert gets(hub, name).count(victim) == 1, "one attempt, one ask"


def test_usage_and_pressure_lines(store, tmp_path):
    r = run("ensure", tmp_path / "nowhere", "acme/tiny")
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "--hub <base-url> is required\n")
    r = run("ensure", tmp_path / "nowhere", "acme/tiny", "--hub", "http://127.0.0.1:1")
    assert r.returncode == 1 and REFUSED.fullmatch(r.stdout.rstrip("\n")), r.stdout
    r = run("ensure", store, "acme/tiny", "--hub", "http://127.0.0.1:1", "--credential-file", tmp_path / "none")
    _, last = lines(r.stdout)
    assert (last["code"], last["resumable"]) == ("IO_FAILED", "true")
    assert last["detail"].startswith(f"read {tmp_path / 'none'}: ")

    r = run("pressure", store)
    st = os.statvfs(store)
    assert r.returncode == 0, r.stdout
    doc = json.loads(r.stdout)
    assert r.stdout == ('{"event":"pressure","pressure":%s,"collected_bytes":%d,"capacity_bytes":%d,'
                        '"available_bytes":%d,"unable":null}\n' % (
                            "true" if doc["pressure"] else "false", doc["collected_bytes"],
                            st.f_frsize * st.f_blocks, doc["available_bytes"]))
    r = run("pressure", tmp_path / "nowhere")
    assert r.returncode == 1 and re.fullmatch(r'\{"event":"pressure\.refused","code":"[A-Z_]+","detail":".*"\}\n',
                                              r.stdout), r.stdout
    # A flag the word does not take ends in its refused line too, never on standard error.
    r = run("pressure", store, "--bogus")
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == ('{"event":"pressure.refused","code":"UNKNOWN_FIELD",'
                        '"detail":"unknown flag --bogus for qor pressure <root>"}\n')


BAD_FLAGS = [
    (["--bogus"], "UNKNOWN_FIELD", "unknown flag --bogus for qor ensure <root> <ref>"),
    (["--streams", "12x"], "NUMBER_RANGE", '--streams takes an unsigned decimal number, not \\"12x\\"'),
    (["--allow-local", "0"], "UNKNOWN_FIELD", '--allow-local takes no value, or 1 or true; not \\"0\\"'),
    (["--lane"], "MISSING_FIELD", "--lane needs a value"),
]


@pytest.mark.parametrize("flags, code, detail", BAD_FLAGS)
def test_a_command_line_the_word_cannot_run_ends_in_its_refused_line(store, flags, code, detail):
    # A refused line always exits 1, whatever refused: a supervisor reads
    # the status as the kind of the last line.
    r = run("ensure", store, "acme/tiny@1.0", "--hub", "http://127.0.0.1:1", "--step", "s", *flags)
    assert (r.returncode, r.stderr) == (1, ""), r.stderr
    assert r.stdout == ('{"event":"ensure.refused","code":"%s","resumable":false,"detail":"%s","model":"acme/tiny",'
                        '"step":"s"}\n' % (code, detail))
    # Without a hub the usage line comes first, whatever flag is bad too.
    r = run("ensure", store, "acme/tiny@1.0", "--step", "s", *flags)
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "--hub <base-url> is required\n")


def on_disk(length, block=4096):
    return -(-length // block) * block


def test_keep_spares_the_cached_repository_eviction_would_take_first(tmp_path, hub, source, mounted):
    # A real filesystem just over the 1 GiB reserve; the image is sparse and
    # the filler below is allocated, never written, so neither costs bytes.
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(1536 << 20)
    made = subprocess.run(["mkfs.ext4", "-q", "-m", "0", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"cannot make an ext4 image: {made.stderr.strip()}")
    point = mounted("disk", "loop", fstype="ext4", device=str(image))
    store = point / "store"
    ok("store", "init", store)

    # Two repositories the hub delivered, so both are pure cache copies;
    # "acme/big" frees more and is the one eviction would choose first.
    cached = {"acme/big": make_source(tmp_path / "big", scale=4),
              "acme/small": make_source(tmp_path / "small", scale=8)}
    for model, src in cached.items():
        url, _ = register(hub, src, model=model)
        r = subprocess.run([QOR, "ensure", store, f"{model}@1.0", "--hub", url, "--lane", "main"],
                           capture_output=True, text=True)
        assert r.returncode == 0 and json.loads(r.stdout.splitlines()[-1])["event"] == "ensure.result", r.stdout

    def closure(src):
        _, manifest, refs, _ = src
        return {r["sha256"]: r["length"] for r in refs} | {manifest["sha256"]: manifest["length"]}

    big, small, wanted = closure(cached["acme/big"]), closure(cached["acme/small"]), closure(source)
    gain = {name: sum(on_disk(n) for h, n in c.items() if h not in other and h not in wanted)
            for name, c, other in (("acme/big", big, small), ("acme/small", small, big))}
    assert gain["acme/big"] > gain["acme/small"] > 1 << 20, gain

    # Leave the model's bytes above the reserve, short by half of what
    # evicting the smaller repository frees.
    st = os.statvfs(point)
    reserve = max(st.f_frsize * st.f_blocks // 50, 1 << 30)
    leave = reserve + sum(on_disk(n) for n in wanted.values()) - gain["acme/small"] // 2
    fd = os.open(point / "filler", os.O_CREAT | os.O_WRONLY, 0o600)
    try:
        os.posix_fallocate(fd, 0, st.f_bavail * st.f_frsize - leave)
    finally:
        os.close(fd)

    url, _ = register(hub, source)
    kept = cached["acme/big"][1]["sha256"]
    r = subprocess.run(ensure_cmd(store, url, "--keep", f"sha256:{kept}"), capture_output=True, text=True)
    assert r.returncode == 0, r.stdout
    progress, result = result_of(r.stdout)
    assert "collecting" in {m["phase"] for m in progress}
    assert result["collected_bytes"] >= gain["acme/small"] // 2
    assert resident(store, source) == {x["sha256"] for x in source[2]}
    assert all(os.path.exists(blob_path(store, h)) for h in big if h != kept), "the kept model stays whole"
    assert not any(os.path.exists(blob_path(store, h)) for h in small if h not in big and h not in wanted)
    assert (store / "repos" / "acme" / "big.json").exists()
    assert not (store / "repos" / "acme" / "small.json").exists()
