"""`pull` from Python against a loopback model hub: the report, progress
calls, a second pull that fetches nothing, cancellation before and during a
pull (from another Python thread, which can only run if the pull gives the
interpreter lock up), a progress callback that raises, and argument faults."""
import pathlib
import threading
import time

import pytest

import morvelin._quill as q
from ckpt import Checkpoint
from conftest import blob_path, register, requests

MODEL = "acme/tiny"
REF = f"{MODEL}@1.0"


class Published:
    """A checkpoint in a source store and what a hub needs to serve it."""

    def __init__(self, root):
        store = q.Store.init(root)
        comps = {"unet": [("w", bytes(range(16))), ("big", bytes(range(256)) * 12)], "vae": [("d", b"\x07" * 1200)]}
        self.model = Checkpoint(store, comps, segment=1000)
        m = self.model
        self.manifest = (m.hex, len(m.manifest))
        self.objects = sorted({m.header_ref, *m.objects})
        self.files = {h: str(blob_path(store, h)) for h, _ in self.objects}
        self.files[m.hex] = str(pathlib.Path(store.root, "manifests", m.hex[:2], m.hex[2:4], m.hex + ".json"))
        self.total = self.manifest[1] + sum(n for _, n in self.objects)

    def serve(self, hub, **kw):
        return register(hub, MODEL, self.manifest, self.objects, self.files, **kw)


@pytest.fixture(scope="module")
def published(tmp_path_factory):
    return Published(tmp_path_factory.mktemp("published") / "store")


def test_pull_reports_in_order_and_a_second_pull_fetches_nothing(store, hub, published):
    url, name = published.serve(hub)
    calls = []
    report = q.pull(store, url, REF, lane="main", streams=1, streams_start=1,
                    progress=lambda done, total: calls.append((done, total)))
    ids = ["sha256:" + h for h, _ in published.objects] + [published.model.manifest_id]
    assert list(report) == ["ref", "model", "release", "lane", "manifest", "session", "store", "streams", "declared",
                            "held", "fetched", "bytes_moved", "bytes_held", "bytes_total", "durability", "presence"]
    assert {k: report[k] for k in ("ref", "model", "release", "lane", "manifest", "session", "store")} == {
        "ref": REF, "model": MODEL, "release": "1.0", "lane": "main", "manifest": published.model.manifest_id,
        "session": "pull-" + published.model.hex[:12], "store": store.root}
    n = len(ids)
    assert (report["declared"], report["held"], report["fetched"]) == (n, 0, n)
    assert (report["bytes_moved"], report["bytes_held"], report["bytes_total"]) == (published.total, 0,
                                                                                    published.total)
    assert list(report["durability"]) == ["class", "filesystem", "syncs", "sync_seconds"]
    assert report["presence"] == dict.fromkeys(sorted(ids), "absent") and sorted(report["presence"]) == sorted(ids)
    # One call for the plan, then one per object landed, rising to the total.
    assert calls[0] == (0, published.total) and calls[-1] == (published.total, published.total)
    assert len(calls) == n + 1 and [d for d, _ in calls] == sorted({d for d, _ in calls})
    for h, _ in published.objects:
        assert blob_path(store, h).read_bytes() == pathlib.Path(published.files[h]).read_bytes()

    fetched = requests(hub, name)
    calls.clear()
    again = q.pull(store, url, REF, lane="main", session="again",
                   progress=lambda done, total: calls.append((done, total)))
    assert (again["fetched"], again["bytes_moved"], again["session"]) == (0, 0, "again")
    assert (again["held"], again["bytes_held"]) == (again["declared"], again["bytes_total"])
    assert set(again["presence"].values()) <= {"recorded", "rehashed"}
    assert calls == [(published.total, published.total)]
    assert requests(hub, name) == fetched


def test_an_already_cancelled_signal_fetches_nothing(store, hub, published):
    url, name = published.serve(hub)
    signal = q.PullCancellation()
    assert signal.cancelled is False
    signal.cancel()
    signal.cancel()
    assert signal.cancelled is True
    with pytest.raises(q.TransferFailed, match="the pull was cancelled by its caller"):
        q.pull(store, url, REF, lane="main", cancellation=signal)
    assert requests(hub, name) == []


def test_cancel_from_another_thread_stops_a_stalled_pull_and_a_rerun_finishes(store, hub, published):
    victim = max([h for h, _ in published.objects] + [published.model.hex])
    url, name = published.serve(hub, faults={victim: ["stall"]}, stall_seconds=120)
    signal = q.PullCancellation()

    def canceller():
        # Polls over HTTP from Python: it runs only while the pull has
        # given the interpreter lock up.
        while victim not in requests(hub, name):
            time.sleep(0.02)
        signal.cancel()

    t = threading.Thread(target=canceller)
    t.start()
    # One stream walks the objects in digest order, so the stalled one is
    # asked last; without the cancel the pull would wait out the stall. A
    # waiting read looks at the signal once a sample: half a second, not the
    # default five, keeps the stall (patience 3 s) longer than the canceller.
    with pytest.raises(q.TransferFailed, match="the pull was cancelled by its caller"):
        q.pull(store, url, REF, lane="main", streams=1, streams_start=1, cancellation=signal, sample_seconds=0.5)
    t.join()
    before = len(requests(hub, name))
    report = q.pull(store, url, REF, lane="main")
    assert requests(hub, name)[before:] == [victim]
    assert report["fetched"] == 1 and report["presence"]["sha256:" + victim] == "absent"


class Boom(Exception):
    pass


def test_a_raising_progress_callback_stops_the_pull_and_leaves_the_signal_set(store, hub, published):
    url, _ = published.serve(hub)
    signal = q.PullCancellation()
    calls = []

    def progress(done, total):
        calls.append(done)
        if len(calls) >= 2:
            raise Boom(len(calls))

    with pytest.raises(Boom) as raised:
        q.pull(store, url, REF, lane="main", streams=1, streams_start=1, cancellation=signal, progress=progress)
    assert raised.value.args == (2,)
    assert signal.cancelled
    # The first exception wins, and nothing the pull admitted is lost.
    report = q.pull(store, url, REF, lane="main")
    assert report["held"] >= 1 and report["held"] + report["fetched"] == report["declared"]


@pytest.mark.parametrize("kw, error, match", [
    ({"allowed_hosts": "example.com"}, TypeError, "allowed_hosts"),
    ({"lane": None}, TypeError, "lane"),
    ({"credential": None}, TypeError, "credential"),
    ({"session": None}, TypeError, "session"),
    ({"cancellation": object()}, TypeError, "cancellation"),
    ({"timeout": "soon"}, TypeError, "timeout"),
    ({"streams": -1}, OverflowError, "^argument 'streams': -1 is less than the minimum 0$"),
    ({"credential": "token abc"}, q.CredentialRequired, ""),
])
def test_arguments_that_do_not_convert_are_refused_before_any_contact(store, hub, published, kw, error, match):
    url, name = published.serve(hub)
    with pytest.raises(error, match=match):
        q.pull(store, url, REF, **kw)
    assert requests(hub, name, "POST") == []


def test_a_hub_without_a_host_is_refused(store):
    with pytest.raises(q.Refusal):
        q.pull(store, "http://", REF)
