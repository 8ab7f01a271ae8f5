// Staging: the holding area for verified objects that converters open.
#include "core/repository/fetch/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::staging {

using err::Code;
using err::IoError;

namespace {

constexpr std::string_view kTempPrefix = "stage-";

fs::path dir_of(const store::Store& store) { return store.root() / "staging"; }

std::string phrase(std::string_view verb, const fs::path& p) { return fmt::format("{} {}", verb, sys::show(p)); }

// The staging directory opened as itself. `fd` is invalid when nothing is
// there, and also when something other than a directory is (`foreign`: a
// symbolic link, a file): a link planted at the name must never lead a
// removal or a read to another folder, so every staged name is reached
// below this descriptor and never through the path again.
struct Dir {
  sys::Fd fd;
  bool foreign = false;
};

// The one check every staging operation makes before it touches a staged
// name. IO_FAILED "open {dir}" for any other failure.
err::Result<Dir> open_dir(const store::Store& store) {
  const fs::path dir = dir_of(store);
  Dir out;
  out.fd = sys::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY);
  if (out.fd.valid()) return out;
  const IoError e = IoError::last();
  // A link (even one to a directory, or to nothing) fails with ELOOP or
  // ENOTDIR, a file with ENOTDIR.
  if (e.os_code == ELOOP || e.os_code == ENOTDIR) {
    out.foreign = true;
    return out;
  }
  if (e.os_code == ENOENT) return out;
  return io(phrase("open", dir), e);
}

std::unexpected<err::Refusal> not_real(const store::Store& store) {
  return err::refusef(Code::STORE_ERA, "{} is not a real staging directory", sys::show(dir_of(store)));
}

// open_dir for an operation on one staged name: a foreign staging entry is
// refused rather than taken for an empty directory, so the caller cannot
// report "absent" about files it did not look at.
err::Result<Dir> own_dir(const store::Store& store) {
  Dir dir = MV_TRY(open_dir(store));
  if (dir.foreign) return not_real(store);
  return dir;
}

// <root>/staging, made 0755 (and the root synced) when missing, opened as
// itself; STORE_ERA for a link or anything else standing there.
err::Result<Dir> ensure_dir(const store::Store& store) {
  const fs::path dir = dir_of(store);
  const auto made = owned::make_dir(dir, 0777, owned::of(store.root()));
  if (!made) return io(phrase("mkdir", dir), made.error());
  if (*made) {
    if (sys::path_chmod(dir.c_str(), 0755) != 0) return io(phrase("chmod", dir), IoError::last());
    // The new directory is an entry of the root: without this a crash could
    // lose it together with every object staged into it.
    MV_TRY(sys::fsync_dir(store.root()));
  }
  Dir opened = MV_TRY(own_dir(store));
  if (!opened.fd.valid()) return not_real(store);  // removed meanwhile
  return opened;
}

// Removes the staged name below `dir`: true when removed, false when
// absent; IO_FAILED "remove {path}".
err::Result<bool> unlink_below(const Dir& dir, const fs::path& p) {
  if (::unlinkat(dir.fd.get(), p.filename().c_str(), 0) == 0) return true;
  const IoError e = IoError::last();
  if (e.os_code == ENOENT) return false;
  return io(phrase("remove", p), e);
}

// Whether the file at `target` (below `dir`) is exactly `object`: a regular
// file (a link is not followed) of its length whose bytes hash to its
// digest. Absent or anything else is false; only a failure to read what is
// there refuses.
err::Result<bool> holds_object(const store::Store& store, const Dir& dir, const fs::path& target,
                               const ids::ObjectRef& object) {
  sys::Fd fd = sys::open_at(dir.fd.get(), target.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT || e.os_code == ELOOP) return false;
    return io(phrase("open", target), e);
  }
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return io(phrase("stat", target), IoError::last());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != object.length) return false;
  auto digest = store.hash_fd(fd.get());
  if (!digest) return err::refusef(Code::IO_FAILED, "read {}: {}", sys::show(target), digest.error().detail);
  return *digest == object.sha256;
}

