#include "core/catalog/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/catalog/writers.hpp"

namespace morvelin_core::catalog::store_lock {

namespace fs = std::filesystem;
using err::IoError;
using Clock = std::chrono::steady_clock;

namespace {

void add_once(std::vector<std::uint32_t>& out, std::uint32_t pid) {
  if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
}

bool listed(std::uint32_t pid) {
  struct ::stat st{};
  return pid != 0 && ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

std::unexpected<err::Refusal> busy_stopped(std::string_view step, const fs::path& path, const Holders& h) {
  return std::unexpected(stopped_holders(fmt::format("{}: {}", step, sys::show(path)), h.owners));
}

std::unexpected<err::Refusal> busy_bound(std::string_view step, const fs::path& path, const Holders& h,
                                         std::chrono::milliseconds bound) {
  return std::unexpected(gave_up(fmt::format("{}: {}", step, sys::show(path)), everyone(h), bound));
}

// exclusive, within `bound` from `start`.
err::Result<Taken> wait_exclusive(int fd, const fs::path& path, std::string_view step, uid_t owner,
                                  Clock::time_point start, std::chrono::milliseconds bound) {
  lock::Backoff backoff;
  auto next_look = Clock::now();
  int empty_looks = 0;
  for (;;) {
    if (sys::flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return Taken::Held;
    if (errno != EWOULDBLOCK) return sys::classify_io(step, IoError::last());
    const auto now = Clock::now();
    const bool over = now - start >= bound;
    if (now >= next_look || over) {
      next_look = now + lock::kLookEvery;
      struct ::stat st{};
      if (::fstat(fd, &st) != 0) return sys::classify_io(step, IoError::last());
      const lock::Key key = lock::key_of(st);
      const Holders h = flock_holders(key, owner);
      if (h.foreign()) return Taken::PassedBy;
      // A second reading proves that the stopped processes are still the
      // only holders: one that was resumed, or a new holder, keeps the
      // wait going.
      if (all_stopped(h)) {
        const Holders again = flock_holders(key, owner);
        if (all_stopped(again) && again.owners == h.owners) return busy_stopped(step, path, again);
      }
      if (over) {
        // No holder at all: the lock may have come free after the try that
        // failed; only a second such look ends the wait. This process's own
        // holder is a step of the same work and is waited out.
        if (h.any() || (!h.self && ++empty_looks >= 2)) return busy_bound(step, path, h, bound);
        if (h.self) empty_looks = 0;
      }
    }
    backoff.pause();
  }
}

// Waits until no process acting for the owner holds a flock on any of
// `replaced`, the files this process took the name from: one that locked
// an old file just before its name went may think it holds the lock.
err::Result<void> wait_released(std::span<const lock::Key> replaced, const fs::path& path, std::string_view step,
                                uid_t owner, Clock::time_point start, std::chrono::milliseconds bound) {
  lock::Backoff backoff;
  for (const lock::Key& key : replaced) {
    for (;;) {
      const Holders h = flock_holders(key, owner);
      if (h.owners.empty() && !h.unseen) break;
      if (all_stopped(h)) return busy_stopped(step, path, h);
      if (Clock::now() - start >= bound) return busy_bound(step, path, h, bound);
      backoff.pause();
    }
  }
  return {};
}

// Removes the name of the lock file `fd` holds, where it still leads
// there, and remembers the file: only others hold it, and a new file takes
// its place at the next opening.
void give_up_name(int fd, const fs::path& path, std::vector<lock::Key>& replaced) {
  struct ::stat held{};
  if (::fstat(fd, &held) != 0) return;
  if (still_named(fd, path)) (void)::unlink(path.c_str());
  replaced.push_back(lock::key_of(held));
}

}  // namespace

Owner owner_of(const fs::path& root) noexcept {
  struct ::stat st{};
  if (::stat(root.c_str(), &st) == 0) return Owner{st.st_uid, st.st_gid};
  return Owner{::geteuid(), ::getegid()};
}

bool acts_for(std::uint32_t pid, uid_t owner) { return lock::of_user(pid, owner) || lock::of_user(pid, 0); }

Holders flock_holders(lock::Key key, uid_t owner) {
  Holders h;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : lock::flock_holders_now(key)) {
    if (pid == self) {
      h.self = true;
      continue;
    }
    h.held = true;
    // A holder whose process cannot be looked at (ended after passing the
    // descriptor on, in another namespace, hidden) may be the owner's.
    if (!listed(pid)) {
      h.unseen = true;
      continue;
    }
    if (acts_for(pid, owner)) {
      add_once(h.owners, pid);
    } else if (listed(pid)) {
      add_once(h.others, pid);
    } else {
      h.unseen = true;  // ended between the two looks
    }
  }
  if (h.unseen && lock::sees_every_process()) {
    // Every descriptor of the file is in sight: the holder is one of the
    // processes that have it open, or a descriptor in flight between two.
    const std::vector<std::uint32_t> openers = lock::openers(key);
    if (std::none_of(openers.begin(), openers.end(), [&](std::uint32_t pid) { return acts_for(pid, owner); })) {
      h.unseen = false;
      for (std::uint32_t pid : openers) add_once(h.others, pid);
    }
  }
  return h;
}

std::vector<std::uint32_t> everyone(const Holders& h) {
  std::vector<std::uint32_t> all = h.owners;
  for (std::uint32_t pid : h.others) add_once(all, pid);
  return all;
}

bool all_stopped(const Holders& h) {
  return !h.unseen && !h.owners.empty() &&
         std::all_of(h.owners.begin(), h.owners.end(), [](std::uint32_t pid) { return lock::stopped(pid); });
}

bool still_named(int fd, const fs::path& path) {
  struct ::stat held{};
  struct ::stat named{};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sys::same_file(held, named);
}

err::Refusal stopped_holders(std::string_view what, std::span<const std::uint32_t> pids) {
  return err::Refusal{err::Code::STORE_BUSY, fmt::format("{} is held by {}, stopped", what, names(pids))};
}

err::Refusal gave_up(std::string_view what, std::span<const std::uint32_t> pids, std::chrono::milliseconds bound,
                     std::string_view after) {
  return err::Refusal{err::Code::STORE_BUSY,
                      fmt::format("{} is held by {}; gave up after {} s{}", what, names(pids),
                                  std::chrono::duration_cast<std::chrono::seconds>(bound).count(), after)};
}

std::string names(std::span<const std::uint32_t> pids) {
  std::string out;
  for (const std::uint32_t pid : pids) {
    if (!out.empty()) out += ", ";
    out += lock::process_names(std::span(&pid, 1));
    struct ::stat st{};
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0) out += fmt::format(" of uid {}", st.st_uid);
  }
  return out.empty() ? lock::process_names({}) : out;
}

std::string held_by(const fs::path& path, uid_t owner) {
  const sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct ::stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return {};
  const std::vector<std::uint32_t> all = everyone(flock_holders(lock::key_of(st), owner));
  if (all.empty()) return {};
  return ": held by " + names(all);
}

err::Result<Taken> exclusive(int fd, const fs::path& path, std::string_view step, uid_t owner) {
  const auto bound = MV_TRY(lock_wait_bound());
  return wait_exclusive(fd, path, step, owner, Clock::now(), bound);
}

std::expected<Probe, IoError> probe(int fd, uid_t owner) {
  for (int tries = 0;; ++tries) {
    if (sys::flock_retrying(fd, LOCK_EX | LOCK_NB) == 0) return Probe::Taken;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::last());
    struct ::stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
    const Holders h = flock_holders(lock::key_of(st), owner);
    if (h.foreign()) return Probe::Foreign;
    // No holder at all: it came free after the try; one more try says.
    if (h.held || tries > 0) return Probe::Live;
  }
}

