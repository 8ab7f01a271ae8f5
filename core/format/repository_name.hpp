// Repository names: the identity of one repository of a store, an org and a
// name. The store's paths and the catalog's rows are built from them, so
// the type sits with the other identities, below the store.
//
// Each half is 1 to 128 bytes of ASCII letters, digits, "-", "." and "_"
// (the ASCII name grammar without its "/"), and neither "." nor "..": a
// valid name is always exactly one file name under `repos` and never walks
// out of it. The org "local" marks a device-local alias; its further rules
// belong to the repository documents and mutations.
//
// A plain value; no shared state.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"

namespace morvelin_core::repository {

// The longest org or name, in bytes.
inline constexpr std::size_t kNameMax = 128;
// The org of device-local aliases.
inline constexpr std::string_view kLocalOrg = "local";

class RepositoryName {
 public:
  // The name of `org` and `name`, or the refusal of the name rules: the
  // ASCII name grammar under "Repository.org" then "Repository.name"
  // (KEY_GRAMMAR "{ctx}: name length {} out of bounds" / "{ctx}: {text:?}
  // leaves the ASCII name grammar"), then KEY_GRAMMAR "repository org/name
  // may not contain '/' or be a dot component".
  static err::Result<RepositoryName> make(std::string_view org, std::string_view name);
  // The name rules applied to a name as it stands.
  static err::Result<void> validate(std::string_view org, std::string_view name);
  err::Result<void> validate() const { return validate(org_, name_); }
  // An object under `ctx` (WRONG_TYPE) with the strings "name" and "org",
  // read in that order, and no other member (UNKNOWN_FIELD); then the name
  // rules.
  static err::Result<RepositoryName> from_value(std::string_view ctx, const canon::Value& value);
  // {"name": ..., "org": ...}.
  canon::Value to_value() const;

  const std::string& org() const noexcept { return org_; }
  const std::string& name() const noexcept { return name_; }
  bool is_local() const noexcept { return org_ == kLocalOrg; }
  // "org/name", for messages.
  std::string display() const { return org_ + "/" + name_; }

  bool operator==(const RepositoryName&) const = default;
  // By org, then by name, each bytewise.
  auto operator<=>(const RepositoryName&) const = default;

 private:
  RepositoryName(std::string org, std::string name) : org_(std::move(org)), name_(std::move(name)) {}
  std::string org_;
  std::string name_;
};

}  // namespace morvelin_core::repository
