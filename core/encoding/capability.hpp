// Capability records: evidence that one implementation of one encoding was
// qualified on one device, having decoded the encoding's test vectors bit
// for bit.
//
// Before a tensor of some encoding runs on a device, callers ask `admit`
// for a record of exactly that (encoding, device) pair. The answer is never
// guessed: a device without a record is the absence of evidence, never
// permission. The build carries records for its own reference decoder on
// "cpu" (registry::capability_records); a caller may widen them with an
// observed document produced where an implementation was qualified
// elsewhere. Observed records can only name vectored encodings of the
// platform namespace, and their fixture reference is taken from the
// registry, never from the document.
//
// Plain values; pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/canon.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::capability {

// The largest observed document, in bytes, and the most records it holds.
inline constexpr std::size_t kObservedByteCap = 67'108'864;
inline constexpr std::size_t kObservedCap = 65'536;

struct CapabilityRecord {
  // The encoding id ("sha256:" + 64 lowercase hex) of the qualified encoding.
  std::string encoding;
  // The device, compared as exact bytes ("cpu" does not match "CPU").
  std::string device;
  std::string implementation;
  // The encoding's fixture reference, as the registry has it.
  ids::ObjectRef vectors;
  // Free text on how it was qualified.
  std::string note;

  bool operator==(const CapabilityRecord&) const = default;
};

// An ordered list of records. The compiled-in list and every list
// `with_observed` returns hold at most one record per (encoding, device);
// a list read from an observed document keeps the document's repeats.
struct CapabilityRecords {
  std::vector<CapabilityRecord> records;

  // Reads an "ObservedCapabilityRecords" document: canonical JSON under a
  // 64 MiB cap (the canonical reader's refusals), then `observed_from_value`.
  static err::Result<CapabilityRecords> parse_observed(std::string_view bytes);
  // The records of the document, in document order; the first refusal ends
  // the read and nothing partial is returned. Besides the field reader's
  // refusals (owners "ObservedCapabilityRecords", "ObservedCapabilityRecord"):
  //   COUNT_CAP "{n} observed capability records exceeds the cap" above
  //     65,536 entries (after the top level's unknown-key check)
  //   MALFORMED_DIGEST for an "encoding" that is not "sha256:" + 64
  //     lowercase hex
  //   MISSING_FIELD for an empty "device" or "implementation"
  //   VECTORS_REQUIRED for an encoding that is not a vectored seed's encoding id
  static err::Result<CapabilityRecords> observed_from_value(const canon::Value& value);
  // `records`, followed by each observed record whose (encoding, device)
  // pair is not yet in the list built so far: existing records win, and
  // among observed ones the first of a pair wins. Never fails.
  static CapabilityRecords with_observed(CapabilityRecords records, CapabilityRecords observed);

  // The first record whose encoding and device equal the arguments byte for
  // byte, or CAPABILITY_UNQUALIFIED naming the pair and the devices
  // qualified for that encoding.
  err::Result<CapabilityRecord> admit(std::string_view encoding, std::string_view device) const;
  // The device of every record for `encoding`, in record order (repeats kept).
  std::vector<std::string> qualified_devices(std::string_view encoding) const;

  bool operator==(const CapabilityRecords&) const = default;
};

}  // namespace morvelin_core::capability
