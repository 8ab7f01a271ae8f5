#include "core/base/os/confine.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// The statvfs flag of a mount that follows no symbolic link (the C library
// of these machines predates its name).
constexpr unsigned long kNoSymFollow = 0x2000;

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
  const bool groups_back = set_thread_groups(s.ngroups, s.groups) == 0;
  std::free(s.groups);
  s.groups = nullptr;
  // Carrying on under the wrong ids would make or change files as the
  // wrong user without a word: that is worse than stopping.
  if (!groups_back || current_fsuid() != s.fsuid || current_fsgid() != s.fsgid) std::abort();
}

// ---- The mount namespace -----------------------------------------------------

// The mount namespaces this process made, by inode: a thread already in
// one of them (or started by a thread that is) binds roots in it.
std::mutex g_ns_mutex;
std::vector<ino_t>& own_namespaces() {
  static auto* v = new std::vector<ino_t>();
  return *v;
}

std::expected<ino_t, IoError> thread_namespace() {
  struct ::stat st{};
  if (::stat("/proc/thread-self/ns/mnt", &st) != 0) return std::unexpected(IoError::last());
  return st.st_ino;
}

// The process's own mount namespace and root, as the first entry found
// them, before any thread took a namespace of its own: where as_process
// puts a thread back. Never closed.
struct Home {
  std::once_flag once;
  std::atomic<bool> taken{false};
  int ns = -1;
  int root = -1;
};
Home& home() {
  static Home* h = new Home();  // never destroyed: threads may outlive exit
  return *h;
}
void take_home() {
  Home& h = home();
  std::call_once(h.once, [&h] {
    h.ns = sys::open("/proc/thread-self/ns/mnt", O_RDONLY).release();
    h.root = sys::open("/", O_PATH | O_DIRECTORY).release();
    h.taken.store(true);
  });
}

// Where a thread was before it took a namespace of its own: the namespace,
// and its root and working folder, which going back (setns) would
// otherwise leave at the namespace's root.
struct Way {
  sys::Fd ns;
  sys::Fd root;
  sys::Fd cwd;
};

// Puts the calling thread (and those it starts from now on) in a mount
// namespace of the process's own, unless it is in one already. Mounts of
// the host still reach it; nothing made in it reaches the host.
std::expected<void, IoError> own_namespace(Way* previous) {
  std::lock_guard lock(g_ns_mutex);
  const auto now = thread_namespace();
  if (!now) return std::unexpected(now.error());
  auto& mine = own_namespaces();
  if (std::find(mine.begin(), mine.end(), *now) != mine.end()) return {};
  // The namespace the thread leaves, to go back to when the entry ends.
  if (previous != nullptr) {
    previous->ns = sys::open("/proc/thread-self/ns/mnt", O_RDONLY);
    if (!previous->ns.valid()) return std::unexpected(IoError::last());
    previous->root = sys::open("/", O_PATH | O_DIRECTORY);
    previous->cwd = sys::open(".", O_PATH | O_DIRECTORY);
  }
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(IoError::last());
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return std::unexpected(IoError::last());
  const auto made = thread_namespace();
  if (!made) return std::unexpected(made.error());
  mine.push_back(*made);
  return {};
}

