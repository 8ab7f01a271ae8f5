// The tensor schema digest written straight from its items.
//
// The digest of a 100,000-tensor schema is taken on every plan and every
// fingerprint; building the document as a value tree first costs several
// allocations per tensor that nobody reads. This writer emits the very bytes
// `canon::write(tensor_schema_value(items))` gives and hashes them, so the
// two always name one identity. A pure function, safe on any thread.
#pragma once

#include <span>
#include <string>

#include "core/header/header.hpp"

namespace morvelin_core::header {

// "sha256:" + hex SHA-256 of the canonical bytes of `tensor_schema_value(items)`.
std::string tensor_schema_digest(std::span<const SchemaItem> items);

}  // namespace morvelin_core::header
