/*
 * Builds a record from a digest and a file status the caller already has, and checks a stored one
 * by building a second the same way and comparing fields; nothing here opens or hashes a file.
 */
#include "core/catalog/vrecord.hpp"

#include <fmt/format.h>

namespace morvelin_core::store {

namespace {

// Status fields are signed on Linux; a time before the epoch (or a corrupt
// one) is recorded as 0 rather than wrapped into a huge unsigned value.
std::uint64_t non_negative(long long v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

VRecord VRecord::of(std::string_view id, const struct stat& st) {
  return VRecord{std::string(id),
                 non_negative(static_cast<long long>(st.st_size)),
                 static_cast<std::uint64_t>(st.st_dev),
                 static_cast<std::uint64_t>(st.st_ino),
                 non_negative(static_cast<long long>(st.st_mtim.tv_sec)),
                 non_negative(static_cast<long long>(st.st_mtim.tv_nsec))};
}

std::string change_token(std::uint64_t seconds, std::uint64_t nanos) {
  // Zero-padding keeps the fraction true: 5 s and 42 ns give "5.000000042", not "5.42".
  return fmt::format("{}.{:09}", seconds, nanos);
}

std::optional<std::string> VRecord::disagreement(std::string_view id, const struct stat& st) const {
  // Both sides pass through the same clamping, so a time recorded as 0 for being negative still
  // matches its file.
  const VRecord seen = of(id, st);
  // Compared ahead of the inode, whose number identifies a file only within one device.
  if (device != seen.device) return fmt::format("file device {} != {}", device, seen.device);
  if (sha256 != seen.sha256) return fmt::format("object id {} != {}", sha256, seen.sha256);
  if (inode != seen.inode) return fmt::format("file inode {} != {}", inode, seen.inode);
  if (length != seen.length) return fmt::format("size {} != {}", length, seen.length);
  if (mtime_s != seen.mtime_s || mtime_ns != seen.mtime_ns)
    return fmt::format("change token {} != {}", change_token(mtime_s, mtime_ns),
                       change_token(seen.mtime_s, seen.mtime_ns));
  return std::nullopt;
}

}  // namespace morvelin_core::store
