// Admission of verified temporaries: read-only, hard link into the fan-out,
// directory sync by the rule, verification row.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/catalog/catalog.hpp"
#include "core/store/handle/durable_dirs.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"
#include "core/store/objects/sync_group.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

err::Result<Linked> Store::link_verified(Verified& verified, const Fault& fault, sys::Fd* keep) const {
  if (::fchmod(verified.file.get(), 0444) != 0) return cleanup(verified.path, sys::classify_io("chmod 0444", IoError::last()));
  fault.hit(point::kChmod);
  const fs::path final_path = object_path(verified.sha256);
  const fs::path dir = final_path.parent_path();
  if (auto prepared = prepare_owned_directory_keeping(dir, keep); !prepared)
    return cleanup(verified.path, std::move(prepared).error());
  const int rc = verified.dir.valid()
                     ? sys::path_link_from(verified.dir.get(), verified.path.filename().c_str(), final_path.c_str())
                     : sys::path_link(verified.path.c_str(), final_path.c_str());
  if (rc == 0) {
    fault.hit(point::kLinked);
    return Linked{true, dir};
  }
  IoError e = IoError::last();
  if (e.os_code != EEXIST) return cleanup(verified.path, sys::classify_io(fmt::format("link {}", sys::show(final_path)), e));
  // Something already holds the name. Answering "present" for a damaged
  // copy would keep it, and the next read would remove it and lose the
  // object, so the occupant is proved first and replaced when wrong.
  auto sound = occupant_sound(final_path, verified);
  if (!sound) return cleanup(verified.path, std::move(sound).error());
  if (*sound) {
    fault.hit(point::kLinked);
    return Linked{false, {}};
  }
  // The verified temporary takes the name in one step, over a link, FIFO
  // or damaged file alike.
  if (sys::path_rename(verified.path.c_str(), final_path.c_str()) != 0)
    return cleanup(verified.path, sys::classify_io(fmt::format("replace {}", sys::show(final_path)), IoError::last()));
  fault.hit(point::kLinked);
  return Linked{true, dir};
}

err::Result<bool> Store::occupant_sound(const fs::path& final_path, const Verified& verified) const {
  struct ::stat st;
  if (sys::path_lstat(final_path.c_str(), &st) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return false;
    return sys::classify_io(fmt::format("stat {}", sys::show(final_path)), e);
  }
  if (S_ISDIR(st.st_mode)) {
    // No blob is ever a directory; an empty one is cleared, a full one is
    // someone's data and is left for the operator.
    if (sys::path_rmdir(final_path.c_str()) != 0 && errno != ENOENT)
      return err::refusef(Code::NOT_REGULAR_FILE, "{} is a directory with entries where a blob belongs",
                          sys::show(final_path));
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != verified.length) return false;
  // Same length: the record (or a rehash when it disagrees) decides.
  Pinned pinned = MV_TRY(verify_pinned(verified.sha256, false));
  return !std::holds_alternative<verdict::CorruptRemoved>(pinned.verdict);
}

err::Result<std::optional<VRecord>> Store::finish_linked(Verified verified, bool linked_now) const {
  // The identity recorded is the one of the descriptor that was hashed, the
  // very inode the link installed, so the record can never vouch for a file
  // that took the name in between.
  struct ::stat st;
  const bool have = linked_now && ::fstat(verified.file.get(), &st) == 0;
  if (verified.dir.valid())
    (void)::unlinkat(verified.dir.get(), verified.path.filename().c_str(), 0);
  else
    (void)sys::path_unlink(verified.path.c_str());
  verified.file.reset();
  if (!linked_now) return std::optional<VRecord>();
  if (!have) {
    struct ::stat named = MV_TRY(stat(object_path(verified.sha256)));
    return std::optional<VRecord>(VRecord::of(verified.sha256, named));
  }
  return std::optional<VRecord>(VRecord::of(verified.sha256, st));
}

