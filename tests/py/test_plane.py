"""The device plane from Python over the stand-in CUDA driver: Plane and the
objects it hands out, plain-value results, and DLPack export of device bytes."""
import ctypes
import gc
import inspect
import os
import pathlib
import shutil
import threading

import numpy as np
import pytest

import morvelin._quill as q
from conftest import progress_during, run_python

P = q.plane
MiB = 1 << 20
GROUPS = [["unet/w", "unet/big"], ["vae/d"]]


def current(lib):
    """Device 0's primary context made current on the calling thread, as a
    consumer of the driver has one before it makes a stream or copies (the
    stand-in, like the driver, refuses both without one)."""
    lib.cuCtxSetCurrent.argtypes = [ctypes.c_void_p]
    ctx = ctypes.c_void_p()
    assert lib.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), 0) == 0
    assert lib.cuCtxSetCurrent(ctx) == 0


class Fake:
    """The stand-in driver the plane loads (found through the library path),
    its controls, and streams of its own for consumers."""

    def __init__(self):
        self.lib = ctypes.CDLL("libcuda.so.1")
        self.lib.fake_cuda_set.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
        self.lib.fake_cuda_calls.argtypes = [ctypes.c_char_p]
        self.lib.fake_cuda_calls.restype = ctypes.c_ulonglong
        self.lib.cuStreamCreate.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint]
        self.lib.cuStreamSynchronize.argtypes = [ctypes.c_void_p]
        self.lib.cuStreamDestroy_v2.argtypes = [ctypes.c_void_p]
        self.streams = []
        current(self.lib)

    def set(self, knob, value):
        self.lib.fake_cuda_set(knob.encode(), value)

    def stream(self):
        s = ctypes.c_void_p()
        assert self.lib.cuStreamCreate(ctypes.byref(s), 1) == 0
        self.streams.append(s.value)
        return s.value

    def sync(self, stream):
        assert self.lib.cuStreamSynchronize(stream) == 0

    def close(self):
        for s in self.streams:
            self.lib.cuStreamDestroy_v2(s)
        self.lib.fake_cuda_reset()


@pytest.fixture
def fake():
    f = Fake()
    f.lib.fake_cuda_reset()
    yield f
    f.close()


def small_plane(devices=(0,), **kw):
    opts = dict(readers=2, copy_streams=1, slab_bytes=2 * MiB, staging_buffers=2, staging_bytes=256 * 1024)
    opts.update(kw)
    plane = P.Plane(list(devices), **opts)
    plane.set_pinned_budget(64 * MiB)
    for d in devices:
        plane.set_vram_budget(d, 64 * MiB)
    return plane


class Rig:
    """A real store holding a checkpoint, a plane over device 0 and a weight
    set "m" registered from an `acquire_manifest` lease and a plan."""

    def __init__(self, store, model, plane):
        self.store, self.model, self.plane = store, model, plane
        self.lease = store.acquire_manifest(model.hex)
        self.plan = q.plan(model.header, model.traversal())
        self.source = plane.source(store, self.lease)
        self.ws = plane.register("m", self.source, self.plan, GROUPS)

    def expected(self, region):
        """The bytes the layout puts in `region` (parts at their offsets)."""
        reg = self.ws.regions[region]
        out = bytearray(reg["nbytes"])
        for part in self.ws.parts:
            if part["region"] == region:
                comp, rest = part["what"].split("/")
                data = self.model.data[(comp, rest.split("#")[0])]
                at = part["offset"] - reg["offset"]
                out[at:at + len(data)] = data
        return bytes(out)


@pytest.fixture
def rig(fake, store, make_model):
    r = Rig(store, make_model(), small_plane())
    yield r
    gc.collect()


# -- DLPack consumer written from the exchange ABI ------------------------------------


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32), ("dtype", DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p),
                            ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor)))]

_api = ctypes.pythonapi
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetName.restype = ctypes.c_char_p
_api.PyCapsule_GetName.argtypes = [ctypes.py_object]


