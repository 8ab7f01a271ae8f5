#include "core/catalog/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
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
  return pid != 0 && sys::path_stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0;
}

// Takes the flock `op` (LOCK_EX or LOCK_SH) on `fd`, the lock file `path`,
// waiting as the header says.
err::Result<void> wait_lock(int fd, const fs::path& path, std::string_view step, int op) {
  const auto bound = MV_TRY(lock_wait_bound());
  const auto start = Clock::now();
  const std::string what = fmt::format("{}: {}", step, sys::show(path));
  lock::Backoff backoff;
  auto next_look = start + lock::kFirstLook;
  int empty_looks = 0;
  for (;;) {
    if (sys::flock_retrying(fd, op | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return sys::classify_io(step, IoError::last());
    const auto now = Clock::now();
    const bool over = now - start >= bound;
    if (now >= next_look || over) {
      next_look = now + lock::kLookEvery;
      struct ::stat st{};
      if (::fstat(fd, &st) != 0) return sys::classify_io(step, IoError::last());
      const lock::Key key = lock::key_of(st);
      // A shared lock waits for exclusive holders only.
      const auto holders = [&] { return op == LOCK_EX ? lock::flock_holders_now(key) : lock::flock_writers_now(key); };
      std::vector<std::uint32_t> pids;
      bool self = false;
      for (const std::uint32_t pid : holders()) {
        if (pid == static_cast<std::uint32_t>(::getpid())) self = true;
        else add_once(pids, pid);
      }
      // A second reading proves that the stopped processes are still the
      // only holders: one that was resumed, or a new holder, keeps the
      // wait going. A holder out of sight is never taken for stopped. The
      // table shows every holder any of its readings found: more holders
      // only keep the wait going, and a stopped one that let go meanwhile
      // gives the refusal a look a moment earlier would have.
      const auto stopped_all = [](const std::vector<std::uint32_t>& p) {
        return !p.empty() && std::all_of(p.begin(), p.end(), [](std::uint32_t pid) { return lock::stopped(pid); });
      };
      if (stopped_all(pids)) {
        std::vector<std::uint32_t> again;
        for (const std::uint32_t pid : holders())
          if (pid != static_cast<std::uint32_t>(::getpid())) add_once(again, pid);
        if (again == pids && stopped_all(again)) return std::unexpected(stopped_holders(what, again));
      }
      if (over) {
        // No holder at all: the lock may have come free after the try that
        // failed; only a second such look ends the wait. This process's own
        // holder is a step of the same work and is waited out. A holder
        // that let go while the table was read ends it at once, as a look a
        // moment earlier would have: past the bound, naming a process that
        // held the lock within it.
        if (!pids.empty() || (!self && ++empty_looks >= 2)) return std::unexpected(gave_up(what, pids, bound));
        if (self) empty_looks = 0;
      }
    }
    backoff.pause();
  }
}

}  // namespace

bool acts_for(std::uint32_t pid, uid_t owner) { return lock::of_user(pid, owner) || lock::of_user(pid, 0); }

Holders flock_holders(lock::Key key, uid_t owner) {
  // The table shows every holder any of its readings found, some perhaps
  // gone since. A holder acting for the owner among them makes the lock the
  // owner's (Live, busy); an ended one counts as unseen, which may be the
  // owner's too. Only others and nobody acting for the owner make it
  // foreign, and then a reading showed only others: what that look alone
  // would have judged.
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
  return ::fstat(fd, &held) == 0 && sys::path_lstat(path.c_str(), &named) == 0 && sys::same_file(held, named);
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
    if (sys::path_stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0)
      out += fmt::format(" of uid {}", st.st_uid);
    else if (lock::names_a_flock(pid))
      out += ", which has ended (another process holds the lock through a descriptor it handed on)";
    else
      // It ended, its locks with it, between the look at the lock and this.
      out += ", which has just ended";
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

fs::path lock_dir(const fs::path& root) { return root / "tmp" / "locks"; }

err::Refusal not_a_real_root(const fs::path& root) {
  // "sl/" names the link "sl" as every door judges it: with its slash,
  // lstat would judge what the link leads to.
  const std::string link = sys::without_trailing_slashes(root);
  struct ::stat st{};
  if (sys::path_lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return err::Refusal{err::Code::STORE_ERA, fmt::format("{} is not a real Store directory", sys::show(root))};
  std::string target;
  if (char* real = ::realpath(link.c_str(), nullptr)) {
    target = real;
    std::free(real);
  } else {
    // A link that leads nowhere is shown as it reads.
    std::string text(PATH_MAX, '\0');
    const ssize_t n = sys::path_readlink(link.c_str(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    target = std::move(text);
  }
  const bool folder = sys::path_stat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return err::Refusal{err::Code::STORE_ERA,
                      fmt::format("{} is a symbolic link to {}, not a real Store directory{}", sys::show(root),
                                  sys::show(target), folder ? fmt::format("; name {} itself", sys::show(target)) : "")};
}

err::Result<void> writable_root(const fs::path& root, sys::Parents parents) {
  auto walked = sys::open_store_way(root, parents);
  if (walked) return {};
  if (sys::output_refused(walked.error()))
    return std::unexpected(sys::output_refusal(fmt::format("write Store at {}", sys::show(root)), walked.error()));
  if (parents == sys::Parents::Make)
    return sys::classify_io(fmt::format("create Store root {}", sys::show(root)), walked.error());
  return {};
}

err::Result<sys::Fd> open_lock_dir(const fs::path& root, std::string_view step, Taker taker) {
  if (taker == Taker::Writer) MV_TRY(writable_root(root));
  const Owner owner = owner_of(root);
  const fs::path path = lock_dir(root);
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const auto judged = [&](sys::Fd fd) -> err::Result<sys::Fd> {
    struct ::stat st{};
    if (::fstat(fd.get(), &st) != 0) return sys::classify_io(step, IoError::last());
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner.uid || (st.st_mode & 07777) != 0700)
      return err::refusef(err::Code::PERMISSION_DENIED,
                          "{}: {} is not the store's private lock folder (a folder of uid {}, mode 0700, only)", step,
                          sys::show(path), owner.uid);
    return fd;
  };
  // Only a folder to open the locks in: a descriptor that reads nothing,
  // reached in one walk from the root.
  constexpr int kLook = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  for (int tries = 0;; ++tries) {
    if (sys::Fd fd = sys::open(path, kLook); fd.valid()) return judged(std::move(fd));
    const IoError e = IoError::last();
    // A link, a file or anything else at the name: judged, never followed.
    if (e.os_code == ELOOP || e.os_code == ENOTDIR) {
      if (sys::Fd other = sys::open(path, O_PATH | O_NOFOLLOW); other.valid()) return judged(std::move(other));
    }
    if (e.os_code != ENOENT || tries > 0) return sys::classify_io(step, e);
    // `tmp` is made when missing, never the root: a lock is no reason to
    // make a store.
    if (auto made = owned::make_dir(path.parent_path(), 0777, owner); !made) return sys::classify_io(step, made.error());
    sys::Fd tmp = sys::open(path.parent_path(), kDir);
    if (!tmp.valid()) return sys::classify_io(step, IoError::last());
    // Made whole under a name of its own, and only then given its name: no
    // other user ever finds it open to them, not even for a moment.
    const std::string temp = fmt::format("locks.{}.{}.new", ::getpid(), sys::now_nanos_unique());
    const auto undo = [&](const IoError& failed) {
      (void)::unlinkat(tmp.get(), temp.c_str(), AT_REMOVEDIR);
      return sys::classify_io(step, failed);
    };
    // The owner's from its first moment, root making it included.
    if (auto fresh = owned::make_dir_at(tmp.get(), temp.c_str(), 0700, owner); !fresh || !*fresh)
      return sys::classify_io(step, fresh ? IoError::os(EEXIST) : fresh.error());
    sys::Fd made = sys::open_at(tmp.get(), temp.c_str(), kDir);
    if (!made.valid()) return undo(IoError::last());
    if (::fchmod(made.get(), 0700) != 0) return undo(IoError::last());
    if (::renameat2(tmp.get(), temp.c_str(), tmp.get(), "locks", RENAME_NOREPLACE) != 0) {
      const IoError lost = IoError::last();
      (void)::unlinkat(tmp.get(), temp.c_str(), AT_REMOVEDIR);
      if (lost.os_code != EEXIST) return sys::classify_io(step, lost);
      continue;  // another process made it first: that one is judged
    }
    return made;
  }
}

namespace {

// The refusal of the lock file `path`, which is uid `uid`'s and not the
// store owner's: what an earlier program of root's left there, or a hard
// link the owner made to another user's file. It is neither used nor given
// away; the owner, whose folder holds it, removes that name.
err::Refusal not_the_owners(std::string_view step, const fs::path& path, uid_t uid, const Owner& owner) {
  return {err::Code::PERMISSION_DENIED,
          fmt::format("{}: {} is a file of uid {} in the store of uid {}, which its words neither use nor give "
                      "away: the store's owner removes it",
                      step, sys::show(path), uid, owner.uid)};
}

// open_file's work: the lock file, or an invalid descriptor only where it
// is absent and `create` is false. The lock words ask with `create` true and
// take the descriptor itself, with no empty case to step around.
err::Result<sys::Fd> open_entry(const fs::path& root, std::string_view name, std::string_view step, bool create,
                                Taker taker) {
  const sys::Fd dir = MV_TRY(open_lock_dir(root, step, taker));
  const fs::path path = lock_dir(root) / name;
  const std::string entry(name);
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const Owner owner = owner_of(root);
  sys::Fd fd = owned::open_at(dir.get(), entry.c_str(), kFlags | (create ? O_CREAT : 0), 0600, owner);
  struct ::stat st{};
  if (!fd.valid()) {
    const IoError e = IoError::last();
    if (!create && e.os_code == ENOENT) return sys::Fd();
    // Another user's file, which the owner's ids may not open: named, so
    // that the owner knows what to remove.
    if (e.os_code == EACCES && ::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid != owner.uid)
      return std::unexpected(not_the_owners(step, path, st.st_uid, owner));
    return sys::classify_io(step, e);
  }
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io(step, IoError::last());
  if (!S_ISREG(st.st_mode))
    return sys::classify_io(step, sys::wrong_kind(path, st.st_mode, "a regular file"));
  // A lock file another user made (a hard link to one of root's files
  // included) is never used nor given away.
  if (auto handed = owned::hand_over(fd.get(), owner); !handed)
    return handed.error().os_code == 0 ? std::unexpected(not_the_owners(step, path, st.st_uid, owner))
                                       : sys::classify_io(step, handed.error());
  return fd;
}

}  // namespace

err::Result<std::optional<sys::Fd>> open_file(const fs::path& root, std::string_view name, std::string_view step,
                                              bool create, Taker taker) {
  sys::Fd fd = MV_TRY(open_entry(root, name, step, create, taker));
  if (!fd.valid()) return std::optional<sys::Fd>{};
  return std::optional<sys::Fd>(std::move(fd));
}

err::Result<sys::Fd> lock_file(const fs::path& root, std::string_view name, std::string_view step) {
  sys::Fd fd = MV_TRY(open_entry(root, name, step, true, Taker::Writer));
  MV_TRY(wait_lock(fd.get(), lock_dir(root) / name, step, LOCK_EX));
  return fd;
}

err::Result<sys::Fd> share_file(const fs::path& root, std::string_view name, std::string_view step, Taker taker) {
  sys::Fd fd = MV_TRY(open_entry(root, name, step, true, taker));
  MV_TRY(wait_lock(fd.get(), lock_dir(root) / name, step, LOCK_SH));
  return fd;
}

err::Result<std::optional<sys::Fd>> try_lock_file(const fs::path& root, std::string_view name,
                                                  std::string_view step) {
  sys::Fd fd = MV_TRY(open_entry(root, name, step, true, Taker::Writer));
  if (sys::flock_retrying(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<sys::Fd>(std::move(fd));
  if (errno != EWOULDBLOCK) return sys::classify_io(step, IoError::last());
  return std::optional<sys::Fd>{};
}

}  // namespace morvelin_core::catalog::store_lock
