// Carrier evidence and exact source members, for inspecting carriers and
// listing what a remote source must fetch: the producer labels of a
// carrier's metadata worth showing beside its fingerprint verdict, the
// payload of a quantisation marker tensor, and the exact provider members a
// set of reviewed source profiles needs. Pure functions; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"

namespace morvelin_core::ingest::fingerprint {

// The largest marker payload decoded.
inline constexpr std::size_t kMarkerCap = 4096;

// The metadata pairs of the five evidence keys whose values are at most
// 128 printable ASCII bytes, sorted by key then value. A header declaring
// bitsandbytes quantisation state is refused UNREGISTERED_ENCODING; such
// state is never decoded, not even to show it.
err::Result<std::vector<std::pair<std::string, std::string>>> evidence_stamps(const carrier::SourceHeader& header);

struct ComfyQuant {
  std::string format;  // an ASCII name of 1..128 bytes
  bool full_precision_matrix_mult = false;
  bool operator==(const ComfyQuant&) const = default;
};
// Decodes a ".comfy_quant" marker payload (a JSON object up to its first
// zero byte); `name` opens every message. SIZE_CAP over kMarkerCap before
// anything is parsed.
err::Result<ComfyQuant> decode_comfy_quant(std::string_view name, std::span<const std::uint8_t> payload);

// The sorted distinct exact member paths the named profiles bind. Refuses
// no name, a repeated name, an absent profile, and a component bound by
// prefix only or not at all: a fetch list is exact or it is nothing.
err::Result<std::vector<std::string>> exact_source_members(const FingerprintRegistry& registry,
                                                           std::span<const std::string> profiles);

}  // namespace morvelin_core::ingest::fingerprint
