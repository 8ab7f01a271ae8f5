// Model-source preparation: an exact selection of verified source files
// becomes one stored checkpoint per requested profile, under one operation
// id, in calls that each write at most a budget and are repeated until the
// result says `complete`. Every slot converts through its own conversion
// journal in the operation's candidate directory; in the durable mode each
// call leaves a durability chain head per slot, which a later call (even on
// a store that lost the candidate directory) continues from once the
// caller hands it back acknowledged, or which another operation adopts.
// The catalog binds the operation id to the request's plan digest, so a
// call after the commit replays the stored results.
//
// Everything runs on the caller's thread. A call holds the store's writer
// registration throughout and the operation's catalog registration while
// it converts, so a second call on one operation is STORE_BUSY.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/format/ids.hpp"
#include "core/ingest/execute/bounded.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/ingest/preparation/request.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/repository/census/custody.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::source {

inline constexpr std::string_view kPreparationTag = "morvelin.model-source-preparation/2";
inline constexpr std::uint64_t kDefaultWriteBudget = 4'294'967'296;
inline constexpr std::uint64_t kCheckpointInterval = 4'294'967'296;
// The hold kind adoption takes while it reads a predecessor.
inline constexpr std::string_view kAdoptionHold = "source-adoption";

// ---- Planning ----

struct PreparationPlan {
  std::vector<FileFence> fences;                       // in `landed` order
  std::vector<std::pair<std::string, Prepared>> plans;  // (slot digest, plan) in slot order
  std::string digest;                                  // "sha256:<hex>"
  std::set<std::filesystem::path> landed;
};

// "sha256:<hex>" over the normalised request's content (selection,
// profiles, roster members, ids, lengths and headers; no local paths).
std::string preparation_digest(const PrepareModelSource& request);
// 64 hex over the preparation digest, the slot and the slot's plan digest.
std::string slot_digest(std::string_view preparation, std::string_view slot, std::string_view plan);
// "sha256:<hex>" over the preparation digest and every slot digest.
std::string preparation_plan_digest(std::string_view preparation, const std::vector<std::string>& slots);

// Validates the normalised request against the registry and plans every
// slot against the pinned headers staged in `root`/tmp (removed again on
// every return once staged), then points the plans at the roster's local
// files. Nothing durable is written.
err::Result<PreparationPlan> plan_preparation(const std::filesystem::path& root, const PrepareModelSource& request,
                                              std::string_view label, std::string_view registry_bytes);

// ---- Results ----

struct SourceCheckpoint {
  std::string slot;
  std::string plan_digest;  // "sha256:<slot digest>"
  std::optional<ids::ObjectRef> head;
  std::uint64_t links = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SourceCheckpoint&) const = default;
};

struct PreparedModelSource {
  std::string slot, profile;
  std::string manifest_digest;  // "sha256:<hex>"
  std::uint64_t manifest_length = 0;
  bool operator==(const PreparedModelSource&) const = default;
};

struct PreparedModelSources {
  std::vector<PreparedModelSource> sources;  // complete: one per slot
  std::vector<SourceCheckpoint> checkpoints;
  std::vector<std::string> spent;  // members no deferred op still reads
  std::uint64_t converted_roles = 0, resumed_roles = 0, deferred_ops = 0, converted_bytes = 0;
  std::uint64_t largest_op_bytes = 0, required_write_bytes = 0;
  bool replayed = false;
  bool complete = false;
};

// ---- Entries ----

// The durable entry: normalises, registers as a writer, settles adoption
// from the operation's own or the predecessor's snapshot, then drives with
// a budget of `write_budget_bytes` (4 GiB when none is given).
err::Result<PreparedModelSources> prepare_model_source_with_registry_budget(
    const store::Store& store, PrepareModelSource request, std::string_view label, std::string_view registry_bytes,
    std::optional<std::uint64_t> write_budget_bytes, const store::Fault& fault = {});

// One member of a remote selection, named by digest: its path in the
// source, its object and its pinned bounded header.
struct SelectedSourceMember {
  std::string member;
  ids::ObjectRef object;
  std::string header;
  bool operator==(const SelectedSourceMember&) const = default;
};

