// The binding layer's own argument conversions.
//
// pybind11 carries the calls; every argument arrives as a plain py::object
// and is converted here, strictly: text only from a str, bytes only from
// bytes where an argument is read in place, a bool only from a bool, an int
// only from an integer (OverflowError when it does not fit). A value of the
// wrong type raises TypeError naming the parameter. Every function here needs
// the interpreter lock and reports failure by throwing
// py::error_already_set with the Python error set, which pybind11 raises.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace quill::convert {

namespace py = pybind11;

// A Python int of an unsigned 64-bit count (sizes, offsets, digests' lengths).
inline py::int_ u64(std::uint64_t v) { return py::int_(static_cast<unsigned long long>(v)); }

// A Python str of UTF-8 text; bytes that are not UTF-8 become U+FFFD, so
// building a result never fails on stray bytes.
py::str to_str(std::string_view text);

// The text Python shows for a type name in messages ("int", "NoneType").
std::string type_name(py::handle obj);

// Raises TypeError: "argument 'root': expected str or os.PathLike, got int".
[[noreturn]] void type_error(std::string_view arg, std::string_view expected, py::handle got);

// The docstring that carries a text signature: the signature line, "--", an
// empty line, then the docstring proper (may be empty). The interpreter
// reads `__text_signature__` from it and shows only `doc` as `__doc__`.
std::string text_signature(std::string_view signature, std::string_view doc);

// A str (or subclass) as UTF-8. A str holding lone surrogates cannot be
// UTF-8 and raises the interpreter's UnicodeEncodeError.
std::string text(py::handle obj, std::string_view arg);
// None gives nothing; otherwise as text().
std::optional<std::string> optional_text(py::handle obj, std::string_view arg);

// A str, or an os.PathLike whose __fspath__ gives a str, as file-system bytes
// (the interpreter's file-system encoding with surrogateescape, so any path
// Python can name round-trips). A path holding a NUL byte is refused with
// ValueError: the system calls would silently cut it short and name another
// file.
std::string path(py::handle obj, std::string_view arg);
std::optional<std::string> optional_path(py::handle obj, std::string_view arg);

// Exactly a bytes object (or subclass), read in place: the view lives as
// long as the caller keeps `obj`.
std::string_view bytes_in_place(py::handle obj, std::string_view arg);

// Bytes copied into the core: bytes, bytearray, or any other sequence of
// ints 0 to 255; a str is refused (it would be a re-encoding). An item
// outside 0 to 255 raises OverflowError, an item that is no int TypeError.
std::vector<std::uint8_t> byte_copy(py::handle obj, std::string_view arg);
// None gives nothing; otherwise byte_copy() as a string.
std::optional<std::string> optional_byte_copy(py::handle obj, std::string_view arg);

// Exactly True or False; 0, 1 and None are refused.
bool boolean(py::handle obj, std::string_view arg);

// How an int outside its parameter's range is reported: an OverflowError
// naming the argument, or, for the plane's calls, the interpreter's own
// OverflowError of a 64-bit conversion unchanged.
enum class Overflow { named, interpreter };

// An integer of any kind Python treats as one (int, bool, objects with
// __index__; never a float or a str) converted to T. Out of range raises
// OverflowError as `how` says.
template <std::integral T, Overflow how = Overflow::named>
T integer(py::handle obj, std::string_view arg);

// A sequence argument: anything Python treats as a sequence except a str.
std::vector<py::object> sequence(py::handle obj, std::string_view arg);
// A sequence whose items are tuples of exactly `width` entries each.
std::vector<py::tuple> rows(py::handle obj, std::string_view arg, std::size_t width);

// Implementation of integer(): the value as a 64-bit int of the target's
// signedness, range-checked against [lo, hi].
long long signed_in(py::handle obj, std::string_view arg, long long lo, long long hi, Overflow how);
unsigned long long unsigned_in(py::handle obj, std::string_view arg, unsigned long long hi, Overflow how);

template <std::integral T, Overflow how>
T integer(py::handle obj, std::string_view arg) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(obj, arg);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(signed_in(obj, arg, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), how));
  } else {
    return static_cast<T>(unsigned_in(obj, arg, std::numeric_limits<T>::max(), how));
  }
}

}  // namespace quill::convert