def take(capsule):
    """Takes the managed tensor as a consumer does: renames the capsule so its
    destructor leaves the tensor to us."""
    ptr = _api.PyCapsule_GetPointer(capsule, b"dltensor")
    assert _api.PyCapsule_SetName(capsule, b"used_dltensor") == 0
    return ctypes.cast(ptr, ctypes.POINTER(DLManagedTensor))


def read(managed):
    """The tensor's bytes, copied to the host by the driver at once, as a
    consumer reads device memory (its address is no host memory)."""
    t = managed.contents.dl_tensor
    lib = ctypes.CDLL("libcuda.so.1")
    current(lib)
    copy = lib.cuMemcpyDtoHAsync_v2
    copy.argtypes = [ctypes.c_void_p, ctypes.c_ulonglong, ctypes.c_size_t, ctypes.c_void_p]
    out = ctypes.create_string_buffer(t.shape[0])
    assert copy(out, t.data + t.byte_offset, t.shape[0], None) == 0
    return np.frombuffer(out.raw, dtype=np.uint8)


# -- the Plane class ----------------------------------------------------------------------


def test_plane_signatures_defaults_and_classes(rig):
    assert P.Plane.__doc__ == ("Plane(devices, readers=8, copy_streams=1, slab_bytes=..., staging_buffers=4, "
                               "staging_bytes=..., direct_io=True)")
    assert str(inspect.signature(rig.plane.stream)) == (
        "(ws, device, order, window, repeat=1, priority=0, tag='denoise', ring_bytes=None)")
    assert str(inspect.signature(rig.plane.want)) == "(ws, tier, regions=None, priority=0, pin=False)"
    assert P.Plane.drop.__doc__ == "Bytes freed; refuses on live leases or holds."
    names = ["Plane", "Source", "WeightSet", "Ticket", "Lease", "Cursor", "DeviceView"]
    assert P.__all__[:len(names)] == names and len(P.__all__) == len(names) + 11  # then the exceptions
    for name in names:
        cls = getattr(P, name)
        assert cls.__module__ == "morvelin.plane"
        if name != "Plane":
            with pytest.raises(TypeError):
                cls()
    assert rig.plane.devices == [(0, "GPU-00112233-4455-6677-8899-aabbccddeeff")]
    assert repr(rig.ws) == f'<morvelin.plane.WeightSet "m" {4 * MiB} B in 2 regions>'
    assert [r["index"] for r in rig.ws.regions] == [0, 1] and rig.ws.regions is not rig.ws.regions
    assert [p["what"] for p in rig.ws.parts] == ["unet/w#data", "unet/big#data", "vae/d#data"]


@pytest.mark.parametrize("knob, value, kw, error, text", [
    ("vmm", 0, {}, P.Invalid, "invalid: device 0 has no virtual memory management"),
    ("granularity", 3 * MiB, {}, P.Invalid,
     f"invalid: device 0: granularity {3 * MiB} and slab {2 * MiB} must divide into {2 * MiB}"),
    (None, None, {"slab_bytes": 3 * MiB}, P.Invalid,
     f"invalid: device 0: granularity {2 * MiB} and slab {3 * MiB} must divide into {2 * MiB}"),
    (None, None, {"devices": [1]}, P.CudaError, "cuda driver: cuDeviceGet failed with "),
], ids=["no-vmm", "granularity", "slab", "no-such-device"])
def test_open_refusals(fake, knob, value, kw, error, text):
    if knob:
        fake.set(knob, value)
    opts = dict(devices=[0], readers=1, slab_bytes=2 * MiB, staging_buffers=1, staging_bytes=256 * 1024)
    opts.update(kw)
    with pytest.raises(error) as info:
        P.Plane(**opts)
    assert str(info.value).startswith(text) and isinstance(info.value, P.PlaneError)
    assert info.value.code == ("INVALID" if error is P.Invalid else "CUDA")


