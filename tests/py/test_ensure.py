"""`ensure` and `relieve` from Python against the loopback model hub of the
pull tests: the result and the events in phase order, two threads ensuring
one model (one leads, one joins, each object served once), a raising
progress callback, and the relief dict with and without pressure (a small
tmpfs is always short of its 1 GiB reserve)."""
import os
import threading
import time

import pytest

import morvelin._quill as q
from conftest import requests
from test_pull import MODEL, REF, Boom, Published

PHASES = ["resolving", "waiting", "collecting", "fetching"]
EVENT_KEYS = ["model", "step", "phase", "bytes_done", "bytes_total", "rate", "attempt"]
RESULT_KEYS = ["model", "release", "lane", "scope", "manifest", "manifest_length", "bytes_total", "bytes_held",
               "bytes_fetched", "bytes_cached", "cache_written_bytes", "collected_bytes", "attempts", "joined",
               "seconds"]


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    return Published(tmp_path_factory.mktemp("published") / "store")


def in_phase_order(events):
    ranks = [PHASES.index(e["phase"]) for e in events]
    return ranks == sorted(ranks)


def test_ensure_reports_phases_in_order_and_a_second_call_holds_everything(store, hub, published):
    url, name = published.serve(hub)
    events = []
    result = q.ensure(store, REF, hub=url, lane="main", step="warm", progress=events.append)
    assert list(result) == RESULT_KEYS
    assert {k: result[k] for k in ("model", "release", "lane", "scope", "manifest", "manifest_length")} == {
        "model": MODEL, "release": "1.0", "lane": "main", "scope": "runtime",
        "manifest": published.model.manifest_id, "manifest_length": published.manifest[1]}
    total = published.total
    assert (result["bytes_total"], result["bytes_held"], result["bytes_fetched"]) == (total, 0, total)
    assert (result["attempts"], result["joined"]) == (1, False)
    assert all(list(e) == EVENT_KEYS for e in events)
    assert events[0] == {"model": MODEL, "step": "warm", "phase": "resolving", "bytes_done": 0, "bytes_total": 0,
                         "rate": 0.0, "attempt": 0}
    assert in_phase_order(events) and {e["phase"] for e in events} == {"resolving", "fetching"}
    assert (events[-1]["bytes_done"], events[-1]["bytes_total"]) == (total, total)
    assert sorted(requests(hub, name)) == sorted(h for h, _ in published.objects + [published.manifest])

    served = requests(hub, name)
    again = q.ensure(store, MODEL, hub=url, lane="main")
    assert (again["bytes_held"], again["bytes_fetched"]) == (total, 0)
    assert requests(hub, name) == served


def test_two_threads_ensuring_one_model_share_one_flight(store, hub, published):
    slow = published.objects[0][0]
    url, name = published.serve(hub, faults={slow: ["slow"]}, stall_seconds=2)
    results, events = {}, {"leader": [], "joiner": []}

    def run(who):
        results[who] = q.ensure(store, REF, hub=url, lane="main", step=who, progress=events[who].append)

    leader = threading.Thread(target=run, args=("leader",))
    leader.start()
    # The leader holds its flight once it records its first progress; this
    # loop runs only because ensure gives the interpreter lock up.
    flights = os.path.join(store.root, "tmp", "ensure")
    while not any(n.endswith(".json") for n in (os.listdir(flights) if os.path.isdir(flights) else [])):
        assert leader.is_alive()
        time.sleep(0.01)
    joiner = threading.Thread(target=run, args=("joiner",))
    joiner.start()
    leader.join()
    joiner.join()
    assert (results["leader"]["joined"], results["joiner"]["joined"]) == (False, True)
    assert results["joiner"]["bytes_fetched"] == 0
    assert results["joiner"]["bytes_held"] == results["leader"]["bytes_total"]
    assert "waiting" in {e["phase"] for e in events["joiner"]}
    for who, seen in events.items():
        assert in_phase_order(seen) and {e["step"] for e in seen} == {who}
    assert sorted(requests(hub, name)) == sorted(h for h, _ in published.objects + [published.manifest])


