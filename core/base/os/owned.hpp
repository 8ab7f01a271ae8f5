// What any process makes inside a store belongs to the store's owner.
//
// A store is the owner of its root folder's, group included. Root (or
// anyone else who may write there) running a command in another user's
// store must leave nothing behind that the owner's own processes cannot
// enter, write, lock or replace: every folder it makes, and every file the
// owner's processes must later use that way, is handed to the owner. Only
// root can give a file away; for every other user these helpers make things
// as the plain calls would, and what they make is their own. Object files
// are not handed over: they are read-only, and the owner removes them
// through the folder that holds them.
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

// Gives the file or folder open as `fd` to `owner` when this process runs
// as root and it is not the owner's already; fchown's error otherwise.
std::expected<void, err::IoError> hand_over(int fd, const Owner& owner);

// mkdir of `name` below the open folder `parent` (or AT_FDCWD), mode `mode`
// before the umask, and a folder it made handed to `owner`: true when this
// call made it, false when one stood there already (EEXIST, whatever it
// is). Never follows a link at the name.
std::expected<bool, err::IoError> make_dir_at(int parent, const char* name, mode_t mode, const Owner& owner);
std::expected<bool, err::IoError> make_dir(const std::filesystem::path& dir, mode_t mode, const Owner& owner);

// sys::open_at for a file inside a store that may create it: made as
// `owner` where the owner may write the folder, so a process of the
// owner's never finds it root's, not even before it is handed over. A
// folder the owner may not write, or a file there the owner may not open
// (both left by an earlier program), is opened as this process would open
// it. The caller still hands the file over (hand_over) where it may have
// been made the plain way. errno is that of the last open tried.
sys::Fd open_at(int parent, const char* name, int flags, mode_t mode, const Owner& owner);

// sys::make_dirs for a folder inside a store: every level it makes (mode
// 0777 before the umask) is handed to `owner`.
std::expected<void, err::IoError> make_dirs(const std::filesystem::path& dir, const Owner& owner);

}  // namespace morvelin_core::owned