def test_source_wraps_the_stores_own_handles(fake, store, make_model):
    # No I/O: the byte source shares the Store's store and catalog handles.
    # A catalog handle of its own would make the writer-marker directory
    # again and count a catalog open.
    model = make_model()
    pl = small_plane()
    lease = store.acquire_manifest(model.hex)
    writers = pathlib.Path(store.root, "tmp", "writers")
    shutil.rmtree(writers)
    try:
        opens = q.stats()["catalog_opens"]
        src = pl.source(store, lease)
        assert q.stats()["catalog_opens"] == opens and not writers.exists()
    finally:
        writers.mkdir(exist_ok=True)
    ws = pl.register("m", src, q.plan(model.header, model.traversal()), GROUPS)
    pl.want(ws, "pinned").wait()
    assert pl.stats()["host"]["ready_bytes"] == sum(r["nbytes"] for r in ws.regions)


def test_arguments_refused_naming_them(rig):
    pl, ws = rig.plane, rig.ws
    cases = [
        (lambda: pl.want(ws, 0, regions="01"), TypeError, "regions"),
        (lambda: pl.stream(ws, 0, "01", 1), TypeError, "order"),
        (lambda: pl.replicate(ws, "0"), TypeError, "devices"),
        (lambda: pl.want(ws, 0, priority=1.5), TypeError, "priority"),
        (lambda: pl.want(ws, 0, pin=1), TypeError, "pin"),
        (lambda: pl.want(object(), 0), TypeError, "ws"),
        (lambda: pl.want(ws, 0, regions=[2 ** 32]), OverflowError, "regions"),
        (lambda: pl.acquire(ws, 0, 0, -1), OverflowError, ""),  # 64-bit: the interpreter's own text
        (lambda: pl.acquire(ws, 2 ** 31, 0, 0), OverflowError, "device"),
        (lambda: pl.set_pinned_budget(2 ** 64), OverflowError, ""),
        (lambda: pl.register(3, rig.source, rig.plan, GROUPS), TypeError, "name"),
        (lambda: pl.register("x", rig.source, rig.lease, GROUPS), TypeError, "plan"),
        (lambda: pl.want(ws, 1.0), TypeError, "TierArg"),
        (lambda: P.Plane("0"), TypeError, "devices"),
        (lambda: P.Plane([0], direct_io=1), TypeError, "direct_io"),
    ]
    for call, exc, word in cases:
        with pytest.raises(exc, match=word):
            call()
    with pytest.raises(TypeError):
        pl.want(ws)
    with pytest.raises(TypeError):
        pl.want(ws, 0, colour=1)
    # An empty list is a list of no regions, unlike None (every region).
    assert pl.drop(ws, "pinned", regions=[]) == 0


def test_tiers(rig):
    pl, ws = rig.plane, rig.ws
    pl.want(ws, "pinned").wait()
    assert pl.stats()["host"]["ready_bytes"] == ws.regions[0]["nbytes"] + ws.regions[1]["nbytes"]
    pl.want(ws, 0, regions=[0]).wait()
    pl.want(ws, False, regions=[1]).wait()
    ready = ws.regions[0]["nbytes"] + ws.regions[1]["nbytes"]
    assert pl.stats()["sets"][0]["devices"] == [{"ordinal": 0, "ready_bytes": ready}]
    for name in ("vram", "Pinned"):
        with pytest.raises(P.Invalid) as info:
            pl.want(ws, name)
        assert str(info.value) == f'invalid: tier "{name}": "pinned" or a CUDA ordinal'
        assert info.value.code == "INVALID"
        # The tier name is judged after the other arguments are converted.
        with pytest.raises(TypeError, match="regions"):
            pl.want(ws, name, regions="01")
    with pytest.raises(TypeError, match="TierArg"):
        pl.drop(ws, 2 ** 31)


