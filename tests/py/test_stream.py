"""Read plans and slot streaming into caller-owned buffers."""
import os
import threading
import time

import numpy as np
import pytest

import morvelin._quill as q
from ckpt import Checkpoint
from conftest import progress_during

MiB = 1 << 20


@pytest.fixture
def model(make_model):
    return make_model()


# -- plan() and Plan ---------------------------------------------------------------


def test_plan_items(model):
    p = q.plan(model.header, model.traversal(), window=600)
    assert type(p) is q.Plan and p.order == "construction"
    items = p.items()
    assert [(i["what"], i["len"]) for i in items] == [
        ("unet/w#data", 16), ("unet/big#data", 600), ("unet/big#data", 400), ("unet/big#data", 600),
        ("unet/big#data", 400), ("unet/big#data", 600), ("unet/big#data", 400), ("vae/d#data", 600),
        ("vae/d#data", 400), ("vae/d#data", 200)]
    assert items[0] == {"what": "unet/w#data", "dest_off": 0, "len": 16, "source": "inline"}
    seg = model.segments[("unet", "big")][0]
    assert items[2] == {"what": "unet/big#data", "dest_off": 616, "len": 400, "source": "object",
                        "object": "sha256:" + seg[0], "object_length": 1000, "off": 600}
    assert len(p) == 10 and p.bytes == 4216 and p.io_bytes == 4200 and p.inline_parts == 1
    whole = q.plan(model.header, model.traversal(), window=0)
    assert len(whole) == 6
    assert len(q.plan(model.header, model.traversal())) == 6  # 16 MiB windows hold whole segments


def test_plan_scope_and_traversal(model):
    rev = list(reversed(model.traversal()))
    assert [i["what"] for i in q.plan(model.header, rev, window=0).items()][0] == "vae/d#data"
    vae = q.plan(model.header, [("vae", "d")], ["vae"])
    assert {i["what"] for i in vae.items()} == {"vae/d#data"}
    cases = [
        (model.traversal()[:2], None, "omits 1 tensor"),
        ([], [], "declares no requested component"),
        ([("vae", "d")], ["vae", "vae"], "requested components repeat"),
        ([("vae", "d")], ["text"], "which this header does not carry"),
        ([("vae", "d"), ("vae", "d")], ["vae"], "or names it twice"),
    ]
    for traversal, components, words in cases:
        with pytest.raises(q.TraversalIncomplete) as info:
            q.plan(model.header, traversal, components)
        assert words in info.value.detail
    with pytest.raises(TypeError, match="'components'"):
        q.plan(model.header, model.traversal(), "vae")
    with pytest.raises(TypeError, match="'traversal'"):
        q.plan(model.header, [["unet", "w"]])
    with pytest.raises(TypeError, match="'header'"):
        q.plan(bytearray(model.header), model.traversal())
    with pytest.raises(q.Refusal):
        q.plan(model.header[:-1], model.traversal())


def test_select_and_batches(model):
    p = q.plan(model.header, model.traversal(), window=600)
    big = p.select(["unet/big#data"])
    assert [i["dest_off"] for i in big.items()] == [0, 600, 1000, 1600, 2000, 2600]
    assert big.bytes == big.io_bytes == 3000 and big.inline_parts == 0
    assert len(p.select([])) == 0
    with pytest.raises(q.DuplicateKey) as info:
        p.select(["vae/d#data", "vae/d#data"])
    assert info.value.detail == 'read selection repeats "vae/d#data"'
    with pytest.raises(q.MissingField) as info:
        p.select(["vae/x#data"])
    assert info.value.detail == 'read plan has no part "vae/x#data"'
    with pytest.raises(TypeError, match="'whats'"):
        p.select("vae/d#data")
    assert p.batches(0) == len(p) == 10
    assert p.batches(1000) == 5 and p.batches(10 ** 9) == 1
    assert len(p) == 10  # a Plan never changes


# -- stream -----------------------------------------------------------------------


def collect(lease, plan, slots, readers=4, keep=False):
    """Streams and returns (result, bytes in plan order, batches)."""
    got, batches = [], []

    def on_batch(batch):
        batches.append(batch)
        got.append(bytes(memoryview(slots[batch.slot]).cast("B")[:batch.nbytes]))
        if not keep:
            assert batch.release() is True

    result = lease.stream(plan, slots, on_batch, readers)
    return result, b"".join(got), batches


