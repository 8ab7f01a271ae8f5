// Whether a finished conversion may become a verified ingest candidate:
// its outcome is checked against the subject, the profile and one evidence
// arm, with the header and manifest read back from the store so that what
// is stamped is what the store holds. Only when every check passes are the
// stamp and the verification receipt minted; nothing is written here.
//
// Runs on the caller's thread and only reads the store.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/ingest/candidate/documents.hpp"
#include "core/ingest/candidate/set.hpp"
#include "core/ingest/execute/finalise.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::stamp {

struct StampInputs {
  Evidence evidence;  // becomes the receipt's
  IngestSubject subject;
  IngestProfile profile;
  ids::ObjectRef presented_profile;  // the reference of the profile bytes presented
  const transaction::Outcome* outcome = nullptr;
  std::string golden;  // the converter golden suite's verdict
  std::string signer, signature;
  std::span<const std::string> registered;  // encoding ids the profile may allow
  std::uint64_t isolation_tier = 0;
};

struct Minted {
  IngestVerificationReceipt receipt;
  Stamp stamp;
};

// The receipt and the stamp, or the first refusal of: STAMP_MISMATCH
// ("subject.profile", "profile bytes"), the profile's rules,
// STAMP_MISMATCH "subject.proposed_header", the header read, STAMP_MISMATCH
// "header", the header's validation, TENSOR_SCHEMA_MISMATCH,
// UNREGISTERED_ENCODING, the manifest read, STAMP_MISMATCH "manifest", the
// walk, STAMP_MISMATCH "candidate set disagrees: ...", QUOTA_EXHAUSTED for
// tensors and then for bytes, UNKNOWN_FIELD / GOLDEN_MISMATCH for the
// verdict, and the evidence's STAMP_MISMATCH or EVIDENCE_NOT_RESIDENT.
//
// The byte quota is judged on the run's counters, the signed sum of
// "bytes_written" and "bytes_inherited" taken as unsigned (a negative sum
// is over any quota; ARITH_OVERFLOW when the sum leaves the signed range),
// and on the whole candidate, the part bytes of the header read back: a
// resumed run's counters omit what earlier runs converted, and would let a
// candidate past its quota run by run.
err::Result<Minted> stamp(const store::Store& store, StampInputs in);

// EVIDENCE_NOT_RESIDENT "{label} {id} is not resident in this store ({code})
// — an evidence arm names bytes, never a restated source claim" unless the
// whole object reads back under the 64 MiB document cap.
err::Result<void> require_resident(const store::Store& store, const ids::ObjectRef& ref, std::string_view label);

// STAMP_MISMATCH "{field}: stamped {stamped}, presented {presented}".
err::Refusal disagree(std::string_view field, std::string_view stamped, std::string_view presented);

}  // namespace morvelin_core::ingest::stamp
