/*
 * Tells from prefix and number range whether a text names a Civitai file.
 */
#include "core/format/member.hpp"

#include <cstdint>
#include <optional>

#include "core/base/values/decimal.hpp"

namespace morvelin_core::providers {

bool is_civitai_member(std::string_view path) {
  constexpr std::string_view prefix = "civitai/files/";
  if (!path.starts_with(prefix)) return false;
  const std::string_view id = path.substr(prefix.size());
  // Refuses an empty id, "0" and "007" here, so zero and leading zeros never reach the parse.
  if (id.empty() || id.front() < '1' || id.front() > '9') return false;
  const std::optional<std::uint64_t> n = decimal::parse_u64(id);
  return n && *n <= (std::uint64_t{1} << 53) - 1;
}

}  // namespace morvelin_core::providers
