// What the catalog counts for reports, kept so that a report costs the same
// on a store of any size.
//
// The number of verification rows lives in the table `morvelin_counts`,
// kept by two triggers on `morvelin_verified_blobs`: every insert of a new
// row adds one and every delete takes one away, inside the statement that
// changes the rows, so the count commits and rolls back with them whoever
// writes (older programs included) and a crash never leaves it apart from
// the rows. The table is one more than the schema names, so the catalog's
// version stays 2 and older programs open it unchanged. Catalogs made
// before the count existed get it from the next collection or catalog
// rebuild, computed once in one transaction; until then a report counts
// the rows, since reading a catalog never changes its schema.
//
// Every call opens a connection of its own; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/values/err.hpp"

namespace morvelin_core::catalog {

class Connection;

// The table, its row and the two triggers, as one batch of statements run
// inside the caller's transaction; the row starts at the number of rows
// present.
extern const char* const kCountsSchema;

// The number of verification rows of the catalog file `catalog`: the blobs
// the store admitted or verified and has not removed since (a blob whose
// row a crash took away counts again once a read or scrub verifies it).
// Reads only: a catalog without the kept count has its rows counted.
// Refusals of validated (an absent, empty or old catalog is refused, never
// changed); "count verified blobs" for a failed read.
err::Result<std::uint64_t> verified_count(const std::filesystem::path& catalog);

// Adds the kept count to a catalog that lacks it; one that keeps it is only
// read. For writers of the catalog. "add verified blob count" for a failed
// step.
err::Result<void> keep_count(const std::filesystem::path& catalog);

// Sets the kept count to the rows present (adding the count when missing),
// in one immediate transaction: the catalog rebuild's last step.
// "recount verified blobs" for a failed step.
err::Result<void> recount_verified(const std::filesystem::path& catalog);

}  // namespace morvelin_core::catalog
