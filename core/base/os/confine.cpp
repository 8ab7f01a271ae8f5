#include "core/base/os/confine.hpp"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <span>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"

namespace morvelin_core::confine {

namespace fs = std::filesystem;
using err::IoError;

namespace {


std::atomic<Span> g_span{Span::Call};

uid_t current_fsuid() noexcept { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() noexcept { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// The C library's setgroups changes every thread of the process; the
// system call changes the calling thread alone, as the file ids are.
int set_thread_groups(int n, const gid_t* groups) noexcept {
  return static_cast<int>(::syscall(SYS_setgroups, static_cast<std::size_t>(n), groups));
}

// The supplementary groups every thread had before any store was entered:
// what AsCaller gives back. Read on the first entry, before any thread has
// dropped them.
struct OwnGroups {
  std::once_flag once;
  std::vector<gid_t> list;
};
OwnGroups& own_groups() {
  static OwnGroups* g = new OwnGroups();  // never destroyed: threads may outlive exit
  std::call_once(g->once, [] {
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      g->list.resize(static_cast<std::size_t>(n));
      const int got = ::getgroups(n, g->list.data());
      g->list.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
  });
  return *g;
}

// The thread's ids and groups as they stand, kept to be put back.
struct Saved {
  uid_t fsuid = 0;
  gid_t fsgid = 0;
  int ngroups = 0;
  gid_t* groups = nullptr;
};

bool save(Saved& s) noexcept {
  s.fsuid = current_fsuid();
  s.fsgid = current_fsgid();
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return false;
  s.ngroups = n;
  s.groups = nullptr;
  if (n > 0) {
    s.groups = static_cast<gid_t*>(std::malloc(sizeof(gid_t) * static_cast<std::size_t>(n)));
    if (s.groups == nullptr) return false;
    const int got = ::getgroups(n, s.groups);
    if (got < 0) {
      std::free(s.groups);
      s.groups = nullptr;
      return false;
    }
    s.ngroups = got;
  }
  return true;
}

// Takes `uid`, `gid` and exactly `groups` on the calling thread; true when
// all took. Groups and the group id first: once the user id is no longer
// root, the file capabilities are gone (CAP_SETGID is not among them, but
// the order keeps every step one root may take).
bool take(uid_t uid, gid_t gid, int ngroups, const gid_t* groups) noexcept {
  if (set_thread_groups(ngroups, groups) != 0) return false;
  ::setfsgid(gid);
  ::setfsuid(uid);
  return current_fsuid() == uid && current_fsgid() == gid;
}

void put_back(Saved& s) noexcept {
  // The thread's user id first: back at root, the group steps are sure
  // to be allowed.
  ::setfsuid(s.fsuid);
  ::setfsgid(s.fsgid);
  // Groups that never changed (a switch refused at its first step, by a
  // process without CAP_SETGID) are not set again: that too would be refused.
  bool same = false;
  if (const int n = ::getgroups(0, nullptr); n == s.ngroups) {
    std::vector<gid_t> now(static_cast<std::size_t>(n));
    same = n == 0 || (::getgroups(n, now.data()) == n && std::equal(now.begin(), now.end(), s.groups));
  }
  const bool groups_back = same || set_thread_groups(s.ngroups, s.groups) == 0;
  std::free(s.groups);
  s.groups = nullptr;
  // Carrying on under the wrong ids would make or change files as the
  // wrong user without a word: that is worse than stopping.
  if (!groups_back || current_fsuid() != s.fsuid || current_fsgid() != s.fsgid) std::abort();
}

// ---- Doors -------------------------------------------------------------------

// The doors open in this process. A lookup locks each weak reference under
// the mutex, so a door never closes while a call resolves through it.
struct Doors {
  std::mutex mutex;
  std::vector<std::weak_ptr<const Door>> live;  // guarded by mutex
  std::vector<DoorRef> pinned;                  // Span::Process: open for the process; guarded by mutex
  std::atomic<std::size_t> count{0};            // doors not yet closed, read without the lock
};
Doors& doors() {
  static Doors* d = new Doors();  // never destroyed: threads may outlive exit
  return *d;
}

std::string absolute_form(const std::string& text) {
  if (!text.empty() && text.front() == '/') return fs::path(text).lexically_normal().native();
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return text;
  std::string out = (fs::path(cwd) / text).lexically_normal().native();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Whether `path` is `key` or lies below it; the rest below it when so.
std::optional<std::string_view> below(std::string_view path, std::string_view key) {
  if (key.empty() || !path.starts_with(key)) return std::nullopt;
  if (path.size() == key.size()) return std::string_view();
  if (key != "/" && path[key.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(key.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return rest;
}

// Whether the folder open as `fd` still has a name (a removed store's door
// is not reused for the store made at its name since).
bool still_there(int fd) noexcept {
  struct ::stat st{};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// ---- Who may act as whom -------------------------------------------------------

// Whether this process's user namespace maps `uid` (the owner a store
// shows may be the overflow id of one it does not).
bool maps(uid_t uid) noexcept {
  const sys::Fd fd = sys::open("/proc/self/uid_map", O_RDONLY);
  if (!fd.valid()) return true;
  char buf[4096] = {};
  const ssize_t n = sys::read_full(fd.get(), std::as_writable_bytes(std::span(buf, sizeof buf - 1)));
  if (n <= 0) return true;
  for (const char* line = buf; *line != '\0';) {
    unsigned long inside = 0, outside = 0, count = 0;
    if (std::sscanf(line, "%lu %lu %lu", &inside, &outside, &count) == 3 && uid >= inside && uid - inside < count)
      return true;
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return false;
}

// Why root cannot act as the store owner `uid`:`gid`, and
// how to run the command instead.
IoError cannot_act_as(uid_t uid, gid_t gid) {
  const std::string why =
      maps(uid) ? fmt::format("this process runs as root but cannot take the ids of uid {}, the store's owner "
                              "(it lacks CAP_SETUID and CAP_SETGID)",
                              uid)
                : fmt::format("this process runs as root in a user namespace that does not map the store's owner "
                              "(it shows as uid {}), so it cannot act as that user",
                              uid);
  return IoError::permission_denied(fmt::format(
      "{}; run it as the owner: `setpriv --reuid=<owner> --regid=<group> --clear-groups qor …`, with the owner's "
      "uid and gid as the host sees them ({} here)",
      why, maps(uid) ? fmt::format("{}:{}", uid, gid) : std::string("unknown")));
}

}  // namespace

void set_span(Span span) noexcept { g_span.store(span, std::memory_order_relaxed); }
Span span() noexcept { return g_span.load(std::memory_order_relaxed); }

// ---- Doors -----------------------------------------------------------------------

Door::~Door() {
  // Not under the doors' mutex: the last holder may let go inside a lookup,
  // which holds it. The expired entry is pruned at the next opening.
  doors().count.fetch_sub(1, std::memory_order_acq_rel);
  ::close(fd_);
}

std::expected<DoorRef, IoError> door(const fs::path& root) {
  // Trailing slashes would make the open follow a link at the last name.
  const std::string text = sys::without_trailing_slashes(root);
  const std::string absolute = absolute_form(text);
  Doors& d = doors();
  std::lock_guard lock(d.mutex);
  std::erase_if(d.live, [](const std::weak_ptr<const Door>& w) { return w.expired(); });
  for (const auto& w : d.live)
    if (DoorRef open = w.lock();
        open && (open->text() == text || open->absolute() == absolute) && still_there(open->fd()))
      return open;
  // Opened as the one thing it must be, a folder, and never through a link
  // at its own name; nothing beneath it is reached by its path again. Not
  // resolved through another door: a store is no folder of another one's.
  int fd;
  do fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last());
  struct ::stat st{};
  if (::fstat(fd, &st) != 0) {
    const IoError e = IoError::last();
    ::close(fd);
    return std::unexpected(e);
  }
  DoorRef made(new Door(fd, st.st_uid, st.st_gid, text, absolute));
  d.count.fetch_add(1, std::memory_order_acq_rel);
  d.live.push_back(made);
  if (span() == Span::Process) d.pinned.push_back(made);
  return made;
}

std::optional<Beneath> beneath(std::string_view path) {
  Doors& d = doors();
  if (d.count.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::optional<Beneath> best;
  std::size_t best_key = 0;
  std::lock_guard lock(d.mutex);
  for (const auto& w : d.live) {
    DoorRef open = w.lock();
    if (!open) continue;
    for (const std::string* key : {&open->text(), &open->absolute()}) {
      const auto rest = below(path, *key);
      if (!rest || (best && key->size() <= best_key)) continue;
      best_key = key->size();
      best = Beneath{open, std::string(*rest)};
    }
  }
  return best;
}

// ---- Entering ----------------------------------------------------------------------

bool entered() noexcept { return ::geteuid() == 0 && current_fsuid() != 0; }

Entered::Entered(Entered&& o) noexcept
    : active_(o.active_),
      fsuid_(o.fsuid_),
      fsgid_(o.fsgid_),
      ngroups_(o.ngroups_),
      groups_(o.groups_),
      door_(std::move(o.door_)) {
  o.active_ = false;
  o.groups_ = nullptr;
}

Entered& Entered::operator=(Entered&& o) noexcept {
  if (this != &o) {
    restore();
    active_ = o.active_;
    fsuid_ = o.fsuid_;
    fsgid_ = o.fsgid_;
    ngroups_ = o.ngroups_;
    groups_ = o.groups_;
    door_ = std::move(o.door_);
    o.active_ = false;
    o.groups_ = nullptr;
  }
  return *this;
}

Entered::~Entered() { restore(); }

void Entered::restore() noexcept {
  if (active_) {
    active_ = false;
    Saved s{fsuid_, fsgid_, ngroups_, groups_};
    groups_ = nullptr;
    put_back(s);
  }
  door_.reset();
}

std::expected<Entered, IoError> enter(const fs::path& root) {
  auto opened = door(root);
  // A root still to be made enters nothing (what makes it enters it then).
  // Anything else that cannot be opened as a folder, a link at the root's
  // name above all, is refused: going on would leave the caller with its
  // own ids and every name beneath the root walked by path.
  if (!opened) {
    if (opened.error().os_code == ENOENT) return Entered();
    return std::unexpected(opened.error());
  }
  const DoorRef& at = *opened;
  Entered e;
  if (::geteuid() == 0) {
    (void)own_groups();
    const uid_t fsuid = current_fsuid();
    // Root's own store, or one this thread acts in already.
    const bool there = fsuid == at->uid() && (fsuid == 0 || current_fsgid() == at->gid());
    if (!there) {
      if (fsuid != 0)
        return std::unexpected(IoError::permission_denied(fmt::format(
            "{} is a store of uid {}, and this command already acts in a store of uid {}: run it as one of them",
            sys::show(fs::path(at->text())), at->uid(), fsuid)));
      auto taken = Entered::switch_to(at->uid(), at->gid(), span() == Span::Process);
      if (!taken) return std::unexpected(cannot_act_as(at->uid(), at->gid()));
      e = std::move(*taken);
    }
  }
  e.door_ = *opened;
  return e;
}

std::expected<Entered, IoError> Entered::switch_to(uid_t uid, gid_t gid, bool for_good) {
  (void)own_groups();
  Entered e;
  Saved s;
  if (!save(s)) return std::unexpected(IoError::last());
  if (!take(uid, gid, 0, nullptr)) {
    put_back(s);
    return std::unexpected(IoError::permission_denied("cannot enter Store filesystem identity"));
  }
  if (for_good) {
    std::free(s.groups);
    return e;
  }
  e.active_ = true;
  e.fsuid_ = s.fsuid;
  e.fsgid_ = s.fsgid;
  e.ngroups_ = s.ngroups;
  e.groups_ = s.groups;
  return e;
}

std::expected<Entered, IoError> take_ids(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return Entered();
  if (current_fsuid() == uid && current_fsgid() == gid && (uid != 0 ? ::getgroups(0, nullptr) == 0 : true))
    return Entered();
  return Entered::switch_to(uid, gid, false);
}

void as_process() noexcept {
  if (span() == Span::Process || ::geteuid() != 0) return;
  const auto& groups = own_groups().list;
  if (!take(::geteuid(), ::getegid(), static_cast<int>(groups.size()), groups.data())) std::abort();
}

AsCaller::AsCaller() noexcept {
  if (!entered()) return;
  Saved s;
  if (!save(s)) std::abort();
  const auto& groups = own_groups().list;
  if (!take(::geteuid(), ::getegid(), static_cast<int>(groups.size()), groups.data())) {
    put_back(s);
    return;
  }
  active_ = true;
  fsuid_ = s.fsuid;
  fsgid_ = s.fsgid;
  ngroups_ = s.ngroups;
  groups_ = s.groups;
}

AsCaller::~AsCaller() {
  if (!active_) return;
  Saved s{fsuid_, fsgid_, ngroups_, groups_};
  // Back from root's ids to the owner's: the groups need CAP_SETGID,
  // which root's user id still has here.
  if (set_thread_groups(s.ngroups, s.groups) != 0) std::abort();
  ::setfsgid(s.fsgid);
  ::setfsuid(s.fsuid);
  std::free(s.groups);
  if (current_fsuid() != s.fsuid || current_fsgid() != s.fsgid) std::abort();
}

}  // namespace morvelin_core::confine
