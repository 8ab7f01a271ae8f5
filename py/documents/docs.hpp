// Document, registry, capability and fit functions of morvelin._quill: pure
// functions over canonical documents handed in as bytes and over the
// compiled-in encoding registry. They open no store, write nothing and keep
// nothing between calls; only a `Closure` holds state of its own.
//
// Every function here needs the interpreter lock and keeps it for the whole
// call, core work included: each call is a bounded, in-memory parse or
// lookup, and holding the lock is what keeps a `Closure` from being changed
// by `insert` while another call reads it. Refusals are raised as their
// code's exception class (errors::to_py); argument conversion failures as
// the converter layer's TypeError or OverflowError.
//
// Bytes arguments are read in place: exactly a `bytes` object (or subclass),
// borrowed for the call, never copied before the core parses it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/format/canon.hpp"
#include "core/header/header.hpp"

namespace quill::docs {

namespace py = pybind11;

// Bytes borrowed from Python as the unsigned bytes the core's parsers read.
inline std::span<const std::uint8_t> as_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The Python value of a canonical value: bool, int, str, list (element
// order kept), dict (members inserted in stored order). The first failing
// container operation is raised as its Python error; partly built
// containers are dropped.
py::object marshal(const morvelin_core::canon::Value& value);

// The Python class `Closure`: encodings by encoding id, in
// first-insertion order, against which a header is validated. Grows only by
// `insert` (a re-insert of the same encoding replaces it in place).
class PyClosure {
 public:
  // Decodes one nested encoding value and inserts it; returns its encoding id.
  // A refusal leaves the closure unchanged.
  std::string insert(py::handle data);
  // The encoding ids, in entry order (a fresh list).
  py::list digests() const;
  std::size_t size() const noexcept { return closure_.size(); }

  const morvelin_core::header::Closure& closure() const noexcept { return closure_; }

 private:
  morvelin_core::header::Closure closure_;
};

// The closure argument of a function: None gives null, a `Closure` its
// core closure (borrowed from the Python object, which the caller keeps);
// anything else raises TypeError naming `arg`.
const morvelin_core::header::Closure* optional_closure(py::handle obj, std::string_view arg);

// Documents.
py::str py_object_id(py::handle data);
py::dict py_parse_header(py::handle data, py::handle closure);
py::object py_parse_manifest(py::handle data);
py::bytes py_recanonicalize(py::handle doc, py::handle data);
py::str py_render(py::handle data, py::handle max_bytes);
py::list py_doc_kinds();
py::int_ py_manifest_max_bytes();

// Registry, capability and fit.
py::dict py_dtypes();
py::list py_seed_digests();
py::list py_platform_digests();
py::dict py_run_doc(py::handle doc, py::handle data, py::handle closure, py::handle platform);
py::dict py_capability(py::handle encoding, py::handle device, py::handle observations);
py::dict py_fit(py::handle tensors, py::handle header, py::handle custody, py::handle encoded_leaves,
                py::handle device, py::handle observations);

// The module entries, one adder per name, registered by the module at their
// places in its entry order.
void add_object_id(py::module_& m);
void add_parse_header(py::module_& m);
void add_parse_manifest(py::module_& m);
void add_fit(py::module_& m);
void add_capability(py::module_& m);
void add_run_doc(py::module_& m);
void add_doc_kinds(py::module_& m);
void add_receipt_binds(py::module_& m);
void add_platform_digests(py::module_& m);
void add_seed_digests(py::module_& m);
void add_dtypes(py::module_& m);
void add_manifest_max_bytes(py::module_& m);
void add_render(py::module_& m);
void add_recanonicalize(py::module_& m);
void add_closure(py::module_& m);

}  // namespace quill::docs
