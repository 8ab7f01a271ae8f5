// How a failed SQLite call becomes a refusal whose message begins with the
// step that failed. Stateless; safe from any thread.
#pragma once

#include <expected>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::catalog {

// The refusal of a failed SQLite call: "{step}: {text}", CAPACITY_EXHAUSTED
// when the (primary) result code is SQLITE_FULL, IO_FAILED otherwise.
std::unexpected<err::Refusal> classify_sql(std::string_view step, int sqlite_code, std::string_view text);

}  // namespace morvelin_core::catalog
