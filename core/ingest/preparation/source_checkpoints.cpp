// Checkpoints of model-source operations: listing the newest local cursor
// per slot, snapshotting every slot now, adopting a predecessor's head,
// discarding superseded plans of one chain, and releasing an operation.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "core/base/os/kind.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/source_preparation.hpp"
#include "core/ingest/journal/checkpoint.hpp"
#include "core/ingest/preparation/preparation.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/meta.hpp"

namespace morvelin_core::ingest::source {

namespace fs = std::filesystem;
using err::Code;

namespace {

// Reads, writes, hands over and removes the saved progress of model-source operations. Progress is
// found through small cursor files in an operation's candidate directory: the file name carries a
// plan digest and the content names the head of a checkpoint chain, itself called by operation id,
// slash, slot. Listing follows these cursors and keeps the newest per slot, and a snapshot first
// writes checkpoints from the journals and then returns that listing. Adoption continues a
// predecessor's chain under the new operation's name, while discarding and releasing take journals
// away.
constexpr std::string_view kCursorPrefix = "convert-";
constexpr std::string_view kCursorSuffix = ".head.json";
// Reading allows one byte more than this, so that an oversized cursor reaches the parser visibly
// over its cap instead of cut to a length that fits.
constexpr std::size_t kCursorCap = 65'536;

// The plan part of a cursor's file name; none for other names.
std::optional<std::string_view> cursor_plan(std::string_view name) {
  // The length test keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping. They take 8 and 10 characters, so convert-ab.head.json, with 20, yields ab, and a
  // name of exactly 18 yields an empty plan, not none.
  if (name.size() < kCursorPrefix.size() + kCursorSuffix.size() || !name.starts_with(kCursorPrefix) ||
      !name.ends_with(kCursorSuffix))
    return std::nullopt;
  // The result is a view into name, so the caller's string must outlive it.
  return name.substr(kCursorPrefix.size(), name.size() - kCursorPrefix.size() - kCursorSuffix.size());
}

// The head a cursor file names; `step` leads the I/O refusals.
err::Result<ids::ObjectRef> read_cursor(const fs::path& path, std::string_view open_step, std::string_view read_step) {
  auto opened = sys::open_regular(path, O_RDONLY);
  if (!opened) return err::refusef(Code::IO_FAILED, "{}: {}", open_step, opened.error().text());
  const sys::Fd fd = std::move(*opened);
  std::string bytes;
  if (!sys::read_to_end(fd.get(), bytes, kCursorCap + 1))
    return err::refusef(Code::IO_FAILED, "{}: {}", read_step, err::IoError::last().text());
  const auto value = MV_TRY(canon::parse_canonical(bytes, kCursorCap));
  return ids::ObjectRef::from_value("source progress head", value);
}

// Reads the catalog's list anew on each call, so the answer reflects the moment of the call;
// callers that need it to stay true must hold a guard.
err::Result<bool> retained(const store::Store& store, std::string_view id) {
  const auto roster = MV_TRY(catalog::model_source_operations(catalog::Catalog::at(store.root())));
  return std::ranges::find(roster, id) != roster.end();
}

// Runs `body`, then releases `hold`; a release failure replaces only a
// success.
template <class T>
err::Result<T> releasing(meta::Hold hold, err::Result<T> result) {
  // The release happens before the result is looked at, so the hold is given up after a failure
  // too, and an earlier error is the one reported.
  auto released = std::move(hold).release();
  if (result && !released) return std::unexpected(released.error());
  return result;
}

}  // namespace

// Follows the link to the progress document it names and returns that document's bytes, which
// adoption installs as a journal. A link without progress is refused, as there would be nothing to
// resume from.
err::Result<std::string> link_progress(const store::Store& store, const ids::ObjectRef& link) {
  const durability::Link doc = MV_TRY(durability::local_link(store, link));
  if (!doc.progress)
    return err::refuse(Code::DURABILITY_UNPROVEN, "source checkpoint has no conversion progress");
  return durability::read_document(store, *doc.progress, durability::kDocCap);
}

err::Result<std::vector<std::string>> model_source_operations(const store::Store& store) {
  return catalog::model_source_operations(catalog::Catalog::at(store.root()));
}

// A cursor with a malformed plan, an unreadable chain or a foreign operation fails the whole
// listing instead of being left out, so a returned list is never silently short of such a cursor.
err::Result<std::vector<SourceCheckpoint>> source_checkpoints(const store::Store& store, std::string_view operation_id) {
  MV_TRY(catalog::source_operation_id(operation_id));
  // Taken before the retention test and held until return, so the directory walk and the chain
  // reads happen under it.
  const catalog::WriterGuard writer = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  if (!MV_TRY(retained(store, operation_id)))
    return err::refuse(Code::ROOT_ABSENT, "source operation is not retained");
  const fs::path dir = transaction::candidate_dir(store.root(), operation_id);
  auto stream = sys::DirStream::open(dir);
  if (!stream) return err::refusef(Code::IO_FAILED, "source progress directory: {}", stream.error().text());
  struct Kept {
    SourceCheckpoint checkpoint;
    struct timespec modified {};
  };
  std::map<std::string, Kept> kept;
  for (;;) {
    auto entry = stream->next();
    if (!entry) return err::refusef(Code::IO_FAILED, "source progress entry: {}", entry.error().text());
    // An empty entry marks the end of the directory, as distinct from the read error handled
    // above.
    if (!*entry) break;
    const std::string name(**entry);
    // A name that is not text is no cursor this store wrote: passed over,
    // not refused as a malformed plan.
    const auto plan = utf8::valid(name) ? cursor_plan(name) : std::nullopt;
    if (!plan) continue;
    const std::string hex = MV_TRY(ids::hex64("source progress plan", *plan));
    const fs::path path = dir / name;
    const auto head = MV_TRY(read_cursor(path, "source progress cursor", "source progress read"));
    const std::string plan_name = "sha256:" + hex;
    // The chain is read against the plan from the file name, which ties the cursor's name to the
    // head it contains.
    const auto set = MV_TRY(durability::local_chain(store, head, plan_name));
    const std::string prefix = std::string(operation_id) + "/";
    // The slash belongs to the prefix: for operation op1 the chain op1/text gives slot text, while
    // op10/text does not match.
    if (!set.operation.starts_with(prefix))
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "source cursor belongs to another operation");
    const std::string slot = set.operation.substr(prefix.size());
    MV_TRY(ids::ascii_name("source progress slot", slot, 128));
    struct stat st {};
    struct timespec modified {};
    // If stat fails the time stays zero. The cursor is still listed when its slot has no other,
    // but loses to one with a later time.
    if (sys::path_stat(path.c_str(), &st) == 0) modified = st.st_mtim;
    auto found = kept.find(slot);
    // Seconds decide first and nanoseconds break the tie: 10 s 7 ns replaces 10 s 5 ns. The
    // comparison is strict, so with equal times the cursor met first stays.
    const bool newer = found == kept.end() || modified.tv_sec > found->second.modified.tv_sec ||
                       (modified.tv_sec == found->second.modified.tv_sec &&
                        modified.tv_nsec > found->second.modified.tv_nsec);
    if (newer) kept[slot] = Kept{{slot, plan_name, head, set.links, set.bytes}, modified};
  }
  std::vector<SourceCheckpoint> out;
  // The map iterates by key, so the list comes out sorted by slot whatever order the directory
  // gave.
  for (auto& [slot, k] : kept) out.push_back(std::move(k.checkpoint));
  return out;
}

