/*
 * Checks Python arguments and turns them into C++ values through the CPython API. A converter
 * tests the type first and raises a TypeError naming the argument, then reads the value; a failed
 * API call passes through `checked` or `throw_set`, which throw the Python error already pending.
 * The optional forms map None to nullopt and leave the rest to their strict counterparts, `rows`
 * builds on `sequence`, and both integer readers share `as_index` and `overflowed`. Nothing is
 * kept between calls.
 */
#include "py/frame/convert.hpp"

#include <fmt/format.h>

namespace quill::convert {

namespace {

// error_already_set takes over the pending Python error, so one has to be set before this is
// called.
[[noreturn]] void throw_set() { throw py::error_already_set(); }

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw_set();
}

// Meant for API calls that return a new reference, which it takes over. Passing a borrowed pointer
// would release a reference that is not ours.
py::object checked(PyObject* made) {
  if (!made) throw_set();
  return py::reinterpret_steal<py::object>(made);
}

}  // namespace

// release() hands the reference from the checked object to the py::str; without it both would drop
// the same reference.
py::str to_str(std::string_view text) {
  return py::reinterpret_steal<py::str>(
      checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"))
          .release());
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void type_error(std::string_view arg, std::string_view expected, py::handle got) {
  raise(PyExc_TypeError, fmt::format("argument '{}': expected {}, got {}", arg, expected, type_name(got)));
}

std::string text_signature(std::string_view signature, std::string_view doc) {
  return fmt::format("{}\n--\n\n{}", signature, doc);
}

namespace {

// The length comes from the interpreter, so text with embedded NUL characters is kept whole. The
// buffer belongs to the str object, hence the copy.
std::string utf8(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw_set();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string text(py::handle obj, std::string_view arg) {
  if (!PyUnicode_Check(obj.ptr())) type_error(arg, "str", obj);
  return utf8(obj);
}

std::optional<std::string> optional_text(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return text(obj, arg);
}

std::string path(py::handle obj, std::string_view arg) {
  constexpr std::string_view expected = "str or os.PathLike with a str path";
  py::object fs;
  if (PyUnicode_Check(obj.ptr())) {
    fs = py::reinterpret_borrow<py::object>(obj);
  } else {
    // bytes are path-like to os.fspath too, but a path here is text.
    if (PyBytes_Check(obj.ptr()) ||
        !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__fspath__"))
      type_error(arg, expected, obj);
    fs = checked(PyOS_FSPath(obj.ptr()));
    // __fspath__ may return bytes as well, which is refused here; the message then names the type
    // it returned, not that of the argument.
    if (!PyUnicode_Check(fs.ptr())) type_error(arg, expected, fs);
  }
  py::object encoded = checked(PyUnicode_EncodeFSDefault(fs.ptr()));
  // Built with an explicit size so that a NUL byte survives into `out`, where the search below can
  // find it.
  std::string out(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  if (out.find('\0') != std::string::npos)
    raise(PyExc_ValueError, fmt::format("argument '{}': embedded null byte in a path", arg));
  return out;
}

std::optional<std::string> optional_path(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  return path(obj, arg);
}

// A bytearray is refused: its buffer can be resized or moved while a view is held, whereas a bytes
// object is immutable.
std::string_view bytes_in_place(py::handle obj, std::string_view arg) {
  if (!PyBytes_Check(obj.ptr())) type_error(arg, "bytes", obj);
  return {PyBytes_AS_STRING(obj.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr()))};
}

std::vector<std::uint8_t> byte_copy(py::handle obj, std::string_view arg) {
  PyObject* p = obj.ptr();
  if (PyBytes_Check(p)) {
    auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(p));
    return {data, data + PyBytes_GET_SIZE(p)};
  }
  if (PyByteArray_Check(p)) {
    auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(p));
    return {data, data + PyByteArray_GET_SIZE(p)};
  }
  // A str passes PySequence_Check, so it needs its own test. Sets and generators are not sequences
  // and are refused too.
  if (PyUnicode_Check(p) || !PySequence_Check(p)) type_error(arg, "bytes, bytearray or a sequence of ints 0 to 255", obj);
  // For a list or tuple this is the object itself, otherwise a new list. The items read from it
  // below are borrowed, so `fast` has to stay alive through the loop.
  py::object fast = checked(PySequence_Fast(p, "a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    if (!PyIndex_Check(item))
      raise(PyExc_TypeError, fmt::format("argument '{}': item {} is {}, not an int 0 to 255", arg, i,
                                         type_name(item)));
    py::object value = checked(PyNumber_Index(item));
    int overflow = 0;
    // An int too large for long long gives -1 with `overflow` set and no Python error, so that
    // flag is tested as well as the range. For example 256 fails v > 255, -1 fails v < 0, and
    // 2**70 is caught by `overflow`.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_set();
    if (overflow != 0 || v < 0 || v > 255)
      raise(PyExc_OverflowError, fmt::format("argument '{}': item {} is outside 0 to 255", arg, i));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Empty bytes give an empty string, distinct from the nullopt of None.
std::optional<std::string> optional_byte_copy(py::handle obj, std::string_view arg) {
  if (obj.is_none()) return std::nullopt;
  const std::vector<std::uint8_t> copy = byte_copy(obj, arg);
  return std::string(copy.begin(), copy.end());
}

bool boolean(py::handle obj, std::string_view arg) {
  if (!PyBool_Check(obj.ptr())) type_error(arg, "bool", obj);
  return obj.ptr() == Py_True;
}

namespace {

// Refuses a float or str but lets a bool through, so True reads as 1.
py::object as_index(py::handle obj, std::string_view arg) {
  if (!PyIndex_Check(obj.ptr())) type_error(arg, "int", obj);
  return checked(PyNumber_Index(obj.ptr()));
}

// The interpreter's OverflowError of a 64-bit conversion, now set: kept as
// it is, or replaced by one naming the argument and the limit it passed.
[[noreturn]] void overflowed(const py::object& value, std::string_view arg, Overflow how, std::string_view lo,
                             std::string_view hi) {
  if (how == Overflow::interpreter || !PyErr_ExceptionMatches(PyExc_OverflowError)) throw_set();
  // The pending error has to be cleared before the comparison and the str conversion below, since
  // those calls must not run with one set.
  PyErr_Clear();
  // The sign tells which bound was passed: -5 for an unsigned target is reported as less than the
  // minimum 0, 2**70 as greater than the maximum. The comparison itself can fail, which it signals
  // with -1.
  const int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw_set();
  const std::string text = py::str(value);
  if (negative) raise(PyExc_OverflowError, fmt::format("argument '{}': {} is less than the minimum {}", arg, text, lo));
  raise(PyExc_OverflowError, fmt::format("argument '{}': {} is greater than the maximum {}", arg, text, hi));
}

}  // namespace

// Range is checked in two stages. With bounds -128 to 127, 200 converts to long long and then
// fails v > hi, while 2**70 already fails the conversion and goes to `overflowed`. `how` affects
// that first stage alone; the later checks name the argument in either mode.
long long signed_in(py::handle obj, std::string_view arg, long long lo, long long hi, Overflow how) {
  py::object value = as_index(obj, arg);
  long long v = PyLong_AsLongLong(value.ptr());
  // -1 is both the error value and a legal result, so the pending error decides which it is.
  if (v == -1 && PyErr_Occurred()) overflowed(value, arg, how, fmt::format("{}", lo), fmt::format("{}", hi));
  if (v < lo) raise(PyExc_OverflowError, fmt::format("argument '{}': {} is less than the minimum {}", arg, v, lo));
  if (v > hi) raise(PyExc_OverflowError, fmt::format("argument '{}': {} is greater than the maximum {}", arg, v, hi));
  return v;
}

// No lower bound is checked because the conversion itself raises OverflowError for a negative int.
// The largest 64-bit value equals the error marker, so it too is told apart by the pending error.
unsigned long long unsigned_in(py::handle obj, std::string_view arg, unsigned long long hi, Overflow how) {
  py::object value = as_index(obj, arg);
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    overflowed(value, arg, how, "0", fmt::format("{}", hi));
  if (v > hi) raise(PyExc_OverflowError, fmt::format("argument '{}': {} is greater than the maximum {}", arg, v, hi));
  return v;
}

// Each item gets its own reference, so the results outlive `fast` and later changes to the
// caller's list. A bytes object counts as a sequence here and yields ints.
std::vector<py::object> sequence(py::handle obj, std::string_view arg) {
  if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) type_error(arg, "a sequence (not a str)", obj);
  py::object fast = checked(PySequence_Fast(obj.ptr(), "a sequence"));
  Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<py::object> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
  return out;
}

// Callers may index up to width - 1 without further checks. A tuple subclass such as a namedtuple
// passes, but a list of the right length does not. One bad item fails the whole call, and the
// message gives its zero-based position.
std::vector<py::tuple> rows(py::handle obj, std::string_view arg, std::size_t width) {
  std::vector<py::object> items = sequence(obj, arg);
  std::vector<py::tuple> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = items[i].ptr();
    if (!PyTuple_Check(item) || static_cast<std::size_t>(PyTuple_GET_SIZE(item)) != width)
      raise(PyExc_TypeError, fmt::format("argument '{}': item {} must be a tuple of {}, got {}", arg, i,
                                         width, PyTuple_Check(item) ? fmt::format("a tuple of {}", PyTuple_GET_SIZE(item))
                                                                    : type_name(item)));
    out.push_back(py::reinterpret_borrow<py::tuple>(item));
  }
  return out;
}

}  // namespace quill::convert
