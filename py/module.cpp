/*
 * Builds the extension module: the import entry point hands over a static definition whose exec
 * slot runs `_quill`, which calls `fill` and turns a C++ exception into a Python error and -1.
 * `fill` installs the exception classes before it tests the platform, then adds the version and
 * runs a table of adder functions. The names added here go through `add`, which keeps `__all__` in
 * step with the attributes. A refusal from the core comes back as a `Result` and is raised by
 * `errors::or_refuse`.
 */
#include "py/frame/module.hpp"

#include <array>

#include "core/base/values/stats.hpp"
#include "core/base/os/sys.hpp"
#include "core/store/root/home.hpp"
#include "py/documents/docs.hpp"
#include "py/frame/errors.hpp"
#include "py/source/ingest.hpp"
#include "py/plane/plane.hpp"
#include "py/store/derived.hpp"
#include "py/store/store.hpp"

#ifndef MV_VERSION
#error "the build passes MV_VERSION, the package version text"
#endif

namespace quill {

namespace err = morvelin_core::err;

void add(py::module_& module, std::string_view name, py::handle value) {
  py::str key = convert::to_str(name);
  PyObject* dict = PyModule_GetDict(module.ptr());
  PyObject* all = PyDict_GetItemString(dict, "__all__");
  if (!all) {
    py::list made;
    if (PyDict_SetItemString(dict, "__all__", made.ptr()) != 0) throw py::error_already_set();
    all = made.ptr();  // the module's dict keeps it alive
  } else if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    throw py::error_already_set();
  }
  // Appended without looking for an earlier entry, so adding a name twice lists it twice while the
  // attribute keeps the later value.
  if (PyList_Append(all, key.ptr()) != 0) throw py::error_already_set();
  if (PyObject_SetAttr(module.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

std::string python_version(std::string_view build_version) {
  constexpr std::string_view dev = "-dev.";
  auto at = build_version.find(dev);
  if (at == std::string_view::npos) return std::string(build_version);
  // "1.4.0-dev.7": the marker is found at 5, so the parts are "1.4.0" and, from 5 + 5 = 10, "7",
  // giving "1.4.0.dev7".
  return fmt::format("{}.dev{}", build_version.substr(0, at), build_version.substr(at + dev.size()));
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view strip_digits(std::string_view platform) {
  while (!platform.empty() && platform.back() >= '0' && platform.back() <= '9') platform.remove_suffix(1);
  return platform;
}

namespace {

constexpr std::array<std::string_view, 3> kSupported = {"linux", "darwin", "freebsd"};

}  // namespace

err::Result<void> gate(std::string_view platform) {
  // Whole-name comparison: "linux" passes, while "linux2" falls through to the refusal.
  for (std::string_view name : kSupported)
    if (platform == name) return {};
  return err::refusef(err::Code::PLATFORM_UNSUPPORTED,
                      "{} is not supported: hold liveness is an advisory-lock fact the kernel releases on "
                      "process death, and the POSIX-lock replacement has not landed. Supported: {}",
                      err::quote(platform), err::debug_list(std::span<const std::string_view>(kSupported)));
}

py::object py_platform_gate(py::handle platform) {
  errors::or_refuse(gate(convert::text(platform, "platform")));
  return py::none();
}

py::str py_home(py::handle root) {
  // Keeps the text alive for the call below, which gets only a view into it; an empty optional
  // goes on as `nullopt`.
  std::optional<std::string> explicit_root = convert::optional_path(root, "root");
  std::filesystem::path resolved = errors::or_refuse(morvelin_core::home::resolve(
      explicit_root ? std::optional<std::string_view>(*explicit_root) : std::nullopt));
  return convert::to_str(morvelin_core::sys::show(resolved));
}

py::dict stats() {
  const morvelin_core::stats::Snapshot s = morvelin_core::stats::snapshot();
  py::dict out;
  auto put = [&](const char* key, std::uint64_t v) { out[key] = py::int_(static_cast<unsigned long long>(v)); };
  put("catalog_opens", s.catalog_opens);
  put("presence_passes", s.presence_passes);
  put("repo_cache_verified_reads", s.repo_cache_verified_reads);
  put("admission_batches", s.admission_batches);
  put("admitted_objects", s.admitted_objects);
  put("admission_nanos", s.admission_nanos);
  put("syncs", s.syncs);
  put("sync_nanos", s.sync_nanos);
  put("recovery_rehashed", s.recovery_rehashed);
  put("recovery_removed", s.recovery_removed);
  put("recovery_nanos", s.recovery_nanos);
  return out;
}

namespace {

void add_platform_gate(py::module_& m) {
  def(m, "platform_gate(platform)", "", &py_platform_gate, py::arg("platform"));
}

void add_home(py::module_& m) { def(m, "home(root=None)", "", &py_home, py::arg("root") = py::none()); }

void add_stats(py::module_& m) {
  def(m, "stats()",
      "Process-wide verify-once counters (catalog opens, presence passes, admissions, syncs, "
      "recovery work). They only grow: diff two snapshots taken around the work to measure it.",
      &stats);
}

// Capabilities this build offers to peers; the same words `qor capabilities`
// prints.
void add_capabilities(py::module_& m) {
  py::list words;
  for (const char* w : {"deliver/1", "ensure/1", "get-range/1", "keyed-roots/1", "pressure/1"})
    words.append(convert::to_str(w));
  add(m, "CAPABILITIES", words);
}

// The bytes one transfer stream may hold (2 MiB).
void add_stream_memory(py::module_& m) { add(m, "STREAM_MEMORY", py::int_(2097152)); }

void add_as_is_profile(py::module_& m) { add(m, "AS_IS_PROFILE", convert::to_str("as-is/1")); }

// What the module adds after __version__, in the order Python sees it (and
// `__all__` lists it): the module functions with the constants at their
// places among them, then the store classes, then the submodule last.
// New entries are inserted at their place in this order.
using Adder = void (*)(py::module_&);
// `fill` runs these after the version is in; one that throws stops the entries after it and fails
// the import.
constexpr Adder kEntries[] = {
    add_platform_gate,
    add_home,
    add_stats,
    docs::add_object_id,
    docs::add_parse_header,
    docs::add_parse_manifest,
    docs::add_fit,
    docs::add_capability,
    docs::add_run_doc,
    docs::add_receipt_binds,
    docs::add_doc_kinds,
    docs::add_platform_digests,
    docs::add_seed_digests,
    docs::add_dtypes,
    docs::add_manifest_max_bytes,
    docs::add_render,
    docs::add_recanonicalize,
    docs::add_closure,
    ingest::add_source_functions,
    store::add_plan,
    store::add_gc,
    store::add_transfers,
    store::add_fetch,
    store::add_pull,
    store::add_ensure,
    add_capabilities,
    store::add_transfer_streams,
    add_stream_memory,
    add_as_is_profile,
    store::add_repo_cache_class,
    store::add_store_class,
    store::add_operation_class,
    store::add_derived_writer_class,
    store::add_lease_class,
    store::add_plan_class,
    store::add_batch_class,
    plane::install,
};

void fill(py::module_& m) {
  // 1. The refusal family first: the gate below raises one of its classes.
  errors::install(m);
  // 2-3. An interpreter reporting a platform outside the supported ones
  // (version digits aside) cannot import the module.
  py::object platform = py::module_::import("sys").attr("platform");
  // "freebsd14" is tested as "freebsd". A `sys.platform` that is not a str becomes "unknown",
  // which matches no supported name and is refused.
  const std::string reported = PyUnicode_Check(platform.ptr()) ? convert::text(platform, "platform") : "unknown";
  errors::or_refuse(gate(strip_digits(reported)));
  // 4.
  add(m, "__version__", convert::to_str(python_version(MV_VERSION)));
  // 5-7.
  for (Adder entry : kEntries) entry(m);
}

}  // namespace

void set_python_error() noexcept {
  try {
    // Rethrows the exception the caller is handling so the clauses below can sort it by type; with
    // none in flight a bare `throw` ends the process. The `std::exception` clause has to stay
    // last, since it is a base of the others and would catch them first.
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

int _quill(PyObject* module) {
  try {
    // Tested by hand because `reinterpret_borrow` below takes the pointer without a type check.
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyModule'", Py_TYPE(module)->tp_name);
      return -1;
    }
    auto m = py::reinterpret_borrow<py::module_>(module);
    fill(m);
    return 0;
  } catch (...) {
    set_python_error();
  }
  return -1;
}

}  // namespace quill

namespace {

// The zero entry ends the list. With no create slot, the interpreter makes the module object
// itself and passes it to `_quill`.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&quill::_quill)},
    {0, nullptr},
};

// Static because the interpreter keeps using it after `PyInit__quill` returns. The 0 is the size
// of per-module state; multi-phase initialisation does not accept a negative one.
PyModuleDef kDefinition = {
    PyModuleDef_HEAD_INIT,
    "_quill",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the import machinery creates the module from it
// and then runs the exec slot.
PyMODINIT_FUNC PyInit__quill() { return PyModuleDef_Init(&kDefinition); }
