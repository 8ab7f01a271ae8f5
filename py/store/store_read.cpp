// ReadLease, Plan, Batch and the module function `plan`.
#include <fmt/format.h>

#include <chrono>
#include <exception>

#include "core/header/header.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::store {

namespace {

using core::ids::ObjectRef;
using core::read::ReadLease;
using err::Code;

using errors::raise_refusal;

}  // namespace

// ---- PyLease ----------------------------------------------------------------------

PyLease::PyLease(ReadLease lease, std::shared_ptr<const core::meta::Meta> meta)
    : receipts_(lease.receipts().begin(), lease.receipts().end()), meta_(std::move(meta)), lease_(std::move(lease)) {}

std::unique_lock<std::mutex> PyLease::lock() {
  // This test has to come before the try-lock: `mu_` is a plain mutex, and trying to lock it again
  // on the thread that already owns it is undefined behaviour. Other threads read a different id
  // here and go on to wait for the stream to end.
  if (streaming_.load(std::memory_order_acquire) == std::this_thread::get_id())
    raise_refusal(Code::LOCK_CONTENDED,
                  "this lease is streaming on this thread: a call on it from inside on_batch would wait for its own "
                  "stream — release batches there, and use the lease again once stream returns");
  // With no contention the lock is taken at once and the interpreter lock is never given up, so no
  // other Python thread gets in between the caller's converted arguments and its locked work.
  std::unique_lock<std::mutex> held(mu_, std::try_to_lock);
  if (!held.owns_lock()) {
    // Never wait for the lease lock with the interpreter lock held: its
    // holder may need the interpreter lock to finish.
    py::gil_scoped_release unlocked;
    // When this returns, `unlocked` is destroyed and takes the interpreter lock back while `mu_`
    // is already held. That order cannot deadlock as long as no thread blocks on `mu_` with the
    // interpreter lock held, so every new path to `mu_` has to go through this method.
    held.lock();
  }
  return held;
}

// The parameter is unnamed and not checked; it only makes callers show that they hold a lock. The
// reference points into `lease_`, so it is good only until that lock is dropped or `take` empties
// the optional.
ReadLease& PyLease::get(const std::unique_lock<std::mutex>&) {
  if (!lease_) released();
  return *lease_;
}

// Precondition: `lease_` is engaged. It is dereferenced here without a test, so callers first go
// through `get`, which raises on an ended lease, or test `lease_` themselves under the same lock.
ReadLease PyLease::take(const std::unique_lock<std::mutex>&) {
  ReadLease out = std::move(*lease_);
  // Moving out of an optional leaves it engaged with a moved-from value. Without the reset, `get`
  // would go on handing out that husk instead of raising.
  lease_.reset();
  // The store pairs with the acquire load in `live()`, which reads the flag without the lease
  // lock.
  live_.store(false, std::memory_order_release);
  return out;
}

ReadLease PyLease::take_for_plane() {
  // Waiting here means that a stream or read running on another thread finishes before the core
  // lease changes hands. The result of `get` is dropped: it is called for its refusal on an ended
  // lease.
  auto held = lock();
  get(held);
  return take(held);
}

void PyLease::release() {
  // Declared outside the block so that the lease survives the unlocking. The core release then
  // runs with neither lock held, and a call arriving meanwhile is refused as released instead of
  // waiting for it. If the core release fails, the object has already ended and a second
  // `release()` raises released.
  std::optional<ReadLease> ending;
  {
    auto held = lock();
    get(held);
    ending.emplace(take(held));
  }
  errors::call_without_gil([&] { return std::move(*ending).release(); });
}

bool PyLease::release_if_live() {
  std::optional<ReadLease> ending;
  {
    auto held = lock();
    // Tests `lease_` under the lock rather than the `live_` flag, so that test and take are one
    // step: of two threads ending the same lease, one gets true and the other false. From inside
    // `on_batch` the `lock()` above still refuses.
    if (!lease_) return false;
    ending.emplace(take(held));
  }
  errors::call_without_gil([&] { return std::move(*ending).release(); });
  return true;
}

