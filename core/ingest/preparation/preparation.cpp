// The preparation driver and its durable entry: plan, open or reopen the
// catalog's preparation, convert each slot through its journal under the
// call's write budget, checkpoint every slot, and commit once every slot
// is finished and checked; a call after the commit replays.
#include "core/ingest/preparation/preparation.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <variant>

#include "core/catalog/source_preparation.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/predecessor.hpp"
#include "core/ingest/execute/finalise.hpp"
#include "core/ingest/journal/checkpoint.hpp"
#include "core/ingest/journal/retain_chain.hpp"
#include "core/ingest/source/plan.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::ingest::source {

namespace fs = std::filesystem;
using err::Code;

namespace {

// Joins operation and slot with a slash: operation "op1" and slot "base" give "op1/base". Because
// the operation id is part of the name, the same slot under another operation belongs to a
// different chain.
std::string chain_name(std::string_view operation, std::string_view slot) {
  return std::string(operation) + "/" + std::string(slot);
}

durability::CheckpointScope scope_of(const std::string& chain, const std::string& operation, const std::string& plan) {
  return durability::CheckpointScope{chain, std::string_view(operation), plan};
}

// The first entry for the slot wins. An empty result means the caller supplied no head for it,
// which the callers treat as having nothing to continue from, not as an error.
std::optional<ids::ObjectRef> supplied_head(const PrepareModelSource& r, std::string_view slot) {
  for (const auto& [s, head] : r.checkpoints)
    if (s == slot) return head;
  return std::nullopt;
}

// Stops at the first fence that fails and returns its error, so success means every fence in the
// plan passed during this one sweep.
err::Result<void> check_fences(const PreparationPlan& plan) {
  for (const auto& fence : plan.fences) MV_TRY(fence.check());
  return {};
}

// Works by exclusion: a member is listed when its path is not in `needed`, including one that no
// op asked for. `needed` must therefore hold the files of all slots before this runs, or a file
// another slot still reads would be reported as spent. Output follows roster order.
std::vector<std::string> spent_members(const PrepareModelSource& r, const std::set<fs::path>& needed) {
  std::vector<std::string> out;
  for (const auto& f : r.roster)
    if (!needed.contains(f.path)) out.push_back(f.member);
  return out;
}

std::vector<spec::EncodingSpec> encoding_specs(const Prepared& prepared) {
  std::vector<spec::EncodingSpec> out;
  for (const auto& [alias, seed] : prepared.specs) out.push_back(seed.spec);
  return out;
}

// Adds only the per-slot counters. The largest op and the required write size are kept on the
// shared budget and are assigned from there, so adding them here would count them once per slot.
void add_progress(PreparedModelSources& out, const transaction::Progress& p) {
  out.converted_roles += p.roles_converted;
  out.resumed_roles += p.roles_resumed;
  out.deferred_ops += p.ops_deferred;
  out.converted_bytes += p.bytes_written;
}

// Answers a call on an already committed operation without converting anything. The stored rows
// are matched to the request, each manifest is validated again against the store, and in durable
// mode the checkpoint list is rebuilt from the journals' local cursors.
err::Result<PreparedModelSources> replay(const store::Store& store, const PrepareModelSource& r,
                                         const PreparationPlan& plan,
                                         const std::vector<catalog::SourcePreparationResult>& stored,
                                         const custody::Custody& custody, bool durable) {
  // Rows are compared by position, so the stored order must be the profile order. The size test
  // has to come first: this form of std::equal takes no end for its second range and would read
  // past the profiles if more rows were stored.
  const bool same = stored.size() == r.profiles.size() &&
                    std::equal(stored.begin(), stored.end(), r.profiles.begin(), [](const auto& s, const auto& p) {
                      return s.slot == p.slot && s.profile == p.profile;
                    });
  if (!same) return err::refuse(Code::DURABILITY_UNPROVEN, "stored source results differ from their exact request");
  PreparedModelSources out;
  for (const auto& s : stored) {
    // The catalog row holds bare hex, so the prefix is put back here. Validation reads the entry
    // just pushed, and a failure returns before `out` can reach the caller.
    out.sources.push_back({s.slot, s.profile, "sha256:" + s.manifest_sha256, s.manifest_length});
    MV_TRY(validate_prepared_result(store, out.sources.back(), custody));
  }
  if (durable) {
    const fs::path dir = transaction::candidate_dir(store.root(), r.operation_id);
    for (std::size_t i = 0; i < r.profiles.size(); ++i) {
      const auto& slot = r.profiles[i].slot;
      // The chain scope names the plan with its "sha256:" prefix, while the journal below is
      // opened by the bare slot digest. The two forms are not interchangeable.
      const std::string plan_name = "sha256:" + plan.plans[i].first;
      const std::string chain = chain_name(r.operation_id, slot);
      const auto scope = scope_of(chain, r.operation_id, plan_name);
      const journal::Journal journal = MV_TRY(journal::Journal::open(dir, plan.plans[i].first));
      const auto local = MV_TRY(journal.local_head());
      if (!local) return err::refuse(Code::DURABILITY_UNPROVEN, "completed source has no local checkpoint cursor");
      // A supplied head counts as acknowledged only when the request adopts nothing, since under
      // adoption the supplied heads come from the predecessor. It must also continue this plan on
      // this chain; otherwise the predecessor lookup gets no acknowledged head.
      std::optional<ids::ObjectRef> acknowledged;
      if (!r.adopt_from_operation_id)
        if (auto supplied = supplied_head(r, slot))
          if (MV_TRY(durability::continuable(store, *supplied, plan_name, chain))) acknowledged = supplied;
      const auto head = MV_TRY(durability::checkpoint_predecessor(store, scope, local, acknowledged));
      const auto set = MV_TRY(durability::local_chain(store, *head, plan_name));
      out.checkpoints.push_back({slot, plan_name, *head, set.links, set.bytes});
    }
  }
  // After a commit no conversion is left to read the source files, so the whole roster is spent.
  for (const auto& f : r.roster) out.spent.push_back(f.member);
  out.replayed = true;
  out.complete = true;
  return out;
}

}  // namespace

