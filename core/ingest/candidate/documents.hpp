// The canonical documents an ingest candidate carries beside its objects:
// the subject (what the ingest proposes to add), the stamp (everything the
// candidate was verified against) and the verification receipt (which binds
// subject, manifest, header and stamp by reference and says why the bytes
// are trusted). Each is a plain canonical record: `parse` takes only the
// canonical bytes of a value this type would write back unchanged.
//
// Readers refuse in one fixed order so that a document with several faults
// always gets the same refusal; every refusal comes from the strict field
// reader unless noted. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/manifest.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::ingest {

// One source a candidate was converted from: its digest as object id text
// and the generation of the source it was read at.
struct SourceRow {
  std::string source_digest;
  std::uint64_t generation = 0;

  bool operator==(const SourceRow&) const = default;
};

// Named signed counters; written sorted by name, read in document order.
using Counters = std::vector<std::pair<std::string, std::int64_t>>;

// How one source may be ingested: the class ("normal" or
// "authorized_one_shot"), the source dialect, the converter (its build id
// and recipe), the tensor schema the result must have, the encodings its
// header may cite, and two quotas. Kept as `profile.json` beside a
// candidate; named by reference in the subject and the stamp.
class IngestProfile : public ids::Plain<IngestProfile> {
 public:
  static constexpr std::size_t kByteCap = 65'536;

  std::string class_name;
  // One of the five fixed dialects or a reviewed converter's source dialect.
  std::string source_dialect;
  std::string converter_build;
  ids::ObjectRef converter_recipe;
  std::string expected_tensor_schema_digest;
  // Order kept; duplicates allowed.
  std::vector<ids::ObjectRef> allowed_encodings;
  std::uint64_t max_source_bytes = 0;
  std::uint64_t max_tensors = 0;

  static err::Result<IngestProfile> from_value(const canon::Value& value);
  canon::Value to_value() const;

  // The admission rules: PICKLE_REFUSED for a "pickle" source outside an
  // authorised one-shot conversion, then UNREGISTERED_ENCODING for the
  // first allowed encoding whose id text is not in `registered` (lengths
  // take no part).
  err::Result<void> validate(std::span<const std::string> registered) const;
};

class IngestSubject : public ids::Plain<IngestSubject> {
 public:
  static constexpr std::size_t kByteCap = 67'108'864;

  // Order kept, duplicates allowed; may be empty.
  std::vector<ids::ObjectRef> candidates;
  ids::ObjectRef profile;
  ids::ObjectRef proposed_header;
  // At least one, judged after every other field.
  std::vector<SourceRow> sources;
  // ASCII name, 1 to 128 bytes.
  std::string tenant;

  static err::Result<IngestSubject> from_value(const canon::Value& value);
  canon::Value to_value() const;
};

namespace stamp {

class Stamp : public ids::Plain<Stamp> {
 public:
  static constexpr std::size_t kByteCap = 65'536;

  ids::ObjectRef subject;
  ids::ObjectRef profile;
  ids::ObjectRef header;
  ids::ObjectRef manifest;
  ids::ObjectRef converter_recipe;
  // Object id texts ("sha256:" + 64 lowercase hex).
  std::string tensor_schema_digest;
  std::string converter_build;
  std::string candidate_set;
  // "pass", "fail" or "absent".
  std::string golden;
  std::vector<SourceRow> sources;
  // Names under the ASCII name grammar, 1 to 128 bytes.
  Counters accounting;
  std::uint64_t isolation_tier = 0;

  static err::Result<Stamp> from_value(const canon::Value& value);
  canon::Value to_value() const;
};

}  // namespace stamp

// Why the converted bytes are trusted: the converter that produced them and
// the recipe it ran, or an independent numerical verifier and its report.
struct ApprovedProducer {
  std::string implementation;
  ids::ObjectRef recipe;

  bool operator==(const ApprovedProducer&) const = default;
};
struct IndependentNumerical {
  std::string verifier_build;
  ids::ObjectRef report;

  bool operator==(const IndependentNumerical&) const = default;
};
using Evidence = std::variant<ApprovedProducer, IndependentNumerical>;

class IngestVerificationReceipt : public ids::Plain<IngestVerificationReceipt> {
 public:
  static constexpr std::size_t kByteCap = 65'536;

  Evidence evidence;
  ids::ObjectRef subject;
  ids::ObjectRef manifest;
  ids::ObjectRef header;
  ids::ObjectRef stamp;
  Counters observations;
  // Recorded as given; nothing here checks the signature.
  std::string signer;
  std::string signature;

  static err::Result<IngestVerificationReceipt> from_value(const canon::Value& value);
  canon::Value to_value() const;

  // Nothing when the receipt names exactly these four documents (digest and
  // length), compared subject, manifest, header, stamp; the first that
  // differs is CROSS_SUBJECT_REPLAY "receipt {name} {recorded id} !=
  // presented {presented id}". A header whose reference cannot be computed
  // returns that refusal before anything is compared.
  err::Result<void> binds(const IngestSubject& subject, const manifest::Manifest& manifest,
                          const header::Header& header, const stamp::Stamp& stamp) const;
};

}  // namespace morvelin_core::ingest
