// What the catalog counts for reports: answered by one statement from an
// index, so that a report costs the same on a store of any size. Opens a
// connection of its own per call; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/err.hpp"

namespace morvelin_core::catalog {

// The number of verification rows of the catalog file `catalog`: the blobs
// the store admitted or verified and has not removed since (a blob whose
// row a crash took away counts again once a read or scrub verifies it).
// Refusals of connect; "count verified blobs" for a failed read.
err::Result<std::uint64_t> verified_count(const std::filesystem::path& catalog);

}  // namespace morvelin_core::catalog