err::Result<void> validate_prepared_result(const store::Store& store, const PreparedModelSource& result,
                                           const custody::Custody& custody) {
  // Accepts the digest with or without its prefix, because an ObjectRef is built from the bare
  // hex.
  std::string_view digest = result.manifest_digest;
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  const auto manifest = MV_TRY(store.read_manifest(ids::ObjectRef{std::string(digest), result.manifest_length}));
  const auto& entries = manifest.entries();
  const auto header = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return std::holds_alternative<manifest::Entry::VaskTensors>(e.second.v);
  });
  if (header == entries.end())
    return err::refuse(Code::MISSING_FIELD, "prepared model Manifest has no VaskTensors header");
  // The header value is dropped: the call is made so that a header blob that cannot be loaded
  // fails here, before the walk over the objects the manifest reaches.
  MV_TRY(checkpoint::load_header(store, header->second.blob()));
  const auto walk = MV_TRY(checkpoint::walk_vasktensors(store, manifest));
  // Custodied ids are handed to the walk as already held, so an object that is absent from the
  // store but in this operation's custody does not fail the check.
  std::set<std::string, std::less<>> held;
  for (const auto& [id, _] : custody.objects) held.insert(id);
  return walk.require_held(store, held);
}

err::Result<PreparedModelSources> prepare_model_source_with_budget(const store::Store& store,
                                                                   const PrepareModelSource& r, std::string_view label,
                                                                   std::string_view registry_bytes,
                                                                   transaction::WriteBudget& budget, bool durable,
                                                                   const store::Fault& fault) {
  // Planning comes before the catalog is touched, so a request that cannot be planned opens no
  // operation. The later steps all work from this plan's digest, fences and landed set.
  const PreparationPlan plan = MV_TRY(plan_preparation(store.root(), r, label, registry_bytes));
  MV_TRY(catalog::source_operation_id(r.operation_id));
  const custody::Custody custody = MV_TRY(custody::read_session(store.root(), r.operation_id));
  // Tested before the catalog lookup, so it also refuses a durable call on a custodied operation
  // that has already committed.
  if (durable && !custody.objects.empty())
    return err::refuse(Code::TRANSACTION_CONFLICT, "a custodied source operation has no local durability chain");
  const catalog::Catalog cat = catalog::Catalog::at(store.root());
  // The catalog answers with one of two states for this id and plan digest: results already
  // committed, which are replayed, or an open operation whose guard this call then holds while it
  // converts.
  auto begun = MV_TRY(catalog::begin_source_preparation(cat, r.operation_id, plan.digest, true));
  if (auto* prepared = std::get_if<catalog::SourcePrepared>(&begun))
    return replay(store, r, plan, prepared->results, custody, durable);
  // The operation's registration lives until the call returns.
  const catalog::WriterGuard registration = std::move(std::get<catalog::SourceOpen>(begun).guard);
  MV_TRY(transaction::ensure_session_root(store.root(), r.operation_id, catalog::kSourceOrg));
  const fs::path dir = transaction::candidate_dir(store.root(), r.operation_id);

  PreparedModelSources out;
  out.complete = true;
  std::set<fs::path> needed;
  // Holds pointers into `plan.fences`, so `plan` must stay in place and unchanged for as long as
  // the conversion callbacks can run.
  std::map<fs::path, const FileFence*> fenced;
  for (const FileFence& fence : plan.fences) fenced.emplace(fence.path, &fence);
  // Builds the inputs for one slot. Every slot gets a pointer to the same budget, so what one slot
  // writes reduces what is left for the next, and slot order decides who is served first when the
  // limit is tight.
  const auto inputs = [&](const Prepared& prepared) {
    transaction::ConvertInputs in{&prepared.plan, prepared.files, r.operation_id,
                                  transaction::ByPath{plan.landed}, &budget, &custody, fault};
    // Fenced per op, not only per call: an op read from a file rewritten
    // mid-call must not be journalled for a later call to resume. The
    // whole roster is checked again before anything is committed.
    in.source_unchanged = [&fenced](const fs::path& file) -> err::Result<void> {
      // A file with no fence passes unchecked, and only the fence of the file being read is
      // tested, which keeps the check cheap enough to run per op.
      if (const auto at = fenced.find(file); at != fenced.end()) MV_TRY(at->second->check());
      return {};
    };
    return in;
  };
  if (!durable) {
    // A first pass over every slot, so that no slot is finished while
    // another still waits for members.
    for (const auto& [digest, prepared] : plan.plans) {
      // Each slot's journal is opened again in the second loop under the same digest, so what this
      // pass records is what the finishing pass resumes from.
      journal::Journal journal = MV_TRY(journal::Journal::open(dir, digest, fault));
      MV_TRY(check_fences(plan));
      const auto progress = MV_TRY(transaction::convert_bounded(store, journal, inputs(prepared)));
      add_progress(out, progress);
      needed.insert(progress.needed_files.begin(), progress.needed_files.end());
    }
    // Read once after the loop because the budget has by then seen every slot.
    out.largest_op_bytes = budget.largest_op_bytes;
    out.required_write_bytes = budget.required_write_bytes;
    // One deferred op in any slot ends the call here, before the finishing loop. With two slots,
    // the first fully converted and the second short of one member, neither is finished, and
    // `spent` leaves out the files the second still needs.
    if (out.deferred_ops != 0) {
      MV_TRY(check_fences(plan));
      out.complete = false;
      out.spent = spent_members(r, needed);
      return out;
    }
  }

  // Slot i is `plans[i]` and `profiles[i]` alike, so both lists must keep the same order. In
  // durable mode this loop does the converting; otherwise the pass above has left no op deferred
  // and this one finishes the slots.
  for (std::size_t i = 0; i < r.profiles.size(); ++i) {
    const auto& [digest, prepared] = plan.plans[i];
    const auto& profile = r.profiles[i];
    const std::string plan_name = "sha256:" + digest;
    const std::string chain = chain_name(r.operation_id, profile.slot);
    const std::optional<ids::ObjectRef> supplied = supplied_head(r, profile.slot);
    journal::Journal journal = MV_TRY(journal::Journal::open(dir, digest, fault));
    std::optional<ids::ObjectRef> head;
    // Without adoption only the head the caller handed back is used; the local cursor is not
    // consulted. With adoption a local cursor wins, since it shows this operation already has
    // progress of its own, and the predecessor's head is taken only when there is none.
    if (!r.adopt_from_operation_id) {
      head = supplied;
    } else if (auto local = MV_TRY(journal.local_head())) {
      head = local;
    } else if (supplied) {
      head = MV_TRY(adopt_source_checkpoint(store, *r.adopt_from_operation_id, chain, r.operation_id, digest,
                                            *supplied, dir, journal))
                 .link;
    }
    std::optional<durability::Set> continued;
    // A head that does not continue this plan on this chain is dropped rather than refused, and
    // the slot's next checkpoint is then written with no predecessor.
    if (head) continued = MV_TRY(durability::continuable(store, *head, plan_name, chain));
    if (!continued) head.reset();
    MV_TRY(discard_other_plans(store, dir, chain, digest));
    if (head) {
      // The chain is retained under this operation before its last link is read and before new
      // links are built on it.
      MV_TRY(durability::retain_local_chain(store, *head, r.operation_id));
      // A lost candidate directory is rebuilt from the chain's last link.
      if (journal.part_count() == 0 && continued->links > 0) {
        // The journal object was opened while the directory had no parts, so it must be opened
        // again after the install to see the restored progress.
        MV_TRY(journal::install(dir, digest, MV_TRY(link_progress(store, *head))));
        journal = MV_TRY(journal::Journal::open(dir, digest, fault));
      }
    }
    MV_TRY(check_fences(plan));
    const std::vector<spec::EncodingSpec> specs = encoding_specs(prepared);
    auto advanced = MV_TRY(transaction::advance_journal(store, journal, inputs(prepared), specs, {}));
    // Both outcomes carry a progress record. This is a reference into `advanced`, so it is valid
    // only within this iteration.
    const transaction::Progress& progress =
        std::visit([](const auto& a) -> const transaction::Progress& { return a.progress; }, advanced);
    // Progress is added only in durable mode, because otherwise the first pass has already counted
    // these roles and bytes and they would be doubled.
    if (durable) {
      // The checkpoint is written whether or not the slot finished, so an interrupted conversion
      // can be continued from its head. A checkpoint without a link is not listed.
      const auto written =
          MV_TRY(durability::checkpoint(store, scope_of(chain, r.operation_id, plan_name), head, journal));
      if (written.link) out.checkpoints.push_back({profile.slot, plan_name, written.link, written.links, written.bytes});
      add_progress(out, progress);
      out.largest_op_bytes = budget.largest_op_bytes;
      out.required_write_bytes = budget.required_write_bytes;
    }
    needed.insert(progress.needed_files.begin(), progress.needed_files.end());
    if (auto* finished = std::get_if<transaction::Finished>(&advanced)) {
      // The schema the plan predicts is compared with the one actually written, so a slot whose
      // output departs from its plan is refused before its result is recorded.
      const std::string predicted = plan_tensor_schema_digest(prepared.plan);
      if (finished->outcome.header.tensor_schema_digest() != predicted)
        return err::refuse(Code::TENSOR_SCHEMA_MISMATCH, "source plan and executed tensor schema differ");
      out.sources.push_back({profile.slot, profile.profile, "sha256:" + finished->outcome.manifest_ref.sha256,
                             finished->outcome.manifest_ref.length});
    } else {
      out.complete = false;
    }
  }
  // Durable slots have already written their checkpoints by now, so a fence that fails here stops
  // the commit and the spent list but does not undo that progress.
  MV_TRY(check_fences(plan));
  out.spent = spent_members(r, needed);
  if (!out.complete) {
    // In durable mode one slot may finish while another runs out of budget. Its result is
    // withheld, because sources are reported only as a full set; the checkpoints stay in the
    // answer.
    out.sources.clear();
    return out;
  }
  // Every result is validated before the single commit below, so one bad slot keeps all of them
  // out of the catalog. Rows keep profile order, which the replay comparison relies on.
  std::vector<catalog::SourcePreparationResult> rows;
  for (const auto& s : out.sources) {
    MV_TRY(validate_prepared_result(store, s, custody));
    std::string_view hex = s.manifest_digest;
    while (hex.starts_with("sha256:")) hex.remove_prefix(7);
    rows.push_back({s.slot, s.profile, std::string(hex), s.manifest_length});
  }
  MV_TRY(catalog::commit_source_preparation(cat, r.operation_id, plan.digest, rows));
  return out;
}