def test_a_raising_callback_stops_ensure_before_any_fetch(store, hub, published):
    url, name = published.serve(hub)
    signal = q.PullCancellation()
    calls = []

    def progress(event):
        calls.append(event)
        raise Boom(len(calls))

    with pytest.raises(Boom) as raised:
        q.ensure(store, REF, hub=url, cancellation=signal, progress=progress)
    assert raised.value.args == (1,) and calls[0]["phase"] == "resolving"
    assert signal.cancelled
    assert requests(hub, name) == []


@pytest.mark.parametrize("call", [
    lambda store: q.ensure(store, REF, hub="http://127.0.0.1:1", keep="sha256:" + "0" * 64),
    lambda store: q.ensure(store, REF, hub="http://127.0.0.1:1", allowed_hosts="example.com"),
    lambda store: q.ensure(store, REF, hub="http://127.0.0.1:1", step=None),
    lambda store: q.ensure(store, REF, hub="http://127.0.0.1:1", cancellation=object()),
    lambda store: q.relieve(store, keep="sha256:" + "0" * 64),
])
def test_arguments_that_do_not_convert_raise_type_error(store, call):
    with pytest.raises(TypeError):
        call(store)


def test_an_unreadable_ca_file_is_refused_before_any_contact(store, tmp_path):
    with pytest.raises(q.IoFailed, match=f"read {tmp_path / 'none.pem'}: "):
        q.ensure(store, REF, hub="http://127.0.0.1:1", ca_file=tmp_path / "none.pem")


CA_CAP = 16 << 20


@pytest.mark.parametrize("kind", ["sparse", "endless"])
def test_a_ca_file_past_its_cap_is_refused_by_its_size(store, tmp_path, kind):
    """A CA bundle is read under its cap: a sparse file past it is refused by its size before a byte
    is read, /dev/zero after one byte past it, and nothing is contacted."""
    if kind == "sparse":
        path, size = tmp_path / "big.pem", 4 * CA_CAP
        with open(path, "wb") as f:
            f.truncate(size)
    else:
        path, size = "/dev/zero", CA_CAP + 1
    with pytest.raises(q.SizeCap) as info:
        q.ensure(store, REF, hub="http://127.0.0.1:1", ca_file=path)
    assert info.value.detail == f"read {path}: {size} bytes exceeds cap {CA_CAP}"


def relief_of(store, keep=()):
    r = q.relieve(store, keep=list(keep))
    assert list(r) == ["pressure", "collected_bytes", "capacity_bytes", "available_bytes", "unable"]
    return r


def test_relieve_without_pressure_ignores_a_malformed_keep(store):
    st = os.statvfs(store.root)
    capacity = st.f_frsize * st.f_blocks
    r = relief_of(store, ["not a manifest"])
    # Whatever disk the tests run on: the verdict follows its own numbers.
    pressed = r["available_bytes"] <= max(max(capacity // 50, 1 << 30), capacity // 10)
    assert r["capacity_bytes"] == capacity and r["pressure"] == pressed
    if not pressed:
        assert (r["collected_bytes"], r["unable"]) == (0, None)


@pytest.fixture
def small_store(small_volume):
    return q.Store.init(small_volume(16) / "store")


def test_relieve_under_pressure_collects_and_reports_a_malformed_keep(small_store, tmp_path):
    loose = tmp_path / "loose"
    loose.write_bytes(b"x" * 100_000)
    small_store.put_file(loose)
    r = relief_of(small_store)
    assert r["pressure"] is True and r["capacity_bytes"] == 16 << 20
    assert (r["collected_bytes"], r["unable"]) == (100_000, None)
    # The target (over 1 GiB free) is out of reach, so the pass reaches the
    # eviction of cached repositories, the only step that reads `keep`.
    r = relief_of(small_store, ["sha256:" + "0" * 64, "not a manifest"])
    assert (r["pressure"], r["collected_bytes"]) == (True, 0)
    assert r["unable"] == 'MALFORMED_DIGEST: protected manifest: "not a manifest" is not 64 lowercase hex'
