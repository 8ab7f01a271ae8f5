// Ticket, Lease, WeightSet, Cursor and DeviceView: what a plane hands to
// Python code. Each forwards to its plane operation with the interpreter
// lock released and builds its result after taking the lock back.
#include <algorithm>
#include <array>
#include <new>

#include <fmt/format.h>

#include "core/base/values/err.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/module.hpp"
#include "py/plane/plane_objects.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::plane {

namespace bind = quill::store::bind;

namespace {

using convert::u64;

// `__module__` is set after the class exists, so the pybind11 classes made here report the same
// module as the lease type, whose module comes from the dotted name in its type spec.
template <class T>
py::class_<T> new_class(const char* name, const char* doc) {
  py::class_<T> cls = bind::new_class<T>(name, doc);
  cls.attr("__module__") = convert::to_str("morvelin.plane");
  return cls;
}

// ---- Ticket ----

py::object make_ticket_class() {
  // `options` is a scope guard: its setting covers whatever is bound while it lives and is put
  // back on return. With signatures disabled, pybind11 adds no generated signature line to the
  // docstrings, so the text given to `bind::method` stands alone.
  py::options options;
  options.disable_function_signatures();
  auto cls = new_class<PyTicket>("Ticket", nullptr);
  bind::method(cls, "done($self)", "",
               [](const PyTicket& self) { return call([&] { return self.ticket.done(); }); });
  // The wait itself runs inside `call`, without the interpreter lock, so other Python threads keep
  // running while this one blocks.
  bind::method(cls, "wait($self)", "", [](const PyTicket& self) { call([&] { return self.ticket.wait(); }); });
  return cls;
}

// ---- Methods called without pybind11's dispatch ----
//
// A serving loop calls a cursor's acquire and a lease's release once per
// region and step, so their fixed cost counts against the plane's own: they
// are plain functions of the interpreter's vectorcall protocol, installed
// through the same per-method trampolines as every other method.

using Vectorcall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Needs the interpreter lock: it sets the pending error, and `error_already_set` picks that error
// up as it is constructed. Since it never returns, callers may use the checked value straight
// after the test.
[[noreturn]] void type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// The call's arguments by parameter: positional ones in order, then
// keywords by name; absent ones stay null. TypeError, worded as the
// interpreter words it, for too many, unknown, repeated or missing (among
// the first `required`) arguments.
template <std::size_t N>
std::array<PyObject*, N> unpack(const char* fn, const std::array<const char*, N>& names, std::size_t required,
                                PyObject* const* args, Py_ssize_t given, PyObject* kwnames) {
  // Entries are borrowed from the caller's argument array and valid for the duration of the call.
  // A null entry means the argument was absent, which is distinct from an explicit None.
  std::array<PyObject*, N> out{};
  const auto nargs = static_cast<std::size_t>(given);
  // Must come before the copy, which would otherwise write past the end of `out`. With N = 2,
  // three positional arguments stop here.
  if (nargs > N) type_error(fmt::format("{}() takes {} positional arguments but {} were given", fn, N, nargs));
  std::copy(args, args + nargs, out.begin());
  // The interpreter passes a null `kwnames`, not an empty tuple, when the call may have no
  // keywords.
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // A linear search over the parameter names; `at` reaching N means that no name matched.
    std::size_t at = 0;
    while (at < N && PyUnicode_CompareWithASCIIString(key, names[at]) != 0) ++at;
    if (at == N)
      type_error(fmt::format("{}() got an unexpected keyword argument {}", fn, py::repr(key).cast<std::string>()));
    // A filled slot means that the parameter was already given, by position or by an earlier
    // keyword.
    if (out[at]) type_error(fmt::format("{}() got multiple values for argument '{}'", fn, names[at]));
    // Vectorcall puts keyword values right after the positional ones, in `kwnames` order. For
    // `acquire(5, stream=7)`, seen here without the instance, `nargs` is 1 and `k` is 0, so
    // `stream` is read from `args[1]`.
    out[at] = args[nargs + static_cast<std::size_t>(k)];
  }
  // Only a leading run of parameters can be required: `acquire` passes 2 for both of its own,
  // `release` passes 0, so its stream may stay null.
  for (std::size_t i = 0; i < required; ++i)
    if (!out[i]) type_error(fmt::format("{}() missing required argument '{}'", fn, names[i]));
  return out;
}

