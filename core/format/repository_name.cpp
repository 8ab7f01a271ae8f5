/*
 * Builds repository names from two texts or from a canonical value, and writes them back. Both
 * ways in end in the same check, so neither yields a name whose halves failed it.
 */
#include "core/format/repository_name.hpp"

#include "core/format/ids.hpp"

namespace morvelin_core::repository {

using err::Code;

err::Result<void> RepositoryName::validate(std::string_view org, std::string_view name) {
  MV_TRY(ids::ascii_name("Repository.org", org, kNameMax));
  MV_TRY(ids::ascii_name("Repository.name", name, kNameMax));
  // The shared name grammar admits "/" and dots, so these are refused here; "a..b" still passes.
  for (std::string_view part : {org, name})
    if (part.find('/') != std::string_view::npos || part == "." || part == "..")
      return err::refuse(Code::KEY_GRAMMAR, "repository org/name may not contain '/' or be a dot component");
  return {};
}

err::Result<RepositoryName> RepositoryName::make(std::string_view org, std::string_view name) {
  MV_TRY(validate(org, name));
  return RepositoryName(std::string(org), std::string(name));
}

err::Result<RepositoryName> RepositoryName::from_value(std::string_view ctx, const canon::Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open(ctx, value));
  const std::string_view name = MV_TRY(f.req_str("name"));
  const std::string_view org = MV_TRY(f.req_str("org"));
  // Leftover members are refused before the name rules run, so an unknown field wins over a bad
  // name.
  MV_TRY(f.done());
  return make(org, name);
}

canon::Value RepositoryName::to_value() const {
  return canon::Value::obj({{"name", canon::Value::str(name_)}, {"org", canon::Value::str(org_)}});
}

}  // namespace morvelin_core::repository
