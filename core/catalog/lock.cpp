#include "core/catalog/lock.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/catalog/vfs.hpp"

namespace morvelin_core::catalog::lock {

namespace {

// The whole text of a kernel file, or nothing when it cannot be read.
// With `first`, the first read(2) asks for that many bytes only.
std::optional<std::string> read_whole(const char* path, std::size_t first = 0) {
  const sys::Fd fd = sys::open(path, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (first > 0) {
    text.resize(first);
    const ssize_t n = sys::read_retrying(fd.get(), std::as_writable_bytes(std::span(text)));
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
  }
  if (!sys::read_to_end(fd.get(), text, SIZE_MAX)) return std::nullopt;
  return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// An unsigned number in `base` (10 or 16) with one optional leading "+",
// at least one digit and no overflow of `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, unsigned base, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v) || v > max)
      return std::nullopt;
  }
  return v;
}

constexpr std::uint64_t kU32 = 0xFFFFFFFFull;
constexpr std::uint64_t kU64 = ~0ull;

// (device, inode) of a lock table's "major:minor:inode" field.
std::optional<Key> file_identity(std::string_view field) {
  std::size_t a = field.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  std::size_t b = field.find(':', a + 1);
  if (b == std::string_view::npos || field.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  auto major = parse_number(field.substr(0, a), 16, kU32);
  auto minor = parse_number(field.substr(a + 1, b - a - 1), 16, kU32);
  auto inode = parse_number(field.substr(b + 1), 10, kU64);
  if (!major || !minor || !inode) return std::nullopt;
  return Key{static_cast<std::uint64_t>(makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor))),
             *inode};
}

// A line of the kernel's lock table without its leading number ("12: "),
// which is only its place at the time it was shown.
std::string_view without_number(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == 0 || i == line.size() || line[i] != ':') return line;
  ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  return line.substr(i);
}

std::optional<std::vector<std::uint32_t>> stopped_holders(const std::filesystem::path& catalog, bool readers_block);

bool holds_all_stopped_once(const std::vector<std::uint32_t>& holders) {
  return std::all_of(holders.begin(), holders.end(), [](std::uint32_t pid) { return stopped(pid); });
}

}  // namespace

int wait_for_live_holders(sqlite3* db, Watch* watch) noexcept {
  return sqlite3_busy_handler(db, &busy, watch);
}

int busy(void* watch, int count) noexcept {
  auto* w = static_cast<Watch*>(watch);
  if (w != nullptr) {
    const auto now = std::chrono::steady_clock::now();
    if (count <= 0) {
      w->since = now;
      w->next_look = now + kFirstLook;
      w->own_holder = false;
      w->unseen_looks = 0;
      w->verdict = Verdict{};
    }
    try {
      const bool over = now - w->since >= w->bound;
      // The kernel's tables are read fresh at every look: a holder that was
      // running a moment ago may have been stopped since, and the other way
      // round.
      if (now >= w->next_look || (over && !w->own_holder)) {
        w->next_look = now + kLookEvery;
        if (auto held = stopped_holders(w->catalog, w->readers_block)) {
          w->verdict = Verdict{Verdict::Why::Stopped, std::move(*held)};
          return 0;
        }
        // Whatever could not be seen (a holder in another process-id
        // namespace, another user's process whose descriptors are closed to
        // this one), the wait ends here. Another connection of this very
        // process holding the write lock is no stranger: it is a step of
        // the same work (a group commit, a parallel admission) and is
        // waited out with sleeps only, as a bound of 0 must not refuse a
        // process's own threads. No holder at all may be one out of sight,
        // or a lock that came free after the attempt that failed: only a
        // second such look, after one more sleep, ends the wait. A holder
        // the table shows that let go while it was read ends the wait as a
        // look a moment earlier would have: only past the bound, naming a
        // process that held the lock within it.
        if (over) {
          std::vector<std::uint32_t> holders = blocking_holders(w->catalog, w->readers_block);
          w->own_holder = holders.empty() && vfs::writer_lock_held_here(w->catalog.c_str());
          const bool unseen = holders.empty() && !w->own_holder;
          w->unseen_looks = unseen ? w->unseen_looks + 1 : 0;
          if (!w->own_holder && (!unseen || w->unseen_looks >= 2)) {
            w->verdict = Verdict{Verdict::Why::Bound, std::move(holders)};
            return 0;
          }
        }
      }
    } catch (...) {
      // Out of memory while reading the tables: nothing is known, so wait,
      // within the bound.
      if (now - w->since >= w->bound) {
        w->verdict.why = Verdict::Why::Bound;
        return 0;
      }
    }
  }
  std::this_thread::sleep_for(busy_sleep(count));
  return 1;
}