@pytest.mark.parametrize("make", [bytearray, lambda n: np.empty(n, dtype=np.uint8),
                                  lambda n: memoryview(bytearray(n))], ids=["bytearray", "numpy", "memoryview"])
def test_stream_delivers_the_plan_in_order(store, model, make):
    p = q.plan(model.header, model.traversal(), window=600)
    slots = [make(1100) for _ in range(3)]
    with store.acquire_vasktensors(model.hex) as lease:
        result, data, batches = collect(lease, p, slots)
    assert data == model.whole()
    assert list(result) == ["items", "bytes", "io_bytes", "readers", "slots", "elapsed_ms"]
    assert result["items"] == 10 and result["bytes"] == 4216 and result["io_bytes"] == 4200
    assert result["readers"] == 4 and result["slots"] == 3  # the number asked for, however many ran
    assert [b.index for b in batches] == list(range(p.batches(1100)))
    first = batches[0]
    assert first.items() == [{"what": "unet/w#data", "off": 0, "len": 16, "io": False},
                             {"what": "unet/big#data", "off": 16, "len": 600, "io": True},
                             {"what": "unet/big#data", "off": 616, "len": 400, "io": True}]
    assert first.nbytes == 1016 and first.io_bytes == 1000 and first.released
    assert repr(first) == f"<morvelin.Batch 0 slot={first.slot} 1016 B released>"
    assert sum(b.nbytes for b in batches) == p.bytes
    assert first.release() is False


