// Ticket, Lease, WeightSet, Cursor and DeviceView: what a plane hands to
// Python code. Each forwards to its plane operation with the interpreter
// lock released and builds its result after taking the lock back.
#include <fmt/format.h>

#include "core/base/err.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"
#include "py/plane_objects.hpp"
#include "py/store_bind.hpp"

namespace quill::plane {

namespace bind = quill::store::bind;

namespace {

// Builds the Python classes for what a plane hands out and binds their methods to the native
// handles inside. Methods convert Python arguments first, run the plane operation through `call`,
// and only then make Python objects from its result, so a `call` lambda must work on native values
// alone. Views of a lease, a weight set and a ring take one path: the plane's view moves into a
// shared `Viewed`, which becomes a DeviceView. Each class is made on first request and kept in a
// `Once`; the wrap functions request it before they cast, because pybind11 can only cast a
// registered type.
py::int_ u64(std::uint64_t v) { return py::int_(static_cast<unsigned long long>(v)); }

template <class T>
py::class_<T> new_class(const char* name, const char* doc) {
  py::class_<T> cls = bind::new_class<T>(name, doc);
  // Overwrites the module name so the class gives `morvelin.plane` as its home.
  cls.attr("__module__") = convert::to_str("morvelin.plane");
  return cls;
}

// ---- Ticket ----

py::object make_ticket_class() {
  // Turns off pybind11's generated signatures only while this object lives, so it must come before
  // the methods are bound. Handwritten texts such as `done($self)` take their place. The other
  // class makers rely on the same order.
  py::options options;
  options.disable_function_signatures();
  auto cls = new_class<PyTicket>("Ticket", nullptr);
  bind::method(cls, "done($self)", "",
               [](const PyTicket& self) { return call([&] { return self.ticket.done(); }); });
  bind::method(cls, "wait($self)", "", [](const PyTicket& self) { call([&] { return self.ticket.wait(); }); });
  return cls;
}

// ---- Lease ----

py::object lease_view(const PyPlaneLease& self) {
  mp::LeaseView v = call([&] { return self.lease.view(); });
  // Read before `v` is moved. Braced initialisers run left to right, so reading these inside the
  // list below would read a view already moved from.
  const std::uint64_t ptr = v.ptr, nbytes = v.nbytes;
  const std::int32_t ordinal = v.ordinal;
  return wrap_view(std::make_shared<Viewed>(Viewed{std::move(v), ptr, nbytes, ordinal}));
}

// None stands for the stream the lease was acquired on. The argument is converted before the flag
// changes, so a bad stream raises with `released` still false, and a later `__exit__` still
// releases the lease.
void lease_release(PyPlaneLease& self, py::handle stream) {
  const std::uint64_t on = stream.is_none() ? self.stream : convert::integer<std::uint64_t>(stream, "stream");
  // Set before the plane is called, so `__exit__` does nothing after an explicit release, even one
  // that raised.
  self.released.store(true);
  call([&] { return self.lease.release(stream_of(on)); });
}

// The exchange sets the flag and reads its old value in one step. After a `release` inside the
// block the old value is true and nothing more happens; otherwise the lease is released on its
// acquire stream. Returning false lets an exception from the `with` body carry on.
bool lease_exit(PyPlaneLease& self, const py::args&) {
  if (self.released.exchange(true)) return false;
  call([&] { return self.lease.release(stream_of(self.stream)); });
  return false;
}

py::object make_lease_class() {
  py::options options;
  options.disable_function_signatures();
  auto cls = new_class<PyPlaneLease>("Lease", nullptr);
  // This and the next properties read fields copied when the wrapper was built, so they need no
  // plane call and still answer after a release.
  cls.def_property_readonly("ptr", [](const PyPlaneLease& s) { return u64(s.ptr); });
  cls.def_property_readonly("nbytes", [](const PyPlaneLease& s) { return u64(s.nbytes); });
  cls.def_property_readonly("region", [](const PyPlaneLease& s) { return u64(s.region); });
  // The test is for presence, not for zero: offset 0 is a real place, the start of the ring, and
  // comes out as 0.
  cls.def_property_readonly(
      "ring_offset",
      [](const PyPlaneLease& s) -> py::object { return s.ring_offset ? py::object(u64(*s.ring_offset)) : py::none(); },
      "Where a streamed lease's bytes sit in the cursor's ring; None for a resident one.");
  bind::method(cls, "view($self)", "One uint8 DLPack view of the region's bytes, at `ptr`.", &lease_view);
  bind::method(cls, "verify_bytes($self)",
               "Diagnostic: parts whose device bytes differ from the source (waits for the copy and\n"
               "reads the store; debugging runs only).",
               [](const PyPlaneLease& self) {
                 std::vector<std::string> differ = call([&] { return self.lease.verify_bytes(); });
                 // Stays empty when no part differs.
                 py::list out;
                 for (const std::string& what : differ) out.append(convert::to_str(what));
                 return out;
               });
  bind::method(cls, "release($self, stream=None)", "", &lease_release, py::arg("stream") = py::none());
  // Takes the Python object itself, so `with lease as x` binds `x` to the very same object.
  bind::method(cls, "__enter__($self)", "", [](py::object self) { return self; });
  bind::method(cls, "__exit__($self, *_args)", "", &lease_exit);
  return cls;
}

// ---- WeightSet ----

py::object ws_view(const PyWeightSet& self, py::handle device) {
  const auto ordinal = convert::integer<std::int32_t>(device, "device");
  // Goes through the shared `Box`, which this object keeps alive, so it does not depend on the
  // Python `Plane` object still existing.
  mp::View v = call([&] { return self.box->plane.view(self.id, ordinal); });
  const std::uint64_t ptr = v.ptr(), nbytes = v.nbytes();
  return wrap_view(std::make_shared<Viewed>(Viewed{std::move(v), ptr, nbytes, ordinal}));
}

py::object make_weight_set_class() {
  py::options options;
  options.disable_function_signatures();
  auto cls = new_class<PyWeightSet>("WeightSet", nullptr);
  cls.def_property_readonly("name", [](const PyWeightSet& s) { return convert::to_str(s.name); });
  cls.def_property_readonly(
      "nbytes", [](const PyWeightSet& s) { return u64(s.layout->nbytes); }, "The layout span (a multiple of 2 MiB).");
  cls.def_property_readonly("regions", [](const PyWeightSet& s) {
    py::list out;
    // Counted here from 0 in layout order, so the third row has index 2. The rows are new on each
    // read, and changing one leaves the layout as it was.
    std::uint64_t index = 0;
    for (const morvelin_plane::layout::Region& r : s.layout->regions) {
      py::dict row;
      row["index"] = u64(index++);
      row["offset"] = u64(r.offset);
      row["nbytes"] = u64(r.nbytes);
      row["span"] = u64(r.span);
      out.append(std::move(row));
    }
    return out;
  });
  cls.def_property_readonly("parts", [](const PyWeightSet& s) {
    py::list out;
    for (const morvelin_plane::layout::Part& p : s.layout->parts) {
      py::dict row;
      row["what"] = convert::to_str(p.what);
      row["region"] = u64(p.region);
      row["offset"] = u64(p.offset);
      row["nbytes"] = u64(p.nbytes);
      out.append(std::move(row));
    }
    return out;
  });
  // Only the number crosses into Python, and no duplicate is made here. The descriptor stays the
  // plane's, so the caller must not close it.
  cls.def_property_readonly(
      "host_fd",
      [](const PyWeightSet& s) { return py::int_(call([&] { return s.box->plane.host_fd(s.id); })); },
      "The plane-owned memfd; pass it to another process to share the pinned tier.");
  bind::method(cls, "view($self, device)", "The stable device VA as a uint8 DLPack view of `nbytes`.", &ws_view,
               py::arg("device"));
  bind::method(cls, "verify($self, device)",
               "Driver truth: every chunk the books call mapped is the driver's mapping there. Returns\n"
               "chunks checked; a mismatch poisons the plane.",
               [](const PyWeightSet& self, py::handle device) {
                 const auto ordinal = convert::integer<std::int32_t>(device, "device");
                 return u64(call([&] { return self.box->plane.verify(self.id, ordinal); }));
               },
               py::arg("device"));
  // Closes by id and leaves this object's fields alone: `name`, `nbytes`, `regions` and `parts`
  // still answer afterwards from the name and the layout share held here.
  bind::method(cls, "close($self)",
               "Refuses while leases, holds, cursors or views remain. The source's lease ends when its\n"
               "last weight set closes and the Source handle is gone.",
               [](const PyWeightSet& self) { call([&] { return self.box->plane.close_ws(self.id); }); });
  cls.def("__repr__", [](const PyWeightSet& s) {
    return convert::to_str(fmt::format("<morvelin.plane.WeightSet {} {} B in {} regions>",
                                       morvelin_core::err::quote(s.name), s.layout->nbytes,
                                       s.layout->regions.size()));
  });
  return cls;
}

// ---- Cursor ----

py::object make_cursor_class() {
  py::options options;
  options.disable_function_signatures();
  auto cls = new_class<PyCursor>("Cursor", nullptr);
  cls.def_property_readonly(
      "home",
      [](const PyCursor& s) {
        py::list out;
        for (bool h : s.cursor.home()) out.append(py::bool_(h));
        return out;
      },
      "Per order index: served in place (resident at `stream()`).");
  cls.def_property_readonly("window", [](const PyCursor& s) { return u64(s.window); });
  cls.def_property_readonly("ring_ptr", [](const PyCursor& s) { return u64(s.cursor.ring_ptr()); });
  cls.def_property_readonly("ring_nbytes", [](const PyCursor& s) { return u64(s.cursor.ring_nbytes()); });
  // `position` and `passes` give a bare number with no error to unpack, so they use `without_gil`
  // directly and not `call`.
  cls.def_property_readonly(
      "position", [](const PyCursor& s) { return u64(errors::without_gil([&] { return s.cursor.position(); })); },
      "Schedule positions consumed so far.");
  cls.def_property_readonly(
      "passes", [](const PyCursor& s) { return u64(errors::without_gil([&] { return s.cursor.passes(); })); },
      "Completed cycles over `order`.");
  bind::method(cls, "acquire($self, region, stream)",
               "Lease `region`: the next scheduled one, a later one (skipping ahead), or a demand fill.",
               [](PyCursor& self, py::handle region, py::handle stream) {
                 const auto r = convert::integer<std::uint32_t>(region, "region");
                 const auto s = convert::integer<std::uint64_t>(stream, "stream");
                 // The same handle `s` serves the acquire and is then stored in the wrapped lease,
                 // where it becomes the default stream for its release. Passing a different value
                 // to `wrap_lease` would make a plain `release()` name the wrong stream.
                 mp::Lease lease = call([&] { return self.cursor.acquire(r, stream_of(s)); });
                 return wrap_lease(std::move(lease), s);
               },
               py::arg("region"), py::arg("stream"));
  bind::method(cls, "ring_view($self)", "A uint8 DLPack view of the whole ring; it keeps the cursor from closing.",
               [](const PyCursor& self) {
                 mp::RingView v = call([&] { return self.cursor.ring_view(); });
                 const std::uint64_t ptr = v.ptr(), nbytes = v.nbytes();
                 const std::int32_t ordinal = v.ordinal();
                 return wrap_view(std::make_shared<Viewed>(Viewed{std::move(v), ptr, nbytes, ordinal}));
               });
  bind::method(cls, "close($self)", "Refuses while a lease or ring view is live; waits for copies in flight.",
               [](PyCursor& self) { call([&] { return self.cursor.close(); }); });
  bind::method(cls, "__enter__($self)", "", [](py::object self) { return self; });
  // Closes the cursor however the block ends. If the close raises, that error leaves the block;
  // otherwise false lets the body's own exception through.
  bind::method(cls, "__exit__($self, *_args)", "", [](PyCursor& self, const py::args&) {
    call([&] { return self.cursor.close(); });
    return false;
  });
  return cls;
}

// ---- Source ----

py::object make_source_class() {
  py::options options;
  options.disable_function_signatures();
  // Nothing is bound on this class. Python code holds the object as a token, and while it lives it
  // keeps a share of the native source.
  return new_class<PySource>("Source", "A manifest's byte source: one Morvelin lease shared by its weight sets.");
}

// One slot per class. pybind11 refuses to register the same C++ type twice, so each accessor below
// must pair its own slot with its own maker.
Once<py::object> SOURCE_CLASS, WEIGHT_SET_CLASS, TICKET_CLASS, LEASE_CLASS, CURSOR_CLASS;

}  // namespace

py::handle source_class() { return SOURCE_CLASS.get(make_source_class); }
py::handle weight_set_class() { return WEIGHT_SET_CLASS.get(make_weight_set_class); }
py::handle ticket_class() { return TICKET_CLASS.get(make_ticket_class); }
py::handle lease_class() { return LEASE_CLASS.get(make_lease_class); }
py::handle cursor_class() { return CURSOR_CLASS.get(make_cursor_class); }

// The first call is there for its effect, registering the type before the cast. The object is
// built in place on the heap because its atomic flag makes it neither copyable nor movable, and
// the unique_ptr then hands ownership to Python.
py::object wrap_lease(mp::Lease lease, std::uint64_t stream) {
  lease_class();
  return py::cast(std::make_unique<PyPlaneLease>(std::move(lease), stream));
}

// Registers the class first, as `wrap_lease` does. `PyTicket` has no constructor of its own, so it
// is filled with braces and then moved to the heap.
py::object wrap_ticket(mp::Ticket ticket) {
  ticket_class();
  return py::cast(std::make_unique<PyTicket>(PyTicket{std::move(ticket)}));
}

// An accessor makes its class here if nothing asked for it earlier, so all seven are registered
// once this returns.
void add_classes(py::module_& sub) {
  add(sub, "Plane", plane_class());
  add(sub, "Source", source_class());
  add(sub, "Ticket", ticket_class());
  add(sub, "Lease", lease_class());
  add(sub, "WeightSet", weight_set_class());
  add(sub, "Cursor", cursor_class());
  add(sub, "DeviceView", device_view_class());
}

}  // namespace quill::plane
