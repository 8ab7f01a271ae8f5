// Verification record: what the store remembers about a blob whose bytes it
// hashed, namely the digest together with the identity of the file that held
// those bytes. A blob whose open file still shows exactly the recorded
// identity is trusted without hashing it again; any difference (another
// device, inode, size or change token) sends the reader back to a rehash.
//
// Plain value type; no state, safe on any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvelin_core::store {

struct VRecord {
  std::string sha256;                 // 64 lowercase hex digits, the id the caller verified
  std::uint64_t length = 0;           // file size
  std::uint64_t device = 0;           // st_dev
  std::uint64_t inode = 0;            // st_ino
  std::uint64_t mtime_s = 0;          // modification time, whole seconds (negative stored as 0)
  std::uint64_t mtime_ns = 0;         // nanosecond part (negative stored as 0)

  // The record of `id` held by the file whose status (fstat or lstat of the
  // blob) is `st`.
  static VRecord of(std::string_view id, const struct stat& st);

  // None when the record describes `st` holding `id`; otherwise one sentence
  // naming the first field that differs (device, id, inode, size, change
  // token, in that order), the recorded value first.
  std::optional<std::string> disagreement(std::string_view id, const struct stat& st) const;

  bool operator==(const VRecord&) const = default;
};

// A file's change token, its modification time, as "<seconds>.<9-digit nanos>".
std::string change_token(std::uint64_t seconds, std::uint64_t nanos);

}  // namespace morvelin_core::store
