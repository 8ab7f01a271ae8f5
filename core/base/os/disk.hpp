// The filesystem under a path, and the identity of the current boot.
//
// The class of the store root's filesystem decides how hard the store works
// to make a write durable: ephemeral filesystems (memory-backed or layered)
// lose their contents with the machine anyway and are never synced; network
// filesystems are always synced; persistent local ones are synced unless a
// deferred-sync epoch batches the syncs. Nothing here fails: when the class
// cannot be learned the answer is the syncing default, Persistent.
// Everything is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The bytes of the filesystem under `path` that an unprivileged writer may
// still take (free blocks outside the root reserve times the fragment
// size, saturating); none when it cannot be measured. Reads a descriptor
// too (fstatfs), so that a caller holding the file need not name it again.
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