// The names of an opened listing (IO_FAILED "{read_phrase}: ..." on open
// or entry failure).
err::Result<std::vector<std::string>> names_of(std::expected<sys::DirStream, IoError> stream,
                                               std::string_view read_phrase) {
  if (!stream) return io(read_phrase, stream.error());
  auto names = stream->names();
  if (!names) return io(read_phrase, names.error());
  return std::move(*names);
}

// The names of the open staging directory; IO_FAILED "read {dir}".
err::Result<std::vector<std::string>> names_below(const store::Store& store, const Dir& dir) {
  return names_of(sys::DirStream::open_at(dir.fd.get(), ".", sys::Links::NoFollow), phrase("read", dir_of(store)));
}

}  // namespace

std::unexpected<err::Refusal> io(std::string_view what, const IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", what, e.text());
}

err::Result<bool> real_dir(const fs::path& p) {
  struct ::stat st{};
  if (sys::path_lstat(p.c_str(), &st) != 0) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return false;
    return io(phrase("stat", p), e);
  }
  return S_ISDIR(st.st_mode);
}

err::Result<fs::path> ensure(const store::Store& store) {
  MV_TRY(ensure_dir(store));
  return dir_of(store);
}

err::Result<fs::path> path(const store::Store& store, std::string_view digest) {
  MV_TRY(ids::hex64("staged carrier", digest));
  return dir_of(store) / std::string(digest);
}

err::Result<Staged> stage_erased(const store::Store& store, store::ReaderRef reader, const ids::ObjectRef& expected) {
  const Dir opened = MV_TRY(ensure_dir(store));
  const fs::path dir = dir_of(store);
  const int at = opened.fd.get();
  store::Verified verified = MV_TRY(store.stream_verified(reader, expected, store::Fault{}, kTempPrefix));
  const fs::path target = dir / verified.sha256;
  const char* name = verified.sha256.c_str();
  if (::fchmod(verified.file.get(), 0444) != 0) return store::cleanup(verified.path, io("chmod 0444", IoError::last()).error());
  bool moved = false;
  if (sys::path_link_into(verified.path.c_str(), at, name) != 0) {
    const IoError e = IoError::last();
    if (e.os_code != EEXIST) return store::cleanup(verified.path, io(phrase("link", target), e).error());
    // Whatever sits at the name was put there by someone else, maybe cut
    // short by a crash or written by hand: it is kept only once it is proven
    // to be the object, else the verified copy takes its place atomically.
    auto sound = holds_object(store, opened, target, expected);
    if (!sound) return store::cleanup(verified.path, sound.error());
    if (!*sound) {
      if (sys::path_rename_into(verified.path.c_str(), at, name) != 0)
        return store::cleanup(verified.path, io(phrase("replace", target), IoError::last()).error());
      moved = true;
    }
  }
  if (store.sync_action() == store::SyncAction::Sync && sys::sync_dir_fd(at, dir) != 0)
    return sys::classify_io(fmt::format("fsync dir {}", sys::show(dir)), IoError::last());
  if (!moved) sys::path_unlink(verified.path.c_str());
  return Staged{std::move(verified.sha256), verified.length, target};
}

err::Result<std::optional<fs::path>> staged(const store::Store& store, const ids::ObjectRef& object) {
  const fs::path p = MV_TRY(path(store, object.sha256));
  const Dir dir = MV_TRY(own_dir(store));
  if (!dir.fd.valid()) return std::nullopt;
  const char* name = object.sha256.c_str();
  struct ::stat st{};
  if (::fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return std::nullopt;
    return io(phrase("stat", p), e);
  }
  if (!S_ISREG(st.st_mode)) return err::refusef(Code::NOT_REGULAR_FILE, "{} is not one plain staged file", sys::show(p));
  if (static_cast<std::uint64_t>(st.st_size) == object.length) {
    const auto fd = sys::open_regular_at(dir.fd.get(), name, p, O_RDONLY);
    if (!fd) return io(phrase("open", p), fd.error());
    auto digest = store.hash_fd(fd->get());
    if (!digest) return err::refusef(Code::IO_FAILED, "read {}: {}", sys::show(p), digest.error().detail);
    if (*digest == object.sha256) return p;
  }
  // A copy of the wrong size or bytes holds nothing worth keeping: it goes,
  // and the caller sees no staged copy, so a fetch goes on and stages the
  // object afresh instead of failing once before it can.
  MV_TRY(unlink_below(dir, p));
  return std::nullopt;
}

