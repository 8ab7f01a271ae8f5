/*
 * Builds the Python exception classes for core refusals and turns a refusal into a raised
 * instance. The base class and the per-code table are each held in a `Once`; making the table
 * calls `base()`, so the parent exists first. A refusal passes through `to_py`, which picks the
 * class by the code's ordinal, and then `raise`, which sets it as the pending error and throws.
 * `install` publishes the same class objects on the module, so a Python except clause matches what
 * is raised here.
 */
#include "py/frame/errors.hpp"

#include <fmt/format.h>

#include "py/frame/convert.hpp"
#include "py/frame/module.hpp"

namespace quill::errors {

namespace {

Once<py::object> BASE;
Once<Classes> CLASSES;

constexpr const char* kBaseDoc =
    "A Morvelin refusal. `.code` is the frozen refusal code, `.detail` names the first disagreeing "
    "thing with both sides.";

// A new exception class; `failure` names the step when the interpreter
// cannot make it (the interpreter's own error is kept as the cause).
py::object new_class(const std::string& qualified, const char* doc, py::handle base_class,
                     const char* failure) {
  // The interpreter needs a dotted name here: the part before the last dot becomes the class's
  // __module__, the rest its name.
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base_class.ptr(), nullptr);
  if (!cls) {
    py::raise_from(PyExc_RuntimeError, failure);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(cls);
}

// Limited to ASCII letters, so the class names do not depend on the locale; digits and other
// characters pass unchanged.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Sets an attribute of a fresh exception instance; a failure leaves the
// attribute out rather than replacing the exception being raised.
void set_quietly(py::handle obj, const char* name, std::string_view value) {
  // A failed setattr leaves its error pending, so it is cleared by hand. A thrown
  // error_already_set has already taken the error from the interpreter, so catching it is enough.
  try {
    py::str text = convert::to_str(value);
    if (PyObject_SetAttrString(obj.ptr(), name, text.ptr()) != 0) PyErr_Clear();
  } catch (py::error_already_set&) {
  }
}

}  // namespace

py::handle base() {
  return BASE.get([] {
    return new_class("morvelin.errors.Refusal", kBaseDoc, PyExc_Exception,
                     "the base refusal type is constructible");
  });
}

const Classes& classes() {
  return CLASSES.get([] {
    py::handle parent = base();
    Classes made;
    // The slot index is the code's ordinal, which to_py relies on when it indexes the table.
    for (std::size_t i = 0; i < err::kCodeCount; ++i) {
      std::string_view name = err::as_str(static_cast<err::Code>(i));
      std::string doc = fmt::format("The `{}` refusal.", name);
      made[i] = new_class(fmt::format("morvelin.errors.{}", camel(name)), doc.c_str(), parent,
                          "refusal subclass is constructible");
      // Set on the class as well, so the code can be read without an instance, for example in an
      // except clause or through CODES.
      if (PyObject_SetAttrString(made[i].ptr(), "code", convert::to_str(name).ptr()) != 0) {
        py::raise_from(PyExc_RuntimeError, "class attribute");
        throw py::error_already_set();
      }
    }
    return made;
  });
}

std::string camel(std::string_view code_name) {
  std::string out;
  out.reserve(code_name.size());
  bool first = true;
  for (char c : code_name) {
    // An underscore writes nothing and just marks the next character as a first one, so "A__B"
    // gives "AB".
    if (c == '_') {
      first = true;
      continue;
    }
    out.push_back(first ? ascii_upper(c) : ascii_lower(c));
    first = false;
  }
  return out;
}

void install(py::module_& module) {
  add(module, "Refusal", base());
  py::dict codes;
  const Classes& all = classes();
  for (std::size_t i = 0; i < err::kCodeCount; ++i) {
    std::string_view name = err::as_str(static_cast<err::Code>(i));
    add(module, camel(name), all[i]);
    codes[convert::to_str(name)] = all[i];
  }
  add(module, "CODES", codes);
}

py::object to_py(const err::Refusal& refusal) {
  const std::string text = refusal.text();
  const auto ordinal = static_cast<std::size_t>(refusal.code);
  const Classes& all = classes();
  // A code outside the table has no class, so its text is raised as a plain RuntimeError instead
  // of indexing past the end.
  if (ordinal >= all.size()) {
    PyObject* made = PyObject_CallOneArg(PyExc_RuntimeError, convert::to_str(text).ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }
  PyObject* made = PyObject_CallOneArg(all[ordinal].ptr(), convert::to_str(text).ptr());
  if (!made) {
    // The class call raised: that exception stands in for the refusal.
    py::error_already_set raised;
    return raised.value();
  }
  py::object instance = py::reinterpret_steal<py::object>(made);
  // Set after construction because the class is called with the text alone. Should setting one
  // fail, the instance is still returned.
  set_quietly(instance, "code", err::as_str(refusal.code));
  set_quietly(instance, "detail", refusal.detail);
  return instance;
}

void raise(py::handle exception) {
  // The instance is passed together with its own type, so the interpreter raises this very object,
  // attributes included, and does not build a new one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

void raise_refusal(err::Code code, std::string message) {
  raise(to_py(err::Refusal{code, std::move(message)}));
}

}  // namespace quill::errors
