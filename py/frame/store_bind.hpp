// Plumbing for the store classes: a class under its plain type name, and
// methods whose docstrings carry their text signatures. Call with the
// interpreter lock held and function signatures disabled (py::options), so
// pybind11 adds no signature line of its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "py/frame/confined.hpp"
#include "py/frame/convert.hpp"

namespace quill::store::bind {

namespace py = pybind11;

namespace detail {

// pybind11 hands a method to Python as a builtin function whose `__self__`
// is pybind11's own capsule, so `inspect` takes the "$self" of the text
// signature as already bound: `store.walk` would show as taking nothing and
// `Store.walk` as lacking its instance. The interpreter's own method
// descriptors read "$self" right, but their C function gets no per-method
// data; so each method gets a trampoline of its own, an instantiation that
// calls the pybind11 function kept at its index with the instance put in
// front of the arguments. Classes live for the process, and so do these.
inline constexpr std::size_t kMethodSlots = 512;
inline std::array<PyObject*, kMethodSlots> targets{};
inline std::size_t used = 0;

template <std::size_t I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const auto n = static_cast<std::size_t>(nargs + nkw);
  // Hot methods (a cursor's acquire, a lease's release) take few
  // arguments: those go on the stack, without an allocation per call.
  constexpr std::size_t kOnStack = 15;
  if (n <= kOnStack) {
    std::array<PyObject*, kOnStack + 1> all;
    all[0] = self;
    std::copy(args, args + n, all.begin() + 1);
    return PyObject_Vectorcall(targets[I], all.data(), static_cast<std::size_t>(nargs + 1), kwnames);
  }
  std::vector<PyObject*> all;
  all.reserve(n + 1);
  all.push_back(self);
  all.insert(all.end(), args, args + n);
  return PyObject_Vectorcall(targets[I], all.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t... I>
constexpr std::array<FastWithKeywords, sizeof...(I)> trampolines(std::index_sequence<I...>) {
  return {&trampoline<I>...};
}

inline constexpr auto kTrampolines = trampolines(std::make_index_sequence<kMethodSlots>());

// Installs `impl` (which takes the instance first) as the method `name` of
// `cls` under `docstring`.
inline void install(py::handle cls, const std::string& name, const std::string& docstring, py::object impl) {
  if (used == kMethodSlots) throw std::length_error("every method trampoline is taken; raise kMethodSlots");
  const std::size_t at = used++;
  targets[at] = impl.release().ptr();
  // The method table entry must outlive the descriptor, which lives as
  // long as the class.
  auto* kept_name = new std::string(name);
  auto* kept_doc = new std::string(docstring);
  auto* def = new PyMethodDef{kept_name->c_str(),
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[at])),
                              METH_FASTCALL | METH_KEYWORDS, kept_doc->c_str()};
  PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (!descriptor) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(descriptor);
  if (PyObject_SetAttrString(cls.ptr(), kept_name->c_str(), owned.ptr()) != 0) throw py::error_already_set();
}

}  // namespace detail

// A class whose type name is the plain `name` (no module part), belonging
// to no module object; its `__module__` names the extension so tools can
// find it. Without a constructor of its own, calling it raises TypeError.
template <class T, class... Extra>
py::class_<T, Extra...> new_class(const char* name, const char* doc) {
  py::class_<T, Extra...> cls = doc ? py::class_<T, Extra...>(py::handle(), name, doc)
                                    : py::class_<T, Extra...>(py::handle(), name);
  cls.attr("__module__") = convert::to_str("morvelin._quill");
  return cls;
}

// The method named by `signature` ("put_file($self, path, ...)"), its
// docstring the signature line, "--", an empty line, then `doc`.
// The instance reaches `f` as its first argument.
template <class Cls, class F, class... Extra>
void method(Cls& cls, std::string_view signature, std::string_view doc, F&& f, const Extra&... extra) {
  static_assert(!confined_calls::Confined<typename Cls::type> || confined_calls::enters<F>(),
                "a method of a class kept in its store must take the instance first, by a signature "
                "confined() can read (no generic lambda), so that every call enters the store");
  const std::string name(signature.substr(0, signature.find('(')));
  const std::string docstring = convert::text_signature(signature, doc);
  py::cpp_function impl(confined_calls::confined(std::forward<F>(f)), py::name(name.c_str()), py::arg("self"),
                        extra...);
  detail::install(cls, name, docstring, std::move(impl));
}

template <class Cls, class F, class... Extra>
void static_method(Cls& cls, std::string_view signature, std::string_view doc, F&& f, const Extra&... extra) {
  const std::string name(signature.substr(0, signature.find('(')));
  const std::string docstring = convert::text_signature(signature, doc);
  cls.def_static(name.c_str(), std::forward<F>(f), docstring.c_str(), extra...);
}

}  // namespace quill::store::bind
