// The Python face of derived outputs: declarations and previews, the
// `DerivedWriter`, the transaction lifecycle by id, and model asset updates.
//
// Declarations are parsed from plain Python values with the interpreter lock
// held (they walk Python dicts); every store, catalog or file call runs with
// it released.
#pragma once

#include <span>

#include <pybind11/pybind11.h>

#include "core/checkpoint/durability.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/rows.hpp"
#include "core/derived/records/sessions.hpp"
#include "py/store/store.hpp"

namespace quill::store {

// The declaration the arguments state, normalised and validated, without a
// work fingerprint. Raises TypeError/OverflowError for a value of the wrong
// Python type, or the refusal of the first broken rule.
core::derived::Declaration parse_declaration(py::handle sources, py::handle targets, py::handle configs,
                                             py::handle order, std::uint64_t max_new_bytes, py::handle files);

// Converts the top-level declaration arguments in parameter order, parses
// them and sets the work fingerprint.
core::derived::Declaration declaration_args(py::handle sources, py::handle targets, py::handle configs,
                                            py::handle order, py::handle max_new_bytes, py::handle files,
                                            py::handle work_fingerprint);

// One dict per fact: alias, manifest and header ids and lengths, components.
py::list source_facts(std::span<const core::derived::SourceFact> facts);

// The checkpoint head dict of a plan digest and a journal head.
py::dict head_dict(std::string_view plan, const core::durability::Head& head);

// An optional (id text, length) pair as an object reference.
std::optional<core::ids::ObjectRef> optional_ref(py::handle pair, std::string_view arg);

// Collection's retention check, handed to the derived core.
const core::derived::Unretained& unretained();

// The Store methods of derived outputs and asset updates.
void add_derived_methods(py::class_<PyStore>& cls);
// `Store.begin_derived`, which returns a `DerivedWriter`.
void add_begin_derived(py::class_<PyStore>& cls);
// The class DerivedWriter.
void add_derived_writer_class(py::module_& module);

}  // namespace quill::store
