// The store handle, the root layout and the ways to obtain a handle.
#include "core/store/handle/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/base/os/confine.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/record_lock.hpp"
#include "core/base/values/utf8.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/catalog/writers.hpp"
#include "core/store/handle/durable_dirs.hpp"
#include "core/store/handle/meta.hpp"
#include "core/catalog/reserve.hpp"
#include "core/store/handle/steps.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::store {

using err::Code;
using err::IoError;

namespace {

constexpr std::array<std::string_view, 6> kLayout = {"repos", "manifests", "blobs", "checkouts", "staging", "tmp"};
constexpr std::array<std::string_view, 3> kNamespaces = {"repos", "manifests", "blobs"};

// lstat of the root as init and ensure judge it.
enum class RootState { Absent, RealDir, Other };

// The root as lstat must see it: "l/" would follow a link at "l" and judge
// what it leads to, where every later step judges "l" itself.
std::string bare(const fs::path& root) { return sys::without_trailing_slashes(root); }

std::expected<RootState, IoError> root_state(const fs::path& root) {
  struct ::stat st;
  if (sys::path_lstat(bare(root).c_str(), &st) != 0) {
    IoError e = IoError::last();
    if (e.os_code == ENOENT) return RootState::Absent;
    return std::unexpected(e);
  }
  return S_ISDIR(st.st_mode) ? RootState::RealDir : RootState::Other;
}

std::unexpected<err::Refusal> not_real_store_dir(const fs::path& root) {
  return std::unexpected(catalog::store_lock::not_a_real_root(root));
}

// The entries of the directory `dir` besides "." and "..", at most two.
err::Result<std::vector<std::string>> first_entries(const fs::path& dir) {
  const std::string step = fmt::format("read Store root {}", sys::show(dir));
  auto d = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!d) return sys::classify_io(step, d.error());
  std::vector<std::string> out;
  while (out.size() < 2) {
    auto ent = d->next();
    if (!ent) return sys::classify_io(step, ent.error());
    if (!*ent) break;
    out.emplace_back(**ent);
  }
  return out;
}

// True when the directory `root` lists any entry besides "." and "..",
// other than what creation makes first: `tmp` holding nothing but the
// private lock folder, whose creation lock orders the creators.
err::Result<bool> has_entry(const fs::path& root) {
  const std::vector<std::string> top = MV_TRY(first_entries(root));
  if (top.empty()) return false;
  if (top.size() > 1 || top.front() != "tmp" || !MV_TRY(is_real_dir(root / "tmp"))) return true;
  const std::vector<std::string> tmp = MV_TRY(first_entries(root / "tmp"));
  return !(tmp.empty() || (tmp.size() == 1 && tmp.front() == "locks"));
}

// Reads at most `cap` bytes of a regular file at `path`, never through a
// symbolic link and never blocking on a special file; none on any failure.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t cap) {
  sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return std::nullopt;
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(cap, '\0');
  ssize_t n = sys::read_full(fd.get(), std::as_writable_bytes(std::span(bytes)));
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// Unicode White_Space, as text trimming treats it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text trimmed of white space at both ends; none when it is not UTF-8.
std::optional<std::string_view> trimmed_utf8(std::string_view s) {
  std::size_t first = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) return std::nullopt;
    if (!is_space(d.scalar)) {
      if (first == s.size()) first = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (first == s.size()) return std::string_view();
  return s.substr(first, end - first);
}

// The path with its longest existing leading part resolved by realpath(3)
// (links followed, "." and ".." settled, made absolute) and the missing
// rest appended as it stands; none when a part cannot be examined.
std::optional<fs::path> resolved_form(const fs::path& path) {
  std::string head = path.native();
  std::vector<std::string> tail;
  for (;;) {
    const std::string probe = head.empty() ? std::string(".") : head;
    if (char* real = ::realpath(probe.c_str(), nullptr)) {
      fs::path out(real);
      std::free(real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      // The missing rest is made as plain directories, so a ".." in it
      // leads back to the one before, as the lexical form says.
      return out.lexically_normal();
    }
    if (errno != ENOENT || head.empty() || head == "/") return std::nullopt;
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    const std::size_t cut = head.rfind('/');
    if (cut == std::string::npos) {
      tail.push_back(head);
      head.clear();
    } else {
      tail.push_back(head.substr(cut + 1));
      head.resize(cut == 0 ? 1 : cut);
    }
  }
}

}  // namespace