def test_prioritise_sets_pins_only_when_asked(rig):
    pl, ws = rig.plane, rig.ws

    def squeezed():
        """The regions a pinned budget of nothing evicts; the budget is then restored."""
        evicted = pl.set_pinned_budget(0)["evicted"]
        pl.set_pinned_budget(64 * MiB)
        return evicted

    pl.want(ws, "pinned", pin=True).wait()
    assert squeezed() == []
    pl.prioritise(ws, "pinned", priority=3)  # pin left out: every pin stays
    assert squeezed() == []
    pl.prioritise(ws, "pinned", regions=[1], pin=False)
    assert squeezed() == [("m", 1)]
    # Unpinned, the lower priority goes first.
    pl.want(ws, "pinned", regions=[1]).wait()
    pl.prioritise(ws, "pinned", regions=[0], priority=1, pin=False)
    pl.prioritise(ws, "pinned", regions=[1], priority=9)
    used = pl.stats()["host"]["used"]
    assert pl.set_pinned_budget(used - 1)["evicted"] == [("m", 0)]


def test_a_late_acquire_is_counted_and_reported(rig, fake):
    # The consumer's stream waits for a fill still being copied: the stage
    # counts the acquire late with its bytes, and the wait becomes an event.
    pl, ws = rig.plane, rig.ws
    s = fake.stream()
    nbytes = ws.regions[1]["nbytes"]
    pl.want(ws, "pinned", regions=[1]).wait()
    fake.set("copy_delay_us", 50_000)
    pl.want(ws, 0, regions=[1])
    pl.acquire(ws, 0, 1, s).release(stream=s)
    fake.sync(s)
    fake.set("copy_delay_us", 0)
    (stage,) = [st for st in pl.stats()["stages"] if st["ws"] == "m" and st["device"] == 0]
    assert (stage["acquires"], stage["late"], stage["late_bytes"]) == (1, 1, nbytes)
    (late,) = [e for e in pl.events() if e["kind"] == "late"]
    assert (late["ws"], late["bytes"], late["detail"]) == ("m", nbytes, stage["tag"]) and late["ns"] > 0


def test_weight_sets_belong_to_their_plane(fake, store, make_model):
    first = Rig(store, make_model(), small_plane())
    other = small_plane()
    calls = [
        lambda ws: other.want(ws, 0), lambda ws: other.drop(ws, 0), lambda ws: other.prioritise(ws, 0),
        lambda ws: other.replicate(ws, [0]), lambda ws: other.acquire(ws, 0, 0, 0),
        lambda ws: other.stream(ws, 0, [0], 1),
    ]
    for call in calls:
        with pytest.raises(P.Invalid, match='weight set "m" belongs to another plane'):
            call(first.ws)
    # Every argument is converted before the weight set's plane is asked.
    for call, word in [(lambda ws: other.want(ws, 0, regions="01"), "regions"),
                       (lambda ws: other.acquire(ws, 0, 0, 1.5), "stream"),
                       (lambda ws: other.stream(ws, 0, [0], "1"), "window")]:
        with pytest.raises(TypeError, match=word):
            call(first.ws)
    assert other.stats()["host"]["fills"] == 0


def test_a_lease_serves_one_plane_source_only(fake, store, make_model):
    model = make_model()
    pl = small_plane()
    lease = store.acquire_manifest(model.hex)
    pl.source(store, lease)
    assert not lease.live
    with pytest.raises(q.LeaseRevoked, match="this lease was already released"):
        pl.source(store, lease)
    released = store.acquire_manifest(model.hex)
    released.release()
    with pytest.raises(q.LeaseRevoked):
        pl.source(store, released)


