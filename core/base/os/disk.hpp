// The filesystem under a path, the room left on it, and the identity of the
// current boot.
//
// The class of the store root's filesystem decides how hard the store works
// to make a write durable: ephemeral filesystems (memory-backed or layered)
// lose their contents with the machine anyway and are never synced; network
// filesystems are always synced; persistent local ones are synced unless a
// deferred-sync epoch batches the syncs. Nothing here fails: when the class
// cannot be learned the answer is the syncing default, Persistent.
//
// Every judgement of room (the catalog's, the reserve's, admission's) reads
// the filesystem through `space`, so that they agree on what a filesystem
// that counts no blocks leaves: no limit.
// Everything is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::disk {

enum class FsClass : std::uint8_t { Ephemeral, Persistent, Network };

// "ephemeral", "persistent" or "network", as reports print it.
std::string_view as_str(FsClass c) noexcept;

struct Filesystem {
  std::string_view name;  // static text: "ext4", "tmpfs", "unknown", "other", ...
  FsClass fs_class;
  bool operator==(const Filesystem&) const = default;
};

// The row of a statfs type number (its low 32 bits count); ("other",
// Persistent) for a number the table does not know.
Filesystem classify_magic(std::uint64_t f_type) noexcept;

// statfs of `path` through classify_magic; ("unknown", Persistent) when the
// path holds a NUL byte or statfs fails. A testing::Override registered for
// exactly this path takes precedence.
Filesystem filesystem(const std::filesystem::path& path);

// The room of the filesystem under a path, as one statfs reports it to an
// unprivileged writer. A filesystem that counts no blocks (ramfs, a tmpfs
// mounted with size=0) reports 0 of every block count: it sets no block
// limit, as one that counts no inodes sets no inode limit, and is never
// short of bytes.
struct Space {
  std::uint64_t capacity_bytes = 0;   // fragment size × blocks; 0 when the filesystem counts no blocks
  std::uint64_t available_bytes = 0;  // fragment size × blocks free to unprivileged writers
  std::uint64_t inodes = 0;           // 0 when the filesystem counts no inodes
  std::uint64_t free_inodes = 0;
  bool operator==(const Space&) const = default;

  // Whether the filesystem counts its blocks, and so can run out of them.
  bool bounded() const noexcept { return capacity_bytes != 0; }
  // The bytes a writer may still take: available_bytes, or UINT64_MAX on a
  // filesystem that counts no blocks.
  std::uint64_t room() const noexcept { return bounded() ? available_bytes : UINT64_MAX; }
};

// The Space of raw statfs numbers: the fragment size (else the block size,
// else 1) times the block counts, saturating.
Space space_of(std::uint64_t fragment, std::uint64_t block, std::uint64_t blocks, std::uint64_t available,
               std::uint64_t files, std::uint64_t free_files) noexcept;
// statfs of `path`, or of the open file `fd`; the call's error when it fails.
std::expected<Space, err::IoError> space(const std::filesystem::path& path);
std::expected<Space, err::IoError> space_fd(int fd);

// The room() of the filesystem under `path` (or of the open file `fd`,
// so that a caller holding the file need not name it again); none when it
// cannot be measured.
std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path);
std::optional<std::uint64_t> available_bytes_fd(int fd);

// The kernel's boot id as read (36 hex digits and dashes, case kept); nothing
// when it cannot be read or has another form.
std::optional<std::string> boot_id();

// The boot id judged from the file's text: trimmed of white space at both
// ends, then exactly 36 characters of hex digits (either case) or "-".
std::optional<std::string> parse_boot_id(std::string_view text);

namespace testing {

// Makes `filesystem` answer `fs` for exactly `path` (compared as the caller
// passes it) while the guard lives, so that tests can exercise the network
// and other classes that cannot be mounted on a test machine. Guards for
// different paths may live side by side; one path holds one guard at a time.
class Override {
 public:
  Override(std::filesystem::path path, Filesystem fs);
  ~Override();
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace testing

}  // namespace morvelin_core::disk