// ---- Reading the binding files ------------------------------------------------

std::optional<std::uint64_t> read_disk_budget(const fs::path& root) {
  auto bytes = read_small_file(root / "disk-budget", 32);
  if (!bytes) return std::nullopt;
  auto text = trimmed_utf8(*bytes);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars takes no sign, so a remaining "+" or "-" fails here too.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<fs::path> read_repo_cache_binding(const fs::path& root) {
  auto bytes = read_small_file(root / "repo-cache", 4097);
  if (!bytes) return std::nullopt;
  std::string& text = *bytes;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  fs::path cache(text);
  if (!validate_repo_cache_root(cache, root)) return std::nullopt;
  return cache;
}

namespace {

bool overlapping(const fs::path& a, const fs::path& b) {
  const auto x = steps::components(a);
  const auto y = steps::components(b);
  return steps::starts_with(x, y) || steps::starts_with(y, x);
}

std::unexpected<err::Refusal> cache_overlaps(const fs::path& cache, const fs::path& store) {
  return err::refusef(Code::STORE_ERA, "repo cache root {} overlaps the Store at {}; the cache is never the Store",
                      sys::show(cache), sys::show(store));
}

}  // namespace

err::Result<void> check_cache_apart(const fs::path& cache, const fs::path& store) {
  if (overlapping(cache, store)) return cache_overlaps(cache, store);
  // A lexical comparison alone is fooled by "/srv/x/../store", by a link
  // that leads into the store and by either root given relative to the
  // working directory: the resolved forms must not overlap either.
  const auto rc = resolved_form(cache);
  const auto rs = resolved_form(store);
  if (rc && rs && overlapping(*rc, *rs)) return cache_overlaps(cache, store);
  return {};
}

err::Result<void> validate_repo_cache_root(const fs::path& cache, const fs::path& store) {
  if (!cache.is_absolute())
    return err::refusef(Code::KEY_GRAMMAR, "repo cache root {} is not absolute", sys::show(cache));
  if (cache.native().size() > 4096)
    return err::refuse(Code::SIZE_CAP, "repo cache root is longer than a filesystem path");
  if (overlapping(cache, store)) return cache_overlaps(cache, store);
  // A binding names its directory plainly.
  for (std::string_view rest = cache.native(); !rest.empty();) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    if (part == "." || part == "..")
      return err::refusef(Code::KEY_GRAMMAR,
                          "repo cache root {} has a \".\" or \"..\" component; name the cache by its plain path",
                          sys::show(cache));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return check_cache_apart(cache, store);
}

// ---- Directories as the store judges them -------------------------------------

namespace {

// The directory just opened (non-blocking and without following a link at
// its name) as `fd`, or the refusal: the open's own failure, read from errno
// before anything else runs, or a store directory that is not a real one.
err::Result<sys::Fd> real_directory(sys::Fd fd, const fs::path& path) {
  if (!fd.valid()) {
    IoError e = IoError::last();
    return sys::classify_io(fmt::format("open directory {}", sys::show(path)), e);
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return sys::classify_io("stat directory", IoError::last());
  if (!S_ISDIR(st.st_mode)) return not_real_store_dir(path);
  return fd;
}

}  // namespace

err::Result<sys::Fd> open_real_directory(const fs::path& path) {
  // Non-blocking, so that a FIFO planted where a directory belongs is
  // refused instead of hanging the open.
  return real_directory(sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
}

namespace {

// open_real_directory of the entry `name` of the open directory `dirfd`,
// so that no level above it is resolved again; `path` names it in messages.
err::Result<sys::Fd> open_real_directory_at(int dirfd, const std::string& name, const fs::path& path) {
  return real_directory(sys::open_at(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY), path);
}

}  // namespace

err::Result<bool> is_real_dir(const fs::path& path) {
  struct ::stat st;
  if (sys::path_lstat(path.c_str(), &st) != 0) {
    IoError e = IoError::last();
    return sys::classify_io(fmt::format("stat directory {}", sys::show(path)), e);
  }
  return S_ISDIR(st.st_mode);
}

err::Result<confine::Entered> enter_store(const fs::path& root) {
  auto entered = confine::enter(root);
  if (!entered) {
    // A link or a file of another kind at the root's own name.
    if (entered.error().os_code == ENOTDIR || entered.error().os_code == ELOOP) return not_real_store_dir(root);
    return sys::classify_io(fmt::format("enter Store at {}", sys::show(root)), entered.error());
  }
  return std::move(*entered);
}

namespace {

// PERMISSION_DENIED for a reader of another user in a store its owner has
// not opened to readers; none for the owner, root, or a prepared store.
std::optional<err::Refusal> unprepared_for_reader(const fs::path& root, uid_t owner) {
  const uid_t me = ::geteuid();
  if (me == 0 || me == owner || catalog::prepared_for_readers(root)) return std::nullopt;
  return err::Refusal{Code::PERMISSION_DENIED,
                      fmt::format("the store at {} is uid {}'s and not prepared for readers of other users: its "
                                  "owner opens it to them with `qor store prepare-readers {}`",
                                  sys::show(root), owner, sys::show(root))};
}

}  // namespace

err::Result<confine::DoorRef> open_door(const fs::path& root) {
  auto opened = confine::door(root);
  if (!opened) {
    const IoError& e = opened.error();
    // A link or a file of another kind at the root's own name.
    if (e.os_code == ENOTDIR || e.os_code == ELOOP) return not_real_store_dir(root);
    return sys::classify_io(fmt::format("stat Store root {}", sys::show(root)), e);
  }
  return std::move(*opened);
}

err::Result<void> validate_store_root(const fs::path& root) {
  // The root is opened once, here, and everything beneath it is reached
  // from that descriptor: whatever is swapped in at its name afterwards
  // is never walked into.
  const confine::DoorRef at = MV_TRY(open_door(root));
  // Every door into a store passes here: from now on the kernel keeps this
  // thread to what the store's owner may do in it (for the rest of the
  // program's one command; the module's calls hold their own entry).
  (void)MV_TRY(enter_store(root));
  struct ::stat st;
  for (std::string_view ns : kNamespaces) {
    const fs::path path = root / ns;
    if (sys::path_lstat(path.c_str(), &st) != 0) {
      IoError e = IoError::last();
      if (e.os_code == ENOENT)
        return err::refusef(Code::STORE_ERA, "{} lacks a real {}/ namespace: not a Morvelin Store", sys::show(root), ns);
      // A store its owner made private (under umask 077, say) is closed to
      // other users until it is prepared for them.
      if (e.is_permission_denied())
        if (auto closed = unprepared_for_reader(root, at->uid())) return std::unexpected(std::move(*closed));
      return sys::classify_io(fmt::format("stat Store namespace {}", sys::show(path)), e);
    }
    if (!S_ISDIR(st.st_mode))
      return err::refusef(Code::STORE_ERA, "{} lacks a real {}/ namespace: not a Morvelin Store", sys::show(root), ns);
  }
  return {};
}

err::Result<sys::Fd> creation_lock(const fs::path& root) {
  // A file of the store's private lock folder, never the root itself: the
  // root is open to every user who may read it, and any of them could hold
  // its flock.
  return catalog::store_lock::lock_file(root, "creation.lock", fmt::format("lock Store root {}", sys::show(root)));
}

// ---- Obtaining a handle ------------------------------------------------------

Store Store::build(const fs::path& root) {
  Store s;
  s.root_ = root;
  if (auto at = confine::door(root)) s.door_ = std::move(*at);
  s.repo_cache_ = read_repo_cache_binding(root);
  s.disk_budget_ = read_disk_budget(root);
  s.trust_ = catalog::Trust::of(root);
  s.filesystem_ = disk::filesystem(root);
  return s;
}

namespace {

// The folders of a store that every writer walks through, and those the
// writers' and readers' markers live in: each must be the owner's, or the
// owner's own processes could not write there. An earlier program that ran
// as root could leave one root's; nobody (root acting for the owner
// included) works around that, the refusal names root's mend
// (give_back_left_folders).
constexpr std::array<std::string_view, 13> kOwnedFolders = {
    "repos", "manifests", "blobs", "checkouts", "staging", "tmp", "logs", "roots",
    "tmp/locks", "tmp/writers", "tmp/leases", "tmp/unsynced", "tmp/ingest"};

err::Result<void> folders_are_the_owners(const fs::path& root) {
  struct ::stat top{};
  if (sys::path_stat(root.c_str(), &top) != 0) return sys::classify_io("stat Store owner", IoError::last());
  // A reader of another user writes nothing but its own lease markers,
  // and needs a store opened to it.
  const uid_t me = ::geteuid();
  if (me != 0 && me != top.st_uid) {
    if (auto closed = unprepared_for_reader(root, top.st_uid)) return std::unexpected(std::move(*closed));
    return {};
  }
  for (std::string_view name : kOwnedFolders) {
    const fs::path dir = root / name;
    struct ::stat st{};
    if (sys::path_lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (st.st_uid == top.st_uid) continue;
    // Root's mend gives back root's folders alone: another user's folder
    // there is that user's doing, and the owner, whose folder holds it,
    // moves it away.
    const std::string mend = st.st_uid == 0
                                 ? fmt::format("root gives it back with `qor store ensure {}`", sys::show(root))
                                 : std::string("the store's owner moves it away");
    return err::refusef(Code::PERMISSION_DENIED,
                        "{} is a folder of uid {} in the store of uid {} at {}, which only its owner may write: {}",
                        sys::show(dir), st.st_uid, top.st_uid, sys::show(root), mend);
  }
  return {};
}

// Root's mend of a store of another user's where an earlier program left
// folders of root's in the store's own layout (kOwnedFolders): each is given
// to the store's owner, and nothing else. The owner may have put anything
// at those names by the time root runs it (a link, a folder renamed there,
// a hard link to one of root's files inside), so each is opened from the
// root's door as a folder, no link followed at any level, checked on that
// descriptor to be a folder of root's, and given through it: never by
// name, never what lies below. A file of root's in such a folder stays
// root's (it may be a hard link to one of root's own files): the owner's
// words refuse it where they meet it, and the owner, whose folder it then
// is, removes it. Nothing for a caller who is not root, in root's own
// store, or in a folder that is no store.
err::Result<void> give_back_left_folders(const confine::Door& at) {
  if (::geteuid() != 0 || at.uid() == 0) return {};
  // Opening root's private folders and giving them away are root's own
  // rights, which the owner's ids lack.
  const confine::AsCaller as_root;
  for (std::string_view ns : kNamespaces)
    if (!sys::open_beneath(at.fd(), std::string(ns).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW).valid()) return {};
  for (std::string_view name : kOwnedFolders) {
    const sys::Fd dir = sys::open_beneath(at.fd(), std::string(name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    struct ::stat st{};
    // Absent, a link, or anything but a folder of root's: nothing to give;
    // the steps that follow judge what stands there.
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) continue;
    if (::fchownat(dir.get(), "", at.uid(), at.gid(), AT_EMPTY_PATH) != 0)
      return sys::classify_io(fmt::format("give {}/{} back to uid {}", sys::show(at.text()), name, at.uid()),
                              IoError::last());
  }
  return {};
}

}  // namespace

err::Result<Store> open_validated(const fs::path& root) {
  const confine::Entered entered = MV_TRY(enter_store(root));
  MV_TRY(folders_are_the_owners(root));
  if (auto made = owned::make_dirs(root / "tmp", owned::of(root)); !made)
    return sys::classify_io("mkdir tmp", made.error());
  Store s = Store::build(root);
  MV_TRY(unsynced::recover(s));
  catalog::reserve::keep(root);
  return s;
}

namespace {

// Syncs each made level's entry in its parent, bottom up, by the store's
// sync rule.
err::Result<void> sync_made_levels(const Store& s, std::span<const fs::path> levels) {
  if (s.sync_action() != SyncAction::Sync) return {};
  return sys::sync_made_dirs(levels);
}

// Everything in the root but the private lock folder, where the creation
// lock that orders creators lives: what init may have made there. The root
// was empty before (has_entry), so nothing else of anyone's is here.
void unmake_layout(const fs::path& root) {
  auto top = sys::DirStream::open(root, sys::Links::NoFollow);
  if (!top) return;
  auto names = top->names();
  if (!names) return;
  for (const std::string& name : *names) {
    if (name != "tmp") {
      (void)sys::remove_tree_at(top->fd(), name.c_str());
      continue;
    }
    auto tmp = sys::DirStream::open_at(top->fd(), "tmp", sys::Links::NoFollow);
    if (!tmp) continue;
    auto inner = tmp->names();
    if (!inner) continue;
    for (const std::string& entry : *inner)
      if (entry != "locks") (void)sys::remove_tree_at(tmp->fd(), entry.c_str());
  }
}

}  // namespace

err::Result<Store> Store::init_locked(const fs::path& root) {
  auto state = root_state(root);
  if (!state) return sys::classify_io(fmt::format("stat Store root {}", sys::show(root)), state.error());
  // The levels this call makes, from the root up: each one's entry lives in
  // the level above, which must be synced for the store to outlive a power
  // cut (a new store acknowledged by a first put would otherwise vanish
  // whole, objects and all).
  std::vector<fs::path> made_levels;
  if (*state == RootState::Absent) {
    made_levels = sys::missing_dirs(root);
    if (auto made = sys::make_dirs(root); !made)
      return sys::classify_io(fmt::format("create Store root {}", sys::show(root)), made.error());
  } else if (*state == RootState::Other) {
    return not_real_store_dir(root);
  }
  if (MV_TRY(has_entry(root)))
    return err::refusef(Code::STORE_ERA, "{} is not empty; {}", sys::show(root), kInitAdvice);
  auto made = [&]() -> err::Result<Store> {
    // The layout is the owner's whoever makes it: root initialising a
    // folder it gave to someone else included.
    const owned::Owner owner = owned::of(root);
    for (std::string_view entry : kLayout) {
      if (auto level = owned::make_dirs(root / entry, owner); !level)
        return sys::classify_io(fmt::format("mkdir {}", entry), level.error());
    }
    MV_TRY(catalog::Catalog::initialize(root));
    catalog::reserve::keep(root);
    Store s = build(root);
    // What reads need comes with the store (the marker directories of their
    // holds, the catalog's derived-row upgrade), so that none of them ever
    // has to make it: on a full filesystem none could.
    MV_TRY(meta::Meta::open(s));
    // The layout and the catalog file are entries of the root.
    if (s.sync_action() == SyncAction::Sync) MV_TRY(sys::fsync_dir(root));
    MV_TRY(sync_made_levels(s, made_levels));
    return s;
  }();
  // A store refused half made (a full filesystem, a catalog that could not
  // be written) would be refused by every later door as a damaged one; the
  // root goes back to what the next init or ensure takes for empty.
  if (!made) unmake_layout(root);
  return made;
}

err::Refusal with_init_advice(err::Refusal refused, std::string_view advice) {
  if (refused.code == Code::STORE_ERA && refused.detail.ends_with(kInitAdvice))
    refused.detail.replace(refused.detail.size() - kInitAdvice.size(), kInitAdvice.size(), advice);
  return refused;
}

err::Result<Store> Store::init(const fs::path& root) {
  auto state = root_state(root);
  if (!state || *state == RootState::Other) return init_locked(root);
  std::vector<fs::path> made_levels;
  if (*state == RootState::Absent) made_levels = sys::missing_dirs(root);
  // A root another user could have prepared is refused before anything is
  // made in it or on its way; its missing levels are made by the same walk.
  MV_TRY(catalog::store_lock::writable_root(root, *state == RootState::Absent ? sys::Parents::Make
                                                                                : sys::Parents::Existing));
  const confine::DoorRef at = MV_TRY(open_door(root));
  const confine::Entered entered = MV_TRY(enter_store(root));
  // A folder with anything in it is refused before anything is made there.
  if (*state == RootState::RealDir && MV_TRY(has_entry(root))) return init_locked(root);
  sys::Fd lock = MV_TRY(creation_lock(root));
  Store s = MV_TRY(init_locked(root));
  MV_TRY(sync_made_levels(s, made_levels));
  return s;
}

err::Result<Store> Store::ensure(const fs::path& root) {
  auto state = root_state(root);
  if (!state) return sys::classify_io(fmt::format("stat Store root {}", sys::show(root)), state.error());
  if (*state == RootState::Other) return not_real_store_dir(root);
  std::vector<fs::path> made_levels;
  if (*state == RootState::Absent) made_levels = sys::missing_dirs(root);
  MV_TRY(catalog::store_lock::writable_root(root, *state == RootState::Absent ? sys::Parents::Make
                                                                                : sys::Parents::Existing));
  const confine::DoorRef at = MV_TRY(open_door(root));
  const confine::Entered entered = MV_TRY(enter_store(root));
  MV_TRY(give_back_left_folders(*at));
  // Nothing is made in a folder that holds something else than a store
  // (its private lock folder would be left there).
  if (struct ::stat st{}; sys::path_lstat(catalog::store_lock::lock_dir(root).c_str(), &st) != 0 && MV_TRY(has_entry(root)))
    MV_TRY(validate_store_root(root));
  sys::Fd lock = MV_TRY(creation_lock(root));
  if (!MV_TRY(has_entry(root))) {
    Store s = MV_TRY(init_locked(root));
    MV_TRY(sync_made_levels(s, made_levels));
    return s;
  }
  MV_TRY(validate_store_root(root));
  const fs::path catalog_file = root / catalog::kCatalogFile;
  struct ::stat st;
  if (sys::path_lstat(catalog_file.c_str(), &st) != 0) {
    IoError e = IoError::last();
    if (e.os_code != ENOENT) return sys::classify_io("stat Morvelin catalog", e);
  } else if (!S_ISREG(st.st_mode)) {
    return err::refusef(Code::DURABILITY_UNPROVEN, "{} is not a real catalog file", sys::show(catalog_file));
  }
  MV_TRY(catalog::Trust::of(root)->validate());
  return open_validated(root);
}

err::Result<Store> Store::open(const fs::path& root) {
  // Held until the handle holds it: the handle's door is this one, never
  // the root's path opened again.
  const confine::DoorRef at = MV_TRY(open_door(root));
  MV_TRY(validate_store_root(root));
  return open_validated(root);
}

// ---- The handle's own members --------------------------------------------------

Store Store::syncing(std::shared_ptr<unsynced::Epoch> epoch) const {
  Store copy = *this;
  copy.epoch_ = std::move(epoch);
  return copy;
}

Store Store::observed(std::shared_ptr<Progress> observer) const {
  Store copy = *this;
  copy.progress_ = std::move(observer);
  return copy;
}

void Store::moved(std::uint64_t bytes) const {
  if (progress_) progress_->moved(bytes);
}

SyncAction Store::sync_action() const noexcept { return sync_rule(filesystem_.fs_class, epoch_ != nullptr); }

fs::path Store::repository_path(const repository::RepositoryName& repo) const {
  fs::path file(repo.name());
  file += ".json";
  return root_ / "repos" / repo.org() / file;
}

err::Result<void> Store::assign_new_metadata_owner(int fd) const {
  struct ::stat root, file;
  if (sys::path_stat(root_.c_str(), &root) != 0) return sys::classify_io("stat Store owner", err::IoError::last());
  if (::fstat(fd, &file) != 0) return sys::classify_io("stat metadata owner", err::IoError::last());
  if ((root.st_uid != file.st_uid || root.st_gid != file.st_gid) && ::fchown(fd, root.st_uid, root.st_gid) != 0)
    return sys::classify_io("assign metadata to Store owner", err::IoError::last());
  return {};
}

// ---- Owned public directories -------------------------------------------------

err::Result<void> Store::prepare_owned_directory(const fs::path& dir) const {
  return prepare_owned_directory_keeping(dir, nullptr);
}

err::Result<void> Store::prepare_owned_directory_keeping(const fs::path& dir, sys::Fd* keep) const {
  const auto root_parts = steps::components(root_);
  const auto dir_parts = steps::components(dir);
  if (!steps::starts_with(dir_parts, root_parts))
    return err::refuse(Code::STORE_ERA, "public directory is outside the Store");
  const std::vector<std::string> rel(dir_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()),
                                     dir_parts.end());
  const auto normal = [](const std::string& c) { return c != "/" && c != "." && c != ".."; };
  bool public_ns = false;
  if (!rel.empty() && normal(rel[0])) {
    public_ns = rel[0] == "manifests" || rel[0] == "blobs" || rel[0] == "repos" ||
                (rel.size() >= 2 && rel[0] == "tmp" && rel[1] == "cache-roots");
    for (std::size_t i = 1; i < rel.size(); ++i) public_ns = public_ns && normal(rel[i]);
  }
  if (!public_ns) return err::refuse(Code::STORE_ERA, "directory is outside public Store namespaces");

  sys::Fd parent = MV_TRY(open_real_directory(root_));
  struct ::stat root_st;
  if (::fstat(parent.get(), &root_st) != 0) return sys::classify_io("stat Store owner", IoError::last());
  const bool sync = sync_action() == SyncAction::Sync;

  fs::path path = root_;
  for (const std::string& name : rel) {
    // A level this process has already made durable (without syncs: any
    // real level of the owner's) is entered as it is.
    {
      sys::Fd child =
          sys::open_at(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_NONBLOCK | O_NOCTTY);
      struct ::stat st;
      if (child.valid() && ::fstat(child.get(), &st) == 0 && st.st_uid == root_st.st_uid &&
          st.st_gid == root_st.st_gid && (!sync || MV_TRY(durable_here(child.get(), path / name)))) {
        path /= name;
        parent = std::move(child);
        continue;
      }
    }
    // No lock orders the makers of a level: any user who may read a folder
    // could hold its flock. A level is made by whoever comes first (EEXIST
    // is no failure), and every writer that finds a level it did not make
    // durable itself syncs the level and its entry before it trusts it.
    const fs::path parent_path = path;
    path /= name;
    bool created = true;
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
      IoError e = IoError::last();
      if (e.os_code != EEXIST) return sys::classify_io("create public Store directory", e);
      created = false;
    }
    sys::Fd child = MV_TRY(open_real_directory_at(parent.get(), name, path));
    const bool last = &name == &rel.back();
    struct ::stat st;
    if (::fstat(child.get(), &st) != 0) return sys::classify_io("stat Store directory", IoError::last());
    const bool same_owner = st.st_uid == root_st.st_uid && st.st_gid == root_st.st_gid;
    if (created) {
      if (!same_owner && ::fchown(child.get(), root_st.st_uid, root_st.st_gid) != 0)
        return sys::classify_io("assign public directory to Store owner", IoError::last());
      if (::fchmod(child.get(), 0755) != 0) return sys::classify_io("set public Store directory mode", IoError::last());
      // The new level is only reachable after a crash once both it and the
      // entry naming it in its parent are on disk.
      if (sync && keep != nullptr && last) {
        // The caller syncs this level with its entry later; any other
        // writer that finds it meanwhile syncs it for itself.
        *keep = std::move(parent);
        return {};
      }
    } else if (!same_owner) {
      return err::refusef(Code::STORE_ERA, "{} owner differs from Store owner; explicit directory repair required",
                          sys::show(path));
    }
    // A level found already there is trusted only once this process has
    // made it durable: its maker may be an unsynced writer, or may have died
    // between its mkdir and its sync, and this writer's entry below it would
    // then be lost with it.
    const bool trusted = !sync || (!created && MV_TRY(durable_here(child.get(), path)));
    if (!trusted) {
      if (sys::sync_dir_fd(child.get(), path) != 0)
        return sys::classify_io("sync public Store directory", IoError::last());
      if (sys::sync_dir_fd(parent.get(), parent_path) != 0)
        return sys::classify_io("sync public directory parent", IoError::last());
      MV_TRY(note_durable(child.get(), path));
    }
    parent = std::move(child);
  }
  return {};
}

// ---- Preparing a store for other users -------------------------------------------

err::Result<void> Store::prepare_readers() const {
  // It changes the modes of the store's own folders and makes its readers'
  // lock, registered as no writer is: judged here.
  MV_TRY(catalog::store_lock::writable_root(root_));
  struct Dir {
    fs::path path;
    mode_t mode;
  };
  const owned::Owner owner = owned::of(root_);
  const auto make = [&owner](const Dir& d) -> err::Result<void> {
    if (auto made = owned::make_dir(d.path, 0777, owner); !made)
      return sys::classify_io(fmt::format("mkdir {}", sys::show(d.path)), made.error());
    sys::Fd fd = MV_TRY(open_real_directory(d.path));
    if (::fchmod(fd.get(), d.mode) != 0) {
      IoError e = IoError::last();
      return sys::classify_io(fmt::format("chmod directory {}", sys::show(d.path)), e);
    }
    if (sys::sync_dir_fd(fd.get(), d.path) != 0) {
      IoError e = IoError::last();
      return sys::classify_io(fmt::format("sync directory {}", sys::show(d.path)), e);
    }
    return {};
  };
  const std::array<Dir, 8> dirs = {{
      {root_, 0755},
      {root_ / "repos", 0755},
      {root_ / "manifests", 0755},
      {root_ / "blobs", 0755},
      {root_ / "checkouts", 0755},
      {root_ / "staging", 0755},
      {root_ / "tmp", 0755},
      {root_ / "tmp" / "writers", 0755},
  }};
  for (const Dir& d : dirs) MV_TRY(make(d));
  // One preparation at a time, and no maintenance meanwhile: whether the
  // store was prepared is settled here and stays so for any maintenance
  // that starts later.
  const catalog::ReadersPreparation held = MV_TRY(catalog::lock_readers_preparation(root_));
  const fs::path lock_path = root_ / "tmp" / "writers" / "recovery.lock";
  if (struct ::stat st; sys::path_lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return err::refusef(Code::NOT_REGULAR_FILE, "{} is not a regular file", sys::show(lock_path));
  // Readable, so that readers' holds can take it shared; writable by the
  // owner alone, as only a writable descriptor can take it exclusively. A
  // store opened to readers for the first time gets a new file, which no
  // descriptor opened before reaches (catalog::recovery_lock_for_readers),
  // before any other user may take a hold.
  sys::Fd lock = MV_TRY(catalog::recovery_lock_for_readers(root_));
  if (sys::sync_file(lock.get(), lock_path) != 0) return sys::classify_io("sync recovery lock", IoError::last());
  lock.reset();
  MV_TRY(sys::fsync_dir(root_ / "tmp" / "writers"));
  // Sticky and writable by all: anyone may create a lease marker, only its
  // owner may remove it, and only the store owner may list them.
  MV_TRY(make(Dir{root_ / "tmp" / "leases", 01733}));
  return share_catalog();
}

err::Result<void> Store::share_catalog() const {
  // Another user opens the catalog read-only and cannot create its WAL or
  // index: an opening by the owner leaves both in place (they are kept when
  // the last connection closes), readable like the catalog itself.
  const fs::path catalog = root_ / catalog::kCatalogFile;
  {
    // The derived-row upgrade is made here by the owner: a reader that met
    // it missing could neither make it (a read-only catalog) nor wait for
    // the write lock without stalling behind a writer.
    auto conn = MV_TRY(catalog::validated(catalog));
    MV_TRY(meta::Meta::ensure_part_rows(conn));
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = catalog.native() + suffix;
    // O_PATH: closing an ordinary descriptor of the index would drop the
    // POSIX locks SQLite holds on it in this process.
    sys::Fd fd = sys::open(file, O_PATH | O_NOFOLLOW);
    if (!fd.valid()) {
      IoError e = IoError::last();
      // The rollback journal of a network store has no kept companions.
      if (e.os_code == ENOENT && *suffix != '\0') continue;
      return sys::classify_io(fmt::format("open {}", sys::show(file)), e);
    }
    struct ::stat st;
    if (::fstat(fd.get(), &st) != 0) return sys::classify_io("stat catalog file", IoError::last());
    if (!S_ISREG(st.st_mode)) return err::refusef(Code::NOT_REGULAR_FILE, "{} is not a regular file", sys::show(file));
    if (sys::chmod_opath(fd.get(), (st.st_mode & 0777) | 0444) != 0)
      return sys::classify_io("chmod catalog file", IoError::last());
  }
  return {};
}

}  // namespace morvelin_core::store
