// The model-source module functions of morvelin._quill (head reads,
// profile selection, converters, selected-source preparation, journalled
// objects and custody) and the object ids in the rows they take: "sha256:"
// and 64 lowercase hex digits, or the digits alone, with a length. Every
// helper here needs the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "core/format/ids.hpp"
#include "core/ingest/preparation/preparation.hpp"

namespace quill::ingest {

namespace py = pybind11;

// The reference of an id text and a length. One leading "sha256:" is removed
// when the text is longer than the prefix alone; the rest must be 64
// lowercase hex digits, else MALFORMED_DIGEST labelled "ObjectRef" is raised
// as its exception class. The length is taken as given.
morvelin_core::ids::ObjectRef object(std::string_view id, std::uint64_t length);

// One (object id str, length int) row of `arg`.
morvelin_core::ids::ObjectRef object_row(const py::tuple& row, std::string_view arg);

// The six counters of a preparation's result, in their order.
void add_counts(py::dict& d, const morvelin_core::ingest::source::PreparedModelSources& r);

// Adds read_source_heads, select_source_profile, source_profile_converters,
// prepare_selected_source, record_model_source_custody and
// model_source_objects, in that order.
void add_source_functions(py::module_& m);

}  // namespace quill::ingest
