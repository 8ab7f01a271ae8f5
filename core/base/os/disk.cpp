/*
 * Maps a statfs type number to a named durability class through a fixed table, turns raw block
 * counts into byte counts, and reads the kernel's boot id. Both space functions end in space_of,
 * whether they start from a path or a descriptor, and the available_bytes pair takes room() of
 * their result. Classification turns a failure into a Persistent answer, while the space functions
 * pass the error on. The shared mutable state is the override map, which filesystem consults under
 * its mutex before it makes a system call.
 */
#include "core/base/os/disk.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

#include "core/base/os/sys.hpp"

namespace morvelin_core::disk {

namespace {

// Rows are handed out by value; the name inside views a string literal, so a copy stays valid for
// the life of the process.
struct Row {
  std::uint32_t magic;
  Filesystem fs;
};

// Linux statfs magic numbers. ext2 and ext3 report the ext4 number; every
// FUSE filesystem counts as network since its backing store is unknown.
constexpr std::array<Row, 22> kTable{{
    {0x01021994, {"tmpfs", FsClass::Ephemeral}},
    {0x858458F6, {"ramfs", FsClass::Ephemeral}},
    {0x794C7630, {"overlayfs", FsClass::Ephemeral}},
    {0xEF53, {"ext4", FsClass::Persistent}},
    {0x58465342, {"xfs", FsClass::Persistent}},
    {0x9123683E, {"btrfs", FsClass::Persistent}},
    {0x2FC12FC1, {"zfs", FsClass::Persistent}},
    {0xF2F52010, {"f2fs", FsClass::Persistent}},
    {0x6969, {"nfs", FsClass::Network}},
    {0x517B, {"smb", FsClass::Network}},
    {0xFE534D42, {"smb2", FsClass::Network}},
    {0xFF534D42, {"cifs", FsClass::Network}},
    {0x65735546, {"fuse", FsClass::Network}},
    {0x00C36400, {"ceph", FsClass::Network}},
    {0x0BD00BD0, {"lustre", FsClass::Network}},
    {0x47504653, {"gpfs", FsClass::Network}},
    {0x5346414F, {"afs", FsClass::Network}},
    {0x6B414653, {"afs", FsClass::Network}},
    {0x01161970, {"gfs2", FsClass::Network}},
    {0x7461636F, {"ocfs2", FsClass::Network}},
    {0x73757245, {"coda", FsClass::Network}},
    {0x01021997, {"9p", FsClass::Network}},
}};

struct Overrides {
  std::mutex mu;
  std::map<std::string, Filesystem> by_path;  // guarded by mu
};

Overrides& overrides() {
  static Overrides* o = new Overrides;  // never destroyed: guards may outlive statics
  return *o;
}

// The filesystem under `path`, reached as every other path call reaches
// it: beneath a store root from the root's descriptor, never through a
// link (O_PATH waits on no FIFO or device).
bool statfs_of(const char* path, struct statfs& sf) noexcept { return sys::path_statfs(path, &sf) == 0; }

}  // namespace

std::string_view as_str(FsClass c) noexcept {
  switch (c) {
    case FsClass::Ephemeral: return "ephemeral";
    case FsClass::Persistent: return "persistent";
    case FsClass::Network: return "network";
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it gets the name of
  // the syncing default.
  return "persistent";
}

Filesystem classify_magic(std::uint64_t f_type) noexcept {
  // Widening a signed word can set the upper half: 0x9123683E held in 32 signed bits arrives as
  // 0xFFFFFFFF9123683E, and the cut gives back the number in the table.
  auto low = static_cast<std::uint32_t>(f_type);
  for (const Row& r : kTable)
    if (r.magic == low) return r.fs;
  return {"other", FsClass::Persistent};
}

Filesystem filesystem(const std::filesystem::path& path) {
  {
    Overrides& o = overrides();
    // The lock ends with this block, before the statfs below, so a call waiting on a slow mount
    // does not hold up other threads here.
    std::lock_guard lock(o.mu);
    if (!o.by_path.empty()) {
      auto it = o.by_path.find(path.native());
      if (it != o.by_path.end()) return it->second;
    }
  }
  const std::string& p = path.native();
  struct statfs sf;
  // c_str() would end at an embedded NUL and statfs would describe a different, shorter path, so
  // the NUL test comes first.
  if (p.find('\0') != std::string::npos || !statfs_of(p.c_str(), sf)) return {"unknown", FsClass::Persistent};
  // f_type is a signed word; the table compares its low 32 bits.
  return classify_magic(static_cast<std::uint64_t>(sf.f_type));
}

namespace {

// Saturates instead of wrapping: 4096 × 2^52 is 2^64, which would wrap to 0, and a capacity of 0
// means "no block limit" to Space::bounded.
std::uint64_t times(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

Space space_of_statfs(const struct statfs& sf) noexcept {
  // The six arguments share one type, so a swapped pair would still compile. f_bavail leaves out
  // the blocks kept for privileged users, which f_bfree would include.
  return space_of(static_cast<std::uint64_t>(sf.f_frsize), static_cast<std::uint64_t>(sf.f_bsize),
                  static_cast<std::uint64_t>(sf.f_blocks), static_cast<std::uint64_t>(sf.f_bavail),
                  static_cast<std::uint64_t>(sf.f_files), static_cast<std::uint64_t>(sf.f_ffree));
}

}  // namespace

Space space_of(std::uint64_t fragment, std::uint64_t block, std::uint64_t blocks, std::uint64_t available,
               std::uint64_t files, std::uint64_t free_files) noexcept {
  // With fragment 4096, block 1048576 and 1000 blocks the unit is 4096 and the capacity 4096000
  // bytes; the block size counts only when the fragment size is 0.
  const std::uint64_t unit = fragment != 0 ? fragment : block != 0 ? block : 1;
  return {times(unit, blocks), times(unit, available), files, free_files};
}

std::expected<Space, err::IoError> space(const std::filesystem::path& path) {
  struct statfs sf;
  if (path.native().find('\0') != std::string::npos) return std::unexpected(err::IoError::os(EINVAL));
  // Reached as every other path call reaches it (see statfs_of).
  if (sys::path_statfs(path.c_str(), &sf) != 0) return std::unexpected(err::IoError::last());
  return space_of_statfs(sf);
}

std::expected<Space, err::IoError> space_fd(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return std::unexpected(err::IoError::last());
  return space_of_statfs(sf);
}

std::optional<std::uint64_t> available_bytes(const std::filesystem::path& path) {
  // Qualified: a path argument would also find std::filesystem::space.
  const auto measured = disk::space(path);
  // Nullopt means the room could not be measured; a filesystem without a block limit yields
  // UINT64_MAX instead, so callers must keep the two apart.
  if (!measured) return std::nullopt;
  return measured->room();
}

std::optional<std::uint64_t> available_bytes_fd(int fd) {
  const auto measured = space_fd(fd);
  if (!measured) return std::nullopt;
  return measured->room();
}

std::optional<std::string> parse_boot_id(std::string_view text) {
  // A fixed set, unlike std::isspace, does not depend on the locale and is defined for negative
  // char values.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.size() != 36) return std::nullopt;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(text);
}

std::optional<std::string> boot_id() {
  const sys::Fd fd = sys::open("/proc/sys/kernel/random/boot_id", O_RDONLY);
  std::string text;
  if (!fd.valid() || !sys::read_to_end(fd.get(), text, 4096)) return std::nullopt;
  return parse_boot_id(text);
}

namespace testing {

Override::Override(std::filesystem::path path, Filesystem fs) : path_(std::move(path)) {
  Overrides& o = overrides();
  std::lock_guard lock(o.mu);
  // The entry belongs to the path, not to the guard: a second guard on the same path would replace
  // this answer, and the first of the two to die would erase it for both. The text behind fs.name
  // must outlive every answer copied from here.
  o.by_path.insert_or_assign(path_.native(), fs);
}

Override::~Override() {
  Overrides& o = overrides();
  std::lock_guard lock(o.mu);
  o.by_path.erase(path_.native());
}

}  // namespace testing

}  // namespace morvelin_core::disk