Verdict take_verdict(Watch& watch) noexcept { return std::exchange(watch.verdict, Verdict{}); }

std::chrono::milliseconds busy_sleep(int count) noexcept {
  return std::chrono::milliseconds(std::min(std::max(count, 1), 64));
}

void Backoff::pause() noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
  ms_ = std::min(ms_ * 2, 64);
}

std::optional<std::string> table_now() {
  // The kernel hands /proc/locks out a page per read(2), however large the
  // buffer, and each call walks its lists afresh to the line where the
  // last one stopped, counting lines. A lock ahead of that line that goes
  // away between two calls moves every later line one place forward, and
  // the one that moves onto the counted place is passed by: a reading can
  // miss a lock held all the while, just after where a page ended (a lock
  // that comes moves them back, and a line shows twice). Within one call
  // the walk holds the table's lock, so one page is one consistent look.
  // A second reading, its pages ending half a page away from the first's,
  // misses the same lock only if the table changed next to it again, and
  // the union of the readings shows each lock any of them shows: every
  // judgement on it leans toward "held", the side that waits or refuses.
  // Reading goes on until two readings in a row are the same (a quiet
  // table: the second one) or there have been four (a table that never
  // rests, where each reading misses a held lock now and then, and four
  // together all but never).
  constexpr int kMostReadings = 4;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t half_page = page > 1 ? static_cast<std::size_t>(page) / 2 : 2048;
  // The union so far, in the order the lines were first shown; a line that
  // one reading shows n times is in it n times. Its strings never move (a
  // deque's elements stay where they are), so `most` keys into them. What
  // is kept is a few times the table's text (the union's lines, their
  // index and two readings), and the kernel bounds the table by the locks
  // that exist, each of which costs it more memory than its line.
  std::deque<std::string> lines;
  std::unordered_map<std::string_view, std::size_t> most;  // each line's count in the reading that shows it most
  std::optional<std::string> last;
  for (int reading = 0; reading < kMostReadings; ++reading) {
    std::optional<std::string> text = read_whole("/proc/locks", reading % 2 == 1 ? half_page : 0);
    if (!text) return std::nullopt;
    std::unordered_map<std::string_view, std::size_t> here;
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      const std::string_view line = without_number(rest.substr(0, nl));
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      if (line.empty()) continue;
      const std::size_t times = ++here[line];
      const auto known = most.find(line);
      if (known != most.end() && times <= known->second) continue;
      lines.emplace_back(line);
      if (known == most.end()) most.emplace(lines.back(), times);
      else known->second = times;
    }
    if (last && *last == *text) break;
    last = std::move(text);
  }
  std::string table;
  for (const std::string& line : lines) table.append(line).push_back('\n');
  return table;
}

std::vector<Key> lock_keys(const std::filesystem::path& catalog) {
  std::vector<Key> keys;
  std::string shm = catalog.native() + "-shm";
  for (const char* p : {catalog.c_str(), shm.c_str()}) {
    struct stat st{};
    if (sys::path_stat(p, &st) == 0)
      keys.push_back(key_of(st));
  }
  return keys;
}

namespace {

// Each lock of `kind` ("POSIX", "FLOCK" or "OFDLCK") that `table` shows
// held, handed to `visit` as its holder's pid (0 for an open-file-
// description lock, which belongs to no process), its file and its access
// ("WRITE" or "READ"); lines that do not read are passed by.
template <class Visit>
void each_held(std::string_view table, std::string_view kind, Visit visit) {
  while (!table.empty()) {
    std::size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);

    auto f = fields_of(line);
    auto posix = std::find(f.begin(), f.end(), kind);
    if (posix == f.end()) continue;
    // "->" before the lock kind marks a process blocked waiting for the
    // lock, not one holding it.
    if (std::find(f.begin(), posix, std::string_view("->")) != posix) continue;
    auto p = static_cast<std::size_t>(posix - f.begin());
    if (p + 4 >= f.size()) continue;
    // An open-file-description lock belongs to no process: "-1", listed as 0.
    auto pid = kind == "OFDLCK" && f[p + 3] == "-1" ? std::optional<std::uint64_t>(0) : parse_number(f[p + 3], 10, kU32);
    if (!pid) continue;
    auto id = file_identity(f[p + 4]);
    if (!id) continue;
    visit(static_cast<std::uint32_t>(*pid), *id, f[p + 2]);
  }
}

