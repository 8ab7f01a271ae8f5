// Collection: retainers, the plan and the deletions.
#include "core/collect/gc.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/catalog/counts.hpp"
#include "core/catalog/vfs.hpp"
#include "core/collect/flight.hpp"
#include "core/derived/results/hooks.hpp"
#include "core/format/canon.hpp"
#include "core/repository/documents/cache_roots.hpp"
#include "core/repository/census/census.hpp"
#include "core/repository/census/custody.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/repository/census/journal.hpp"
#include "core/roots/checkpoint_root.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/roots/keyed_roots.hpp"
#include "core/roots/source_artifact.hpp"
#include "core/store/handle/meta.hpp"
#include "core/catalog/reserve.hpp"

namespace morvelin_core::gc {

namespace fs = std::filesystem;
using err::Code;
using storage::HeldKey;

namespace {

// Whether the store has a catalog file (anything at its name counts: a
// catalog that cannot be opened must stop a collection, not be skipped).
err::Result<bool> catalog_present(const fs::path& root) {
  struct ::stat st{};
  if (sys::path_lstat(catalog::Catalog::at(root).path().c_str(), &st) == 0) return true;
  const err::IoError e = err::IoError::last();
  if (e.os_code == ENOENT) return false;
  return io("stat catalog", e);
}

// The report of a blob path that holds no regular file.
err::Refusal foreign_entry(std::string_view path) {
  return storage::naming(Code::CENSUS_INCOMPLETE, storage::kNonFile, path).error();
}

// The exact hold rows of catalog operations. A store without a catalog file
// has no operations; a catalog that is there but cannot be read stops the
// collection, since its rows might keep anything.
err::Result<std::vector<HeldKey>> operation_holds(const store::Store& store) {
  if (!MV_TRY(catalog_present(store.root()))) return std::vector<HeldKey>{};
  const catalog::Catalog cat = MV_TRY(catalog::Catalog::open(store.root()));
  return cat.exact_holds();
}

constexpr Retainer kRetainers[] = {
    {"operation holds", operation_holds},
    {"tree roots", source_artifact::held_objects},
    {"checkpoint roots", checkpoint_root::held_objects},
    {"keyed roots", keyed_roots::held_objects},
    {"derived outputs", derived::retained_objects},
    {"ensure flights", ensure::flight::held_objects},
};

// Whether a custodied object's local copy may go. Custody evidence is a
// host's free text that nothing can check, so it alone never releases the
// only local copy: the store's bound repository cache must hold a copy that
// verifies now. An object already gone from the store needs no copy.
bool releasable(const store::Store& store, const ids::ObjectRef& ref) {
  if (!store.contains(ref.sha256)) return true;
  const auto& cache = store.repo_cache();
  return cache && repo_cache::RepoObjectCache(*cache).holds_verified(ref);
}

// What ingest sessions keep: each session's candidates and the segments its
// conversion journals name, less those under custody at the same length
// that may be released (the census lets those go). A session whose record,
// custody or journals cannot be read stops the collection: they might keep
// anything.
err::Result<void> ingest_session_holds(const store::Store& store, Holds& out) {
  std::map<std::string, HeldKey, std::less<>> by_key;
  for (const std::string& name : MV_TRY(ingest::transaction::sessions(store.root()))) {
    const auto record = MV_TRY(ingest::transaction::read_session(store.root(), name));
    const auto custody = MV_TRY(ingest::custody::read_session(store.root(), name));
    std::vector<ids::ObjectRef> kept = record.candidates;
    for (auto& ref : MV_TRY(ingest::journal::session_objects(ingest::transaction::candidate_dir(store.root(), name)))) {
      auto it = custody.objects.find(ref.sha256);
      const bool custodied = it != custody.objects.end() && it->second.first == ref.length;
      if (custodied && (out.released.contains(ref.sha256) || releasable(store, ref))) {
        out.released.insert(ref.sha256);
        continue;
      }
      kept.push_back(std::move(ref));
    }
    if (kept.empty()) continue;
    out.sessions.push_back(name);
    for (const ids::ObjectRef& ref : kept) {
      struct ::stat st{};
      const bool manifest = sys::path_stat(store.manifest_path(ref.sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode);
      HeldKey held{.key = MV_TRY(manifest ? storage::manifest_key(ref.sha256) : storage::blob_key(ref.sha256)),
                   .kind = manifest ? "manifest" : "blob",
                   .sha256 = ref.sha256,
                   .length = ref.length};
      by_key.insert_or_assign(held.key, std::move(held));
    }
  }
  for (auto& [key, held] : by_key) out.keys.push_back(std::move(held));
  return {};
}

err::Result<void> add(std::uint64_t& total, std::uint64_t n) {
  if (__builtin_add_overflow(total, n, &total)) return err::refuse(Code::ARITH_OVERFLOW, "collection bytes overflow");
  return {};
}

// Removes the directories emptied by the deletions and their emptied
// parents, deepest first; the parents that lost an entry are added to
// `changed`. A directory that is not empty or already gone stays as it is.
void prune_directories(const std::set<fs::path>& touched, std::set<fs::path>& changed) {
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    fs::path dir = *it;
    for (int level = 0; level < 2; ++level) {
      if (sys::path_rmdir(dir.c_str()) != 0) break;
      changed.insert(dir.parent_path());
      dir = dir.parent_path();
    }
  }
}

}  // namespace

std::unexpected<err::Refusal> io(std::string_view context, const err::IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", context, e.text());
}

std::span<const Retainer> retainers() { return kRetainers; }

err::Result<Holds> session_holds(const store::Store& store) {
  Holds out;
  MV_TRY(ingest_session_holds(store, out));
  for (const Retainer& r : retainers()) {
    std::vector<HeldKey> held = MV_TRY(r.held(store));
    std::move(held.begin(), held.end(), std::back_inserter(out.keys));
  }
  std::stable_sort(out.keys.begin(), out.keys.end(), [](const HeldKey& a, const HeldKey& b) {
    if (a.key != b.key) return a.key < b.key;
    return (a.kind != "vasktensors") && (b.kind == "vasktensors");
  });
  for (std::size_t i = 1; i < out.keys.size(); ++i)
    if (out.keys[i].key == out.keys[i - 1].key && out.keys[i].length != out.keys[i - 1].length)
      return err::refuse(Code::LENGTH_MISMATCH, "retained roots disagree about an object's length");
  out.keys.erase(std::unique(out.keys.begin(), out.keys.end(),
                             [](const HeldKey& a, const HeldKey& b) { return a.key == b.key; }),
                 out.keys.end());
  return out;
}

err::Result<Report> collect(const fs::path& root, bool dry_run, const store::Fault& fault) {
  MV_TRY(store::validate_store_root(root));
  const store::Store store = MV_TRY(store::open_validated(root));
  const catalog::RebuildLock lock = MV_TRY(catalog::WriterGuard::lock_rebuild(root));
  return collect_locked(store, dry_run, fault);
}

err::Result<Report> collect_locked(const store::Store& store, bool dry_run, const store::Fault& fault) {
  const fs::path& root = store.root();
  Report report;
  report.dry_run = dry_run;
  if (!dry_run) {
    // Before the first catalog connection of the collection: on a filesystem
    // with less room than the reserve, even that connection's rebuild of the
    // catalog's index may find none.
    catalog::reserve::release_when_short(root);
    report.scratch_reaped += MV_TRY(store.reap()).removed;
    report.scratch_reaped += MV_TRY(cache_roots::reap(store, 128));
    // The markers only: opened for reads, which write nothing in the catalog.
    if (auto meta = meta::Meta::for_reads(store)) report.scratch_reaped += MV_TRY(meta->reap_holds()).size();
    fault.hit(kStarted);
  }

  const Holds holds = MV_TRY(session_holds(store));
  report.sessions = holds.sessions;
  // Entries at blob paths that are no object are reported one by one and
  // left; the rest of the store is still collected.
  const storage::Census census = MV_TRY(storage::Census::open(root, storage::Census::NonFiles::List));
  for (const std::string& path : census.foreign) report.foreign.push_back(foreign_entry(path));
  const std::vector<storage::GcDelete> plan = MV_TRY(census.gc_plan(holds.keys, holds.released));

  if (!holds.keys.empty()) {
    std::set<std::string_view> planned;
    for (const auto& d : plan) planned.insert(d.key);
    for (const auto& d : MV_TRY(census.gc_plan({}, holds.released))) {
      if (planned.count(d.key) != 0) continue;
      MV_TRY(add(report.kept_bytes, d.length));
      ++report.kept_objects;
    }
  }
  for (const auto& d : plan) {
    MV_TRY(add(report.reclaimed_bytes, d.length));
    ++(d.kind == "blob" ? report.reclaimed_blobs : report.reclaimed_manifests);
  }
  if (dry_run) return report;

  // Collection must run when nothing else may: its catalog writes take the
  // room the catalog keeps free under other users' readers (see vfs.hpp).
  const catalog::vfs::Collecting collecting;

  // A store without a catalog file has no rows to keep in step; one whose
  // catalog is there but cannot be opened (a full disk, a damaged file)
  // stops here, before any file goes, or its rows would outlive their files.
  std::optional<catalog::Catalog> cat;
  if (MV_TRY(catalog_present(root))) cat.emplace(MV_TRY(catalog::Catalog::open(root)));

  std::vector<const storage::GcDelete*> all, blobs, manifests;
  for (const auto& d : plan) {
    all.push_back(&d);
    (d.kind == "blob" ? blobs : manifests).push_back(&d);
  }
  // The rows of `part` deleted and synced; on a full filesystem the
  // store's reserve is given up for the room this needs.
  auto drop_rows = [&](std::span<const storage::GcDelete* const> part) -> err::Result<void> {
    if (!cat || part.empty()) return {};
    std::vector<std::string_view> doomed;
    for (const storage::GcDelete* d : part) doomed.push_back(d->sha256);
    return catalog::reserve::with_room(root, [&]() -> err::Result<void> {
      MV_TRY(cat->prune_verifications_of(doomed));
      return {};
    });
  };

  std::set<fs::path> touched;
  auto remove = [&](std::span<const storage::GcDelete* const> part) -> err::Result<void> {
    for (const storage::GcDelete* entry : part) {
      const storage::GcDelete& d = *entry;
      const fs::path path = root / d.key;
      struct ::stat st{};
      if (sys::path_lstat(path.c_str(), &st) != 0) {
        const err::IoError e = err::IoError::last();
        if (e.os_code == ENOENT) continue;  // another process removed it first
        return io(fmt::format("stat {}", d.key), e);
      }
      // Put there since the census (a link, a directory): no object, and
      // not this collection's to delete.
      if (!S_ISREG(st.st_mode)) {
        report.foreign.push_back(foreign_entry(d.key));
        report.reclaimed_bytes -= d.length;
        --(d.kind == "blob" ? report.reclaimed_blobs : report.reclaimed_manifests);
        continue;
      }
      if (static_cast<std::uint64_t>(st.st_size) != d.length)
        return err::refusef(Code::LENGTH_MISMATCH, "{} changed length before delete; rerun", d.key);
      if (sys::path_unlink(path.c_str()) != 0) {
        const err::IoError e = err::IoError::last();
        if (e.os_code != ENOENT) return io(fmt::format("remove {}", d.key), e);
      }
      touched.insert(path.parent_path());
    }
    return {};
  };

  // On a full filesystem even the reserve's room may not hold the log of
  // every row at once. The manifests, which have no rows, go first; then
  // the blobs in batches, each batch's rows before its files. A batch whose
  // rows do not fit is halved, down to one blob, and one that fits lets the
  // next grow again. Each batch's log is copied back once its files are
  // gone (the copy may need their room to grow the catalog file), so that
  // the next batch writes its log where the last one did.
  //
  // When not even one blob's row fits (no reserve was left to give up, and
  // another user holds the rest of the filesystem), the files of every
  // blob left go first, under the exclusive recovery lock, and their rows
  // after them in the room that freed. Removing a file needs no room, so a
  // collection always frees what it planned. A row that then still finds
  // no room stays until a later collection drops it: nothing trusts a row
  // without its file (a read opens the file first, a put links a new one
  // and records it anew, a row vouches only for the file whose identity
  // it names), and a collection keeps no row whose file is gone.
  auto remove_in_batches = [&]() -> err::Result<void> {
    MV_TRY(remove(manifests));
    std::size_t batch = blobs.size();
    bool first = true;
    bool files_gone = false;  // the files of the blobs from `at` on went first
    for (std::size_t at = 0; at < blobs.size();) {
      const auto part = std::span(blobs).subspan(at, std::min(batch, blobs.size() - at));
      if (auto dropped = drop_rows(part); !dropped) {
        if (dropped.error().code != Code::CAPACITY_EXHAUSTED) return dropped;
        if (part.size() > 1) {
          batch = part.size() / 2;
          continue;
        }
        if (files_gone) return {};
        const auto rest = std::span(blobs).subspan(at);
        MV_TRY(remove(rest));
        files_gone = true;
        fault.hit(kFilesBeforeRows);
        batch = rest.size();
        continue;
      }
      if (std::exchange(first, false)) fault.hit(kRowsDropped);
      if (!files_gone) MV_TRY(remove(part));
      if (cat) cat->copy_back_log();
      at += part.size();
      batch = std::min(batch * 2, std::max<std::size_t>(blobs.size() - at, 1));
    }
    return {};
  };

  // The rows of the blobs about to go are deleted, durably, before any of
  // their files: a refusal here removes nothing, and a kill or power cut
  // after it leaves only files without rows, which no root holds and the
  // next collection removes. A full filesystem takes the batches instead.
  err::Result<void> removed;
  if (auto dropped = drop_rows(blobs); dropped) {
    fault.hit(kRowsDropped);
    removed = remove(all);
  } else if (dropped.error().code == Code::CAPACITY_EXHAUSTED) {
    removed = remove_in_batches();
  } else {
    return std::unexpected(dropped.error());
  }
  // Emptied fan-out directories go only after a loop that finished: a
  // failed run leaves the tree for the next one to judge.
  std::set<fs::path> changed = touched;
  if (removed) prune_directories(touched, changed);
  // The deletions made so far are synced whatever stopped the loop, so a
  // crash after this call returns never brings back an object it reported
  // gone, nor one whose verification row was already dropped. A directory
  // removed itself needs no sync: its parent's, also in the set, carries it.
  const std::vector<fs::path> dirs(changed.begin(), changed.end());
  MV_TRY(store.sync_removals(dirs));
  MV_TRY(removed);
  fault.hit(kFilesRemoved);

  // A reader that verified a doomed blob between the prune above and its
  // removal wrote its row back; rows whose file is gone go now.
  // On a filesystem that has no room for that even now (another user took
  // what the files freed), the rows stay for the next collection: nothing
  // trusts a row whose file is gone (see remove_in_batches).
  if (cat) {
    auto pruned = cat->prune_verifications([&](std::string_view sha256) {
      struct ::stat st{};
      return sys::path_lstat(store.object_path(sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    });
    if (!pruned && pruned.error().code != Code::CAPACITY_EXHAUSTED) return std::unexpected(pruned.error());
    // A catalog from before the kept count of rows gets it here, from a
    // writer that holds the store alone, never from a report that reads.
    if (auto kept = catalog::keep_count(cat->path()); !kept && kept.error().code != Code::CAPACITY_EXHAUSTED)
      return std::unexpected(kept.error());
  }
  // The room the collection may have taken from the reserve is set aside
  // again where there is room for it; where there is not, the owner's
  // writes keep it free until there is.
  catalog::reserve::keep(root);
  return report;
}

std::string Report::json() const {
  canon::Value::Arr names;
  for (const auto& s : sessions) names.push_back(canon::Value::str(s));
  // Plain decimal for the counts: they are unsigned 64-bit and may pass the
  // signed range of a canonical integer.
  return fmt::format(
      "{{\"dry_run\":{},\"kept_bytes\":{},\"kept_objects\":{},\"reclaimed_blobs\":{},\"reclaimed_bytes\":{},"
      "\"reclaimed_manifests\":{},\"scratch_reaped\":{},\"sessions\":{}}}",
      dry_run, kept_bytes, kept_objects, reclaimed_blobs, reclaimed_bytes, reclaimed_manifests, scratch_reaped,
      canon::write(canon::Value::arr(std::move(names))));
}

std::string Report::line() const {
  return fmt::format("{} {} B in {} objects, kept {} B in {} objects under retained roots",
                     dry_run ? "would reclaim" : "reclaimed", reclaimed_bytes, reclaimed_blobs + reclaimed_manifests,
                     kept_bytes, kept_objects);
}

}  // namespace morvelin_core::gc