struct SelectedPreparation {
  PreparedModelSources prepared;
  std::vector<std::string> landed;  // normalised: sorted, distinct
};

// The selected entry: registers as a writer, counts as landed every member
// whose blob the store holds with a valid verification record at the
// member's length (the blob itself becomes the member's file), and drives
// without durability chains under a budget of `write_budget_bytes` (no
// limit when none is given). Members not landed defer the ops that read
// them; a later call, once their bodies are admitted, goes on from the
// journals.
err::Result<SelectedPreparation> prepare_selected_source(const store::Store& store, std::string_view operation_id,
                                                         std::string_view source_selection_digest,
                                                         std::vector<ModelSourceProfile> profiles,
                                                         std::span<const SelectedSourceMember> members,
                                                         std::string_view label, std::string_view registry_bytes,
                                                         std::optional<std::uint64_t> write_budget_bytes,
                                                         const store::Fault& fault = {});

// The driver over a normalised request, for a caller holding a writer
// registration. `fault` reaches every journal record and stored segment.
err::Result<PreparedModelSources> prepare_model_source_with_budget(const store::Store& store,
                                                                   const PrepareModelSource& request,
                                                                   std::string_view label,
                                                                   std::string_view registry_bytes,
                                                                   transaction::WriteBudget& budget, bool durable,
                                                                   const store::Fault& fault = {});

// The manifest is readable, names a VaskTensors header that decodes, and
// every object it reaches is resident or custodied. MISSING_FIELD
// "prepared model Manifest has no VaskTensors header".
err::Result<void> validate_prepared_result(const store::Store& store, const PreparedModelSource& result,
                                           const custody::Custody& custody);

// ---- Checkpoints ----

// One checkpoint per slot of a retained operation, from its newest local
// cursors: ROOT_ABSENT "source operation is not retained"; IO_FAILED
// "source progress directory: {os}"; the chain's refusals; CROSS_SUBJECT_REPLAY
// "source cursor belongs to another operation".
err::Result<std::vector<SourceCheckpoint>> source_checkpoints(const store::Store& store, std::string_view operation_id);

// Checkpoints every slot that has journal records now and lists the heads.
// TRANSACTION_CONFLICT "source snapshot names its own original declaration
// only"; ROOT_ABSENT "source snapshot requires a retained operation".
err::Result<std::vector<SourceCheckpoint>> snapshot_model_source(const store::Store& store,
                                                                 const PrepareModelSource& request,
                                                                 std::string_view label,
                                                                 std::string_view registry_bytes);

// Continues one slot from a predecessor's head; no head when the chain
// does not continue. The journal is replaced when it is rebuilt from the
// last link's progress document. ROOT_ABSENT "source checkpoint is outside
// its predecessor retention root"; DURABILITY_UNPROVEN "source checkpoint
// has no conversion progress".
err::Result<durability::Head> adopt_source_checkpoint(const store::Store& store, std::string_view predecessor,
                                                      std::string_view chain, std::string_view operation_id,
                                                      std::string_view slot_digest, const ids::ObjectRef& head,
                                                      const std::filesystem::path& dir, journal::Journal& journal);

// Removes the journals of other plans whose cursors name links of `chain`.
err::Result<void> discard_other_plans(const store::Store& store, const std::filesystem::path& dir,
                                      std::string_view chain, std::string_view keep);

// Ends an operation: its candidate directory and catalog rows go.
// IO_FAILED "remove model-source journal: {os}".
err::Result<void> release_model_source(const store::Store& store, std::string_view operation_id);

// The ids of the store's model-source operations, ordered.
err::Result<std::vector<std::string>> model_source_operations(const store::Store& store);

// The journal document a chain link names as its progress.
// DURABILITY_UNPROVEN "source checkpoint has no conversion progress" for a
// link without one.
err::Result<std::string> link_progress(const store::Store& store, const ids::ObjectRef& link);

}  // namespace morvelin_core::ingest::source