// The holders in `table` of locks of `kind` ("POSIX" or "FLOCK") on one of
// `keys`: write locks, and read locks too when `readers_too`.
std::vector<std::uint32_t> holders_of(std::string_view table, std::uint32_t self, std::span<const Key> keys,
                                      std::string_view kind, bool readers_too) {
  std::vector<std::uint32_t> out;
  each_held(table, kind, [&](std::uint32_t pid, const Key& id, std::string_view access) {
    if (access != "WRITE" && !(readers_too && access == "READ")) return;
    if (pid == self || std::find(keys.begin(), keys.end(), id) == keys.end()) return;
    out.push_back(pid);
  });
  return out;
}

}  // namespace

std::vector<std::uint32_t> lock_holders(std::string_view table, std::uint32_t self,
                                        std::span<const Key> keys, bool readers_too) {
  return holders_of(table, self, keys, "POSIX", readers_too);
}

std::vector<std::uint32_t> flock_writers(std::string_view table, std::uint32_t self, Key key) {
  return holders_of(table, self, std::span<const Key>(&key, 1), "FLOCK", false);
}

std::vector<std::uint32_t> flock_writers_now(Key key) { return writers_now("FLOCK", key); }

bool names_a_flock(std::uint32_t pid) {
  // Only the words of a message hang on it: a holder that let go while the
  // table was read is still taken for one whose descriptor lives on.
  auto table = table_now();
  if (!table) return true;
  bool named = false;
  each_held(*table, "FLOCK", [&](std::uint32_t holder, const Key&, std::string_view) { named |= holder == pid; });
  return named;
}

std::vector<std::uint32_t> flock_holders_now(Key key) {
  auto table = table_now();
  if (!table) return {};
  // No process has this id: nobody is left out.
  constexpr std::uint32_t kNobody = 0xFFFFFFFFu;
  return holders_of(*table, kNobody, std::span<const Key>(&key, 1), "FLOCK", true);
}

std::vector<std::uint32_t> writers_now(std::string_view kind, Key key) {
  auto table = table_now();
  if (!table) return {};
  return holders_of(*table, static_cast<std::uint32_t>(::getpid()), std::span<const Key>(&key, 1), kind, false);
}

std::vector<std::uint32_t> write_holders(std::string_view table, std::uint32_t self,
                                         std::span<const Key> keys) {
  return lock_holders(table, self, keys, false);
}

namespace {

// The processes in `pids` that are not in `out` yet, appended in order.
void add_new(std::vector<std::uint32_t>& out, const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids)
    if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
}

// blocking_holders, with the lock table read once as `table`.
std::vector<std::uint32_t> blocking_holders_in(std::string_view table, const std::filesystem::path& catalog,
                                               bool readers_block) {
  std::vector<std::uint32_t> out = vfs::writer_lock_holders(catalog.c_str());
  add_new(out, lock_holders(table, static_cast<std::uint32_t>(::getpid()), lock_keys(catalog), readers_block));
  return out;
}

// The holders that holders_cannot_release finds all stopped, as
// blocking_holders lists them; none when they are not.
std::optional<std::vector<std::uint32_t>> stopped_holders(const std::filesystem::path& catalog, bool readers_block) {
  const auto keys = lock_keys(catalog);
  const auto self = static_cast<std::uint32_t>(::getpid());

  auto first_table = table_now();
  if (!first_table) return std::nullopt;
  // A running holder of a record lock settles it without reading every
  // process's descriptors for the writer lock's holders.
  std::vector<std::uint32_t> first = lock_holders(*first_table, self, keys, readers_block);
  if (!holds_all_stopped_once(first)) return std::nullopt;
  add_new(first, vfs::writer_lock_holders(catalog.c_str()));
  if (first.empty() || !holds_all_stopped_once(first)) return std::nullopt;

  // A second reading proves that the stopped processes are still the only
  // holders: a lock that passed to a live process in between, or a new
  // holder, keeps the caller waiting. Each reading is a union: a holder
  // that any of its looks shows counts, so a live one keeps the caller
  // waiting all the more surely; a stopped one that let go (killed while
  // the table was read) gives the refusal a look a moment earlier would
  // have, and a refusal never passes a lock somebody holds.
  auto second_table = table_now();
  if (!second_table) return std::nullopt;
  auto second = blocking_holders_in(*second_table, catalog, readers_block);
  if (second.empty()) return std::nullopt;
  for (std::uint32_t pid : second)
    if (std::find(first.begin(), first.end(), pid) == first.end() || !stopped(pid)) return std::nullopt;
  return second;
}

}  // namespace

std::vector<std::uint32_t> blocking_holders(const std::filesystem::path& catalog, bool readers_block) {
  return blocking_holders_in(table_now().value_or(""), catalog, readers_block);
}

bool holders_cannot_release(const std::filesystem::path& catalog, bool readers_block) {
  return stopped_holders(catalog, readers_block).has_value();
}