// The native object of a pybind11 instance of `T` (the method's descriptor
// has checked the instance's class); TypeError for one made by calling
// `__new__` alone.
template <class T>
T& native(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder vh = inst->get_value_and_holder(nullptr, false);
  // `__new__` alone leaves the holder unbuilt, so the value pointer may be followed only after
  // this test.
  if (!vh || !vh.holder_constructed()) type_error("the object was never initialised by the plane");
  return *vh.value_ptr<T>();
}

// Installs `f` as the method `signature` names on `cls`.
void vectorcall_method(py::handle cls, std::string_view signature, std::string_view doc, Vectorcall f) {
  // The name is what precedes the first parenthesis: "acquire($self, region, stream)" gives
  // "acquire".
  const std::string name(signature.substr(0, signature.find('(')));
  // The function object lives as long as its class, and so does its entry.
  auto* def = new PyMethodDef{(new std::string(name))->c_str(),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
  // The function object keeps the pointer to `def` instead of copying the entry, so the entry
  // cannot be a local. It is made with a null self, which is why `f` must take the instance from
  // its argument array and ignore its first parameter.
  auto impl = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!impl) throw py::error_already_set();
  bind::detail::install(cls, name, convert::text_signature(signature, doc), std::move(impl));
}

// ---- Lease ----

// A lease is made and dropped once per region and step of a serving loop,
// so its class is one of the interpreter's own kind with the native lease
// stored inside the Python object: one allocation, and none of pybind11's
// books of instances to enter and leave.
struct LeaseObject {
  // The object header must come first for a `PyObject*` to be cast to this type. `storage` is raw
  // bytes, so allocation constructs no lease: `wrap_lease` builds one in place and `lease_dealloc`
  // destroys it by hand.
  PyObject_HEAD
  alignas(PyPlaneLease) unsigned char storage[sizeof(PyPlaneLease)];
};

// Valid only between the placement new in `wrap_lease` and the destructor call in `lease_dealloc`.
// `launder` is needed because the pointer is derived from the byte array, not from the object
// built in it.
PyPlaneLease& lease_of(PyObject* self) {
  return *std::launder(reinterpret_cast<PyPlaneLease*>(reinterpret_cast<LeaseObject*>(self)->storage));
}

void lease_dealloc(PyObject* self) {
  // Read before `tp_free`, after which the object's header may no longer be touched.
  PyTypeObject* type = Py_TYPE(self);
  lease_of(self).~PyPlaneLease();  // unreleased, it poisons the plane
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, taken by `tp_alloc`. It is dropped
  // last because `tp_free` is still read through the type.
  Py_DECREF(type);
}

PyObject* lease_view(PyObject* self, PyObject*) {
  return guarded([&] {
    mp::LeaseView v = call([&] { return lease_of(self).lease.view(); });
    // Copied out before the move below: braced initialisers run left to right, so `v` has been
    // moved from by the time the later fields are filled.
    const std::uint64_t ptr = v.ptr, nbytes = v.nbytes;
    const std::int32_t ordinal = v.ordinal;
    return wrap_view(std::make_shared<Viewed>(Viewed{std::move(v), ptr, nbytes, ordinal}));
  });
}

PyObject* lease_verify_bytes(PyObject* self, PyObject*) {
  return guarded([&] {
    // The native vector is filled without the interpreter lock; Python strings and the list are
    // made only after `call` returns. No differences give an empty list.
    std::vector<std::string> differ = call([&] { return lease_of(self).lease.verify_bytes(); });
    py::list out;
    for (const std::string& what : differ) out.append(convert::to_str(what));
    return out;
  });
}

