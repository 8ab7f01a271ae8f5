// The reclaim run.
#include "core/collect/reclaim_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/base/sha256.hpp"
#include "core/base/sys.hpp"
#include "core/catalog/catalog.hpp"
#include "core/collect/gc.hpp"
#include "core/format/canon.hpp"
#include "core/repository/commit.hpp"
#include "core/repository/mutation.hpp"
#include "core/repository/reclaim.hpp"

namespace morvelin_core::reclaim {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

namespace {

enum class Demoted : std::uint8_t { Copied, AlreadyThere };

// Whether `path` holds exactly the object: a regular file (never followed
// through a link) of its length whose bytes hash to its digest.
err::Result<bool> cached_sound(const fs::path& path, const storage::GcDelete& row) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT || e.os_code == ELOOP) return false;
    return sys::classify_io(fmt::format("open {}", sys::show(path)), e);
  }
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io(fmt::format("stat {}", sys::show(path)), IoError::last());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != row.length) return false;
  std::string bytes;
  if (!sys::read_to_end(fd.get(), bytes)) return sys::classify_io(fmt::format("read {}", sys::show(path)), IoError::last());
  return bytes.size() == row.length && sha256::hex_digest(bytes) == row.sha256;
}

// The object's verified bytes from the store.
err::Result<std::string> stored_bytes(const store::Store& store, const storage::GcDelete& row) {
  std::string bytes;
  if (row.kind == "manifest") {
    const fs::path path = store.manifest_path(row.sha256);
    sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY);
    if (!fd.valid() || !sys::read_to_end(fd.get(), bytes))
      return sys::classify_io(fmt::format("read {}", sys::show(path)), IoError::last());
    if (bytes.size() != row.length || sha256::hex_digest(bytes) != row.sha256)
      return err::refusef(Code::OBJECT_CORRUPT, "sha256:{} does not match its stored manifest bytes", row.sha256);
    return bytes;
  }
  std::vector<char> out;
  store::VecWriter<char> writer(out);
  MV_TRY(store.read_into(row.sha256, writer));
  if (out.size() != row.length)
    return err::refusef(Code::LENGTH_MISMATCH, "sha256:{} is {} B, the census counted {} B", row.sha256, out.size(),
                        row.length);
  return std::string(out.begin(), out.end());
}

// Copies one object the run is about to free into the cache: the store's
// verified bytes into an exclusive temporary beside the final name, synced,
// made read-only and linked into place (or renamed over a file proven
// wrong), the directory synced. A file already there counts only once it
// re-hashes to the object.
err::Result<Demoted> demote_one(const store::Store& store, const fs::path& cache, const storage::GcDelete& row) {
  const fs::path final_path = cache / row.key;
  if (MV_TRY(cached_sound(final_path, row))) return Demoted::AlreadyThere;
  const std::string bytes = MV_TRY(stored_bytes(store, row));
  const fs::path dir = final_path.parent_path();
  if (auto made = sys::make_dirs(dir); !made) return sys::classify_io(fmt::format("mkdir {}", sys::show(dir)), made.error());
  const fs::path temp = dir / fmt::format(".demote-{}-{}", ::getpid(), sys::now_nanos_unique());
  sys::Fd fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd.valid()) return sys::classify_io(fmt::format("create {}", sys::show(temp)), IoError::last());
  const auto fail = [&](std::string_view step) {
    const IoError e = IoError::last();
    ::unlink(temp.c_str());
    return sys::classify_io(fmt::format("{} {}", step, sys::show(temp)), e);
  };
  if (!sys::write_all(fd.get(), bytes)) return fail("write");
  if (sys::sync_file(fd.get(), temp) != 0) return fail("fsync");
  if (::fchmod(fd.get(), 0444) != 0) return fail("chmod");
  if (::link(temp.c_str(), final_path.c_str()) != 0) {
    if (errno != EEXIST) return fail("link");
    // Someone else's file stands there and was not the object a moment ago:
    // proven wrong, it is replaced in one step.
    if (::rename(temp.c_str(), final_path.c_str()) != 0) return fail("rename");
  } else {
    ::unlink(temp.c_str());
  }
  MV_TRY(sys::fsync_dir(dir));
  return Demoted::Copied;
}

void saturating_add(std::uint64_t& total, std::uint64_t n) {
  if (__builtin_add_overflow(total, n, &total)) total = UINT64_MAX;
}

}  // namespace

std::string RunReport::json() const {
  const auto integer = [](std::uint64_t v) { return canon::Value::integer(static_cast<std::int64_t>(v)); };
  canon::Value::Arr roots;
  for (const std::string& r : roots_dropped) roots.push_back(canon::Value::str(r));
  return canon::write(canon::Value::obj({{"already_cached_objects", integer(already_cached_objects)},
                                         {"demoted_bytes", integer(demoted_bytes)},
                                         {"demoted_objects", integer(demoted_objects)},
                                         {"demotion_failed_objects", integer(demotion_failures.size())},
                                         {"reclaimed_bytes", integer(reclaimed_bytes)},
                                         {"reclaimed_objects", integer(reclaimed_objects)},
                                         {"roots_dropped", canon::Value::arr(std::move(roots))}}));
}

std::string RunReport::line() const {
  std::string out = fmt::format("dropped {} root{}, reclaimed {} B in {} objects ({} demoted to the cache here, {} "
                                "already there)",
                                roots_dropped.size(), roots_dropped.size() == 1 ? "" : "s", reclaimed_bytes,
                                reclaimed_objects, demoted_objects, already_cached_objects);
  if (!demotion_failures.empty()) out += fmt::format(", {} FAILED to demote", demotion_failures.size());
  return out;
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

  // Every victim's document is read before anything changes: one that is
  // there but cannot be read might still hold the only reference to a model.
  std::vector<std::optional<std::string>> documents;
  for (const repository::RepositoryName& v : victims) {
    const fs::path path = store.repository_path(v);
    sys::Fd fd = sys::open(path, O_RDONLY | O_NOCTTY);
    std::string bytes;
    if (!fd.valid() || !sys::read_to_end(fd.get(), bytes)) {
      const IoError e = IoError::last();
      if (e.os_code == ENOENT) {
        documents.emplace_back();
        continue;
      }
      return sys::classify_io(fmt::format("read {}", sys::show(path)), e);
    }
    documents.emplace_back(std::move(bytes));
  }

  const storage::Census census = MV_TRY(storage::Census::open(store.root()));
  const gc::Holds holds = MV_TRY(gc::session_holds(store));

  if (demote && store.repo_cache()) {
    for (const storage::GcDelete& row : MV_TRY(victim_only_deletions(census, victims, holds.keys))) {
      auto done = demote_one(store, *store.repo_cache(), row);
      if (!done) {
        report.demotion_failures.push_back(fmt::format("sha256:{}: {}", row.sha256, done.error().text()));
      } else if (*done == Demoted::Copied) {
        ++report.demoted_objects;
        saturating_add(report.demoted_bytes, row.length);
      } else {
        ++report.already_cached_objects;
      }
    }
  }

  for (std::size_t i = 0; i < victims.size(); ++i) {
    if (!documents[i]) continue;
    const repository::RepositoryName& v = victims[i];
    const catalog::WriterGuard guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
    const repository::Mutation deletion{repository::DeleteRepository{v}};
    MV_TRY(store::apply_repository_locked(store, *documents[i], std::span(&deletion, 1), store::Fault{}, false));
    report.roots_dropped.push_back(fmt::format("{}/{}", v.org(), v.name()));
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