// Slots are exported before the lease lock is taken, so a bad slot raises without waiting for a
// busy lease. Locals are destroyed in reverse order: the lease lock is dropped first and the
// buffer exports end last, back under the interpreter lock. Keep `slots` declared ahead of `held`
// and `views`.
py::dict PyLease::stream(const PyPlan& plan, py::handle slots_arg, py::handle on_batch, std::size_t readers) {
  std::vector<Writable> slots;
  // If a later slot is refused, the exports already in the vector are given back by their
  // destructors. Growth of the vector moves them, and the moved-from value clears its `held_`
  // flag, so a buffer is not given back twice.
  for (const py::object& slot : convert::sequence(slots_arg, "slots")) slots.push_back(Writable::make(slot));
  // Plain pointers and lengths for the reader threads to write through without touching Python.
  // They borrow from `slots`, which must not change from here on.
  std::vector<std::span<std::byte>> views;
  views.reserve(slots.size());
  for (const Writable& w : slots) views.push_back(w.bytes());
  const py::object callback = py::reinterpret_borrow<py::object>(on_batch);

  auto held = lock();
  const ReadLease& lease = get(held);
  // The callback's exception, kept for `stream` to raise; written with the
  // interpreter lock held.
  std::optional<py::error_already_set> raised;
  // The pump calls this with the interpreter lock released. A refusal returned from here is what
  // stops the ring; the Python exception itself travels beside it in `raised`, since the core's
  // result can carry only a refusal.
  const core::read::Consumer consumer = [&](std::size_t index, const core::read::ReadPlan& batch, std::size_t,
                                            std::span<std::byte> filled,
                                            const std::shared_ptr<core::read::Slot>& handle,
                                            core::read::Millis read_ms) -> err::Result<void> {
    // The rows are copied into plain C++ values before the interpreter lock is taken, so other
    // Python threads are not held up by a batch with many items. The copy also lets a Batch
    // outlive the `batch` plan passed in here.
    std::vector<PyBatch::Span> spans;
    spans.reserve(batch.items().size());
    for (const core::read::PlanItem& item : batch.items())
      spans.push_back(PyBatch::Span{item.what, item.destination, item.length,
                                    std::holds_alternative<core::read::ObjectRange>(item.source)});
    // Outside the `try`, so the lock is still held in both handlers and while `made` and the
    // caught exception are destroyed; each of those touches reference counts.
    py::gil_scoped_acquire locked;
    try {
      // The Batch shares the slot handle, so Python code may keep it after the callback returns
      // and release it later, from another thread if it likes. The callback's return value is
      // ignored, and returning does not give the slot back.
      py::object made = py::cast(PyBatch(std::move(spans), handle, index, filled.size(), batch.io_bytes(), read_ms));
      callback(made);
      return {};
    } catch (py::error_already_set& e) {
      raised.emplace(std::move(e));
    } catch (const std::exception& e) {
      // Covers C++ failures such as a failed cast. The default constructor of `error_already_set`
      // picks up the Python error that is currently set, so the error has to be set before
      // `emplace()`; this leaves `raised` holding a RuntimeError like any other callback
      // exception.
      PyErr_SetString(PyExc_RuntimeError, e.what());
      raised.emplace();
    }
    return err::refuse(Code::IO_FAILED, "the consumer's on_batch raised — the ring stopped and the lease is untouched");
  };

  // Marks this thread as the streamer for exactly the pump's run, so that a
  // call from `on_batch` refuses instead of waiting for its own stream.
  struct Streaming {
    std::atomic<std::thread::id>& owner;
    explicit Streaming(std::atomic<std::thread::id>& o) : owner(o) {
      owner.store(std::this_thread::get_id(), std::memory_order_release);
    }
    // A default-constructed id belongs to no running thread, so the test in `lock()` matches
    // nobody afterwards. Being a destructor, this also runs when the pump is left by an exception.
    ~Streaming() { owner.store(std::thread::id(), std::memory_order_release); }
  };
  // The clock starts after the slots are exported and the lease lock is won, so `elapsed_ms`
  // leaves out that wait but includes the time spent in `on_batch`.
  const auto start = std::chrono::steady_clock::now();
  err::Result<core::read::Stats> stats = [&] {
    // Set only once the lease lock is held, so two streams of the same lease cannot overwrite each
    // other's id. It is cleared when the lambda returns, before any exception is raised below.
    Streaming marked(streaming_);
    // Uses `without_gil`, which hands back the result unraised, unlike the `call_without_gil` used
    // elsewhere. The refusal has to wait until `raised` has been looked at.
    return errors::without_gil([&] { return core::read::pump(lease, plan.plan(), views, readers, consumer); });
  }();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  // Checked before the pump's own result: after a failed callback that result is merely the
  // IO_FAILED refusal made by the consumer, and raising it would hide the caller's exception.
  if (raised) {
    py::error_already_set e = std::move(*raised);
    throw e;
  }
  const core::read::Stats s = errors::or_refuse(std::move(stats));
  py::dict out;
  out["items"] = py::int_(s.items);
  out["bytes"] = py::int_(s.bytes);
  out["io_bytes"] = py::int_(s.io_bytes);
  out["readers"] = py::int_(s.readers);
  out["slots"] = py::int_(slots.size());
  // Cut down to whole milliseconds, not rounded: a run of 1,999 microseconds gives 1, and one
  // under a millisecond gives 0.
  out["elapsed_ms"] =
      py::int_(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  return out;
}

namespace {

// ---- ReadLease members ----

// The header bytes parsed, with their identity; the parse runs without the
// interpreter lock (the bytes object is immutable and kept by the call).
struct ParsedHeader {
  core::header::Header header;
  // Identity of the exact bytes given, not of their parsed meaning. Callers compare it with the
  // lease through `covers`, which ties a header supplied by the caller to the objects that were
  // leased.
  ObjectRef ref;
};

ParsedHeader parse_header(std::string_view bytes) {
  return errors::call_without_gil([&]() -> err::Result<ParsedHeader> {
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    core::header::Header header = MV_TRY(core::header::Header::parse(view));
    return ParsedHeader{std::move(header), ObjectRef::of(view)};
  });
}

void read_into(PyLease& self, py::handle object, py::handle object_length, py::handle off, py::handle length,
               py::handle into) {
  // The plain arguments and the destination are converted before the lease lock is asked for, so a
  // wrong type raises without waiting for a running stream. The digest is checked only after
  // `get`, so on an ended lease released wins over a malformed id.
  const std::string id = convert::text(object, "object");
  const auto object_len = convert::integer<std::uint64_t>(object_length, "object_length");
  const auto offset = convert::integer<std::uint64_t>(off, "off");
  const auto len = convert::integer<std::uint64_t>(length, "length");
  Writable dest = Writable::make(into);
  auto held = self.lock();
  const ReadLease& lease = self.get(held);
  const core::read::ObjectRange range{obj_ref(id, object_len), offset, len};
  errors::call_without_gil([&] { return core::read::read_into(lease, range, dest.bytes()); });
}

void read_part_into(PyLease& self, py::handle header, py::handle component, py::handle key, py::handle role,
                    py::handle off, py::handle into) {
  // A view into the caller's bytes object, not a copy. It stays good while the interpreter lock is
  // released because the running call keeps its arguments alive.
  const std::string_view bytes = convert::bytes_in_place(header, "header");
  const std::string comp = convert::text(component, "component");
  const std::string k = convert::text(key, "key");
  const std::string r = convert::text(role, "role");
  const auto offset = convert::integer<std::uint64_t>(off, "off");
  const ParsedHeader parsed = parse_header(bytes);
  // The part's label in read refusals, as every other reader of a part
  // names it; a part that is missing is named by the three names as asked.
  const std::string label = fmt::format("{}/{}#{}", comp, k, r);
  // Points into `parsed.header`, so `parsed` has to live until the read is done. The loops do not
  // stop at a match: should a name repeat, the last matching part is the one read.
  const core::header::Part* part = nullptr;
  for (const core::header::Component& c : parsed.header.components) {
    if (c.name != comp) continue;
    for (const core::header::KeyedTensor& t : c.tensors) {
      if (t.key != k) continue;
      for (const core::header::RolePart& p : t.tensor.parts)
        if (p.role == r) part = &p.part;
    }
  }
  if (!part) missing("model tensor part", fmt::format("{}/{}/{}", comp, k, r));
  Writable dest = Writable::make(into);
  auto held = self.lock();
  const ReadLease& lease = self.get(held);
  // The part's location comes from header bytes that the caller passed in. This refuses a header
  // that is not among the leased objects before its offsets are used for a read.
  errors::or_refuse(lease.covers(parsed.ref));
  const std::span<std::byte> out = dest.bytes();
  errors::call_without_gil([&]() -> err::Result<void> {
    // The recheck is made on both sides of the read: the first avoids reading for a revoked lease,
    // the second catches a revocation during the read. In that last case the call refuses although
    // the caller's buffer has already been written, so its contents count only when the call
    // returns normally.
    MV_TRY(lease.recheck());
    // The buffer's size is the length of the read: with `off` 4096 and a buffer of 1024 bytes, the
    // range asked for is bytes 4096 to 5119 of the part.
    MV_TRY(core::read::read_part_into(lease, label, *part, offset, out.size(), out));
    return lease.recheck();
  });
}

py::bytes read_asset(PyLease& self, py::handle header, py::handle name, py::handle max_bytes) {
  const std::string_view bytes = convert::bytes_in_place(header, "header");
  const std::string asset_name = convert::text(name, "name");
  const auto cap = convert::integer<std::uint64_t>(max_bytes, "max_bytes");
  const ParsedHeader parsed = parse_header(bytes);
  const core::header::Asset* asset = nullptr;
  for (const core::header::NamedAsset& a : parsed.header.assets)
    if (a.name == asset_name) asset = &a.asset;
  if (!asset) missing("model asset", asset_name);
  auto held = self.lock();
  const ReadLease& lease = self.get(held);
  errors::or_refuse(lease.covers(parsed.ref));
  // Read into memory owned by C++ so that the interpreter lock can stay released, then copied into
  // a Python bytes object. For a moment both copies exist, so an asset of 60 MiB needs about 120
  // MiB.
  std::vector<std::byte> data =
      errors::call_without_gil([&] { return core::read::read_asset(lease, asset_name, *asset, cap); });
  return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

void recheck(PyLease& self) {
  // Held across the core call, so a `release` on another thread cannot take the lease away in the
  // middle of the check.
  auto held = self.lock();
  const ReadLease& lease = self.get(held);
  errors::call_without_gil([&] { return lease.recheck(); });
}

py::dict receipt_dict(const core::receipt::Receipt& r) {
  py::dict out;
  out["build"] = convert::to_str(r.build);
  out["degraded"] = convert::to_str(r.degraded);
  out["detail"] = convert::to_str(r.detail);
  out["device"] = convert::to_str(r.device);
  out["manifest"] = convert::to_str(r.manifest);
  out["op"] = convert::to_str(r.op);
  return out;
}

py::dict stream(PyLease& self, py::handle plan, py::handle slots, py::handle on_batch, py::handle readers) {
  // Checked by hand before the cast, so that a wrong type gives a TypeError naming the argument
  // rather than a cast failure.
  if (!py::isinstance<PyPlan>(plan)) convert::type_error("plan", "Plan", plan);
  if (!PyCallable_Check(on_batch.ptr())) convert::type_error("on_batch", "a callable", on_batch);
  const auto count = convert::integer<std::size_t>(readers, "readers");
  // The plan goes down by reference and is read while the interpreter lock is released. The call's
  // arguments keep it alive, and a Plan has no method that changes it.
  return self.stream(plan.cast<const PyPlan&>(), slots, on_batch, count);
}

constexpr const char* kLeaseDoc =
    "Verified, pinned objects held for reading until `release()`.\n\n"
    "Made by `Store.acquire`, `acquire_manifest` or `acquire_vasktensors`; calling the class raises "
    "TypeError. Every read goes through the descriptors pinned when the objects were verified, so "
    "collection and concurrent writers cannot change the bytes underneath. Use it in a `with` block, "
    "or call `release()`: a lease dropped unreleased keeps its hold until the owner-death reaper.";

constexpr const char* kStreamDoc =
    "**The streaming shape.** One plan, a ring of CALLER-owned slots, and a reader pool\n"
    "that never stops at a batch boundary.\n\n"
    "`on_batch(batch)` is called once per filled slot, in plan order, with the GIL held and the readers "
    "still running. `batch.slot` indexes your own `slots` list: the bytes were never copied. "
    "`batch.release()` returns the slot to the ring after the host-to-device completion event, not "
    "before — exactly like the lease itself.";

py::object make_lease_class() {
  py::options options;
  // Holds for as long as `options` lives. The signature lines are written by hand in the doc
  // strings below, and pybind11 would otherwise put its own in front of them.
  options.disable_function_signatures();
  py::class_<PyLease> cls = bind::new_class<PyLease>("ReadLease", kLeaseDoc);
  // Reads the atomic flag without the lease lock, so it answers at once during a stream and even
  // inside `on_batch`. The `bytes`, `hold_id`, `objects` and `manifest` properties take the lock:
  // they wait for a stream on another thread and refuse on the streaming one.
  cls.def_property_readonly("live", py::cpp_function([](const PyLease& self) { return self.live(); }),
                            "Whether the lease still holds its objects: False once released.");
  cls.def_property_readonly("bytes", py::cpp_function([](PyLease& self) {
                              auto held = self.lock();
                              return py::int_(self.get(held).bytes());
                            }),
                            "The summed length of the leased objects.");
  cls.def_property_readonly("hold_id", py::cpp_function([](PyLease& self) {
                              auto held = self.lock();
                              return convert::to_str(self.get(held).hold_id());
                            }),
                            "The identifier of the read hold that keeps the objects from collection.");
  cls.def_property_readonly("objects", py::cpp_function([](PyLease& self) {
                              auto held = self.lock();
                              py::list out;
                              for (const ObjectRef& o : self.get(held).objects())
                                out.append(py::make_tuple(convert::to_str(o.id()), py::int_(o.length)));
                              return out;
                            }),
                            "The leased objects as (id, length), in the order they were asked for.");
  cls.def_property_readonly("manifest", py::cpp_function([](PyLease& self) {
                              auto held = self.lock();
                              return convert::to_str(self.get(held).manifest());
                            }),
                            "The manifest label the lease was taken under.");
  cls.def_property_readonly(
      "receipts",
      py::cpp_function([](const PyLease& self) {
        // Built from the copies made at construction, so the receipts can still be read after the
        // lease has ended.
        py::list out;
        for (const core::receipt::Receipt& r : self.receipts()) out.append(receipt_dict(r));
        return out;
      }),
      "The degraded-behaviour receipts `acquire` emitted (a rehash on an invalidated record).");
  bind::method(cls, "recheck($self)",
               "Re-check against the authority: one document read, and the arm that makes a revoked\n"
               "lease refuse instead of serving stale bytes.",
               &recheck);
  bind::method(cls, "release($self)",
               "THE explicit end. Nothing else releases the lease — dropping it keeps the row for\n"
               "the reaper and announces itself.",
               [](PyLease& self) { self.release(); });
  bind::method(cls, "read_into($self, object, object_length, off, length, into)",
               "Fill a CALLER-OWNED buffer from one verified range. Exact fit or refusal; the GIL is\n"
               "released for the read.",
               &read_into, py::arg("object"), py::arg("object_length"), py::arg("off"), py::arg("length"),
               py::arg("into"));
  bind::method(cls, "read_part_into($self, header, component, key, role, off, into)",
               "Read a bounded semantic part from a header already covered by this read lease.\n"
               "This is the same native range reader used by derived writers, without a writer.",
               &read_part_into, py::arg("header"), py::arg("component"), py::arg("key"), py::arg("role"),
               py::arg("off"), py::arg("into"));
  // The default cap is 64 * 1024 * 1024 = 67108864 bytes, or 64 MiB.
  bind::method(cls, "read_asset($self, header, name, max_bytes=67108864)",
               "Read one self-contained model asset through the lease's pinned descriptors.", &read_asset,
               py::arg("header"), py::arg("name"), py::arg("max_bytes") = py::int_(67108864));
  // `readers` is an upper bound: with the default of 4 and only two slots, at most two reader
  // threads run.
  bind::method(cls, "stream($self, plan, slots, on_batch, readers=4)", kStreamDoc, &stream, py::arg("plan"),
               py::arg("slots"), py::arg("on_batch"), py::arg("readers") = py::int_(4));
  bind::method(cls, "__enter__($self)", "The lease itself, released again when the block ends.",
               [](py::object self) { return self; });
  bind::method(cls, "__exit__($self, *_args)",
               "Release the lease if it is still live; an exception from the block goes on.",
               [](PyLease& self, const py::args&) {
    // Not `release()`, because a block that already released the lease would then fail on leaving.
    // Returning false lets an exception from the block go on; a refusal by the core release is
    // raised from here.
    self.release_if_live();
    return false;
  });
  return cls;
}

// ---- Plan ----

py::list plan_items(const PyPlan& self) {
  py::list out;
  for (const core::read::PlanItem& item : self.plan().items()) {
    py::dict row;
    row["what"] = convert::to_str(item.what);
    row["dest_off"] = py::int_(item.destination);
    row["len"] = py::int_(item.length);
    // Rows differ in shape: only object rows have the keys `object`, `object_length` and `off`.
    // Callers should look at `source` before they use them.
    if (const auto* range = std::get_if<core::read::ObjectRange>(&item.source)) {
      row["source"] = convert::to_str("object");
      row["object"] = convert::to_str(range->object.id());
      row["object_length"] = py::int_(range->object.length);
      row["off"] = py::int_(range->offset);
    } else {
      row["source"] = convert::to_str("inline");
    }
    out.append(std::move(row));
  }
  return out;
}

std::vector<std::string> texts(py::handle seq, std::string_view arg) {
  std::vector<std::string> out;
  for (const py::object& item : convert::sequence(seq, arg)) out.push_back(convert::text(item, arg));
  return out;
}

PyPlan select_parts(const PyPlan& self, py::handle whats) {
  // Copied into C++ strings first, so that the selection can run without the interpreter lock. The
  // result is a new Plan and `self` is left as it was.
  const std::vector<std::string> names = texts(whats, "whats");
  return PyPlan(errors::call_without_gil([&] { return self.plan().select(names); }));
}

py::int_ batches(const PyPlan& self, py::handle slot_bytes) {
  const auto slot = convert::integer<std::uint64_t>(slot_bytes, "slot_bytes");
  return py::int_(errors::call_without_gil([&]() -> err::Result<std::size_t> {
    // The tiling is worked out in full and only its size is kept, so the cost is that of splitting
    // the plan, not of a lookup.
    return MV_TRY(self.plan().batches(slot)).size();
  }));
}

py::object make_plan_class() {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyPlan> cls = bind::new_class<PyPlan>(
      "Plan",
      "Where every byte of the caller's traversal comes from and where it lands.\n\n"
      "Made by `plan()` and `Plan.select`; immutable. Planning reads nothing: a lease executes a plan.");
  bind::method(cls, "items($self)",
               "The plan rows, in destination order: what, where it lands, how long, and where the\n"
               "bytes come from.",
               &plan_items);
  bind::method(cls, "select($self, whats)",
               "Select exact existing part `what` identifiers, retaining all their native windows.", &select_parts,
               py::arg("whats"));
  bind::method(cls, "batches($self, slot_bytes)",
               "How the plan tiles into slots of `slot_bytes` — the batch count the ring will run.", &batches,
               py::arg("slot_bytes"));
  cls.def(
      "__len__", [](const PyPlan& self) { return self.plan().items().size(); }, "The number of plan rows.");
  cls.def_property_readonly("bytes", py::cpp_function([](const PyPlan& self) { return py::int_(self.plan().bytes()); }),
                            "The total length of every row, inline ones included.");
  cls.def_property_readonly(
      "io_bytes", py::cpp_function([](const PyPlan& self) { return py::int_(self.plan().io_bytes()); }),
      "The DISK leg — `bytes` minus what the header carries inline. Throughput belongs to\n"
      "this one; inline bytes never touch a device.");
  cls.def_property_readonly("inline_parts",
                            py::cpp_function([](const PyPlan& self) { return py::int_(self.plan().inline_parts()); }),
                            "How many rows the header carries inline rather than in stored objects.");
  cls.def_property_readonly("order", py::cpp_function([](const PyPlan&) { return convert::to_str("construction"); }),
                            "Always \"construction\": rows follow the caller's traversal as given.");
  return cls;
}

// ---- Batch ----

py::object make_batch_class() {
  py::options options;
  options.disable_function_signatures();
  py::class_<PyBatch> cls =
      bind::new_class<PyBatch>("Batch", "One filled slot, described in the caller's own terms.");
  bind::method(cls, "items($self)", "(what, offset within the slot, length, came-from-disk) for every span in this slot.",
               [](const PyBatch& self) {
                 py::list out;
                 for (const PyBatch::Span& s : self.items()) {
                   py::dict row;
                   row["what"] = convert::to_str(s.what);
                   row["off"] = py::int_(s.off);
                   row["len"] = py::int_(s.len);
                   row["io"] = py::bool_(s.io);
                   out.append(std::move(row));
                 }
                 return out;
               });
  bind::method(cls, "release($self)",
               "Return this slot to the ring.\n\n"
               "The return is explicit and late: call it when the host-to-device completion event fires, not "
               "when the callback returns.",
               [](PyBatch& self) { return self.release(); });
  cls.def_property_readonly("released", py::cpp_function([](const PyBatch& self) { return self.released(); }),
                            "Whether the slot has gone back to the ring.");
  cls.def_property_readonly("index", py::cpp_function([](const PyBatch& self) { return py::int_(self.index()); }),
                            "The batch's position in the plan's batch sequence, from 0.");
  cls.def_property_readonly("slot", py::cpp_function([](const PyBatch& self) { return py::int_(self.slot()); }),
                            "Index into the caller's `slots` list. The bytes are in the caller's own buffer.");
  cls.def_property_readonly("nbytes", py::cpp_function([](const PyBatch& self) { return py::int_(self.nbytes()); }),
                            "The bytes filled, from the start of the slot.");
  cls.def_property_readonly("io_bytes",
                            py::cpp_function([](const PyBatch& self) { return py::int_(self.io_bytes()); }),
                            "The part of `nbytes` read from stored objects rather than inline bytes.");
  // `Millis` is converted through `int_of`, which takes an unsigned 128-bit count, so the value is
  // not narrowed on its way to Python.
  cls.def_property_readonly("read_ms", py::cpp_function([](const PyBatch& self) { return int_of(self.read_ms()); }),
                            "Milliseconds the reader thread spent filling the slot.");
  bind::method(cls, "__enter__($self)", "The batch itself; its slot goes back to the ring when the block ends.",
               [](py::object self) { return self; });
  bind::method(cls, "__exit__($self, *args)", "Return the slot to the ring; an exception from the block goes on.",
               [](PyBatch& self, const py::args&) {
    // Runs on an exception too, so a failing block does not keep its slot out of the ring. Work
    // that still reads the slot after the block, such as an asynchronous device copy, needs an
    // explicit `release()` later instead of `with`.
    self.release();
    return false;
  });
  cls.def("__repr__", [](const PyBatch& self) {
    // Batch 3 in slot 1 with 4096 bytes prints `Batch 3 slot=1 4096 B`, with ` released` added
    // once the slot is back in the ring.
    return convert::to_str(fmt::format("<morvelin.Batch {} slot={} {} B{}>", self.index(), self.slot(), self.nbytes(),
                                       self.released() ? " released" : ""));
  });
  return cls;
}

// ---- plan() ----

PyPlan py_plan(py::handle header, py::handle traversal, py::handle components, py::handle window) {
  const std::string_view bytes = convert::bytes_in_place(header, "header");
  std::vector<core::read::TensorName> order;
  // The rows keep the caller's order, which becomes the order of the plan. Repeated names are not
  // filtered here but passed on to the planner.
  for (const py::tuple& row : convert::rows(traversal, "traversal", 2))
    order.emplace_back(convert::text(row[0], "traversal"), convert::text(row[1], "traversal"));
  // Unset means that no `components` were given; an empty sequence is a scope of its own and is
  // not widened to the whole header.
  std::optional<std::vector<std::string>> scope;
  if (!components.is_none()) scope = texts(components, "components");
  const auto win = convert::integer<std::uint64_t>(window, "window");
  return PyPlan(errors::call_without_gil([&]() -> err::Result<core::read::ReadPlan> {
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const core::header::Header parsed = MV_TRY(core::header::Header::parse(view));
    if (!scope) {
      // The default can be filled in only here, once the header has been parsed. `scope` is a
      // local C++ value, so writing it without the interpreter lock is fine.
      scope.emplace();
      for (const core::header::Component& c : parsed.components) scope->push_back(c.name);
    }
    return core::read::plan_for_traversal(parsed, order, *scope, win);
  }));
}

constexpr const char* kPlanDoc =
    "Build a read plan from canonical header bytes and the CALLER's traversal. Order is the\n"
    "caller's tensor requirements.\n\n"
    "`components` declares the scope against which completeness is judged: the traversal must name every "
    "tensor the header carries for those components, and none outside them. An absent `components` "
    "defaults to every component the header carries — the whole-artifact reading.";

// Each class is built on first use and the same object is handed out afterwards. pybind11 refuses
// to register one C++ type twice, so running a builder again for a second module would fail.
Once<py::object> LEASE_CLASS;
Once<py::object> PLAN_CLASS;
Once<py::object> BATCH_CLASS;

}  // namespace

void add_plan(py::module_& module) {
  // The default window is 16 * 1024 * 1024 = 16777216 bytes, or 16 MiB; the doc signature shows it
  // only as `...`.
  def(module, "plan(header, traversal, components=None, window=...)", kPlanDoc, &py_plan, py::arg("header"),
      py::arg("traversal"), py::arg("components") = py::none(), py::arg("window") = py::int_(16777216));
}

void add_lease_class(py::module_& module) { add(module, "ReadLease", LEASE_CLASS.get(make_lease_class)); }
void add_plan_class(py::module_& module) { add(module, "Plan", PLAN_CLASS.get(make_plan_class)); }
void add_batch_class(py::module_& module) { add(module, "Batch", BATCH_CLASS.get(make_batch_class)); }

}  // namespace quill::store