err::Result<bool> remove(const store::Store& store, std::string_view digest) {
  const fs::path p = MV_TRY(path(store, digest));
  const Dir dir = MV_TRY(own_dir(store));
  if (!dir.fd.valid()) return false;
  return unlink_below(dir, p);
}

err::Result<std::vector<ids::ObjectRef>> list(const store::Store& store) {
  std::vector<ids::ObjectRef> out;
  // A foreign staging entry holds no staged object: nothing is listed.
  const Dir dir = MV_TRY(open_dir(store));
  if (!dir.fd.valid()) return out;
  for (const std::string& name : MV_TRY(names_below(store, dir))) {
    if (!ids::is_hex64(name)) continue;
    struct ::stat st{};
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const IoError e = IoError::last();
      if (e.os_code == ENOENT) continue;
      return io("stat staged carrier", e);
    }
    if (S_ISREG(st.st_mode)) out.push_back({name, static_cast<std::uint64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end());
  return out;
}

err::Result<std::uint64_t> bytes(const store::Store& store) {
  std::uint64_t total = 0;
  for (const ids::ObjectRef& r : MV_TRY(list(store)))
    if (__builtin_add_overflow(total, r.length, &total))
      return err::refuse(Code::ARITH_OVERFLOW, "staging occupancy overflow");
  return total;
}

err::Result<std::string> line(const store::Store& store, const ids::ObjectRef& object) {
  const fs::path p = MV_TRY(path(store, object.sha256));
  return fmt::format("sha256:{} {} {}", object.sha256, object.length, sys::show(p));
}

err::Result<Cleared> clear(const store::Store& store) {
  Cleared report;
  // A foreign staging entry holds no staged object: nothing is removed.
  if (const Dir dir = MV_TRY(open_dir(store)); dir.fd.valid()) {
    for (const std::string& name : MV_TRY(names_below(store, dir))) {
      const fs::path p = dir_of(store) / name;
      struct ::stat st{};
      if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const IoError e = IoError::last();
        if (e.os_code == ENOENT) continue;
        return io(phrase("stat", p), e);
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (!MV_TRY(unlink_below(dir, p))) continue;
      ++report.staged_files;
      if (__builtin_add_overflow(report.staged_bytes, static_cast<std::uint64_t>(st.st_size), &report.staged_bytes))
        report.staged_bytes = UINT64_MAX;
    }
  }
  const fs::path tmp = store.root() / "tmp";
  if (!MV_TRY(real_dir(tmp))) return report;
  for (const std::string& name : MV_TRY(names_of(sys::DirStream::open(tmp), "read tmp"))) {
    if (!name.starts_with(kTempPrefix) || !utf8::valid(name)) continue;
    const fs::path p = tmp / name;
    struct ::stat st{};
    if (sys::path_lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto opened = sys::open_regular(p, O_RDONLY);
    if (!opened) {
      if (opened.error().os_code == ENOENT) continue;
      return io(phrase("open temp", p), opened.error());
    }
    const sys::Fd fd = std::move(*opened);
    // A live writer keeps its temporary locked from creation to removal;
    // another user's lock on one they could open keeps nothing alive.
    const auto judged = catalog::store_lock::probe_in(store.root(), fd.get());
    if (!judged) return io(phrase("lock temp", p), judged.error());
    if (*judged == catalog::store_lock::Probe::Live) continue;
    if (sys::path_unlink(p.c_str()) != 0) {
      const IoError e = IoError::last();
      if (e.os_code == ENOENT) continue;
      return io(phrase("remove temp", p), e);
    }
    ++report.temps;
  }
  return report;
}

}  // namespace morvelin_core::staging
