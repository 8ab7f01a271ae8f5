// The root of the extension module morvelin._quill, and the frame every
// binding file uses to put names into a module.
//
// Import runs one execution step (multi-phase initialisation) that fills the
// module in a fixed order: refusal exceptions, platform gate, __version__,
// module functions and constants, classes, the submodule `plane`. Import
// starts no thread, opens no store and does not touch the CUDA driver.
//
// Process-wide Python objects (exception classes) live in Once cells: made by
// exactly one thread on first use, never freed.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/base/values/err.hpp"
#include "py/frame/confined.hpp"
#include "py/frame/convert.hpp"

namespace quill {

namespace py = pybind11;

// A value made once per process under the interpreter lock and never
// destroyed. Threads that arrive while another is making it wait with the
// lock released (holding it would deadlock against a maker that gives the
// lock up inside the interpreter). A make() that throws leaves the cell
// empty, and the next get() tries again.
template <class T>
class Once {
 public:
  template <class Make>
  const T& get(Make&& make) {
    if (ready_.load(std::memory_order_acquire)) return *value();
    {
      py::gil_scoped_release unlocked;
      std::call_once(flag_, [&] {
        py::gil_scoped_acquire locked;
        ::new (static_cast<void*>(storage_)) T(std::forward<Make>(make)());
        ready_.store(true, std::memory_order_release);
      });
    }
    return *value();
  }

 private:
  T* value() { return std::launder(reinterpret_cast<T*>(storage_)); }

  std::once_flag flag_;
  std::atomic<bool> ready_{false};
  alignas(T) unsigned char storage_[sizeof(T)];
};

// Sets module.name = value and appends name to the module's __all__ (a list
// made empty by the first addition, never naming itself), so a star import
// takes exactly what was added, in order.
void add(py::module_& module, std::string_view name, py::handle value);

// Adds a module function whose docstring carries `signature` in the text
// signature form ("home(root=None)"; the name is taken from it) followed by
// `doc`. `extra` names the parameters for pybind11 (py::arg, py::kw_only);
// they must agree with the signature.
template <class F, class... Extra>
void def(py::module_& module, std::string_view signature, std::string_view doc, F&& f,
         const Extra&... extra) {
  const std::string name(signature.substr(0, signature.find('(')));
  const std::string docstring = convert::text_signature(signature, doc);
  py::options options;
  options.disable_function_signatures();
  py::cpp_function fn(confined_calls::confined(std::forward<F>(f)), py::name(name.c_str()), py::scope(module),
                      docstring.c_str(), extra...);
  add(module, name, fn);
}

// The version as Python spells it: "A-dev.B" becomes "A.devB"; anything else
// unchanged.
std::string python_version(std::string_view build_version);

// Trailing ASCII digits removed ("freebsd13" -> "freebsd", "42" -> "").
std::string_view strip_digits(std::string_view platform);

// Refuses PLATFORM_UNSUPPORTED unless `platform` is exactly one of the
// supported names: hold liveness rests on advisory locks the kernel drops
// when a process dies.
morvelin_core::err::Result<void> gate(std::string_view platform);

// platform_gate(platform): the gate on the given text, without stripping.
py::object py_platform_gate(py::handle platform);
// home(root=None): the store root that would be used, as a str.
py::str py_home(py::handle root);
// stats(): the process-wide counters as a fresh dict.
py::dict stats();

// The module's execution step; 0 on success, -1 with the exception set.
int _quill(PyObject* module);

// Inside a catch block: sets the Python error for the C++ exception being
// handled, as pybind11 would for a bound function (its own errors as they
// are, memory as MemoryError, anything else as RuntimeError).
void set_python_error() noexcept;

// For functions the interpreter calls directly: `f`'s new reference, or null
// with the Python error set for whatever it threw.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return std::forward<F>(f)().release().ptr();
  } catch (...) {
    set_python_error();
  }
  return nullptr;
}

}  // namespace quill
