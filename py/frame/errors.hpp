// Refusals as Python exceptions.
//
// Every core refusal reaches Python as an instance of one class per code,
// all derived from `Refusal` (itself a plain Exception subclass). The classes
// are made once per process on first use and never freed; an instance carries
// the text "CODE: message" as its one argument and the attributes `code` and
// `detail`.
//
// Everything here needs the interpreter lock, except the callable handed to
// without_gil()/call_without_gil(), which runs with the lock released and so
// must not touch any Python object.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/base/values/err.hpp"

namespace quill::errors {

namespace py = pybind11;
namespace err = morvelin_core::err;

// The class of each code, indexed by the code's ordinal (code order).
using Classes = std::array<py::object, err::kCodeCount>;

// The base class morvelin.errors.Refusal; the same object on every call.
py::handle base();
// The 152 per-code classes, all made together on first use.
const Classes& classes();

// OBJECT_ABSENT -> ObjectAbsent: each underscore-separated piece with its
// first character upper case and the rest lower case, joined.
std::string camel(std::string_view code_name);

// Adds Refusal, one attribute per code under its camel-case name, and CODES
// (code name -> class, in code order) to the module.
void install(py::module_& module);

// The exception value for a refusal: an instance of its code's class, or,
// when calling the class itself raised, that exception instead.
py::object to_py(const err::Refusal& refusal);

// Raises the exception value (sets it and throws py::error_already_set,
// which pybind11 hands to the interpreter).
[[noreturn]] void raise(py::handle exception);

// Raises a refusal of `code` with `message` as its exception class.
[[noreturn]] void raise_refusal(err::Code code, std::string message);

// The value of a result, or its refusal raised as its exception class.
template <class T>
T or_refuse(err::Result<T>&& result) {
  if (!result.has_value()) raise(to_py(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs `f` with the interpreter lock released and gives back what it
// returned; the lock is retaken before returning, also on an exception.
template <class F>
std::invoke_result_t<F> without_gil(F&& f) {
  py::gil_scoped_release unlocked;
  return std::forward<F>(f)();
}

// A core call that may block on disk, catalog, network or device: runs it
// without the interpreter lock, then passes its value on or raises its
// refusal.
template <class F>
auto call_without_gil(F&& f) {
  return or_refuse(without_gil(std::forward<F>(f)));
}

}  // namespace quill::errors
