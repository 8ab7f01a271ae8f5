// Test support: binding code driven from C++ through an embedded interpreter.
//
// One interpreter serves the whole test binary. It is started on first use
// and never finalised: the exception classes the bindings make live for the
// process, exactly as they do inside a real host interpreter.
#pragma once

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quilltest {

namespace py = pybind11;

inline void interpreter() {
  static const bool started = [] {
    py::initialize_interpreter();
    return true;
  }();
  (void)started;
}

class Py : public ::testing::Test {
 protected:
  void SetUp() override { interpreter(); }
};

// A Python expression's value.
inline py::object eval(const char* expr) {
  py::dict scope;
  py::exec("import pathlib, sys", scope);
  return py::eval(expr, scope);
}

// What a call raised: the exception type's name and its str form; empty
// names when it raised nothing.
struct Raised {
  std::string type;
  std::string text;
};

template <class F>
Raised raised(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (py::error_already_set& e) {
    return {py::str(e.type().attr("__name__")).cast<std::string>(), py::str(e.value()).cast<std::string>()};
  }
  return {};
}

}  // namespace quilltest