PyObject* lease_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const auto [stream] = unpack<1>("release", {"stream"}, 0, args, nargs, kwnames);
    PyPlaneLease& lease = lease_of(self);
    // An absent stream and an explicit None both mean the stream of the acquire. For a lease
    // acquired on stream 7, `release()` uses 7 and `release(9)` uses 9.
    const std::uint64_t on =
        !stream || stream == Py_None ? lease.stream : plane::integer<std::uint64_t>(stream, "stream");
    // Set after the argument is converted, so a bad `stream` raises with the flag still clear and
    // `__exit__` still releases. Set before the release itself, so `__exit__` does not try again
    // if that fails. The flag is not read here: a second explicit `release` goes to the plane
    // again.
    lease.released.store(true);
    call([&] { return lease.lease.release(stream_of(on)); });
    return py::none();
  });
}

// The method's result is owned by the caller, so returning the same lease takes a new reference.
PyObject* lease_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* lease_exit(PyObject* self, PyObject*) {
  return guarded([&] {
    PyPlaneLease& lease = lease_of(self);
    // `exchange` tests and sets in one step, so of several threads leaving at once only one
    // releases. After an explicit `release` in the body, this does nothing.
    if (!lease.released.exchange(true)) call([&] { return lease.lease.release(stream_of(lease.stream)); });
    // False lets an exception raised in the `with` body carry on.
    return py::bool_(false);
  });
}

PyObject* lease_ptr(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(lease_of(self).ptr); }
PyObject* lease_nbytes(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(lease_of(self).nbytes); }
PyObject* lease_region(PyObject* self, void*) { return PyLong_FromUnsignedLong(lease_of(self).region); }
PyObject* lease_ring_offset(PyObject* self, void*) {
  const auto& at = lease_of(self).ring_offset;
  // Tests whether an offset is present, not its value: offset 0 is returned as 0, not as None.
  return at ? PyLong_FromUnsignedLongLong(*at) : Py_NewRef(Py_None);
}