bool of_user(std::uint32_t pid, uid_t uid) {
  const auto text = read_whole(fmt::format("/proc/{}/status", pid).c_str());
  if (!text) return false;
  const std::size_t at = text->find("\nUid:");
  if (at == std::string::npos) return false;
  const std::string_view rest = std::string_view(*text).substr(at + 5);
  const auto ids = fields_of(rest.substr(0, rest.find('\n')));
  if (ids.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto id = parse_number(ids[i], 10, kU32);
    if (!id || *id != uid) return false;
  }
  return true;
}

bool any_descriptor(std::uint32_t pid, Key file, const std::function<bool(std::string_view fdinfo)>& visit) {
  auto d = sys::DirStream::open(fmt::format("/proc/{}/fd", pid), sys::Links::NoFollow);
  if (!d) return false;
  for (;;) {
    auto ent = d->next();
    if (!ent || !*ent) return false;
    const std::string name(**ent);
    struct stat target{};
    if (::fstatat(d->fd(), name.c_str(), &target, 0) != 0 ||
        key_of(target) != file)
      continue;
    const auto info = read_whole(fmt::format("/proc/{}/fdinfo/{}", pid, name).c_str());
    if (info && visit(*info)) return true;
  }
}

namespace {

// Every process id that /proc lists, in its order.
std::vector<std::uint32_t> all_processes() {
  std::vector<std::uint32_t> out;
  auto d = sys::DirStream::open("/proc", sys::Links::NoFollow);
  if (!d) return out;
  for (;;) {
    auto ent = d->next();
    if (!ent || !*ent) return out;
    if (auto pid = parse_number(**ent, 10, kU32); pid && *pid != 0) out.push_back(static_cast<std::uint32_t>(*pid));
  }
}

}  // namespace

bool holds_ofd(std::uint32_t pid, Key file, std::string_view type, std::uint64_t first, std::uint64_t last) {
  return any_descriptor(pid, file, [&](std::string_view info) {
    // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 EOF": the locks
    // taken through this very description.
    for (std::size_t at = info.find("lock:"); at != std::string_view::npos; at = info.find("lock:", at + 1)) {
      const std::string_view rest = info.substr(at);
      const auto f = fields_of(rest.substr(0, rest.find('\n')));
      if (f.size() < 9 || f[2] != "OFDLCK" || f[4] != type) continue;
      const auto start = parse_number(f[7], 10, kU64);
      const auto end = f[8] == "EOF" ? std::optional<std::uint64_t>(kU64) : parse_number(f[8], 10, kU64);
      if (start && end && *start <= last && first <= *end) return true;
    }
    return false;
  });
}

std::vector<std::uint32_t> ofd_holders(Key file, std::string_view type, std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : all_processes())
    if (holds_ofd(pid, file, type, first, last)) out.push_back(pid);
  return out;
}

std::vector<std::uint32_t> openers(Key file) {
  std::vector<std::uint32_t> out;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : all_processes())
    if (pid != self && any_descriptor(pid, file, [](std::string_view) { return true; })) out.push_back(pid);
  return out;
}

bool sees_every_process() {
  // The initial process-id namespace has this fixed inode number
  // (PROC_PID_INIT_INO).
  constexpr ino_t kInitialNamespace = 0xEFFFFFFCu;
  struct stat ns{};
  if (sys::path_stat("/proc/self/ns/pid", &ns) != 0 || ns.st_ino != kInitialNamespace) return false;
  bool init_listed = false;
  for (std::uint32_t pid : all_processes()) {
    init_listed = init_listed || pid == 1;
    auto fds = sys::DirStream::open(fmt::format("/proc/{}/fd", pid), sys::Links::NoFollow);
    if (!fds && fds.error().os_code != ENOENT) return false;
  }
  return init_listed;
}

std::string process_names(std::span<const std::uint32_t> pids) {
  std::string who;
  for (std::uint32_t pid : pids) {
    if (!who.empty()) who += ", ";
    std::string comm = read_whole(fmt::format("/proc/{}/comm", pid).c_str()).value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    who += comm.empty() ? fmt::format("pid {}", pid) : fmt::format("pid {} ({})", pid, comm);
  }
  return who.empty() ? std::string("another process") : who;
}

bool stat_says_stopped(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  auto f = fields_of(text.substr(close + 1));
  if (f.empty()) return false;
  return f.front() == "T" || f.front() == "t";
}

bool stopped(std::uint32_t pid) {
  auto text = read_whole(fmt::format("/proc/{}/stat", pid).c_str());
  return text && stat_says_stopped(*text);
}

}  // namespace morvelin_core::catalog::lock
