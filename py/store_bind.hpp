// Plumbing for the store classes: a class under its plain type name, and
// methods whose docstrings carry their text signatures. Call with the
// interpreter lock held and function signatures disabled (py::options), so
// pybind11 adds no signature line of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "py/convert.hpp"

namespace quill::store::bind {

namespace py = pybind11;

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
template <class Cls, class F, class... Extra>
void method(Cls& cls, std::string_view signature, std::string_view doc, F&& f, const Extra&... extra) {
  const std::string name(signature.substr(0, signature.find('(')));
  const std::string docstring = convert::text_signature(signature, doc);
  cls.def(name.c_str(), std::forward<F>(f), docstring.c_str(), extra...);
}

template <class Cls, class F, class... Extra>
void static_method(Cls& cls, std::string_view signature, std::string_view doc, F&& f, const Extra&... extra) {
  const std::string name(signature.substr(0, signature.find('(')));
  const std::string docstring = convert::text_signature(signature, doc);
  cls.def_static(name.c_str(), std::forward<F>(f), docstring.c_str(), extra...);
}

}  // namespace quill::store::bind
