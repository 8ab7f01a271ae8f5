// Listing: a source turned into the exact list of its members as the
// provider exposes them (every file of a HuggingFace repository tree at the
// pinned revision; every file of a Civitai model version), with the size
// and SHA-256 the provider states, where it states them. This module owns
// how the provider APIs are read: which requests, which answer fields,
// which rules they must meet, and the caps (64 tree pages of at most
// 8 MiB; one Civitai document of at most 8 MiB; 4,096 members).
//
// A listing either completes or gives one refusal; nothing of a failed
// listing survives. Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::providers {

inline constexpr std::size_t kApiDocumentCap = 8'388'608;
inline constexpr std::size_t kTreePages = 64;
inline constexpr std::size_t kMostMembers = 4'096;

struct SourceMember {
  std::optional<std::uint64_t> size;  // as stated; never for Civitai
  std::string path;                   // the member path; Civitai: "civitai/files/{id}"
  std::string url;                    // where the bytes are downloaded from
  std::optional<std::string> sha256;  // as stated, 64 lower-case hex digits
  bool primary_carrier = false;       // Civitai: a SafeTensors file marked primary
  bool secondary_carrier = false;     // Civitai: another SafeTensors file with a stated digest
  bool operator==(const SourceMember&) const = default;
};

// The members of `source`, sorted by path, no path twice, 1 to 4,096 of
// them. A selection keeps only the HuggingFace rows whose path it names
// exactly (an empty one keeps none); Civitai listings ignore it. Refusals:
// MALFORMED_JSON, MISSING_FIELD, KEY_GRAMMAR, CREDENTIAL_REQUIRED (a
// masked digest), COUNT_CAP (pages, members), DUPLICATE_KEY, and those of
// the API reads and the JSON reader.
err::Result<std::vector<SourceMember>> list_selected_observed(
    const SourceUri& source, const Endpoints& endpoints, const transport::hub::CredentialProvider& credential,
    const transport::ledger::Deadline& deadline, const transport::ledger::Ledger& ledger,
    const std::optional<std::vector<std::string>>& selection);

// The listing with no selection, under a transfer ledger of its own.
err::Result<std::vector<SourceMember>> list(const SourceUri& source, const Endpoints& endpoints,
                                            const transport::hub::CredentialProvider& credential,
                                            const transport::ledger::Deadline& deadline);

}  // namespace morvelin_core::providers