std::expected<Probe, IoError> probe_in(const fs::path& root, int fd) { return probe(fd, owner_of(root).uid); }

err::Result<sys::Fd> open_file(const fs::path& path, std::string_view step, Owner owner) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  sys::Fd fd = sys::open(path, O_RDWR | O_CREAT | kFlags, 0600);
  // A lock needs no write access: a file left by another process of the
  // owner's side (root, before it gave its files away) may be readable only.
  if (!fd.valid() && errno == EACCES) fd = sys::open(path, O_RDONLY | kFlags);
  if (!fd.valid()) return sys::classify_io(step, IoError::last());
  struct ::stat st{};
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io(step, IoError::last());
  if (!S_ISREG(st.st_mode))
    return sys::classify_io(step, IoError::other(fmt::format("{} is not a regular file", sys::show(path))));
  const uid_t self = ::geteuid();
  // Root making a lock file in another user's store gives it to that user,
  // whose own processes must be able to open it.
  if (self == 0 && st.st_uid == 0 && owner.uid != 0 && ::fchown(fd.get(), owner.uid, owner.gid) != 0)
    return sys::classify_io(step, IoError::last());
  // Open to others it is within their reach: anyone who may open it can
  // hold it. Narrowed here; a descriptor opened before keeps its reach,
  // which the waits pass by (only others hold it) by replacing the file.
  if ((st.st_mode & 077) != 0 && (st.st_uid == self || self == 0) && ::fchmod(fd.get(), 0600) != 0)
    return sys::classify_io(step, IoError::last());
  return fd;
}

err::Result<sys::Fd> lock_file(const fs::path& path, std::string_view step, Owner owner) {
  const auto bound = MV_TRY(lock_wait_bound());
  const auto start = Clock::now();
  std::vector<lock::Key> replaced;
  for (;;) {
    sys::Fd fd = MV_TRY(open_file(path, step, owner));
    if (MV_TRY(wait_exclusive(fd.get(), path, step, owner.uid, start, bound)) == Taken::PassedBy) {
      give_up_name(fd.get(), path, replaced);
      continue;
    }
    if (!still_named(fd.get(), path)) continue;
    MV_TRY(wait_released(replaced, path, step, owner.uid, start, bound));
    return fd;
  }
}

err::Result<std::optional<sys::Fd>> try_lock_file(const fs::path& path, std::string_view step, Owner owner) {
  std::vector<lock::Key> replaced;
  for (;;) {
    sys::Fd fd = MV_TRY(open_file(path, step, owner));
    auto judged = probe(fd.get(), owner.uid);
    if (!judged) return sys::classify_io(step, judged.error());
    if (*judged == Probe::Live) return std::optional<sys::Fd>{};
    if (*judged == Probe::Foreign) {
      give_up_name(fd.get(), path, replaced);
      continue;
    }
    if (!still_named(fd.get(), path)) continue;
    for (const lock::Key& key : replaced) {
      const Holders h = flock_holders(key, owner.uid);
      if (!h.owners.empty() || h.unseen) return std::optional<sys::Fd>{};
    }
    return std::optional<sys::Fd>(std::move(fd));
  }
}

}  // namespace morvelin_core::catalog::store_lock