// Binds the folder open as `root` (named `name`) onto itself without
// symbolic links, unless its mount follows none already. A mount is bound
// in the namespace it is seen from, so the name is opened again once the
// thread has its own; it must lead to the same folder, and everything after
// goes through that descriptor: a name swapped meanwhile binds nothing
// elsewhere.
std::expected<void, IoError> bind_without_links(int root, const std::string& name, Way* previous) {
  struct ::statvfs sv{};
  if (::fstatvfs(root, &sv) != 0) return std::unexpected(IoError::last());
  if ((sv.f_flag & kNoSymFollow) != 0) return {};
  if (auto own = own_namespace(previous); !own) return std::unexpected(own.error());
  const sys::Fd here = sys::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  struct ::stat was{}, now{};
  if (!here.valid() || ::fstat(root, &was) != 0 || ::fstat(here.get(), &now) != 0)
    return std::unexpected(IoError::last());
  if (!sys::same_file(was, now))
    return std::unexpected(IoError::other(fmt::format("{} was replaced while it was entered", name)));
  if (::fstatvfs(here.get(), &sv) != 0) return std::unexpected(IoError::last());
  if ((sv.f_flag & kNoSymFollow) != 0) return {};
  const sys::Fd tree(::open_tree(here.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
  if (!tree.valid()) return std::unexpected(IoError::last());
  struct ::mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_NOSYMFOLLOW;
  if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) != 0)
    return std::unexpected(IoError::last());
  if (::move_mount(tree.get(), "", here.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
    return std::unexpected(IoError::last());
  // The name leads into the new mount now, or it was swapped after all.
  if (::statvfs(name.c_str(), &sv) != 0) return std::unexpected(IoError::last());
  if ((sv.f_flag & kNoSymFollow) == 0)
    return std::unexpected(IoError::other(fmt::format("{} was replaced while it was entered", name)));
  return {};
}

// The root as a name to open: trailing slashes would make the open follow
// a link at the last name.
std::string without_trailing_slashes(const fs::path& root) {
  std::string s = root.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Root of the host: uid 0 in a user namespace that maps every id as it is.
// Root of a namespace of its own (a worker isolated in one) is no root of
// the host's files, and the owners it sees may not be mapped there at all:
// it acts with what its namespace gives it.
bool host_root() noexcept {
  if (::geteuid() != 0) return false;
  static const bool whole = [] {
    const sys::Fd fd = sys::open("/proc/self/uid_map", O_RDONLY);
    if (!fd.valid()) return true;
    char buf[128] = {};
    const ssize_t n = sys::read_full(fd.get(), std::as_writable_bytes(std::span(buf, sizeof buf - 1)));
    if (n <= 0) return true;
    unsigned long inside = 1, outside = 1, count = 0;
    return std::sscanf(buf, "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
           count == 4294967295UL;
  }();
  return whole;
}

}  // namespace

void set_span(Span span) noexcept { g_span.store(span, std::memory_order_relaxed); }
Span span() noexcept { return g_span.load(std::memory_order_relaxed); }

bool entered() noexcept { return host_root() && current_fsuid() != 0; }

Entered::Entered(Entered&& o) noexcept
    : active_(o.active_),
      fsuid_(o.fsuid_),
      fsgid_(o.fsgid_),
      ngroups_(o.ngroups_),
      groups_(o.groups_),
      previous_ns_(o.previous_ns_),
      previous_root_(o.previous_root_),
      previous_cwd_(o.previous_cwd_) {
  o.active_ = false;
  o.groups_ = nullptr;
  o.previous_ns_ = -1;
  o.previous_root_ = -1;
  o.previous_cwd_ = -1;
}

Entered& Entered::operator=(Entered&& o) noexcept {
  if (this != &o) {
    restore();
    active_ = o.active_;
    fsuid_ = o.fsuid_;
    fsgid_ = o.fsgid_;
    ngroups_ = o.ngroups_;
    groups_ = o.groups_;
    previous_ns_ = o.previous_ns_;
    previous_root_ = o.previous_root_;
    previous_cwd_ = o.previous_cwd_;
    o.active_ = false;
    o.groups_ = nullptr;
    o.previous_ns_ = -1;
    o.previous_root_ = -1;
    o.previous_cwd_ = -1;
  }
  return *this;
}

Entered::~Entered() { restore(); }

void Entered::restore() noexcept {
  if (previous_ns_ >= 0) {
    // A thread the call started that lives on (a writer's background
    // syncer) shares this thread's filesystem context, which setns refuses
    // to move: this thread takes a copy of its own first, and the other
    // stays where the call put it. Back where the thread was; should that
    // fail, it stays in a namespace whose only difference is the store
    // bound without links.
    (void)::unshare(CLONE_FS);
    (void)::setns(previous_ns_, CLONE_NEWNS);
    ::close(previous_ns_);
    previous_ns_ = -1;
  }
  if (active_) {
    active_ = false;
    Saved s{fsuid_, fsgid_, ngroups_, groups_};
    groups_ = nullptr;
    put_back(s);
  }
  // Going back put the thread at the namespace's root: its own root and
  // working folder are taken up again, with its own ids (root's folders
  // need not be open to the store's owner).
  if (previous_root_ >= 0) {
    if (::fchdir(previous_root_) == 0) (void)::chroot(".");
    ::close(previous_root_);
    previous_root_ = -1;
  }
  if (previous_cwd_ >= 0) {
    (void)::fchdir(previous_cwd_);
    ::close(previous_cwd_);
    previous_cwd_ = -1;
  }
}

std::expected<Entered, IoError> enter(const fs::path& root) {
  if (!host_root()) return Entered();
  const std::string name = without_trailing_slashes(root);
  const sys::Fd dir = sys::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.valid()) return Entered();  // the caller's checks name what stands there
  struct ::stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(IoError::last());
  (void)own_groups();
  const uid_t fsuid = current_fsuid();
  // Root's own store, or one this thread acts in already.
  if (fsuid == st.st_uid && (fsuid == 0 || current_fsgid() == st.st_gid)) return Entered();
  if (fsuid != 0)
    return std::unexpected(IoError::permission_denied(fmt::format(
        "{} is a store of uid {}, and this command already acts in a store of uid {}: run it as one of them",
        sys::show(fs::path(name)), st.st_uid, fsuid)));
  // Before the ids change: binding needs root's capabilities.
  // A call of the module goes back to the thread's namespace when it ends,
  // so that the caller's own work (removing the store's folder, say) sees
  // the host's mounts; the program's one command has no need.
  Way previous;
  const bool for_good = span() == Span::Process;
  // Where a thread serving every store goes back to (as_process): the
  // program's one command has no such thread to send back.
  if (!for_good) take_home();
  if (auto bound = bind_without_links(dir.get(), name, for_good ? nullptr : &previous); !bound)
    return std::unexpected(bound.error());
  auto e = Entered::switch_to(st.st_uid, st.st_gid, for_good);
  if (e && previous.ns.valid()) {
    e->previous_ns_ = previous.ns.release();
    e->previous_root_ = previous.root.valid() ? previous.root.release() : -1;
    e->previous_cwd_ = previous.cwd.valid() ? previous.cwd.release() : -1;
  }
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
  if (!host_root()) return Entered();
  if (current_fsuid() == uid && current_fsgid() == gid && (uid != 0 ? ::getgroups(0, nullptr) == 0 : true))
    return Entered();
  return Entered::switch_to(uid, gid, false);
}

void as_process() noexcept {
  if (span() == Span::Process || !host_root()) return;
  Home& h = home();
  if (!h.taken.load()) return;  // no thread ever entered a store
  struct ::stat own{}, now{};
  if (h.ns >= 0 && ::fstat(h.ns, &own) == 0 && ::stat("/proc/thread-self/ns/mnt", &now) == 0 &&
      own.st_ino != now.st_ino) {
    // The filesystem context is the starting thread's too: a copy first.
    if (::unshare(CLONE_FS) != 0 || ::setns(h.ns, CLONE_NEWNS) != 0) std::abort();
    if (h.root >= 0 && (::fchdir(h.root) != 0 || ::chroot(".") != 0)) std::abort();
  }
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
