// Keeping a command in another user's store to what that user may do there.
//
// A store is its owner's, and the owner may put anything at any name inside
// it: a symbolic link, a hard link to any file it can see, a FIFO. A
// command that someone else runs there (root above all) must not be led by
// any of it to touch what the owner could not. Rather than judging that at
// every call site, the kernel judges it for every call:
//
//   - Root acts in another user's store under that user's filesystem ids,
//     with no supplementary group and so none of root's file capabilities:
//     a link or a hard link to root's files leads to a refusal, and
//     whatever it makes is the owner's from its first moment.
//   - Symbolic links beneath the store root are not followed: the root is
//     bound onto itself with the "nosymfollow" attribute in a mount
//     namespace of the command's own (the host's mounts are untouched), so
//     every path through it that meets a link fails with ELOOP. Paths that
//     lead to the root through links above it are walked as ever.
//
// Both are per thread and inherited by the threads a thread starts. For the
// program, which runs one command per process, what the first store door
// enters lasts for the process (Span::Process); the Python module enters it
// around each call on the calling thread and leaves it when the call
// returns (Span::Call, the default): back in the namespace it was in, so
// the caller's own work sees the host's mounts. A store of the caller's own, or a
// caller who is not root, changes no ids; a caller who is neither root nor
// the owner cannot enter a mount namespace and reads as itself, as its
// permissions already bound it.
//
// Outputs and checkouts the caller names are its own: `AsCaller` puts the
// thread's own ids back while they are opened or made.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "core/base/values/err.hpp"

namespace morvelin_core::confine {

enum class Span { Call, Process };

// How long an entered store lasts on its thread: set once, before any store
// is opened (the program sets Process at its start).
void set_span(Span span) noexcept;
Span span() noexcept;

// A store entered on the calling thread. Move-only; dropping it on the
// thread that made it restores the thread's previous ids and mount
// namespace under Span::Call (threads the call started and that live on
// keep the store's namespace).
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
  int previous_ns_ = -1;     // the mount namespace to go back to (Span::Call)
  int previous_root_ = -1;   // and the thread's root and working folder there
  int previous_cwd_ = -1;
};

// Enters the store whose root is the real folder `root` for the calling
// thread: binds it without links where the caller is root and not its owner
// (once per namespace), and takes the owner's filesystem ids there. A root
// that is not a real folder is left to the caller's own checks (nothing is
// entered). Errors are I/O errors for the caller's step: the mount or id
// switch that failed.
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
// thread back to the process's own ids, groups and mount namespace, as they
// were before any store was entered, so that each store it then works in is
// entered afresh at that store's door. Nothing changes under Span::Process,
// whose one command acts in one store, nor where no store was ever entered.
// Aborts where the ids cannot be put back: a thread serving root's stores
// as another user would make files as the wrong user without a word.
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
