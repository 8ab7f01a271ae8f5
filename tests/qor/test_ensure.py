"""`qor ensure` and `qor pressure` against the scenario hub of the pull
tests: two processes ensuring one model share one transfer, a SIGKILLed
leader is taken over, a silent hub and refusals end in one "ensure.refused"
line, a pull that stops landing objects ends STALLED, and every line is
checked against its template."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import QOR, run
from test_pull import MODEL, gets, hub, register, resident, source  # noqa: F401 (fixtures)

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
    assert sorted(os.listdir(os.path.join(store, "tmp", "ensure"))) == [manifest["sha256"] + ".lock", "admission.lock"]

    again = subprocess.run(ensure_cmd(store, url), capture_output=True, text=True)
    progress, result = result_of(again.stdout)
    first_fetch = next(m for m in progress if m["phase"] == "fetching")
    assert (first_fetch["done"], first_fetch["attempt"]) == (str(total), "1")
    assert (result["bytes_held"], result["bytes_fetched"], result["attempts"]) == (total, 0, 1)
    assert sorted(gets(hub, name)) == sorted(files)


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
