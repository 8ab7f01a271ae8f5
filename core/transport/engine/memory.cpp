/*
 * Estimates how many bytes the process can still use and turns that into a cap on parallel
 * streams. memory_available takes an estimate from each source and folds them with smaller, where
 * an absent value means no opinion and the lowest present one wins. The cgroup estimates go
 * through headroom, which reads its limit and usage with number. No state is kept between calls,
 * and an unreadable or malformed source drops out instead of failing the call.
 */
#include "core/transport/engine/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::memory {

namespace {

// Accounting files are small; anything beyond this is not one of them.
constexpr std::size_t kFileCap = 1 << 20;

std::optional<std::string> slurp(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // This is also the way out past the cap: the newest chunk is dropped and the text so far is
    // returned, cut short but not treated as an error.
    if (n <= 0 || out.size() > kFileCap) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The lines of `text`, each passed to `f` until it returns true.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (f(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::uint64_t floor_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// None stands for "no limit known", not 0, so it cannot win: none and 5 give 5, and two absent
// values give none.
std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Whole components are compared, so /a/bc is not under /a/b. Both paths must be normalized first,
// since ".." would be compared as a plain name.
bool under(const std::filesystem::path& dir, const std::filesystem::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d)
    if (d == dir.end() || *d != *r) return false;
  return true;
}

std::optional<std::uint64_t> cgroup_v2(const Sources& s) {
  const auto self = slurp(s.self_cgroup);
  if (!self) return std::nullopt;
  std::optional<std::string> path;
  each_line(*self, [&](std::string_view line) {
    if (!line.starts_with("0::")) return false;
    // The leading slashes must go: joining an absolute path to cgroup_root would replace the root
    // instead of extending it.
    std::string_view p = text::trim(line.substr(3));
    while (p.starts_with('/')) p.remove_prefix(1);
    path = std::string(p);
    return true;
  });
  if (!path) return std::nullopt;
  std::optional<std::uint64_t> best;
  std::filesystem::path dir = (s.cgroup_root / *path).lexically_normal();
  const std::filesystem::path root = s.cgroup_root.lexically_normal();
  // An ancestor's limit binds too, so the walk goes up to the root. A level whose memory.max is
  // the word "max" yields none and is passed over; a path that climbs out of the root ends the
  // loop at once.
  while (under(dir, root)) {
    best = smaller(best, headroom(dir, "memory.max", "memory.current", "file"));
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return best;
}

std::optional<std::uint64_t> meminfo(const Sources& s) {
  const auto text = slurp(s.meminfo);
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> out;
  each_line(*text, [&](std::string_view line) {
    if (!line.starts_with("MemAvailable:")) return false;
    const std::string_view v = text::trim(line.substr(13));
    if (!v.ends_with("kB")) return true;
    auto kb = text::parse_u64(text::trim(v.substr(0, v.size() - 2)));
    std::uint64_t bytes;
    // A product past 64 bits leaves the result absent instead of wrapping to a small number.
    if (kb && !__builtin_mul_overflow(*kb, 1024u, &bytes)) out = bytes;
    return true;
  });
  return out;
}

}  // namespace

std::optional<std::uint64_t> number(const std::filesystem::path& path) {
  const auto text = slurp(path);
  if (!text) return std::nullopt;
  return text::parse_u64(text::trim(*text));
}

std::optional<std::uint64_t> headroom(const std::filesystem::path& dir, const std::string& limit,
                                      const std::string& usage, const std::string& cache_key) {
  const auto lim = number(dir / limit);
  if (!lim) return std::nullopt;
  auto used = number(dir / usage);
  if (!used) return std::nullopt;
  if (const auto stat = slurp(dir / "memory.stat")) {
    each_line(*stat, [&](std::string_view line) {
      // The key must be followed by a space, so "file" does not match "file_mapped".
      if (!line.starts_with(cache_key) || line.size() <= cache_key.size() || line[cache_key.size()] != ' ')
        return false;
      auto cache = text::parse_u64(line.substr(cache_key.size() + 1));
      if (!cache || line[cache_key.size() + 1] == '+') return false;
      used = floor_sub(*used, *cache);
      return true;
    });
  }
  // With limit 1000, usage 900 and 300 of cache, 600 count as used and 400 are left; usage above
  // the limit gives 0.
  return floor_sub(*lim, *used);
}

std::optional<std::uint64_t> memory_available(const Sources& sources) {
  auto best = cgroup_v2(sources);
  best = smaller(best, headroom(sources.v1_memory, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_cache"));
  return smaller(best, meminfo(sources));
}

std::uint64_t transfer_streams(std::uint64_t requested, const Sources& sources) {
  std::uint64_t n = requested;
  // With 100 MiB available, 128 requested streams become 50. With 1 MiB the quotient is 0, which
  // the next line raises to 1 so that the transfer can still move.
  if (const auto available = memory_available(sources)) n = std::min(n, *available / kStreamBytes);
  return std::max<std::uint64_t>(n, 1);
}

}  // namespace morvelin_core::transport::memory
