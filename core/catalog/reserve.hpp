// The store's room reserve: a file beside the catalog
// ("morvelin.sqlite-reserve", owner-only, 1 MiB allocated) that the owner's
// processes keep, so that collection can still write its catalog on a full
// filesystem.
//
// On a full filesystem every catalog write fails, deletions included:
// SQLite appends the changed pages to its log before it changes the
// catalog itself. Collection deletes a blob's verification row before its
// file, so without room for that one write it could free nothing, and the
// filesystem stayed full until its owner deleted files by hand. Collection
// therefore gives the reserve up when it starts on a filesystem with less
// room left than the reserve's size (its first catalog connection already
// needs some, to rebuild the catalog's index), or when one of its catalog
// writes meets a full filesystem, and makes that write again in the room
// this frees.
//
// A store without its reserve (given up by a collection that freed less
// than it, or by one killed before its end) keeps its room all the same:
// while the reserve is missing or short, the owner's writes leave that much
// of the filesystem free (the judgement of room in vfs.hpp, which catalog
// writes and the bytes of new objects both pass), and any process of the
// owner that finds the room makes the reserve again, so that the next
// collection finds it whatever came before.
//
// The size covers one catalog write of collection: the log frames of the
// pages it changes (a page and a 24-byte header each) and one more region
// (32 KiB) of the log's index; collection deletes rows in batches small
// enough for it (see gc.hpp).
//
// The reserve is no object and no scratch: no census, scrub, reap, budget
// or report counts it, and nothing reads it. A process of another user
// never makes it or gives it up, and its writes keep no room for it; a
// process running as root makes it as the store's owner.
//
// Stateless and safe from any thread and process at once: two makers
// allocate the same blocks, and a reserve given up twice is gone once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/base/values/err.hpp"

namespace morvelin_core::catalog::reserve {

inline constexpr std::string_view kFile = "morvelin.sqlite-reserve";

// The reserve of the store at `root`.
std::filesystem::path path(const std::filesystem::path& root);

// The reserve's size: 1 MiB.
std::uint64_t bytes() noexcept;

// Makes the reserve, or completes one that is short, when this process
// acts for the store's owner and the filesystem has room for what it
// lacks. Nothing is reported: while it is missing, the owner's writes keep
// its room free instead (see shortfall).
void keep(const std::filesystem::path& root) noexcept;

// What the reserve lacks of its size (all of it while it is missing, or
// while something that is not the store's stands at its name): the room
// the owner's writes must leave free. 0 for a process that does not act
// for the store's owner, whose writes keep no room for it.
std::uint64_t shortfall(const std::filesystem::path& root) noexcept;

// Gives the reserve up (removes it, and its blocks with it); whether there
// was one to give up.
bool release(const std::filesystem::path& root) noexcept;
// Gives the reserve up when the filesystem has less room left than the
// reserve's size: a collection about to write its catalog may need all of
// it, and the first connection of a process already needs some (it
// rebuilds the catalog's index). For collection, under the store's lock,
// so that no writer of the store takes that room first. Whether it did.
bool release_when_short(const std::filesystem::path& root) noexcept;

// Runs the catalog write `write` (a callable returning an err::Result);
// when it is refused CAPACITY_EXHAUSTED and there was a reserve to give
// up, runs it once more in the room that freed. The second answer is
// returned then.
template <typename Write>
auto with_room(const std::filesystem::path& root, Write&& write) -> decltype(write()) {
  auto out = write();
  if (!out && out.error().code == err::Code::CAPACITY_EXHAUSTED && release(root)) out = write();
  return out;
}

namespace testing {

// Sets the reserve's size for the process while the guard lives, so that a
// test need not write a catalog larger than 1 MiB to outgrow it.
class Size {
 public:
  explicit Size(std::uint64_t bytes);
  ~Size();
  Size(const Size&) = delete;
  Size& operator=(const Size&) = delete;

 private:
  std::uint64_t before_;
};

}  // namespace testing

}  // namespace morvelin_core::catalog::reserve
