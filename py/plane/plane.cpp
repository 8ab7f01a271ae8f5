/*
 * Creates the plane's exception classes, turns a plane error into an instance of one of them, and
 * fills the `plane` submodule. A `Class` value indexes both the names and the `Once` cells, and
 * `get` makes a class when it is first asked for, its base before it. `err` picks class and code
 * by the position of the error's kind, then attaches the figures that some kinds carry; it returns
 * the exception and leaves raising it to the caller.
 */
#include "py/plane/plane.hpp"

#include <array>
#include <string>

#include "py/frame/convert.hpp"
#include "py/frame/errors.hpp"
#include "py/frame/module.hpp"
#include "py/plane/plane_objects.hpp"

namespace quill::plane {

namespace {

// The classes in the order the submodule lists them.
enum Class : std::size_t {
  kPlaneError,
  kBudgetExceeded,
  kShortfall,
  kBelowFloor,
  kLeaseViolation,
  kPoisoned,
  kCudaError,
  kCudaUnavailable,
  kInvalid,
  kIoError,
  kClosed,
  // Also the array size, 11, so it must stay last; as a `cls` it marks a kind without a class.
  kClassCount,
};

// Read by `Class` value: an enumerator and its name must hold the same position.
constexpr std::array<const char*, kClassCount> kNames = {
    "PlaneError", "BudgetExceeded", "Shortfall", "BelowFloor", "LeaseViolation", "Poisoned",
    "CudaError",  "CudaUnavailable", "Invalid",  "IoError",    "Closed",
};

std::array<Once<py::object>, kClassCount> CLASSES;

py::handle get(Class which) {
  return CLASSES[which].get([which] {
    // The nested `get` enters another cell than the one being filled, so the two `call_once` calls
    // do not wait on each other; `kPlaneError` itself takes `Exception` and ends the recursion.
    py::handle base = which == kPlaneError ? py::handle(PyExc_Exception) : get(kPlaneError);
    const char* doc = which == kPlaneError ? "A weight-plane error; `.code` names its class." : nullptr;
    const std::string qualified = std::string("morvelin.plane.") + kNames[which];
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!cls) {
      py::raise_from(PyExc_RuntimeError, "Failed to initialize new exception type.");
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(cls);
  });
}

// Class and code of each error kind, by the kind's position; the Source kind
// (position 9) is raised as its refusal and has no entry of its own.
struct KindClass {
  Class cls;
  const char* code;
};
// Rows follow the order of the alternatives in `Error::Kind`. A kind appended there without a row
// here still compiles and gets a zero row, `kPlaneError` with a null code.
constexpr std::array<KindClass, std::variant_size_v<morvelin_plane::Error::Kind>> kKinds = {{
    {kCudaError, "CUDA"},
    {kCudaUnavailable, "CUDA_UNAVAILABLE"},
    {kBudgetExceeded, "BUDGET_EXCEEDED"},
    {kShortfall, "SHORTFALL"},
    {kBelowFloor, "BELOW_FLOOR"},
    {kLeaseViolation, "LEASE_VIOLATION"},
    {kPoisoned, "POISONED"},
    {kInvalid, "INVALID"},
    {kIoError, "IO"},
    {kClassCount, nullptr},
    {kClosed, "CLOSED"},
}};

// Sets one attribute; a value or attribute that cannot be made is left out
// and the exception raised all the same.
template <class Make>
void set_quietly(py::handle obj, const char* name, Make&& make) {
  // The caught exception object already holds the Python error, so dropping it leaves none
  // pending.
  try {
    py::object value = make();
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) PyErr_Clear();
  } catch (py::error_already_set&) {
  }
}

py::object u64(std::uint64_t v) { return py::int_(static_cast<unsigned long long>(v)); }

}  // namespace

py::handle PlaneError() { return get(kPlaneError); }
py::handle BudgetExceeded() { return get(kBudgetExceeded); }
py::handle Shortfall() { return get(kShortfall); }
py::handle BelowFloor() { return get(kBelowFloor); }
py::handle LeaseViolation() { return get(kLeaseViolation); }
py::handle Poisoned() { return get(kPoisoned); }
py::handle CudaError() { return get(kCudaError); }
py::handle CudaUnavailable() { return get(kCudaUnavailable); }
py::handle Invalid() { return get(kInvalid); }
py::handle IoError() { return get(kIoError); }
py::handle Closed() { return get(kClosed); }

py::object err(morvelin_plane::Error error) {
  using E = morvelin_plane::Error;
  // Must come before the table lookup: the row for this kind holds `kClassCount`, which is past
  // the end of `CLASSES`.
  if (auto* source = std::get_if<E::Source>(&error.kind)) return errors::to_py(source->refusal);

  // A Shortfall, at position 3, gets `kShortfall` and "SHORTFALL".
  const KindClass& kind = kKinds[error.index()];
  PyObject* made = PyObject_CallOneArg(get(kind.cls).ptr(), convert::to_str(error.display()).ptr());
  if (!made) {
    // Takes the pending Python error and returns that exception in place of the one that could not
    // be made.
    py::error_already_set raised;
    return raised.value();
  }
  py::object instance = py::reinterpret_steal<py::object>(made);
  set_quietly(instance, "code", [&] { return py::object(convert::to_str(kind.code)); });
  if (auto* e = std::get_if<E::BudgetExceeded>(&error.kind)) {
    set_quietly(instance, "pool", [&] { return py::object(convert::to_str(e->pool)); });
    set_quietly(instance, "requested", [&] { return u64(e->requested); });
    set_quietly(instance, "available", [&] { return u64(e->available); });
  } else if (auto* e = std::get_if<E::Shortfall>(&error.kind)) {
    set_quietly(instance, "pool", [&] { return py::object(convert::to_str(e->pool)); });
    set_quietly(instance, "need", [&] { return u64(e->need); });
    set_quietly(instance, "available", [&] { return u64(e->available); });
    set_quietly(instance, "blockers", [&] {
      py::list blockers;
      for (const std::string& b : e->blockers) blockers.append(convert::to_str(b));
      return py::object(std::move(blockers));
    });
  } else if (auto* e = std::get_if<E::BelowFloor>(&error.kind)) {
    set_quietly(instance, "pool", [&] { return py::object(convert::to_str(e->pool)); });
    set_quietly(instance, "need", [&] { return u64(e->need); });
    set_quietly(instance, "budget", [&] { return u64(e->budget); });
  }
  return instance;
}

void install(py::module_& parent) {
  PyObject* made = PyModule_New("plane");
  if (!made) throw py::error_already_set();
  auto sub = py::reinterpret_steal<py::module_>(made);
  if (PyModule_SetDocString(sub.ptr(), "The device weight plane: its classes and its error family.") != 0)
    throw py::error_already_set();
  // The plane's classes go in first, then its exception family.
  add_classes(sub);
  // Starts at 0, so `PlaneError` is listed first; the loop also makes every class that no earlier
  // call has made.
  for (std::size_t i = 0; i < kClassCount; ++i) add(sub, kNames[i], get(static_cast<Class>(i)));
  add(parent, "plane", sub);
  // Entered only after the submodule is filled, so an import by this name does not meet it half
  // built.
  py::module_::import("sys").attr("modules")["morvelin._quill.plane"] = sub;
}

}  // namespace quill::plane
