/*
 * Runs one checkpoint as a fixed sequence in which the first refusal ends the run: read the
 * cursor, choose the predecessor, export the journal's bytes and objects, name the exported
 * documents, then move the cursor.
 */
#include "core/ingest/journal/checkpoint.hpp"

#include "core/checkpoint/predecessor.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::durability {

err::Result<Head> checkpoint(const store::Store& store, const CheckpointScope& scope,
                             const std::optional<ObjectRef>& acknowledged,
                             const ingest::journal::Journal& journal) {
  if (!scope.hold) return err::refuse(err::Code::MISSING_FIELD, "a journal checkpoint names its ingest session");
  const auto local = MV_TRY(journal.local_head());
  const auto predecessor = MV_TRY(checkpoint_predecessor(store, scope, local, acknowledged));
  const std::string progress = MV_TRY(journal.snapshot());
  const std::vector<ObjectRef> objects = journal.objects();
  auto exported = MV_TRY(checkpoint_bytes(store, scope, predecessor, progress, objects, scope.hold));
  MV_TRY(ingest::transaction::name_candidates(store.root(), *scope.hold, exported.documents));
  journal.fault().hit(kCheckpointExported);
  // A head without a link gives the cursor nothing to name, so the cursor stays as it was and the
  // head is still returned.
  if (exported.head.link) MV_TRY(journal.save_head(*exported.head.link));
  return exported.head;
}

}  // namespace morvelin_core::durability