// The type's descriptors keep pointing into this table, so it must stay static. Each flag must
// match its function's C signature, since the casts hide a mismatch from the compiler. The text
// before "--" becomes the method's signature for `inspect`, and the null row ends the table.
PyMethodDef kLeaseMethods[] = {
    {"view", &lease_view, METH_NOARGS, "view($self)\n--\n\nOne uint8 DLPack view of the region's bytes, at `ptr`."},
    {"verify_bytes", &lease_verify_bytes, METH_NOARGS,
     "verify_bytes($self)\n--\n\nDiagnostic: parts whose device bytes differ from the source (waits for the copy "
     "and\nreads the store; debugging runs only)."},
    {"release", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&lease_release)),
     METH_FASTCALL | METH_KEYWORDS, "release($self, stream=None)\n--\n\n"},
    {"__enter__", &lease_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", &lease_exit, METH_VARARGS, "__exit__($self, *_args)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Null setters make the attributes read-only: assigning to one raises AttributeError. This table
// too must outlive the type.
PyGetSetDef kLeaseAttributes[] = {
    {"ptr", &lease_ptr, nullptr, nullptr, nullptr},
    {"nbytes", &lease_nbytes, nullptr, nullptr, nullptr},
    {"region", &lease_region, nullptr, nullptr, nullptr},
    {"ring_offset", &lease_ring_offset, nullptr,
     "Where a streamed lease's bytes sit in the cursor's ring; None for a resident one.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

py::object make_lease_class() {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&lease_dealloc)},
      {Py_tp_methods, kLeaseMethods},
      {Py_tp_getset, kLeaseAttributes},
      {0, nullptr},
  };
  // No constructor: leases come only from an acquire.
  PyType_Spec spec{"morvelin.plane.Lease", static_cast<int>(sizeof(LeaseObject)), 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  // The slots and spec may be locals, being read only during this call, unlike the tables they
  // point to. The result is a heap type, hence the type reference dropped in `lease_dealloc`.
  // Without the base-type flag, Python code cannot subclass it.
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(type);
}

// ---- WeightSet ----

py::object ws_view(const PyWeightSet& self, py::handle device) {
  // Converted while the interpreter lock is held, because the next line runs without it and may
  // not touch Python objects.
  const auto ordinal = plane::integer<std::int32_t>(device, "device");
  mp::View v = call([&] { return self.box->plane.view(self.id, ordinal); });
  // Read before `v` is moved into the `Viewed`, as in `lease_view`.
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
  // The list and its dicts are built anew at each access, so changing them leaves the layout
  // alone, and a loop should fetch the property once.
  cls.def_property_readonly("regions", [](const PyWeightSet& s) {
    py::list out;
    std::uint64_t index = 0;
    for (const morvelin_plane::layout::Region& r : s.layout->regions) {
      py::dict row;
      // The index is the region's place in the layout, counted from 0; the other values are copied
      // from the region itself.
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
                 const auto ordinal = plane::integer<std::int32_t>(device, "device");
                 return u64(call([&] { return self.box->plane.verify(self.id, ordinal); }));
               },
               py::arg("device"));
  bind::method(cls, "close($self)",
               "Refuses while leases, holds, cursors or views remain. The source's lease ends when its\n"
               "last weight set closes and the Source handle is gone.",
               [](const PyWeightSet& self) { call([&] { return self.box->plane.close_ws(self.id); }); });
  cls.def("__repr__", [](const PyWeightSet& s) {
    // Uses only the stored name and layout, with no call into the plane. A layout of 4194304 bytes
    // in two regions ends in "4194304 B in 2 regions>".
    return convert::to_str(fmt::format("<morvelin.plane.WeightSet {} {} B in {} regions>",
                                       morvelin_core::err::quote(s.name), s.layout->nbytes,
                                       s.layout->regions.size()));
  });
  return cls;
}

// ---- Cursor ----

// Called through its trampoline: the instance comes first among the
// arguments.
PyObject* cursor_acquire(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    PyCursor& self = native<PyCursor>(args[0]);
    // Skipping the instance moves `args` up by one and `nargs` down by one, so keyword values are
    // still found in the right place and error texts count only what the caller wrote. `acquire(3,
    // 7)` arrives with `nargs` 3 and is unpacked with 2.
    const auto [region, stream] = unpack<2>("acquire", {"region", "stream"}, 2, args + 1, nargs - 1, kwnames);
    // Both integers are converted before the cursor is called, so a bad argument raises without
    // reaching the schedule.
    const auto r = plane::integer<std::uint32_t>(region, "region");
    const auto s = plane::integer<std::uint64_t>(stream, "stream");
    mp::Lease lease = call([&] { return self.cursor.acquire(r, stream_of(s)); });
    // The acquire's stream is kept with the lease as the default for `release` and the one
    // `__exit__` uses.
    return wrap_lease(std::move(lease), s);
  });
}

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
  // Read with the interpreter lock released, unlike `window` and the ring's address and size; the
  // Python integer is built once the lock is back.
  cls.def_property_readonly(
      "position", [](const PyCursor& s) { return u64(errors::without_gil([&] { return s.cursor.position(); })); },
      "Schedule positions consumed so far.");
  cls.def_property_readonly(
      "passes", [](const PyCursor& s) { return u64(errors::without_gil([&] { return s.cursor.passes(); })); },
      "Completed cycles over `order`.");
  // `acquire` goes through `vectorcall_method` because `cursor_acquire` unpacks its own arguments;
  // the signature text here must be kept in step with the names it unpacks.
  vectorcall_method(cls, "acquire($self, region, stream)",
                    "Lease `region`: the next scheduled one, a later one (skipping ahead), or a demand fill.",
                    &cursor_acquire);
  bind::method(cls, "ring_view($self)", "A uint8 DLPack view of the whole ring; it keeps the cursor from closing.",
               [](const PyCursor& self) {
                 mp::RingView v = call([&] { return self.cursor.ring_view(); });
                 // Taken before the move, as for the other views.
                 const std::uint64_t ptr = v.ptr(), nbytes = v.nbytes();
                 const std::int32_t ordinal = v.ordinal();
                 return wrap_view(std::make_shared<Viewed>(Viewed{std::move(v), ptr, nbytes, ordinal}));
               });
  bind::method(cls, "close($self)", "Refuses while a lease or ring view is live; waits for copies in flight.",
               [](PyCursor& self) { call([&] { return self.cursor.close(); }); });
  // Takes and returns the Python object itself, so `with cursor as c` binds the same instance and
  // no native value is converted.
  bind::method(cls, "__enter__($self)", "", [](py::object self) { return self; });
  bind::method(cls, "__exit__($self, *_args)", "", [](PyCursor& self, const py::args&) {
    // The same close as the method, with the same refusals: a lease or ring view still live at the
    // end of the `with` block makes leaving it raise.
    call([&] { return self.cursor.close(); });
    return false;
  });
  return cls;
}