err::Result<PreparedModelSources> prepare_model_source_with_registry_budget(
    const store::Store& store, PrepareModelSource request, std::string_view label, std::string_view registry_bytes,
    std::optional<std::uint64_t> write_budget_bytes, const store::Fault& fault) {
  // Normalising comes first because the driver and the snapshots below expect a normalised
  // request. The writer registration is then held until this function returns, covering both the
  // snapshots and the drive.
  PrepareModelSource r = MV_TRY(normalized(std::move(request)));
  const catalog::WriterGuard writer = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  // Runs only when adoption is asked for without heads. It works out whose snapshot supplies them
  // and may turn the request into a plain continuation by clearing the adoption id.
  if (r.adopt_from_operation_id && r.checkpoints.empty()) {
    if (*r.adopt_from_operation_id == r.operation_id)
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "source adoption requires another operation");
    const auto roster = MV_TRY(catalog::model_source_operations(catalog::Catalog::at(store.root())));
    const auto retained = [&](std::string_view id) { return std::ranges::find(roster, id) != roster.end(); };
    const auto heads = [](const std::vector<SourceCheckpoint>& listed) {
      std::vector<std::pair<std::string, ids::ObjectRef>> out;
      for (const auto& c : listed)
        if (c.head) out.emplace_back(c.slot, *c.head);
      return out;
    };
    // A snapshot accepts only an operation's own declaration, so the adoption id is cleared on the
    // copy while `r` keeps it for the decision below.
    PrepareModelSource own = r;
    own.adopt_from_operation_id.reset();
    std::vector<SourceCheckpoint> mine;
    if (retained(r.operation_id)) mine = MV_TRY(snapshot_model_source(store, own, label, registry_bytes));
    // With three profiles and two own checkpoints, the predecessor is consulted if it is retained.
    // Its heads are then supplied with adoption left on, and the driver still prefers a slot's own
    // local cursor. If the predecessor has no checkpoints, the operation's own heads are used and
    // adoption is dropped.
    if (mine.size() < r.profiles.size() && retained(*r.adopt_from_operation_id)) {
      PrepareModelSource predecessor = own;
      predecessor.operation_id = *r.adopt_from_operation_id;
      const auto theirs = MV_TRY(snapshot_model_source(store, predecessor, label, registry_bytes));
      if (!theirs.empty()) {
        r.checkpoints = heads(theirs);
      } else {
        r.checkpoints = heads(mine);
        r.adopt_from_operation_id.reset();
      }
    } else {
      // Reached when the operation already has a checkpoint for every slot or the predecessor is
      // not retained. It is refused only if this operation is not retained either; otherwise it
      // continues from its own heads, which may be fewer than its slots.
      if (!retained(r.operation_id))
        return err::refuse(Code::ROOT_ABSENT, "source adoption has no retained predecessor");
      r.checkpoints = heads(mine);
      r.adopt_from_operation_id.reset();
    }
  }
  transaction::WriteBudget budget;
  // An omitted budget still has a limit here, and `is_explicit` keeps it distinguishable from a
  // caller who asked for that same number.
  budget.limit = write_budget_bytes.value_or(kDefaultWriteBudget);
  budget.is_explicit = write_budget_bytes.has_value();
  return prepare_model_source_with_budget(store, r, label, registry_bytes, budget, true, fault);
}

