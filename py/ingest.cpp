/*
 * Turns an object id text and a length from Python into a checked `ObjectRef`; the row form only
 * converts its two items and leaves the prefix and digit rules to the other.
 */
#include "py/ingest.hpp"

#include <string>

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace quill::ingest {

namespace {
constexpr std::string_view kPrefix = "sha256:";
}  // namespace

morvelin_core::ids::ObjectRef object(std::string_view id, std::uint64_t length) {
  // "sha256:" alone loses its prefix too and leaves no digits: refused.
  if (id.size() > kPrefix.size() - 1 && id.starts_with(kPrefix)) id.remove_prefix(kPrefix.size());
  std::string hex = errors::or_refuse(morvelin_core::ids::hex64("ObjectRef", id));
  return morvelin_core::ids::ObjectRef{std::move(hex), length};
}

morvelin_core::ids::ObjectRef object_row(const py::tuple& row, std::string_view arg) {
  const std::string id = convert::text(row[0], arg);
  // A bad length is raised before the digits are checked.
  return object(id, convert::integer<std::uint64_t>(row[1], arg));
}

}  // namespace quill::ingest
