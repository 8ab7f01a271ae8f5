/*
 * Sorts failed SQLite calls into full storage and everything else.
 */
#include "core/catalog/classify_sql.hpp"

#include <sqlite3.h>

namespace morvelin_core::catalog {

std::unexpected<err::Refusal> classify_sql(std::string_view step, int sqlite_code, std::string_view text) {
  // Extended result codes keep the primary code in their low byte.
  const err::Code code = (sqlite_code & 0xFF) == SQLITE_FULL ? err::Code::CAPACITY_EXHAUSTED : err::Code::IO_FAILED;
  return err::refusef(code, "{}: {}", step, text);
}

}  // namespace morvelin_core::catalog
