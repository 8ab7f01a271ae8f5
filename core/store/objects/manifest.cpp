// Manifest documents in the store: the bounded, checked read and the put of
// a manifest written whole from memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/catalog/catalog.hpp"
#include "core/format/manifest.hpp"
#include "core/format/keys.hpp"
#include "core/catalog/admission.hpp"
#include "core/catalog/vfs.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

namespace {

// A manifest file written into its final directory: unnamed where the
// filesystem allows (then nothing of it is ever visible before it is
// whole), else under the dot-name ".{id}.json.{pid}.{stamp}".
struct ManifestTemp {
  std::optional<fs::path> path;  // none for an unnamed file
  sys::Fd fd;
};

err::Result<ManifestTemp> create_manifest_temp(const fs::path& dir, const std::string& file_name) {
  sys::Fd fd = sys::open(dir, O_TMPFILE | O_WRONLY, 0600);
  if (fd.valid()) return ManifestTemp{std::nullopt, std::move(fd)};
  IoError e = IoError::last();
  if (e.os_code != EOPNOTSUPP && e.os_code != EISDIR && e.os_code != EINVAL)
    return sys::classify_io("create manifest temp", e);
  fs::path path = dir / fmt::format(".{}.{}.{}", file_name, ::getpid(), sys::now_nanos_unique());
  sys::Fd named = sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!named.valid()) return sys::classify_io("create manifest temp", IoError::last());
  return ManifestTemp{std::move(path), std::move(named)};
}

std::unexpected<err::Refusal> drop_temp(const ManifestTemp& temp, std::unexpected<err::Refusal> r) {
  if (temp.path) return cleanup(*temp.path, std::move(r));
  return r;  // an unnamed file goes with its descriptor
}

}  // namespace

err::Result<manifest::Manifest> Store::read_manifest(const ids::ObjectRef& ref) const {
  const fs::path path = manifest_path(ref.sha256);
  // From the root with no link followed on the way, as an object's open
  // (open_nofollow); non-blocking so that a FIFO in place of the file
  // cannot hang the read.
  sys::Fd fd = sys::open_below(root_, store::manifest_path(fs::path(), ref.sha256).c_str(),
                               O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return err::refusef(Code::OBJECT_ABSENT, "manifest sha256:{} is absent", ref.sha256);
    return sys::classify_io(fmt::format("read {}", sys::show(path)), e);
  }
  // One byte past the cap tells an oversized file from one at the cap.
  auto read = read_bounded(fd.get(), kManifestCap + 1);
  if (!read) return sys::classify_io("read bounded manifest", read.error());
  const std::string bytes = std::move(*read);
  if (bytes.size() > kManifestCap) return err::refuse(Code::SIZE_CAP, "manifest exceeds its document byte cap");
  if (sha256::hex_digest(bytes) != ref.sha256)
    return err::refusef(Code::OBJECT_ID_MISMATCH, "manifest sha256:{} bytes disagree with its key", ref.sha256);
  if (bytes.size() != ref.length)
    return err::refusef(Code::LENGTH_MISMATCH, "manifest sha256:{} is {} bytes, expected {}", ref.sha256,
                        bytes.size(), ref.length);
  return manifest::Manifest::parse(bytes);
}

err::Result<Put> Store::put_manifest_held(const manifest::Manifest& manifest,
                                          std::optional<std::string_view> hold) const {
  auto cat = MV_TRY(steps::open_catalog(root_));
  auto guard = MV_TRY(catalog::WriterGuard::acquire(root_));
  const std::string bytes = manifest.canonical_bytes();
  const std::string id = sha256::hex_digest(bytes);
  const std::uint64_t length = bytes.size();

  if (hold) {
    const std::string key = MV_TRY(storage::manifest_key(id));
    auto conn = MV_TRY(catalog::connect(cat.path()));
    MV_TRY(catalog::hold_on(conn, *hold, key, length));
  }

  const fs::path final_path = manifest_path(id);
  const fs::path dir = final_path.parent_path();
  MV_TRY(prepare_owned_directory(dir));

  bool admitted = false;
  struct ::stat st;
  if (sys::path_stat(final_path.c_str(), &st) != 0) {
    // The owner's writes leave the room that collection needs.
    MV_TRY(catalog::vfs::room_for(cat.path(), length, "write manifest"));
    ManifestTemp temp = MV_TRY(create_manifest_temp(dir, final_path.filename().native()));
    if (!sys::write_all(temp.fd.get(), std::as_bytes(std::span(bytes))))
      return drop_temp(temp, sys::classify_io("write manifest", IoError::last()));
    if (sync_action() == SyncAction::Sync && sys::sync_file(temp.fd.get(), final_path) != 0)
      return drop_temp(temp, sys::classify_io("fsync manifest", IoError::last()));
    if (::fchmod(temp.fd.get(), 0444) != 0) return drop_temp(temp, sys::classify_io("chmod manifest", IoError::last()));
    const int rc = temp.path ? sys::path_link(temp.path->c_str(), final_path.c_str())
                             : sys::link_unnamed(temp.fd.get(), final_path);
    if (rc == 0) {
      admitted = true;
    } else {
      IoError e = IoError::last();
      if (e.os_code != EEXIST) return drop_temp(temp, sys::classify_io("install manifest", e));
    }
    if (temp.path) (void)sys::path_unlink(temp.path->c_str());
    temp.fd.reset();
    if (admitted) {
      const SyncAction action = sync_action();
      if (action == SyncAction::Sync) MV_TRY(sys::fsync_dir(dir));
      if (epoch_) MV_TRY(epoch_->admitted(final_path, length));
    }
  }
  MV_TRY(read_manifest(ids::ObjectRef{id, length}));
  return Put{id, length, admitted};
}

err::Result<Put> Store::put_manifest(const manifest::Manifest& manifest) const {
  return put_manifest_held(manifest, std::nullopt);
}

err::Result<Put> Store::transfer_manifest(const Store& dest, const ids::ObjectRef& ref) const {
  manifest::Manifest m = MV_TRY(read_manifest(ref));
  Put put = MV_TRY(dest.put_manifest(m));
  if (put.sha256 != ref.sha256 || put.length != ref.length)
    return err::refuse(Code::OBJECT_ID_MISMATCH, "transferred manifest identity changed during admission");
  return put;
}

}  // namespace morvelin_core::store