err::Result<Put> Store::admit_verified(Verified verified, const Fault& fault,
                                       std::optional<std::string_view> hold) const {
  // A refused registration leaves the temporary unlocked in `tmp`: the
  // descriptor closes with `verified`, and the reaper takes the file.
  auto guard = MV_TRY(catalog::WriterGuard::acquire(root_));
  return admit_guarded(std::move(verified), fault, hold, guard);
}

err::Result<Put> Store::admit_guarded(Verified verified, const Fault& fault, std::optional<std::string_view> hold,
                                      const catalog::WriterGuard&, const SyncGroup* group) const {
  auto cat = steps::open_catalog(root_);
  if (!cat) return cleanup(verified.path, std::move(cat).error());

  // Link, sync the new entry by the rule, take the record, tell the epoch.
  const auto link_and_finish = [&]() -> err::Result<std::optional<VRecord>> {
    const bool grouped = group != nullptr && sync_action() == SyncAction::Sync && group->crowded();
    // The parent of a fan-out level this put created, locked until the
    // group's sync has made the level durable (closed on return).
    sys::Fd kept;
    auto made = link_verified(verified, fault, grouped ? &kept : nullptr);
    if (!made) {
      // A level made before the link failed must not be left for others
      // to trust unsynced.
      if (kept.valid()) (void)group->durable(verified.length);
      return std::unexpected(std::move(made).error());
    }
    Linked linked = std::move(*made);
    if (sync_action() == SyncAction::Sync) {
      // An occupant found sound may be an unsynced writer's, its bytes and
      // its entry still only in memory: acknowledging it is a promise that
      // it is durable, so it is made so.
      const auto occupant_durable = [&]() -> err::Result<void> {
        const fs::path final_path = object_path(verified.sha256);
        sys::Fd occupant = MV_TRY(open_nofollow(verified.sha256));
        if (sys::sync_file(occupant.get(), final_path) != 0)
          return sys::classify_io(fmt::format("fsync {}", sys::show(final_path)), IoError::last());
        return sys::fsync_dir(final_path.parent_path());
      };
      auto synced = grouped      ? group->durable(verified.length)
                    : linked.now ? sys::fsync_dir(linked.dir)
                                 : occupant_durable();
      if (!synced) {
        (void)sys::path_unlink(verified.path.c_str());
        return std::unexpected(std::move(synced).error());
      }
      // The level this put made is durable with its entry now: later puts
      // into it need neither its parent's lock nor syncs of their own.
      if (kept.valid() && linked.now) {
        const sys::Fd level = sys::open(linked.dir, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_NOCTTY);
        if (level.valid()) MV_TRY(note_durable(level.get(), linked.dir));
      }
    }
    const std::uint64_t length = verified.length;
    std::optional<VRecord> record = MV_TRY(finish_linked(std::move(verified), linked.now));
    if (epoch_ && record) MV_TRY(epoch_->admitted(object_path(record->sha256), length));
    return record;
  };

  const std::string sha256 = verified.sha256;
  const std::uint64_t length = verified.length;
  // A blob linked here stays when its row cannot be written (a catalog
  // that takes no writes, a full disk, a busy catalog): from the moment of
  // the link, another put of the same bytes may have found it at its name
  // and acknowledged it, and removing it would lose that put's object. A
  // blob without a row is sound; its next verification rehashes it.
  bool admitted = false;
  if (hold) {
    admitted = MV_TRY(catalog::Catalog::admit_blob(*cat, hold, sha256, length, link_and_finish));
  } else {
    std::optional<VRecord> record = MV_TRY(link_and_finish());
    MV_TRY(catalog::Catalog::record_grouped(*cat, catalog::Recording{record}));
    admitted = record.has_value();
  }
  if (admitted && progress_) progress_->admitted();
  fault.hit(point::kRecord);
  return Put{sha256, length, admitted};
}

}  // namespace morvelin_core::store