def test_pinned_tier_without_a_driver_in_a_child(store, make_model):
    model = make_model()
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    out = run_python(f"""
        import morvelin._quill as q
        store = q.Store.open({str(store.root)!r})
        try:
            q.plane.Plane([0])
        except q.plane.CudaUnavailable as e:
            print("no driver", e.code)
        pl = q.plane.Plane(devices=[])
        pl.set_pinned_budget(64 << 20)
        src = pl.source(store, store.acquire_manifest({model.hex!r}))
        ws = pl.register("m", src, q.plan({model.header!r}, {model.traversal()!r}), {GROUPS!r})
        pl.want(ws, "pinned").wait()
        s = pl.stats()
        print(pl.devices, s["devices"], s["host"]["fills"], s["host"]["ready_bytes"] > 0)
        ws.close()
        pl.close()
    """, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["no driver CUDA_UNAVAILABLE", "[] [] 2 True"]


# -- plain values -------------------------------------------------------------------------

HOST_KEYS = ["budget", "used", "ready_bytes", "registered_bytes", "memfd_bytes", "cached_bytes", "direct_bytes",
             "buffered_bytes", "inline_bytes", "direct_refused", "fills", "fill_bytes", "fill_ns", "evictions",
             "evicted_bytes", "register_failed", "trims"]
DEVICE_KEYS = ["ordinal", "uuid", "granularity", "exportable", "budget", "committed", "mapped", "idle",
               "leased_bytes", "held_bytes", "over_budget_unreleasable", "reserved_va", "copies", "host_copy_bytes",
               "host_copy_ns", "disk_copy_bytes", "disk_copy_ns", "misses", "evictions", "evicted_bytes", "trims"]
SET_KEYS = ["id", "name", "nbytes", "regions", "host_ready_bytes", "host_memfd_bytes", "evictions", "evicted_bytes",
            "devices"]
STAGE_KEYS = ["ws", "device", "tag", "acquires", "skipped", "misses", "late", "late_bytes", "stall_ns",
              "streamed_bytes"]
REGION_KEYS = ["ws", "device", "tag", "region", "uses", "compute_ns", "stall_ns", "late"]
EVENT_KEYS = ["kind", "ws", "region", "device", "bytes", "ns", "detail"]
TRIM_KEYS = ["freed", "evicted", "over_budget_unreleasable", "blockers"]


def test_stats_events_and_budget_shapes(rig):
    pl, ws = rig.plane, rig.ws
    empty = small_plane().stats()
    assert (empty["sets"], empty["stages"], empty["regions"], empty["poisoned"]) == ([], [], [], None)
    pl.want(ws, 0).wait()
    with pl.stream(ws, 0, [0, 1], 1) as cur:
        cur.acquire(0, 0).release()
    s = pl.stats()
    assert list(s) == ["host", "devices", "sets", "stages", "regions", "events_dropped", "poisoned"]
    assert list(s["host"]) == HOST_KEYS and list(s["devices"][0]) == DEVICE_KEYS
    assert type(s["devices"][0]["exportable"]) is bool
    assert list(s["sets"][0]) == SET_KEYS and s["sets"][0]["name"] == "m"
    assert list(s["stages"][0]) == STAGE_KEYS and s["stages"][0]["tag"] == "denoise"
    assert list(s["regions"][0]) == REGION_KEYS
    trim = pl.set_vram_budget(0, 2 * MiB)
    assert list(trim) == TRIM_KEYS and trim["evicted"] == [("m", 1)] and trim["blockers"] == []
    assert list(pl.set_pinned_budget(64 * MiB)) == TRIM_KEYS
    events = pl.events()
    assert events and all(list(e) == EVENT_KEYS for e in events)
    evicted = [e for e in events if e["kind"] == "evicted"]
    assert evicted and evicted[0]["ws"] == "m" and evicted[0]["region"] == 1 and evicted[0]["device"] == 0
    assert pl.events() == []
    ws.close()
    closed = pl.stats()
    assert closed["sets"] == [] and closed["stages"][0]["ws"] == ""


# -- leases and cursors --------------------------------------------------------------------


def test_leases_in_with_blocks_and_double_release(rig, fake):
    pl, ws = rig.plane, rig.ws
    s = fake.stream()
    with pl.acquire(ws, 0, 0, s) as lease:
        assert (lease.region, lease.nbytes, lease.ring_offset) == (0, ws.regions[0]["nbytes"], None)
    with pytest.raises(P.Invalid, match="lease released twice"):
        lease.release()
    with pl.acquire(ws, 0, 1, s, priority=5) as lease:
        lease.release(stream=s)  # the block's exit then does nothing
    lease = pl.acquire(ws, 0, 0, 0)
    lease.release()
    with pytest.raises(P.Invalid, match="lease released twice"):
        lease.release()
    lease.__exit__(None, None, None)  # already released: no second try
    assert lease.ptr and pl.stats()["poisoned"] is None
    ws.close()


def test_a_cursor_block_leaving_a_lease_open_raises_lease_violation(rig):
    pl, ws = rig.plane, rig.ws
    with pytest.raises(P.LeaseViolation):
        with pl.stream(ws, 0, [0, 1], 1) as cur:
            held = cur.acquire(0, 0)
            raise KeyError("the body's own")
    assert cur.home == [False, False] and cur.window == 1 and cur.ring_nbytes > 0
    assert held.ring_offset is not None
    held.release()
    cur.close()
    assert cur.passes == 0


def test_cursor_acquire_and_lease_release_read_their_arguments_strictly(rig):
    """The two calls a serving loop makes per region take their arguments by
    place or by name, and refuse as every other method does."""
    pl, ws = rig.plane, rig.ws
    with pl.stream(ws, 0, [0, 1], 2) as cur:
        assert str(inspect.signature(cur.acquire)) == "(region, stream)"
        refused = [
            (lambda: cur.acquire(0), TypeError, "missing required argument 'stream'"),
            (lambda: cur.acquire(0, 0, 0), TypeError, "positional arguments"),
            (lambda: cur.acquire(0, stream=0, colour=1), TypeError, "unexpected keyword argument 'colour'"),
            (lambda: cur.acquire(0, 0, region=0), TypeError, "multiple values for argument 'region'"),
            (lambda: cur.acquire("0", 0), TypeError, "region"),
            (lambda: cur.acquire(2 ** 32, 0), OverflowError, "region"),
            (lambda: cur.acquire(0, -1), OverflowError, ""),
            (lambda: P.Cursor.acquire(P.Cursor.__new__(P.Cursor), 0, 0), TypeError, "never initialised"),
            (lambda: P.Cursor.acquire(ws, 0, 0), TypeError, "Cursor"),
        ]
        for call, exc, word in refused:
            with pytest.raises(exc, match=word):
                call()
        assert cur.position == 0
        lease = cur.acquire(stream=0, region=0)
        assert str(inspect.signature(lease.release)) == "(stream=None)"
        for call, exc, word in [(lambda: lease.release(1.0), TypeError, "stream"),
                                (lambda: lease.release(None, None), TypeError, "positional arguments"),
                                (lambda: lease.release(stream=2 ** 64), OverflowError, "")]:
            with pytest.raises(exc, match=word):
                call()
        lease.release(stream=None)  # a refused call released nothing
        cur.acquire(1, stream=0).release(0)
        assert cur.position == 2
    assert pl.stats()["poisoned"] is None


def test_a_collected_unreleased_lease_poisons_its_plane(rig):
    pl, ws = rig.plane, rig.ws
    pl.acquire(ws, 0, 0, 0)  # dropped at once
    gc.collect()
    reason = pl.stats()["poisoned"]
    assert reason == "lease on region 0 dropped without release(stream)"
    with pytest.raises(P.Poisoned):
        pl.want(ws, 0)


def test_a_plane_collected_while_its_weight_sets_live(fake, store, make_model):
    r = Rig(store, make_model(), small_plane())
    ws = r.ws
    del r
    gc.collect()
    assert ws.nbytes == 4 * MiB and ws.verify(0) == 0
    ws.close()


def test_a_python_thread_runs_while_a_ticket_waits(rig, fake):
    fake.set("copy_delay_us", 300_000)
    ticket = rig.plane.want(rig.ws, 0)
    ratio, _ = progress_during(ticket.wait)
    assert ticket.done() is True
    assert ratio > 0.2


# -- DLPack ---------------------------------------------------------------------------------


def test_dlpack_export_read_by_a_consumer(rig):
    pl, ws = rig.plane, rig.ws
    pl.want(ws, 0).wait()
    lease = pl.acquire(ws, 0, 1, 0)
    view = lease.view()
    assert view.__dlpack_device__() == (2, 0) and view.stale is False
    with pytest.raises(RuntimeError, match="Unsupported device in DLTensor."):
        np.from_dlpack(view)
    capsule = view.__dlpack__(max_version=(1, 0))
    assert _api.PyCapsule_GetName(capsule) == b"dltensor"
    managed = take(capsule)
    t = managed.contents.dl_tensor
    assert (t.device.device_type, t.device.device_id, t.ndim) == (2, 0, 1)
    assert (t.dtype.code, t.dtype.bits, t.dtype.lanes) == (1, 8, 1)
    assert (t.data, t.shape[0], t.strides[0], t.byte_offset) == (lease.ptr, lease.nbytes, 1, 0)
    assert read(managed).tobytes() == rig.expected(1)
    lease.release()
    del view, capsule
    gc.collect()
    with pytest.raises(P.LeaseViolation):
        ws.close()  # the consumer still holds the tensor
    managed.contents.deleter(managed)
    ws.close()


def test_dlpack_arguments(rig):
    rig.plane.want(rig.ws, 0).wait()
    view = rig.ws.view(0)
    for kw in ({"copy": False}, {"copy": None}, {"dl_device": (2, 0)}, {"max_version": (0, 0)}, {"stream": -1}):
        assert _api.PyCapsule_GetName(view.__dlpack__(**kw)) == b"dltensor"
    with pytest.raises(BufferError, match="a plane view is never copied"):
        view.__dlpack__(copy=True, dl_device=(2, 0))
    for device in ((2, 1), (1, 0)):
        with pytest.raises(BufferError, match=r"a plane view lives on \(2, 0\)"):
            view.__dlpack__(dl_device=device)
    for kw, word in (({"dl_device": [2, 0]}, "dl_device"), ({"copy": 1}, "copy"), ({"stream": "s"}, "stream")):
        with pytest.raises(TypeError, match=word):
            view.__dlpack__(**kw)
    with pytest.raises(OverflowError):
        view.__dlpack__(dl_device=(2, 2 ** 31))
    two = [view.__dlpack__(), view.__dlpack__()]
    del two
    with pytest.raises(P.LeaseViolation):
        rig.ws.close()  # the view itself is still alive
    del view
    gc.collect()
    rig.ws.close()


@pytest.mark.parametrize("stream", [1, 2], ids=["legacy", "per-thread"])
def test_dlpack_and_leases_on_a_default_stream_handle(rig, fake, stream):
    """Tensor libraries name the current context's default streams by the
    handles 1 (the legacy stream) and 2 (the calling thread's own): work on
    them is ordered after the fills like on a stream of the consumer's own."""
    fake.set("copy_delay_us", 50_000)
    ticket = rig.plane.want(rig.ws, 0)
    view = rig.ws.view(0)
    managed = take(view.__dlpack__(stream=stream))
    got = read(managed).tobytes()
    assert got[:len(rig.expected(0))] == rig.expected(0)
    ticket.wait()
    managed.contents.deleter(managed)
    del view
    lease = rig.plane.acquire(rig.ws, 0, 1, stream)
    lease.release()
    rig.plane.acquire(rig.ws, 0, 0, stream).release(stream=stream)
    gc.collect()
    rig.ws.close()


def test_dlpack_on_a_consumer_stream_waits_for_pending_fills(rig, fake):
    fake.set("copy_delay_us", 200_000)
    consumer = fake.stream()
    ticket = rig.plane.want(rig.ws, 0)
    view = rig.ws.view(0)
    managed = take(view.__dlpack__(stream=consumer))
    fake.sync(consumer)  # the consumer's own stream, never the ticket
    got = read(managed).tobytes()
    assert got[:len(rig.expected(0))] == rig.expected(0)
    region1 = rig.ws.regions[1]
    assert got[region1["offset"]:region1["offset"] + region1["nbytes"]] == rig.expected(1)
    ticket.wait()
    managed.contents.deleter(managed)
