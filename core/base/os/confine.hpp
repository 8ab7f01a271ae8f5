// Keeping a command in a store to what the store's owner may do there.
//
// A store is its owner's, and the owner may put anything at any name inside
// it: a symbolic link, a hard link to any file it can see, a FIFO. A
// command that someone else runs there (root above all, or a reader) must
// not be led by any of it to touch what the owner could not, nor out of the
// store. Rather than judging that at every call site, the base layer and
// the kernel judge it for every call:
//
//   - One door per store. A command opens a store root once (`door`), as a
//     real folder with no link at its own name, judges the owner from that
//     descriptor, and keeps it for as long as the store is in use. Every
//     path call of the base layer (sys::open, the path calls of sys.hpp,
//     the catalog's file layer) that names something beneath a root a door
//     is open on is resolved from that descriptor by the kernel, with no
//     symbolic link followed and nothing outside the folder reached
//     (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): the root's path is
//     never walked again, whatever is swapped in at its name meanwhile, and
//     a link beneath it fails with ELOOP. Paths that lead to the root
//     through links above it are the namer's, and were walked once, at the
//     door. This needs no privilege and no namespace: root in a container
//     gets the same guarantee.
//   - Root acts in another user's store under that user's filesystem ids,
//     with no supplementary group and so none of root's file capabilities:
//     a link or a hard link to root's files leads to a refusal, and
//     whatever it makes is the owner's from its first moment. Where the ids
//     cannot be taken (no CAP_SETUID, an owner a user namespace does not
//     map), the door refuses at once, saying how to run the command.
//
// The ids are per thread and inherited by the threads a thread starts. For
// the program, which runs one command per process, what the first door
// enters lasts for the process (Span::Process) and its doors stay open;
// the Python module enters a store around each call on the calling thread
// and leaves it when the call returns (Span::Call, the default), and a door
// lives while a handle of the store (or a call) holds it. A store of the
// caller's own, or a caller who is not root, changes no ids: another user
// reads as itself, as its permissions already bound it, through the door.
//
// Outputs and checkouts the caller names are its own: `AsCaller` puts the
// thread's own ids back while they are opened or made.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"

namespace morvelin_core::confine {

enum class Span { Call, Process };

// How long an entered store lasts on its thread: set once, before any store
// is opened (the program sets Process at its start).
void set_span(Span span) noexcept;
Span span() noexcept;

// A store root opened once: the folder's descriptor (O_PATH), its owner
// as that descriptor shows it, and the names the root was given by.
// Immutable and shared; the descriptor closes when the last holder drops it.
class Door {
 public:
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;
  ~Door();

  int fd() const noexcept { return fd_; }
  uid_t uid() const noexcept { return uid_; }
  gid_t gid() const noexcept { return gid_; }
  // The root as the command named it, without trailing slashes.
  const std::string& text() const noexcept { return text_; }
  // The same, made absolute against the working folder of the door's
  // opening (lexically: nothing walked).
  const std::string& absolute() const noexcept { return absolute_; }

 private:
  friend std::expected<std::shared_ptr<const Door>, err::IoError> door(const std::filesystem::path& root);
  Door(int fd, uid_t uid, gid_t gid, std::string text, std::string absolute) noexcept
      : fd_(fd), uid_(uid), gid_(gid), text_(std::move(text)), absolute_(std::move(absolute)) {}

  int fd_;
  uid_t uid_;
  gid_t gid_;
  std::string text_;
  std::string absolute_;
};
using DoorRef = std::shared_ptr<const Door>;

// The door of the store root `root`: the one this process holds open at
// that name already (while its folder is still there), else `root` opened
// now, without following a link at its last name. The open's errno
// otherwise (ENOTDIR or ELOOP where a link or another kind stands there).
std::expected<DoorRef, err::IoError> door(const std::filesystem::path& root);

// The open door `path` lies beneath (or names), with the rest of the path
// below the root ("" for the root itself); none where it names nothing
// beneath an open door. The longest root wins.
struct Beneath {
  DoorRef door;
  std::string rel;
};
std::optional<Beneath> beneath(std::string_view path);

// A store entered on the calling thread. Move-only; dropping it on the
// thread that made it restores the thread's previous ids under Span::Call.
// It holds the store's door open.
class Entered {
 public:
  Entered() noexcept = default;
  Entered(Entered&& o) noexcept;
  Entered& operator=(Entered&& o) noexcept;
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  ~Entered();

  // Whether this guard changed the thread's ids.
  bool active() const noexcept { return active_; }

 private:
  friend std::expected<Entered, err::IoError> enter(const std::filesystem::path& root);
  friend std::expected<Entered, err::IoError> take_ids(uid_t uid, gid_t gid);
  static std::expected<Entered, err::IoError> switch_to(uid_t uid, gid_t gid, bool for_good);
  void restore() noexcept;

  bool active_ = false;
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
  int ngroups_ = 0;
  gid_t* groups_ = nullptr;  // the thread's supplementary groups before
  DoorRef door_;
};

// Enters the store whose root is the real folder `root` for the calling
// thread: opens its door (or finds it open) and, where the caller is root
// and not its owner, takes the owner's filesystem ids there. A root that
// is not a real folder is left to the caller's own checks (nothing is
// entered). Errors are I/O errors for the caller's step: permission denied
// where root cannot act as the owner, saying what it lacks and how to run
// the command instead.
std::expected<Entered, err::IoError> enter(const std::filesystem::path& root);

// Root's step of `enter` alone: the calling thread takes `uid` and `gid`,
// with no supplementary group, until the guard is dropped (whatever the
// span). Nothing changes for a caller who is not root, or where the thread
// has those ids already. Permission denied "cannot enter Store filesystem
// identity" when the switch did not take.
std::expected<Entered, err::IoError> take_ids(uid_t uid, gid_t gid);

// Whether the calling thread acts under another user's ids just now (root
// in that user's store).
bool entered() noexcept;

// For a thread that lives with the process and serves every store (a pool
// started on first use, whatever call first needed it): puts the calling
// thread back to the process's own ids and groups, as they were before any
// store was entered, so that each store it then works in is entered afresh
// at that store's door. Nothing changes under Span::Process, whose one
// command acts in one store, nor where no store was ever entered. Aborts
// where the ids cannot be put back: a thread serving root's stores as
// another user would make files as the wrong user without a word.
void as_process() noexcept;

// The caller's own ids on the calling thread while it lives, for the files
// a command writes or makes outside any store at the caller's request
// (outputs, checkout folders); nothing changes where no store is entered.
// Not nested in another AsCaller.
class AsCaller {
 public:
  AsCaller() noexcept;
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
  ~AsCaller();

 private:
  bool active_ = false;
  uid_t fsuid_ = 0;
  gid_t fsgid_ = 0;
  int ngroups_ = 0;
  gid_t* groups_ = nullptr;
};

}  // namespace morvelin_core::confine
