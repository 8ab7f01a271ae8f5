// Source plans: the closed, reproducible statement of how a set of carrier
// files becomes one converted checkpoint (which carriers take part, the
// source profile they follow, the converter and registry used, the
// construction order, which carrier feeds which component, the target), and
// the session name that identifies the conversion itself.
//
// The session name depends only on what will be converted: the converter,
// the op order, the identities of the carrier header bytes and the tensor
// schema the plan predicts. Paths, member names, the profile's name and the
// registry label never enter it, so the same bytes planned anywhere resume
// the same conversion journal.
//
// Plain values owned by the caller: no file, lock or store handle is held.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/ingest/source/source.hpp"

namespace morvelin_core::ingest::source {

// One component of a profile bound to one carrier of the plan's list.
struct SourceAssignment {
  std::string component;
  std::size_t carrier = 0;  // index into the carrier list
  std::size_t variant = 0;  // index into the component's variants
  // The component is cut out of a multi-component carrier, which other
  // components may use too.
  bool projected = false;
  bool operator==(const SourceAssignment&) const = default;
};

struct PlannedSource {
  std::string component;
  std::filesystem::path path;
  std::optional<std::string> source_member;
  bool projected = false;
  bool operator==(const PlannedSource&) const = default;
};

struct SourcePlan {
  std::vector<CarrierInput> carriers;  // all of them, used or not
  std::vector<convert::Step> construction_order;
  std::string converter;
  std::string profile;
  std::string registry;         // the label the caller planned against
  std::string registry_sha256;  // "sha256:" + hex of the registry bytes
  std::string session;          // 16 lowercase hex digits
  std::vector<PlannedSource> sources;  // by component name
  std::string target;                  // "component=alias" joined with ","

  // The closed source plan document's value (nine keys); paths as text
  // with invalid UTF-8 replaced.
  canon::Value value() const;
  bool operator==(const SourcePlan&) const = default;
};

// Plans one complete assignment of `profile`'s components (exactly one
// each, indexes in range) over `carriers`. `registry` is absent for the
// as-is profile. Refuses what `prepare` and the construction order refuse,
// and a plan whose every op is unchanged (CONVERTS_NOTHING).
err::Result<std::pair<SourcePlan, Prepared>> plan_match(const fingerprint::SourceProfile& profile,
                                                        std::vector<SourceAssignment> assignments,
                                                        std::span<const CarrierInput> carriers, const CarrierSet& set,
                                                        const fingerprint::FingerprintRegistry* registry,
                                                        std::string_view label, std::string_view registry_bytes,
                                                        std::optional<std::size_t> variant);

// The session name of a prepared conversion; a pure function.
std::string session_of(const Prepared& prepared);

// The digest of the tensor schema document the plan predicts.
std::string plan_tensor_schema_digest(const convert::Plan& plan);

}  // namespace morvelin_core::ingest::source
