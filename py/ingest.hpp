// Object ids in the rows that the model-source functions take from Python
// (members, custody objects): "sha256:" and 64 lowercase hex digits, or the
// digits alone, with a length. Needs the interpreter lock.
#pragma once

#include <cstdint>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/format/ids.hpp"

namespace quill::ingest {

namespace py = pybind11;

// The reference of an id text and a length. One leading "sha256:" is removed
// when the text is longer than the prefix alone; the rest must be 64
// lowercase hex digits, else MALFORMED_DIGEST labelled "ObjectRef" is raised
// as its exception class. The length is taken as given.
morvelin_core::ids::ObjectRef object(std::string_view id, std::uint64_t length);

// One (object id str, length int) row of `arg`.
morvelin_core::ids::ObjectRef object_row(const py::tuple& row, std::string_view arg);

}  // namespace quill::ingest
