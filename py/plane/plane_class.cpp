// The Python class Plane: one device plane. Every method converts its
// arguments, checks that a weight set passed in is this plane's, calls the
// plane with the interpreter lock released and builds its result after
// taking the lock back. Nothing of the plane's logic lives here.
#include <fmt/format.h>

#include "core/base/values/err.hpp"
#include "py/frame/convert.hpp"
#include "py/frame/module.hpp"
#include "py/plane/plane_objects.hpp"
#include "py/store/store.hpp"
#include "py/frame/store_bind.hpp"

namespace quill::plane {

namespace bind = quill::store::bind;

namespace {

// The Python object owns only a share of the `Box`, so a WeightSet that outlives it still has a
// plane to work with.
struct PyPlane {
  std::shared_ptr<Box> box;  // shared with every WeightSet it registered
};

template <class T>
T& instance(py::handle obj, std::string_view arg, const char* expected) {
  // Tested first so that a wrong type is reported with the argument's name and the expected class;
  // the cast alone would give pybind11's general error. The reference returned points into the
  // Python object and is good only while the caller keeps that object alive.
  if (!py::isinstance<T>(obj)) convert::type_error(arg, expected, obj);
  return obj.cast<T&>();
}

const PyWeightSet& weight_set(py::handle ws) { return instance<PyWeightSet>(ws, "ws", "WeightSet"); }

// The weight set's id once it is known to be this plane's. Checked after
// every argument has been converted, so a malformed argument is reported
// as such whichever plane the weight set came from.
mp::WsId belonging(const PyPlane& self, const PyWeightSet& w) {
  // Compares the address of the `Box`, not its contents: two planes opened over the same devices
  // are still different planes, and an id handed out by one is not used on the other.
  if (w.box.get() != self.box.get())
    errors::raise(err(morvelin_plane::Error{morvelin_plane::Error::Invalid{
        fmt::format("weight set {} belongs to another plane", morvelin_core::err::quote(w.name))}}));
  return w.id;
}

// Copies the items into a C++ vector, because the plane call that uses them runs without the
// interpreter lock and must not touch Python objects. One bad item raises under `arg` and the
// whole list is given up; an empty sequence gives an empty vector.
std::vector<std::uint32_t> indices(py::handle obj, std::string_view arg) {
  std::vector<std::uint32_t> out;
  for (const py::object& item : convert::sequence(obj, arg)) out.push_back(plane::integer<std::uint32_t>(item, arg));
  return out;
}

std::optional<std::vector<std::uint32_t>> optional_indices(py::handle obj, std::string_view arg) {
  // None and an empty list stay apart: None reaches the plane as `nullopt`, `[]` as a vector with
  // no entries.
  if (obj.is_none()) return std::nullopt;
  return indices(obj, arg);
}

std::vector<std::int32_t> ordinals(py::handle obj, std::string_view arg) {
  std::vector<std::int32_t> out;
  for (const py::object& item : convert::sequence(obj, arg)) out.push_back(plane::integer<std::int32_t>(item, arg));
  return out;
}

// The plane's tier of a `tier` argument read earlier; a bad name raises
// Invalid.
std::optional<std::int32_t> tier_of(const TierArg& arg) {
  // The name is resolved here and not when the argument is read, which lets callers check the
  // weight set's plane between the two.
  auto t = tier(arg);
  if (!t) errors::raise(err(std::move(t).error()));
  return *t;
}

std::unique_ptr<PyPlane> open(py::handle devices, py::handle readers, py::handle copy_streams, py::handle slab_bytes,
                              py::handle staging_buffers, py::handle staging_bytes, py::handle direct_io) {
  // All options are converted before the plane is opened, so a malformed one raises with no plane
  // to undo.
  mp::OpenOptions o;
  o.devices = ordinals(devices, "devices");
  o.readers = plane::integer<std::size_t>(readers, "readers");
  o.copy_streams = plane::integer<std::size_t>(copy_streams, "copy_streams");
  o.slab_bytes = plane::integer<std::uint64_t>(slab_bytes, "slab_bytes");
  o.staging_buffers = plane::integer<std::size_t>(staging_buffers, "staging_buffers");
  o.staging_bytes = plane::integer<std::uint64_t>(staging_bytes, "staging_bytes");
  o.direct_io = convert::boolean(direct_io, "direct_io");
  mp::Plane plane = call([&] { return mp::Plane::open(std::move(o)); });
  return std::make_unique<PyPlane>(PyPlane{std::make_shared<Box>(Box{std::move(plane)})});
}

py::object source(const PyPlane& self, py::handle store_arg, py::handle lease_arg) {
  // Both types are checked before the lease is taken, so passing the wrong object leaves the
  // caller's lease as it was.
  const quill::store::PyStore& s = instance<quill::store::PyStore>(store_arg, "store", "Store");
  quill::store::PyLease& l = instance<quill::store::PyLease>(lease_arg, "lease", "ReadLease");
  // Takes the lease out of the Python object; from here this call owns it and then passes it on to
  // the source.
  morvelin_core::read::ReadLease taken = l.take_for_plane();
  auto made = self.box->plane.source(s.store(), s.meta(), std::move(taken));
  // pybind11 can cast only a type it has a class for, so the class is made before the cast.
  // `register_ws` and `stream` do the same for theirs.
  source_class();
  return py::cast(std::make_unique<PySource>(PySource{std::move(made)}));
}

py::object register_ws(const PyPlane& self, py::handle name, py::handle src, py::handle plan, py::handle regions,
                       py::handle host_fd) {
  std::string n = convert::text(name, "name");
  const PySource& source = instance<PySource>(src, "source", "Source");
  const quill::store::PyPlan& p = instance<quill::store::PyPlan>(plan, "plan", "Plan");
  // The nesting is kept as given: `[["a", "b"], ["c"]]` becomes two groups, of two names and one.
  // Names are copied, as they are read later without the interpreter lock.
  std::vector<std::vector<std::string>> grouping;
  for (const py::object& group : convert::sequence(regions, "regions")) {
    std::vector<std::string> names;
    for (const py::object& item : convert::sequence(group, "regions")) names.push_back(convert::text(item, "regions"));
    grouping.push_back(std::move(names));
  }
  std::optional<int> fd;
  if (!host_fd.is_none()) fd = plane::integer<std::int32_t>(host_fd, "host_fd");
  // Registration and the layout lookup share one stretch without the interpreter lock. `MVP_TRY`
  // leaves the lambda with the error of a failed step, and `call` raises it.
  auto [id, layout] = call([&]() -> Result<std::pair<mp::WsId, std::shared_ptr<const morvelin_plane::layout::Layout>>> {
    const mp::WsId made = MVP_TRY(self.box->plane.register_ws(n, source.source, p.plan(), grouping, fd));
    auto lay = MVP_TRY(self.box->plane.layout(made));
    return std::pair{made, std::move(lay)};
  });
  weight_set_class();
  // Takes a share of the `Box`; `belonging` later compares this pointer to tell whose weight set
  // it is.
  return py::cast(std::make_unique<PyWeightSet>(PyWeightSet{std::move(n), self.box, id, std::move(layout)}));
}

py::object want(const PyPlane& self, py::handle ws, py::handle tier, py::handle regions, py::handle priority,
                py::handle pin) {
  const PyWeightSet& set = weight_set(ws);
  const TierArg tier_given = tier_arg(tier, "tier");
  auto r = optional_indices(regions, "regions");
  const auto prio = plane::integer<std::int64_t>(priority, "priority");
  const bool p = convert::boolean(pin, "pin");
  // The order decides which error is seen: malformed arguments first, then a weight set of another
  // plane, then an unknown tier name. `drop` and `prioritise` keep the same order.
  const mp::WsId id = belonging(self, set);
  const auto t = tier_of(tier_given);
  // `r` can be moved because nothing reads it after the call. The ticket is wrapped once `call`
  // has returned and the interpreter lock is held again.
  return wrap_ticket(call([&] { return self.box->plane.want(id, t, std::move(r), prio, p); }));
}

py::int_ drop(const PyPlane& self, py::handle ws, py::handle tier, py::handle regions) {
  const PyWeightSet& set = weight_set(ws);
  const TierArg tier_given = tier_arg(tier, "tier");
  auto r = optional_indices(regions, "regions");
  const mp::WsId id = belonging(self, set);
  const auto t = tier_of(tier_given);
  return py::int_(static_cast<unsigned long long>(call([&] { return self.box->plane.drop_regions(id, t, std::move(r)); })));
}

void prioritise(const PyPlane& self, py::handle ws, py::handle tier, py::handle regions, py::handle priority,
                py::handle pin) {
  const PyWeightSet& set = weight_set(ws);
  const TierArg tier_given = tier_arg(tier, "tier");
  auto r = optional_indices(regions, "regions");
  const auto prio = plane::integer<std::int64_t>(priority, "priority");
  // Three states: None leaves the pin alone, while True or False sets it. `want` has only the two,
  // with False as its default.
  std::optional<bool> p;
  if (!pin.is_none()) p = convert::boolean(pin, "pin");
  const mp::WsId id = belonging(self, set);
  const auto t = tier_of(tier_given);
  call([&] { return self.box->plane.prioritise(id, t, std::move(r), prio, p); });
}

py::list replicate(const PyPlane& self, py::handle ws, py::handle devices, py::handle regions, py::handle priority,
                   py::handle pin) {
  const PyWeightSet& set = weight_set(ws);
  const auto devs = ordinals(devices, "devices");
  auto r = optional_indices(regions, "regions");
  const auto prio = plane::integer<std::int64_t>(priority, "priority");
  const bool p = convert::boolean(pin, "pin");
  const mp::WsId id = belonging(self, set);
  std::vector<mp::Ticket> tickets = call([&] { return self.box->plane.replicate(id, devs, std::move(r), prio, p); });
  py::list out;
  for (mp::Ticket& t : tickets) out.append(wrap_ticket(std::move(t)));
  return out;
}

py::object acquire(const PyPlane& self, py::handle ws, py::handle device, py::handle region, py::handle stream,
                   py::handle priority) {
  const PyWeightSet& set = weight_set(ws);
  const auto ordinal = plane::integer<std::int32_t>(device, "device");
  const auto r = plane::integer<std::uint32_t>(region, "region");
  const auto s = plane::integer<std::uint64_t>(stream, "stream");
  // An omitted priority stays empty and is not turned into 0, since a given one would replace the
  // region's own.
  std::optional<std::int64_t> prio;
  if (!priority.is_none()) prio = plane::integer<std::int64_t>(priority, "priority");
  const mp::WsId id = belonging(self, set);
  // The plane gets the stream converted by `stream_of`, the lease wrapper the integer as the
  // caller gave it.
  return wrap_lease(call([&] { return self.box->plane.acquire(id, ordinal, r, stream_of(s), prio); }), s);
}

py::object stream(const PyPlane& self, py::handle ws, py::handle device, py::handle order, py::handle window,
                  py::handle repeat, py::handle priority, py::handle tag, py::handle ring_bytes) {
  const PyWeightSet& set = weight_set(ws);
  const auto ordinal = plane::integer<std::int32_t>(device, "device");
  auto o = indices(order, "order");
  const auto w = plane::integer<std::uint32_t>(window, "window");
  const auto rep = plane::integer<std::uint32_t>(repeat, "repeat");
  const auto prio = plane::integer<std::int64_t>(priority, "priority");
  std::string t = convert::text(tag, "tag");
  std::optional<std::uint64_t> ring;
  if (!ring_bytes.is_none()) ring = plane::integer<std::uint64_t>(ring_bytes, "ring_bytes");
  const mp::WsId id = belonging(self, set);
  mp::Cursor cursor =
      call([&] { return self.box->plane.stream(id, ordinal, std::move(o), w, rep, prio, std::move(t), ring); });
  cursor_class();
  return py::cast(std::make_unique<PyCursor>(PyCursor{std::move(cursor), w}));
}

py::object make_plane_class() {
  py::options options;
  // Holds until `options` is destroyed at the end of this function. The docstrings then carry only
  // the signature lines written here, where pybind11 would add its own.
  options.disable_function_signatures();
  constexpr const char* kSignature =
      "Plane(devices, readers=8, copy_streams=1, slab_bytes=..., staging_buffers=4, staging_bytes=..., "
      "direct_io=True)";
  auto cls = bind::new_class<PyPlane>("Plane", kSignature);
  // Replaces the "morvelin._quill" that `new_class` has just set, so the class shows as
  // `morvelin.plane.Plane`, under the same prefix as the plane's exceptions.
  cls.attr("__module__") = convert::to_str("morvelin.plane");
  // `open` returns a `unique_ptr`, which pybind11 takes over as the new object's holder. The two
  // byte sizes that the signature shows as `...` default to 67108864, or 64 MiB.
  cls.def(py::init(&open),
          "Open a plane over the CUDA devices `devices` (an empty list: the pinned host tier\n"
          "only, without a driver).",
          py::arg("devices"), py::arg("readers") = py::int_(8), py::arg("copy_streams") = py::int_(1),
          py::arg("slab_bytes") = py::int_(67108864), py::arg("staging_buffers") = py::int_(4),
          py::arg("staging_bytes") = py::int_(67108864), py::arg("direct_io") = py::bool_(true));
  // From here on a default is written twice: the signature text is what `inspect` shows, `py::arg`
  // is what a call uses. Change both together.
  bind::method(cls, "source($self, store, lease)",
               "Wrap a Morvelin lease (CONSUMED) as a byte source for a manifest's weight sets. The\n"
               "lease ends when the last weight set using it closes and the source is dropped.",
               &source, py::arg("store"), py::arg("lease"));
  bind::method(cls, "register($self, name, source, plan, regions, host_fd=None)", "", &register_ws, py::arg("name"),
               py::arg("source"), py::arg("plan"), py::arg("regions"), py::arg("host_fd") = py::none());
  bind::method(cls, "set_vram_budget($self, device, nbytes)", "",
               [](const PyPlane& self, py::handle device, py::handle nbytes) {
                 // Both numbers are converted with the lock held; `trim` turns the plane's answer
                 // into the Python result after `call` returns.
                 const auto ordinal = plane::integer<std::int32_t>(device, "device");
                 const auto n = plane::integer<std::uint64_t>(nbytes, "nbytes");
                 return trim(call([&] { return self.box->plane.set_vram_budget(ordinal, n); }));
               },
               py::arg("device"), py::arg("nbytes"));
  bind::method(cls, "set_pinned_budget($self, nbytes)", "",
               [](const PyPlane& self, py::handle nbytes) {
                 const auto n = plane::integer<std::uint64_t>(nbytes, "nbytes");
                 return trim(call([&] { return self.box->plane.set_pinned_budget(n); }));
               },
               py::arg("nbytes"));
  bind::method(cls, "want($self, ws, tier, regions=None, priority=0, pin=False)", "", &want, py::arg("ws"),
               py::arg("tier"), py::arg("regions") = py::none(), py::arg("priority") = py::int_(0),
               py::arg("pin") = py::bool_(false));
  bind::method(cls, "drop($self, ws, tier, regions=None)", "Bytes freed; refuses on live leases or holds.", &drop,
               py::arg("ws"), py::arg("tier"), py::arg("regions") = py::none());
  bind::method(cls, "prioritise($self, ws, tier, regions=None, priority=0, pin=None)",
               "Set priority (and pin, when given) without moving a byte.", &prioritise, py::arg("ws"),
               py::arg("tier"), py::arg("regions") = py::none(), py::arg("priority") = py::int_(0),
               py::arg("pin") = py::none());
  bind::method(cls, "replicate($self, ws, devices, regions=None, priority=0, pin=False)", "", &replicate,
               py::arg("ws"), py::arg("devices"), py::arg("regions") = py::none(), py::arg("priority") = py::int_(0),
               py::arg("pin") = py::bool_(false));
  bind::method(cls, "acquire($self, ws, device, region, stream, priority=None)",
               "A region not resident is demand-filled at `priority` (when given, it becomes the\n"
               "region's priority first).",
               &acquire, py::arg("ws"), py::arg("device"), py::arg("region"), py::arg("stream"),
               py::arg("priority") = py::none());
  bind::method(cls, "stream($self, ws, device, order, window, repeat=1, priority=0, tag=\"denoise\", ring_bytes=None)",
               "", &stream, py::arg("ws"), py::arg("device"), py::arg("order"), py::arg("window"),
               py::arg("repeat") = py::int_(1), py::arg("priority") = py::int_(0),
               py::arg("tag") = convert::to_str("denoise"), py::arg("ring_bytes") = py::none());
  // `without_gil` ends before the outer function starts, because that function builds Python
  // objects and needs the lock. `events` below works the same way.
  bind::method(cls, "stats($self)", "",
               [](const PyPlane& self) { return stats(errors::without_gil([&] { return self.box->plane.stats(); })); });
  bind::method(cls, "events($self)", "Drains the event ring.",
               [](const PyPlane& self) { return events(errors::without_gil([&] { return self.box->plane.events(); })); });
  bind::method(cls, "close($self)", "Closes every weight set; refuses while leases, cursors or views live.",
               [](const PyPlane& self) { call([&] { return self.box->plane.close(); }); });
  // Builds a new list on each read, so a caller that changes it does not alter the plane.
  cls.def_property_readonly("devices", [](const PyPlane& self) {
    py::list out;
    for (const auto& [ordinal, uuid] : self.box->plane.devices())
      out.append(py::make_tuple(py::int_(ordinal), convert::to_str(uuid)));
    return out;
  });
  return cls;
}

Once<py::object> PLANE_CLASS;

}  // namespace

// The first call builds the class and later ones return the same object. `make_plane_class` must
// not call this function: it would wait for the cell it is itself filling.
py::handle plane_class() { return PLANE_CLASS.get(make_plane_class); }

}  // namespace quill::plane
