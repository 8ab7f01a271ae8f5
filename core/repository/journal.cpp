/*
 * Checks each segment of a part against its verification record first, and runs a verification
 * only for a segment that has no record.
 */
#include "core/repository/journal.hpp"

namespace morvelin_core::ingest::journal {

namespace {

bool record_agrees(const store::Store& store, const ids::ObjectRef& segment, bool& present) {
  auto record = store.record_valid(segment.sha256);
  present = record.has_value();
  return present && record->length == segment.length;
}

}  // namespace

bool segments_still_stand(const store::Store& store, const header::Part& part) {
  const auto* segments = part.body.if_segments();
  if (segments == nullptr) return true;
  for (const auto& segment : segments->refs) {
    bool present = false;
    if (record_agrees(store, segment, present)) continue;
    if (present) return false;  // a current record of another length
    auto pinned = store.verify_pinned(segment.sha256, false);
    // A refusal and any verdict other than Verified both count as a lost segment.
    if (!pinned || !std::holds_alternative<store::verdict::Verified>(pinned->verdict)) return false;
    pinned->file.reset();
    // The record is looked up again after verification and has the last word: a Verified verdict
    // alone does not settle the recorded length.
    if (!record_agrees(store, segment, present)) return false;
  }
  return true;
}

}  // namespace morvelin_core::ingest::journal