// Writes a checkpoint for each slot whose journal already holds parts, then returns the listing.
// The plan is rebuilt from the request, label and registry, because its digests name the journals
// to look for.
err::Result<std::vector<SourceCheckpoint>> snapshot_model_source(const store::Store& store,
                                                                 const PrepareModelSource& request,
                                                                 std::string_view label,
                                                                 std::string_view registry_bytes) {
  const PrepareModelSource r = MV_TRY(normalized(request));
  if (r.adopt_from_operation_id || !r.checkpoints.empty())
    return err::refuse(Code::TRANSACTION_CONFLICT, "source snapshot names its own original declaration only");
  if (!MV_TRY(retained(store, r.operation_id)))
    return err::refuse(Code::ROOT_ABSENT, "source snapshot requires a retained operation");
  MV_TRY(transaction::read_session(store.root(), r.operation_id));
  const PreparationPlan plan = MV_TRY(plan_preparation(store.root(), r, label, registry_bytes));
  auto begun =
      MV_TRY(catalog::begin_source_preparation(catalog::Catalog::at(store.root()), r.operation_id, plan.digest, false));
  // A preparation already finished has nothing left to checkpoint, so its existing cursors are
  // listed as they are.
  if (std::holds_alternative<catalog::SourcePrepared>(begun)) return source_checkpoints(store, r.operation_id);
  // The operation's registration lasts until the listing is done.
  const catalog::WriterGuard registration = std::move(std::get<catalog::SourceOpen>(begun).guard);
  // The session was first read before the registration was held, so it is read again now to
  // confirm that it is still there.
  MV_TRY(transaction::read_session(store.root(), r.operation_id));
  const fs::path dir = transaction::candidate_dir(store.root(), r.operation_id);
  // plan.plans is indexed in step with r.profiles, so the plan must come from the same normalized
  // request.
  for (std::size_t i = 0; i < r.profiles.size(); ++i) {
    const std::string& digest = plan.plans[i].first;
    struct stat st {};
    // A slot with no regular journal file has not been started and is skipped before an open is
    // tried.
    if (sys::path_lstat(journal::journal_path(dir, digest).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const journal::Journal journal = MV_TRY(journal::Journal::open(dir, digest));
    if (journal.part_count() == 0) continue;
    // The landed files are checked again before each checkpoint, so progress is not recorded
    // against a file that has since changed. A refusal here leaves checkpoints of earlier slots in
    // place.
    for (const auto& fence : plan.fences) MV_TRY(fence.check());
    const std::string chain = r.operation_id + "/" + r.profiles[i].slot;
    const std::string plan_name = "sha256:" + digest;
    MV_TRY(durability::checkpoint(store, {chain, std::string_view(r.operation_id), plan_name}, std::nullopt, journal));
  }
  return source_checkpoints(store, r.operation_id);
}

// An empty head means that nothing was adopted and the caller may carry on without it; an error
// means that the adoption itself is refused. The journal is passed by reference because a
// successful adoption replaces it.
err::Result<durability::Head> adopt_source_checkpoint(const store::Store& store, std::string_view predecessor,
                                                      std::string_view chain, std::string_view operation_id,
                                                      std::string_view slot_digest, const ids::ObjectRef& head,
                                                      const fs::path& dir, journal::Journal& journal) {
  const meta::Meta meta = MV_TRY(meta::Meta::open(store));
  meta::Hold hold = MV_TRY(meta.acquire_hold(kAdoptionHold));
  // The work sits in a lambda so that its early returns all lead to the release of the hold at the
  // end.
  auto adopted = [&]() -> err::Result<durability::Head> {
    // Held until the lambda returns, so the predecessor's session and chain are read while its
    // operation is guarded.
    const catalog::WriterGuard theirs = MV_TRY(catalog::Catalog::resume_operation_inner(
        catalog::Catalog::at(store.root()).path(), predecessor, catalog::kSourceOrg, catalog::kSourceOperationName,
        false));
    const auto session = MV_TRY(transaction::read_session(store.root(), predecessor));
    // The head must be among the candidates the predecessor's session retains; a caller cannot
    // adopt one just by naming it.
    if (std::ranges::find(session.candidates, head) == session.candidates.end())
      return err::refuse(Code::ROOT_ABSENT, "source checkpoint is outside its predecessor retention root");
    const std::string plan_name = "sha256:" + std::string(slot_digest);
    // chain must begin with operation_id and a slash. For op2/text under op2 the cut is at 4,
    // giving text, and predecessor op1 then gives op1/text.
    const std::string slot(chain.substr(operation_id.size() + 1));
    const std::string their_chain = std::string(predecessor) + "/" + slot;
    const auto continued = MV_TRY(durability::continuable(store, head, plan_name, their_chain));
    if (!continued) return durability::Head{};
    const durability::CheckpointScope scope{chain, operation_id, plan_name};
    const auto write = [&]() -> err::Result<durability::Head> {
      auto written = durability::checkpoint(store, scope, std::nullopt, journal);
      // An I/O failure becomes an empty head, so a checkpoint that could not be stored does not
      // stop the preparation. Other errors pass through.
      if (!written && written.error().code == Code::IO_FAILED) return durability::Head{};
      return written;
    };
    // Parts already in this operation's own journal win: they are checkpointed as they stand and
    // the predecessor's journal is not installed over them.
    if (journal.part_count() > 0) return write();
    if (continued->links == 0)
      return err::refuse(Code::DURABILITY_UNPROVEN, "source checkpoint has no conversion progress");
    // The last link names the journal it proves as its progress document.
    MV_TRY(journal::install(dir, slot_digest, MV_TRY(link_progress(store, head))));
    // The handle passed in was opened before the install, so it is reopened to see the adopted
    // parts.
    journal = MV_TRY(journal::Journal::open(dir, slot_digest));
    auto written = durability::checkpoint(store, scope, std::nullopt, journal);
    // The installed journal is undone before the empty head is returned; otherwise the caller
    // would hold adopted parts with no checkpoint behind them.
    if (!written && written.error().code == Code::IO_FAILED) {
      MV_TRY(journal::discard(dir, slot_digest));
      journal = MV_TRY(journal::Journal::open(dir, slot_digest));
      return durability::Head{};
    }
    return written;
  }();
  return releasing(std::move(hold), std::move(adopted));
}

// Clears out journals of superseded plans as far as it can. A directory or cursor that cannot be
// read is passed over, and just a failed discard is reported.
err::Result<void> discard_other_plans(const store::Store& store, const fs::path& dir, std::string_view chain,
                                      std::string_view keep) {
  auto stream = sys::DirStream::open(dir);
  if (!stream) return {};
  // The names are gathered before the loop, since discarding removes files from the directory
  // being listed.
  auto names = stream->names();
  if (!names) return {};
  for (const std::string& name : *names) {
    const auto plan = cursor_plan(name);
    // keep is compared with the digest as it stands in the file name, so it must come without the
    // sha256: prefix.
    if (!plan || *plan == keep) continue;
    auto head = read_cursor(dir / name, "source progress cursor", "source progress read");
    if (!head) continue;
    auto link = durability::local_link(store, *head);
    // The whole chain name must match, so plans of other slots in the same directory are left
    // alone.
    if (!link || link->operation != chain) continue;
    MV_TRY(journal::discard(dir, *plan));
  }
  return {};
}

// The removal is handed to the catalog as a callback, so its failure is returned to the release
// and not lost.
err::Result<void> release_model_source(const store::Store& store, std::string_view operation_id) {
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  return catalog::release_source_preparation(cat, operation_id, [&]() -> err::Result<void> {
    const fs::path dir = transaction::candidate_dir(store.root(), operation_id);
    const fs::path parent = dir.parent_path();
    sys::Fd pfd = sys::open(parent, O_RDONLY | O_DIRECTORY);
    if (!pfd.valid()) {
      const auto e = err::IoError::last();
      // With no parent directory there is no journal to remove, so this counts as success. The
      // error is captured straight after the open, before another call can overwrite it.
      if (e.os_code == ENOENT) return {};
      return err::refusef(Code::IO_FAILED, "remove model-source journal: {}", e.text());
    }
    const std::string leaf = dir.filename().native();
    // Removal goes by leaf name relative to the opened parent, so the parent path is not resolved
    // a second time.
    if (auto removed = sys::remove_tree_at(pfd.get(), leaf.c_str()); !removed)
      return err::refusef(Code::IO_FAILED, "remove model-source journal: {}", removed.error().text());
    return store.sync_removal(parent);
  });
}

}  // namespace morvelin_core::ingest::source
