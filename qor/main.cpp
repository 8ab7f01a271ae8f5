// qor — the command line of the Morvelin store.
//
// usage: qor <words…> [--flag value]…
//   qor version                     this build's version and the digest of its executable
//   qor capabilities                the protocol capabilities this build speaks
//   qor id <file>                   the object id of a file, and whether it is a header or manifest
//   qor home [<root>]               the store root: <root>, else $MORVELIN_HOME, else $HOME/.morvelin
//
// Flags may stand anywhere; a flag directly before a word takes it as its
// value. Exit status: 0 success, 1 after a "REFUSED <CODE>: <message>" line
// on standard error, 2 on a usage error.
#include "qor/main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/home.hpp"
#include "core/ids.hpp"
#include "core/sha256.hpp"
#include "qor/local.hpp"
#include "core/version.hpp"

namespace qor {

namespace {

bool is_flag(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

int usage() {
  std::fputs("usage: see the header of qor/main.cpp\n", stderr);
  return 2;
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int cmd_version() {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "REFUSED IO_FAILED: read own binary: %s\n", os_error(errno).c_str());
    return 1;
  }
  morvelin_core::sha256::Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      std::fprintf(stderr, "REFUSED IO_FAILED: read own binary: %s\n", os_error(e).c_str());
      return 1;
    }
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  fmt::print("qor {} sha256:{}\n", morvelin_core::kVersion, morvelin_core::sha256::hex(h.finish()));
  return 0;
}

int cmd_home(std::optional<std::string_view> root) {
  auto p = morvelin_core::home::resolve(root);
  if (!p) return bail(p.error());
  fmt::print("{}\n", p->string());
  return 0;
}

int cmd_capabilities() {
  fmt::print("deliver/1\nensure/1\nget-range/1\nkeyed-roots/1\npressure/1\n");
  return 0;
}

}  // namespace

Split split_args(const std::vector<std::string>& args) {
  Split s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!is_flag(a)) {
      s.words.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    if (i + 1 < args.size() && !is_flag(args[i + 1])) {
      s.flags.emplace_back(std::move(name), args[i + 1]);
      ++i;
    } else {
      s.flags.emplace_back(std::move(name), "1");
    }
  }
  return s;
}

std::optional<std::string> flag(const Flags& flags, std::string_view name) {
  for (const auto& [k, v] : flags)
    if (k == name) return v;
  return std::nullopt;
}

bool flag_on(const Flags& flags, std::string_view name) { return flag(flags, name).has_value(); }

std::optional<std::uint64_t> parse_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::uint64_t flag_num(const Flags& flags, std::string_view name, std::uint64_t dflt) {
  auto v = flag(flags, name);
  if (!v) return dflt;
  return parse_u64(*v).value_or(dflt);
}

std::uint32_t flag_num32(const Flags& flags, std::string_view name, std::uint32_t dflt) {
  auto v = flag(flags, name);
  if (!v) return dflt;
  auto n = parse_u64(*v);
  if (!n || *n > UINT32_MAX) return dflt;
  return static_cast<std::uint32_t>(*n);
}

std::vector<std::string> flag_all(const Flags& flags, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : flags)
    if (k == name) out.push_back(v);
  return out;
}

int bail(const morvelin_core::err::Refusal& r) {
  std::string line = "REFUSED " + r.text() + "\n";
  int e = 0;
  write_all(STDERR_FILENO, line, e);
  return 1;
}

int write_cli(std::string_view bytes, const Flags& flags) {
  int e = 0;
  if (auto out = flag(flags, "out")) {
    int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !write_all(fd, bytes, e)) {
      if (fd < 0) e = errno;
      if (fd >= 0) ::close(fd);
      fmt::print(stderr, "{}: {}\n", *out, os_error(e));
      return 1;
    }
    if (::close(fd) != 0) {
      fmt::print(stderr, "{}: {}\n", *out, os_error(errno));
      return 1;
    }
    return 0;
  }
  std::fflush(stdout);
  if (!write_all(STDOUT_FILENO, bytes, e)) {
    fmt::print(stderr, "stdout: {}\n", os_error(e));
    return 1;
  }
  return 0;
}

std::uint64_t rss_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    // The second whitespace-separated token is the figure.
    std::size_t p = line.find_first_of(" \t");
    if (p == std::string::npos) return 0;
    p = line.find_first_not_of(" \t", p);
    if (p == std::string::npos) return 0;
    std::size_t e = line.find_first_of(" \t", p);
    return parse_u64(std::string_view(line).substr(p, e == std::string::npos ? std::string::npos : e - p))
        .value_or(0);
  }
  return 0;
}

std::vector<std::string> accept_printed_ids(std::vector<std::string> words) {
  for (auto& w : words)
    if (w.size() == 71 && w.starts_with("sha256:") && morvelin_core::ids::is_hex64(std::string_view(w).substr(7)))
      w.erase(0, 7);
  return words;
}

int main(const std::vector<std::string>& args) {
  Split s = split_args(args);
  std::vector<std::string> w = accept_printed_ids(std::move(s.words));
  const Flags& f = s.flags;
  (void)f;
  if (w.empty()) return usage();
  const std::size_t n = w.size();
  const std::string& w0 = w[0];
  if (n == 1) {
    if (w0 == "version") return cmd_version();
    if (w0 == "capabilities") return cmd_capabilities();
    if (w0 == "home") return cmd_home(std::nullopt);
  }
  if (n == 2) {
    if (w0 == "home") return cmd_home(w[1]);
    if (w0 == "id") return cmd_id(w[1]);
  }
  return usage();
}

}  // namespace qor
