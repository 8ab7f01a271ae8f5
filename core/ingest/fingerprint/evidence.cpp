// Carrier evidence, quantisation markers and exact source members.
#include "core/ingest/fingerprint/evidence.hpp"

#include <algorithm>
#include <array>

#include "core/format/ids.hpp"
#include "core/format/jcs.hpp"

namespace morvelin_core::ingest::fingerprint {

using err::Code;
using err::Result;

// Walks the metadata once, keeping pairs on the evidence list and refusing on a bitsandbytes
// declaration. A refusal discards the stamps already gathered.
Result<std::vector<std::pair<std::string, std::string>>> evidence_stamps(const carrier::SourceHeader& header) {
  static constexpr std::array<std::string_view, 5> kEvidence = {
      "format", "scaled_fp8", "ss_h3_training_mode", "modelspec.architecture", "modelspec.prediction_type"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : header.metadata) {
    // A config value that mentions neither word is passed over: it is not refused, and it does not
    // become a stamp either.
    if (key == "quantization_config" || key == "bnb_quantization_config") {
      // Only the words are looked for; nothing of the value is parsed.
      if (value.find("bitsandbytes") != std::string::npos || value.find("bnb") != std::string::npos)
        return err::refusef(Code::UNREGISTERED_ENCODING,
                            "{}: bitsandbytes quant state. No reader of it exists, by decision \u2014 the "
                            "remedy is the fp16/bf16 base checkpoint through this same door, then the quantize lane as "
                            "a priced job. No bnb state is decoded to reach this verdict.",
                            "__metadata__.quantization_config");
      continue;
    }
    if (std::find(kEvidence.begin(), kEvidence.end(), key) == kEvidence.end()) continue;
    // An unsuitable value is dropped without an error, so a missing stamp does not prove the key
    // was absent. A value of 128 bytes is kept and one of 129 is not. Bytes from 0x80 up fail the
    // range test whether char is signed or unsigned.
    if (value.size() > 128 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }))
      continue;
    out.emplace_back(key, value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<ComfyQuant> decode_comfy_quant(std::string_view name, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMarkerCap)
    return err::refusef(Code::SIZE_CAP, "{}: marker payload {} B over the text cap", name, payload.size());
  // Without a zero byte, find returns the end and the whole payload is the text. With one,
  // whatever follows it is ignored: "{}" padded with six zero bytes is parsed as two bytes.
  const auto zero = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                              static_cast<std::size_t>(zero - payload.begin()));
  const jcs::Json json = MV_TRY(jcs::parse(text, kMarkerCap));
  if (!json.as_object()) return err::refusef(Code::WRONG_TYPE, "{}: marker payload is not a JSON object", name);
  const jcs::Json* format = json.find("format");
  if (!format) return err::refusef(Code::MISSING_FIELD, "{}: marker carries no `format` \u2014 nothing decodable into a role", name);
  // The text stays inside `json`, so it is copied into `out` before this function returns.
  const std::string* format_text = format->as_string();
  if (!format_text) return err::refusef(Code::WRONG_TYPE, "{}: marker `format` is not a string", name);
  ComfyQuant out;
  // The flag is optional and stays false when absent, but a value of another type is refused
  // rather than read as false.
  if (const jcs::Json* flag = json.find("full_precision_matrix_mult")) {
    const std::optional<bool> b = flag->as_bool();
    if (!b) return err::refusef(Code::WRONG_TYPE, "{}: full_precision_matrix_mult is not a bool", name);
    out.full_precision_matrix_mult = *b;
  }
  MV_TRY(ids::ascii_name("comfy_quant.format", *format_text, 128));
  out.format = *format_text;
  return out;
}

// Resolves each name to its profile and gathers one exact member per component. The first
// component without one ends the call, so no partial list gets out.
Result<std::vector<std::string>> exact_source_members(const FingerprintRegistry& registry,
                                                      std::span<const std::string> profiles) {
  if (profiles.empty()) return err::refuse(Code::MISSING_FIELD, "no source profile requested");
  // A sorted copy puts repeated names side by side for adjacent_find. It also means profiles are
  // visited in name order, so the first refusal does not depend on the order of the request.
  std::vector<std::string> names(profiles.begin(), profiles.end());
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end())
    return err::refuse(Code::DUPLICATE_KEY, "source profiles must be unique");
  std::vector<std::string> members;
  for (const std::string& name : names) {
    auto p = std::find_if(registry.source_profiles.begin(), registry.source_profiles.end(),
                          [&](const SourceProfile& x) { return x.name == name; });
    if (p == registry.source_profiles.end())
      return err::refusef(Code::UNREGISTERED_FINGERPRINT, "reviewed source profile {} is absent", err::quote(name));
    for (const SourceProfileComponent& c : p->components) {
      if (c.source_member) {
        members.push_back(*c.source_member);
      } else if (c.source_member_prefix) {
        return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                            "source profile {} component {} names member prefix {}, not one exact provider member",
                            err::quote(name), err::quote(c.component), err::quote(*c.source_member_prefix));
      } else {
        return err::refusef(Code::MISSING_FIELD, "source profile {} component {} names no exact provider member",
                            err::quote(name), err::quote(c.component));
      }
    }
  }
  // Profiles may share a member, which is then listed once.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  // Reached only when the named profiles have no components. The parser refuses such a profile,
  // but merge_source_profile accepts one unchecked.
  if (members.empty()) return err::refuse(Code::MISSING_FIELD, "source profiles name no exact provider members");
  return members;
}

}  // namespace morvelin_core::ingest::fingerprint
