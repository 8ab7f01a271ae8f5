/*
 * Turns an observed document into capability records, merges such records into an existing list
 * and answers lookups by encoding and device. Parsing ties each record to the fixture reference
 * the registry holds for its encoding, so a document cannot supply its own. Merging keeps the
 * earlier record of a pair, and admit scans the list in order, so order decides which record is
 * returned.
 */
#include "core/encoding/capability.hpp"

#include <algorithm>

#include "core/encoding/registry.hpp"

namespace morvelin_core::capability {

using canon::Fields;
using canon::Value;
using err::Code;
using err::Result;

Result<CapabilityRecords> CapabilityRecords::parse_observed(std::string_view bytes) {
  Value value = MV_TRY(canon::parse_canonical(bytes, kObservedByteCap));
  return observed_from_value(value);
}

Result<CapabilityRecords> CapabilityRecords::observed_from_value(const Value& value) {
  Fields top = MV_TRY(Fields::open("ObservedCapabilityRecords", value));
  std::span<const Value> entries =
      MV_TRY(canon::as_arr("ObservedCapabilityRecords", "records", *MV_TRY(top.req("records"))));
  // Unknown top-level keys are refused before the entries are counted, so a document with both
  // problems reports the key.
  MV_TRY(top.done());
  if (entries.size() > kObservedCap)
    return err::refusef(Code::COUNT_CAP, "{} observed capability records exceeds the cap",
                        entries.size());

  // Fetched once for the whole document; each entry is matched against this same list.
  const std::vector<std::pair<std::string, ids::ObjectRef>> refs = registry::vector_refs();
  CapabilityRecords out;
  out.records.reserve(entries.size());
  for (const Value& entry : entries) {
    Fields f = MV_TRY(Fields::open("ObservedCapabilityRecord", entry));
    std::string_view device = MV_TRY(f.req_str("device"));
    std::string_view encoding = MV_TRY(f.req_str("encoding"));
    std::string_view implementation = MV_TRY(f.req_str("implementation"));
    std::string_view note = MV_TRY(f.req_str("note"));
    MV_TRY(ids::prefixed("ObservedCapabilityRecord.encoding", encoding));
    // All fields, the note included, must have been requested by now, since done refuses keys that
    // were not asked for. An empty note is accepted; an empty device or implementation is not.
    MV_TRY(f.done());
    if (device.empty() || implementation.empty())
      return err::refuse(Code::MISSING_FIELD,
                         "a capability record names a device and the implementation it qualified");
    auto ref = std::find_if(refs.begin(), refs.end(),
                            [&](const auto& r) { return r.first == encoding; });
    if (ref == refs.end())
      return err::refusef(Code::VECTORS_REQUIRED,
                          "observed record for {} on {}: no VECTORED spec by that digest is in the "
                          "platform namespace, so there are no bytes an implementation could have "
                          "been qualified against",
                          encoding, device);
    // The string views point into the parsed value, which parse_observed destroys on return, so
    // the record takes its own copies.
    out.records.push_back(CapabilityRecord{std::string(encoding), std::string(device),
                                           std::string(implementation), ref->second,
                                           std::string(note)});
  }
  return out;
}

CapabilityRecords CapabilityRecords::with_observed(CapabilityRecords records,
                                                   CapabilityRecords observed) {
  // The search covers the growing list, not just the original one. Starting from (A, cpu),
  // observed records (A, cpu), (A, gpu), (A, gpu) add one entry: the first (A, gpu).
  for (CapabilityRecord& record : observed.records) {
    bool present = std::any_of(records.records.begin(), records.records.end(), [&](const auto& r) {
      return r.encoding == record.encoding && r.device == record.device;
    });
    if (!present) records.records.push_back(std::move(record));
  }
  return records;
}

Result<CapabilityRecord> CapabilityRecords::admit(std::string_view encoding,
                                                  std::string_view device) const {
  for (const CapabilityRecord& r : records)
    if (r.encoding == encoding && r.device == device) return r;
  // Collected just for the refusal text; an encoding with no records gives an empty list there.
  std::vector<std::string> devices = qualified_devices(encoding);
  return err::refusef(Code::CAPABILITY_UNQUALIFIED,
                      "no qualified record for ({}, {}). Qualified devices for this encoding: {}. "
                      "An unrecognised device is the ABSENCE of evidence, never permission -- "
                      "remedy: qualify an implementation against this spec's vectors on this device.",
                      encoding, device, err::debug_list(devices));
}

std::vector<std::string> CapabilityRecords::qualified_devices(std::string_view encoding) const {
  std::vector<std::string> out;
  for (const CapabilityRecord& r : records)
    if (r.encoding == encoding) out.push_back(r.device);
  return out;
}

}  // namespace morvelin_core::capability