err::Result<SelectedPreparation> prepare_selected_source(const store::Store& store, std::string_view operation_id,
                                                         std::string_view source_selection_digest,
                                                         std::vector<ModelSourceProfile> profiles,
                                                         std::span<const SelectedSourceMember> members,
                                                         std::string_view label, std::string_view registry_bytes,
                                                         std::optional<std::uint64_t> write_budget_bytes,
                                                         const store::Fault& fault) {
  const catalog::WriterGuard writer = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  PrepareModelSource request;
  request.operation_id = std::string(operation_id);
  request.source_selection_digest = std::string(source_selection_digest);
  request.profiles = std::move(profiles);
  for (const SelectedSourceMember& m : members) {
    // Only a blob whose record still matches its file counts: the record
    // proves the bytes are the member's without reading them again.
    const auto record = store.record_valid(m.object.sha256);
    if (record && record->length == m.object.length) request.landed.push_back(m.member);
    // Every member joins the roster, landed or not, with the store path its blob has or would
    // have. Planning thus sees the whole selection, and only the ops that read members not landed
    // are deferred.
    request.roster.push_back({m.member, m.object.id(), m.object.length, store.object_path(m.object.sha256), m.header});
  }
  request = MV_TRY(normalized(std::move(request)));
  transaction::WriteBudget budget;
  // No budget means the largest 64-bit value, unlike the durable entry, which falls back to a
  // fixed default.
  budget.limit = write_budget_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  budget.is_explicit = write_budget_bytes.has_value();
  SelectedPreparation out;
  out.prepared = MV_TRY(prepare_model_source_with_budget(store, request, label, registry_bytes, budget, false, fault));
  // Moved out only after the driver has returned, because the driver reads the request by
  // reference.
  out.landed = std::move(request.landed);
  return out;
}

}  // namespace morvelin_core::ingest::source