def test_stream_arguments(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    with store.acquire_vasktensors(model.hex) as lease:
        result, data, _ = collect(lease, p, [bytearray(4000)], readers=0)
        assert result["readers"] == 1 and data == model.whole()
        with pytest.raises(TypeError, match="'plan'"):
            lease.stream(p.items(), [bytearray(10)], print)
        with pytest.raises(TypeError, match="'on_batch'"):
            lease.stream(p, [bytearray(4000)], None)
        with pytest.raises(TypeError, match="'slots'"):
            lease.stream(p, 4000, print)
        with pytest.raises(TypeError):
            lease.stream(p, bytearray(4000), print)  # a sequence of ints, none a buffer
        with pytest.raises(OverflowError):
            lease.stream(p, [bytearray(4000)], print, -1)
        with pytest.raises(q.BufferSize):
            lease.stream(p, [bytes(4000)], print)


@pytest.mark.parametrize("slots, message", [
    ([], "a slot ring needs at least one slot"),
    ([bytearray(8 * MiB), bytearray(16 * MiB)], f"every slot must be the same non-zero length; got [{8 * MiB}, {16 * MiB}]"),
    ([bytearray(0)], "every slot must be the same non-zero length; got [0]"),
    ([bytearray(999)], "one plan item is 1000 B and the slot is 999 B — a slot cannot hold a single item; "
                       "use a larger slot or a smaller transfer window"),
])
def test_stream_slot_refusals(store, model, slots, message):
    p = q.plan(model.header, model.traversal(), window=0)
    called = []
    with store.acquire_vasktensors(model.hex) as lease:
        with pytest.raises(q.BufferSize) as info:
            lease.stream(p, slots, called.append)
    assert info.value.detail == message and called == []


def test_stream_refuses_overlapping_or_repeated_slots(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    one = bytearray(4000)
    backing = np.zeros(8000, dtype=np.uint8)
    with store.acquire_vasktensors(model.hex) as lease:
        for slots in ([one, one], [backing[:4000], backing[3999:7999]], [one, memoryview(one)]):
            with pytest.raises(q.BufferSize, match="overlap in memory"):
                lease.stream(p, slots, print)
        result, data, _ = collect(lease, p, [backing[:4000], backing[4000:]])
        assert data == model.whole()


def test_slot_starved(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    assert p.batches(2100) == 3
    slots = [bytearray(2100), bytearray(2100)]
    with store.acquire_vasktensors(model.hex) as lease:
        with pytest.raises(q.SlotStarved) as info:
            collect(lease, p, slots, keep=True)
        assert info.value.detail == (
            "batch 2 cannot start: all 2 slots are outstanding with the consumer and no reader is in flight — "
            "a slot returns to the ring only when the caller releases it")
        assert lease.live


def test_on_batch_exception_stops_the_stream(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    kept = []

    def on_batch(batch):
        kept.append(batch)
        if batch.index == 1:
            raise ValueError("device copy failed")

    with store.acquire_vasktensors(model.hex) as lease:
        with pytest.raises(ValueError, match="^device copy failed$"):
            lease.stream(p, [bytearray(3000) for _ in range(4)], on_batch)
        assert lease.live and [b.index for b in kept] == [0, 1]
        assert not kept[0].released and kept[0].release() is True


def test_stream_reads_only_what_the_lease_pins(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    first = model.segments[("unet", "big")]
    with store.acquire("m", [model.header_ref] + first) as lease:
        seen = []
        with pytest.raises(q.LeaseNotCovered):
            lease.stream(p, [bytearray(1100) for _ in range(2)], lambda b: (seen.append(b.index), b.release()))
        assert seen == [0, 1, 2]  # the batches of "unet", then the first of "vae" fails


def test_empty_plan_streams_nothing(store, model):
    p = q.plan(model.header, model.traversal()).select([])
    with store.acquire_vasktensors(model.hex) as lease:
        result = lease.stream(p, [bytearray(16)], lambda b: pytest.fail("called"))
    assert result["items"] == 0 and result["bytes"] == 0


def test_released_lease_refuses_after_slot_conversion(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    lease = store.acquire_vasktensors(model.hex)
    lease.release()
    with pytest.raises(q.BufferSize):
        lease.stream(p, [bytes(3000)], print)
    with pytest.raises(q.LeaseRevoked):
        lease.stream(p, [bytearray(3000)], print)


def run_with_deadline(fn, seconds=20):
    """Runs fn on a thread; fails instead of hanging if it does not finish."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B902 - handed to the test thread
            out["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "the call did not return"
    if "error" in out:
        raise out["error"]
    return out.get("value")


def test_calls_on_the_streaming_lease_from_on_batch_refuse_at_once(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    h, n = model.segments[("vae", "d")][0]
    answers = []
    with store.acquire_vasktensors(model.hex) as lease:
        def on_batch(batch):
            for call in (lambda: lease.read_into(h, n, 0, n, bytearray(n)), lambda: lease.bytes,
                         lambda: lease.release(), lambda: lease.recheck(),
                         lambda: lease.stream(p, [bytearray(4000)], print),
                         lambda: lease.__exit__(None, None, None)):
                with pytest.raises(q.LockContended):
                    call()
            answers.append((lease.live, lease.receipts, batch.release()))

        result = run_with_deadline(lambda: lease.stream(p, [bytearray(4000)], on_batch))
        assert result["items"] == 6 and answers == [(True, [], True)] * 2
        assert lease.bytes > 0  # usable again once the stream returned


def test_release_from_another_thread_waits_for_the_stream(store, model):
    p = q.plan(model.header, model.traversal(), window=0)
    lease = store.acquire_vasktensors(model.hex)
    started, order = threading.Event(), []

    def on_batch(batch):
        started.set()
        time.sleep(0.05)
        order.append(("batch", batch.index))
        batch.release()

    def releaser():
        started.wait()
        lease.release()
        order.append(("released", None))

    t = threading.Thread(target=releaser)
    t.start()
    result = lease.stream(p, [bytearray(1200)], on_batch)
    t.join(20)
    assert not t.is_alive()
    assert result["items"] == 6
    assert order == [("batch", i) for i in range(p.batches(1200))] + [("released", None)]
    assert not lease.live


def test_many_threads_stream_their_own_leases(store, model):
    p = q.plan(model.header, model.traversal(), window=500)
    errors = []

    def worker():
        try:
            for _ in range(5):
                with store.acquire_vasktensors(model.hex) as lease:
                    _, data, _ = collect(lease, p, [np.empty(1000, dtype=np.uint8) for _ in range(3)], readers=2)
                    assert data == model.whole()
        except BaseException as e:  # noqa: B902
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == [] and not any(t.is_alive() for t in threads)


def test_a_long_stream_lets_python_threads_run(store):
    data = os.urandom(MiB) * 96
    m = Checkpoint(store, {"c": [("t", data)]}, segment=16 * MiB)
    p = q.plan(m.header, m.traversal())
    slots = [np.empty(16 * MiB, dtype=np.uint8) for _ in range(2)]
    with store.acquire_vasktensors(m.hex) as lease:
        def streams():
            # Long enough for the sleeper to have had many chances to wake,
            # however fast this machine streams from its page cache.
            until = time.perf_counter() + 0.3
            for _ in range(1000):
                lease.stream(p, slots, lambda b: b.release())
                if time.perf_counter() >= until:
                    break
        ratio, elapsed = progress_during(streams)
    assert elapsed > 0.05
    assert ratio > 0.3, (ratio, elapsed)
