// What any process makes inside a store belongs to the store's owner.
//
// A store is the owner of its root folder's, group included. Root running
// a command in another user's store acts there under the owner's ids
// (confine.hpp), so every folder and file it makes is the owner's from its
// first moment; these helpers make things that way even on a thread that
// has not entered the store. Nothing is ever given away: a file in a store
// that is not the owner's was not made by this command (a hard link to
// someone else's file, or what an earlier program left), and is refused.
// For every other user these helpers make things as the plain calls would,
// and what they make is their own. Object files are read-only, and the
// owner removes them through the folder that holds them, whoever made them.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::owned {

// The user and group a store's folders and files belong to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The owner of the store at `root` (the owner and group of the root folder,
// links followed); this process's effective ids when it cannot be examined.
Owner of(const std::filesystem::path& root) noexcept;

// Where this process runs as root: nothing when the file or folder open as
// `fd` is `owner`'s, a permission-denied error naming both users
// otherwise (it is never given away). Nothing for any other user.
std::expected<void, err::IoError> hand_over(int fd, const Owner& owner);

// mkdir of `name` below the open folder `parent` (or AT_FDCWD), mode `mode`
// before the umask, and a folder it made handed to `owner`: true when this
// call made it, false when one stood there already (EEXIST, whatever it
// is). Never follows a link at the name.
std::expected<bool, err::IoError> make_dir_at(int parent, const char* name, mode_t mode, const Owner& owner);
std::expected<bool, err::IoError> make_dir(const std::filesystem::path& dir, mode_t mode, const Owner& owner);

// sys::open_at for a file inside a store that may create it, as `owner`
// where root works in another user's store: what it opens or makes is what
// the owner could, no more. errno is that of the open.
sys::Fd open_at(int parent, const char* name, int flags, mode_t mode, const Owner& owner);

// sys::make_dirs for a folder inside a store: every level it makes (mode
// 0777 before the umask) is handed to `owner`.
std::expected<void, err::IoError> make_dirs(const std::filesystem::path& dir, const Owner& owner);

}  // namespace morvelin_core::owned
