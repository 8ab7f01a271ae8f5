// The reclaim run.
#include "core/collect/reclaim_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/vfs.hpp"
#include "core/collect/gc.hpp"
#include "core/format/canon.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/documents/mutation.hpp"
#include "core/repository/census/reclaim.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/catalog/reserve.hpp"

namespace morvelin_core::reclaim {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

void saturating_add(std::uint64_t& total, std::uint64_t n) {
  if (__builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
}

}  // namespace

std::string RunReport::json() const {
  const auto integer = canon::uint_value;
  canon::Value::Arr roots;
  for (const std::string& r : roots_dropped) roots.push_back(canon::Value::str(r));
  return canon::write(canon::Value::obj({{"already_cached_objects", integer(already_cached_objects)},
                                         {"demoted_bytes", integer(demoted_bytes)},
                                         {"demoted_objects", integer(demoted_objects)},
                                         {"reclaimed_bytes", integer(reclaimed_bytes)},
                                         {"reclaimed_objects", integer(reclaimed_objects)},
                                         {"roots_dropped", canon::Value::arr(std::move(roots))}}));
}

std::string RunReport::line() const {
  return fmt::format("dropped {} root{}, reclaimed {} B in {} objects ({} demoted to the cache here, {} already there)",
                     roots_dropped.size(), roots_dropped.size() == 1 ? "" : "s", reclaimed_bytes, reclaimed_objects,
                     demoted_objects, already_cached_objects);
}

err::Result<RunReport> run(const store::Store& store, std::span<const repository::RepositoryName> victims, bool demote,
                           bool assume_upstream) {
  MV_TRY(require_budget(store));
  RunReport report;
  if (victims.empty()) return report;
  if (!assume_upstream)
    return err::refuse(Code::DURABILITY_UNPROVEN,
                       "named local roots require --assume-upstream after confirming durable upstream custody; an "
                       "optional cache or --demote cannot preserve the only copy");
  // Only proves that no writer is active as the run starts; the steps below
  // take their own locks, which a held exclusive lock would block.
  { const catalog::RebuildLock probe = MV_TRY(catalog::WriterGuard::lock_rebuild(store.root())); }
  // A run is collection: on a filesystem short of room its catalog writes,
  // and even its first connection, take the room of the store's reserve.
  catalog::reserve::release_when_short(store.root());

  // Every victim's document is read before anything changes: one that is
  // there but cannot be read might still hold the only reference to a model.
  std::vector<std::optional<std::string>> documents;
  for (const repository::RepositoryName& v : victims) {
    const fs::path path = store.repository_path(v);
    auto bytes = sys::read_capped(path, repository::kDocumentCap, O_NONBLOCK);
    if (!bytes && bytes.error().error.os_code == ENOENT) {
      documents.emplace_back();
      continue;
    }
    if (!bytes) return std::unexpected(bytes.error().classified(fmt::format("read {}", sys::show(path))));
    documents.emplace_back(std::move(*bytes));
  }

  const storage::Census census = MV_TRY(storage::Census::open(store.root()));
  const gc::Holds holds = MV_TRY(gc::session_holds(store));

  if (demote && store.repo_cache()) {
    const repo_cache::RepoObjectCache cache(*store.repo_cache());
    for (const storage::GcDelete& row : MV_TRY(victim_only_deletions(census, victims, holds.keys))) {
      const auto kind = row.kind == "manifest" ? repo_cache::CacheKind::Manifest : repo_cache::CacheKind::Blob;
      // A copy already cached is re-hashed before it counts: after this run
      // it may be the only copy on the machine.
      auto done = cache.backfill_observed(store, kind, ids::ObjectRef{row.sha256, row.length},
                                          repo_cache::CacheTrust::Rehash, nullptr);
      if (!done) {
        report.demotion_failures.push_back(fmt::format("sha256:{}: {}", row.sha256, done.error().text()));
      } else if (*done == repo_cache::BackfillOutcome::Stored) {
        ++report.demoted_objects;
        saturating_add(report.demoted_bytes, row.length);
      } else if (*done == repo_cache::BackfillOutcome::Present) {
        ++report.already_cached_objects;
      } else {
        report.demotion_failures.push_back(
            fmt::format("sha256:{}: the repository cache could not take a verified copy", row.sha256));
      }
    }
  }

  {
    // The deletions are collection's first step: like its own catalog
    // writes, they may take the room the catalog's log leaves free, and on a
    // full filesystem the store's reserve (a deletion that failed for want of
    // room was rolled back, its document put back, so it runs again whole).
    const catalog::vfs::Collecting collecting;
    for (std::size_t i = 0; i < victims.size(); ++i) {
      if (!documents[i]) continue;
      const repository::RepositoryName& v = victims[i];
      MV_TRY(catalog::reserve::with_room(store.root(), [&]() -> err::Result<void> {
        const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
        const repository::Mutation deletion{repository::DeleteRepository{v}};
        MV_TRY(store::apply_repository_locked(store, *documents[i], std::span(&deletion, 1), store::Fault{}, false));
        return {};
      }));
      report.roots_dropped.push_back(fmt::format("{}/{}", v.org(), v.name()));
    }
  }

  auto collected = gc::collect(store.root(), false);
  if (!collected) {
    if (collected.error().code != Code::STORE_BUSY) return std::unexpected(collected.error());
    return err::refusef(Code::STORE_BUSY,
                        "{} — a reader arrived after the roots were dropped, so {} root(s) are gone and their bytes "
                        "are not yet collected; `qor gc` finishes this once the store is quiet",
                        collected.error().text(), report.roots_dropped.size());
  }
  report.reclaimed_bytes = collected->reclaimed_bytes;
  report.reclaimed_objects = collected->reclaimed_blobs + collected->reclaimed_manifests;
  return report;
}

}  // namespace morvelin_core::reclaim