// ---- Source ----

py::object make_source_class() {
  py::options options;
  options.disable_function_signatures();
  return new_class<PySource>("Source", "A manifest's byte source: one Morvelin lease shared by its weight sets.");
}

// Namespace-scope slots hold no class at start-up. The accessors below pass the maker function at
// call time, when the interpreter is running.
Once<py::object> SOURCE_CLASS, WEIGHT_SET_CLASS, TICKET_CLASS, LEASE_CLASS, CURSOR_CLASS;

}  // namespace

py::handle source_class() { return SOURCE_CLASS.get(make_source_class); }
py::handle weight_set_class() { return WEIGHT_SET_CLASS.get(make_weight_set_class); }
py::handle ticket_class() { return TICKET_CLASS.get(make_ticket_class); }
py::handle lease_class() { return LEASE_CLASS.get(make_lease_class); }
py::handle cursor_class() { return CURSOR_CLASS.get(make_cursor_class); }

py::object wrap_lease(mp::Lease lease, std::uint64_t stream) {
  auto* type = reinterpret_cast<PyTypeObject*>(lease_class().ptr());
  // `tp_alloc` is called directly, since the type forbids instantiation from Python. It returns
  // zeroed memory with one reference, which the return below hands over, and no lease in `storage`
  // yet.
  PyObject* made = type->tp_alloc(type, 0);
  if (!made) throw py::error_already_set();  // the lease goes unreleased: the plane is poisoned
  ::new (static_cast<void*>(reinterpret_cast<LeaseObject*>(made)->storage)) PyPlaneLease(std::move(lease), stream);
  return py::reinterpret_steal<py::object>(made);
}

py::object wrap_ticket(mp::Ticket ticket) {
  // Called for its effect: pybind11 can cast a `PyTicket` only once its class is registered.
  // `wrap_view` does the same for views.
  ticket_class();
  return py::cast(std::make_unique<PyTicket>(PyTicket{std::move(ticket)}));
}

// Asking for each class here makes sure it exists by the time the module is populated. `Lease` is
// exported for type checks and the like, but calling it raises TypeError.
void add_classes(py::module_& sub) {
  add(sub, "Plane", plane_class());
  add(sub, "Source", source_class());
  add(sub, "WeightSet", weight_set_class());
  add(sub, "Ticket", ticket_class());
  add(sub, "Lease", lease_class());
  add(sub, "Cursor", cursor_class());
  add(sub, "DeviceView", device_view_class());
}

}  // namespace quill::plane
