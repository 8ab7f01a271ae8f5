/*
 * Takes a producer's declaration from raw input to a claimed transaction with its sources pinned.
 * Input checks come first, then the hold, then source checks and leases, and finally a catalog
 * transaction that compares the row with an earlier snapshot before anything is rewritten. Guards
 * gathered on the way are either handed to the caller inside the result or released on refusal.
 */
#include "core/derived/writing/begin.hpp"

#include "core/checkpoint/checkpoint.hpp"
#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/checkpoints/progress.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/target/target.hpp"
#include "core/repository/census/custody.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;
using Leases = std::vector<std::pair<std::string, read::ReadLease>>;

// One source's lease: every object its header reaches, less those a live
// ingest session holds in custody (they need not be resident yet).
err::Result<read::ReadLease> lease_source(const store::Store& store, const meta::Meta& meta, const SourceData& s,
                                          const std::set<std::string, std::less<>>& custody) {
  // With nothing in custody there is nothing to subtract, so the manifest is leased directly;
  // otherwise the header is walked and the lease taken over the remaining distinct objects.
  if (custody.empty()) return read::acquire_vasktensors(store, meta, s.manifest);
  auto walk = MV_TRY(checkpoint::walk_vasktensors(store, s.manifest));
  std::vector<ids::ObjectRef> objects;
  for (const ids::ObjectRef* r : MV_TRY(walk.distinct())) {
    if (!custody.contains(r->sha256)) objects.push_back(*r);
  }
  return read::acquire(store, meta, s.manifest_ref.sha256, std::move(objects), walk.rehashed);
}

// Everything after the hold is taken; the caller releases the guards when
// this refuses.
err::Result<std::vector<SourceView>> open_for(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                              std::uint64_t session, const Declaration& declaration,
                                              const std::string& canonical, const Unretained& unretained,
                                              std::optional<ids::ObjectRef> checkpoint, Leases& leases) {
  MV_TRY(require_source_roots(store, declaration, unretained));
  const auto sources = MV_TRY(load_sources(store, declaration));
  // Run for its refusals alone and the header is thrown away. With no additions passed in, every
  // declared part without a source is a placeholder, so an impossible target fails before any
  // lease is taken.
  MV_TRY(build_header(declaration, sources, {}, {}, true));
  const auto custody = MV_TRY(ingest::custody::live(store.root()));
  for (const auto& s : sources) {
    auto lease = MV_TRY(lease_source(store, meta, s, custody));
    // This lease is not yet in `leases`, so the caller's cleanup would miss it; it is released
    // here, after the receipt count has been read for the message.
    if (!lease.receipts().empty()) {
      const auto count = lease.receipts().size();
      (void)std::move(lease).release();
      return err::refusef(Code::OBJECT_CORRUPT,
                          "source {} required {} rehash receipt(s) while acquiring its pinned read lease; an inherited "
                          "payload must carry from a current verification record",
                          err::quote(s.alias), count);
    }
    leases.emplace_back(s.alias, std::move(lease));
  }
  std::vector<SourceFact> facts;
  std::vector<SourceView> views;
  for (const auto& s : sources) {
    facts.push_back(s.fact());
    views.push_back(SourceView::of(s, declaration));
  }
  // A checkpoint that cannot be read back (other work, no progress, gone)
  // is dropped and the transaction opens without it; only a failing disk
  // stops the begin.
  std::optional<TransactionRow> restored;
  if (checkpoint) {
    auto read = progress::read(store, *checkpoint, id, canonical, facts);
    if (read) {
      restored = std::move(*read);
    } else if (read.error().code == Code::IO_FAILED) {
      return std::unexpected(std::move(read.error()));
    } else {
      // Clearing the head also keeps it from being recorded further down, where `retain_progress`
      // is given this same variable.
      checkpoint.reset();
    }
  }
  // The row is read here and compared again inside the catalog transaction below, so the planning
  // in between works on a fixed view.
  const auto snapshot = MV_TRY(meta::derived_row(meta, id));
  TransactionRow planned = MV_TRY(planned_row(snapshot, id, session, canonical, std::move(facts)));
  MV_TRY(merge_progress(store, planned, restored));
  // The second dry build differs from the first by including the parts already accepted, those
  // merged from the checkpoint among them, so a part that no longer fits the declaration refuses
  // before the row is claimed.
  MV_TRY(build_header(declaration, sources, planned.added_parts, planned.added_configs, true));

  auto txn = MV_TRY(meta::txn_for(meta, id));
  // Two cases pass: no row then and none now, or an equal row both times. A row that appeared,
  // vanished or changed since the snapshot is a conflict.
  const bool same = txn.rows.empty() ? !snapshot : (snapshot && txn.rows.front() == *snapshot);
  if (!same) {
    return err::refuse(Code::TRANSACTION_CONFLICT, "derived work changed while beginning; retry with current writer epoch");
  }
  // The root files are rewritten while the catalog's write lock is held, so
  // two begins never interleave them.
  if (auto root = MV_TRY(roots::read(store, id)); root && root->restore_epoch && *root->restore_epoch > session) {
    // An equal session passes: with a restore epoch of 7, session 6 is refused and session 7 goes
    // on.
    return err::refuse(Code::WRITER_FENCED, "writer is behind the retained restore epoch");
  }
  // Both root writes read `planned`, so they must stay ahead of the line that moves it into the
  // transaction.
  MV_TRY(roots::rewrite_parts(store, id, added_objects(planned)));
  MV_TRY(retain_progress(store, planned, checkpoint));
  txn.rows = {std::move(planned)};
  MV_TRY(std::move(txn).commit());
  return views;
}

}  // namespace

// Takes the guards by value, so they are spent on return; an empty lease list or an absent hold is
// simply skipped.
void release_guards(const meta::Meta& meta, std::optional<meta::Hold> hold, Leases leases) {
  (void)meta;
  for (auto& [alias, lease] : leases) (void)std::move(lease).release();
  if (hold) (void)std::move(*hold).release();
}

err::Result<Begin> begin(const store::Store& store, const meta::Meta& meta, std::string_view id,
                         std::uint64_t session, Declaration declaration, const Unretained& unretained,
                         const std::optional<ids::ObjectRef>& checkpoint) {
  MV_TRY(transaction_id(id));
  // Zero is refused along with anything above kSessionMax, so accepted sessions run from 1 to
  // kSessionMax inclusive.
  if (session == 0 || session > kSessionMax) {
    return err::refuse(Code::NUMBER_RANGE, "WriterSessionId must be positive and inside the canonical integer range");
  }
  const std::string canonical = MV_TRY(declaration.canonical_work_bytes());
  // Comes after the input checks, so a refusal above has nothing to release; from here on, each
  // failing path must give the hold back.
  auto hold = MV_TRY(meta.acquire_hold("derived-writer"));
  Leases leases;
  // `leases` is filled through a reference, so when the third source fails, the leases of the
  // first two are still here to be released.
  auto views = open_for(store, meta, id, session, declaration, canonical, unretained, checkpoint, leases);
  if (!views) {
    release_guards(meta, std::move(hold), std::move(leases));
    return std::unexpected(std::move(views.error()));
  }
  Additions additions = Additions::of(declaration);
  // Ownership of the hold and leases passes to the caller here, and this function no longer
  // releases them.
  return Begin{std::move(hold), std::move(leases), std::move(*views), std::move(additions)};
}

}  // namespace morvelin_core::derived
