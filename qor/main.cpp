// qor — the command line of the Morvelin store.
//
// usage: qor <words…> [--flag value]…
//   qor version                     this build's version and the digest of its executable
//   qor capabilities                the protocol capabilities this build speaks
//   qor registry                    the compiled-in encoding seeds, their spec ids and vectors
//   qor home [<root>]               the store root: <root>, else $MORVELIN_HOME, else $HOME/.morvelin
//   qor id <file>                   the object id of a file, and whether it is a header or manifest
//
//   qor store init|info|ensure [<root>] [--repo-cache <dir> | --no-repo-cache]
//                                   [--disk-budget <bytes> | --no-disk-budget]
//                                   create, open or ensure a store, bind it, report it
//   qor store prepare-readers [<root>]        open a store to reader processes of other users
//   qor store complete-vasktensors [<root>]   manifests whose whole checkpoint is present and verified
//   qor store admit-file <root> blob|manifest <sha256> <length> <file>
//                                   admit a file only if it is exactly that object
//   qor reap <root>                 remove temporaries that no live writer holds
//   qor scrub <root> [--rate <fraction>] [--pass <n>]
//                                   re-verify the store's blobs, rehashing a sample
//   qor bench-store <root> [--size <bytes>] [--small <count>]
//                                   measure the store's write, read and rehash speeds
//
//   qor get <root> <sha256> [--out <file>|-] [--range <off>:<len>]
//                                   read an object back, verified
//   qor put <root> <file> [--expect <sha256> --expect-length <n>] [--fault <point> [--ready <file>]]
//                                   store a file as a blob
//   qor fill <root> <list> [--slow-ms <n>] [--fault <point> [--ready <file>]]
//                                   store each "<sha256> <length> <path>" line of a list
//   qor contains <root> <sha256>    whether a blob is present and its record valid
//   qor verify <root> <sha256>      verify one blob, removing it when corrupt
//
//   qor cbor check|encode|decode <file> [--out <file>]
//                                   inspect a header, or convert it to and from its diagnostic JSON
//   qor cbor plant <file> asset-logical-digest|anchor-length [--out <file>]
//                                   write a deliberately falsified header
//   qor config canonicalize <file> --out <file>
//                                   a config JSON object in its canonical form
//
// Object ids may be given bare or as printed ("sha256:" and 64 hex digits).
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
#include "core/registry.hpp"
#include "core/sha256.hpp"
#include "core/version.hpp"
#include "qor/admin.hpp"
#include "qor/cbor.hpp"
#include "qor/local.hpp"

namespace qor {

namespace {

bool is_flag(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }

int usage() {
  std::fputs("usage: see the header of qor/main.cpp\n", stderr);
  return 2;
}

}  // namespace

bool write_fd_all(int fd, std::string_view bytes, int& err) {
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

namespace {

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

int cmd_registry() {
  const auto seeds = morvelin_core::registry::seeds();
  fmt::print("platform namespace: {} seed specs (identity = digest; names are aliases)\n", seeds.size());
  for (const auto& seed : seeds) {
    std::vector<std::string> roles;
    for (const auto& [name, role] : seed.spec.roles) roles.push_back(name);
    auto vectors = seed.spec.require_executable();
    const std::string tail =
        vectors ? fmt::format("vectors={}", vectors->id())
                : fmt::format("VECTORLESS ({} — store/inspect only)", vectors.error().code);
    fmt::print("  {:<28} {}  roles={} {}\n", seed.alias, seed.spec.object_id(), morvelin_core::err::debug_list(roles),
               tail);
  }
  return 0;
}

int cmd_capabilities() {
  fmt::print("deliver/1\nensure/1\nget-range/1\nkeyed-roots/1\npressure/1\n");
  return 0;
}

}  // namespace

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

std::expected<std::vector<std::uint8_t>, int> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

morvelin_core::store::Fault fault_of(const Flags& flags) {
  morvelin_core::store::Fault fault;
  fault.armed = flag(flags, "fault");
  if (auto ready = flag(flags, "ready")) fault.ready = std::filesystem::path(*ready);
  return fault;
}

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
  write_fd_all(STDERR_FILENO, line, e);
  return 1;
}

int write_cli(std::string_view bytes, const Flags& flags) {
  int e = 0;
  if (auto out = flag(flags, "out")) {
    int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !write_fd_all(fd, bytes, e)) {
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
  if (!write_fd_all(STDOUT_FILENO, bytes, e)) {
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
  const std::vector<std::string> w = accept_printed_ids(std::move(s.words));
  const Flags& f = s.flags;
  if (w.empty()) return usage();
  const std::size_t n = w.size();
  const std::string& w0 = w[0];
  const std::string none;
  const std::string& w1 = n > 1 ? w[1] : none;
  const bool store_verb = w0 == "store" && (w1 == "init" || w1 == "info" || w1 == "ensure");
  const bool cbor_mode = w0 == "cbor" && (w1 == "check" || w1 == "encode" || w1 == "decode");
  switch (n) {
    case 1:
      if (w0 == "home") return cmd_home(std::nullopt);
      if (w0 == "version") return cmd_version();
      if (w0 == "registry") return cmd_registry();
      if (w0 == "capabilities") return cmd_capabilities();
      break;
    case 2:
      if (w0 == "home") return cmd_home(w1);
      if (w0 == "id") return cmd_id(w1);
      if (w0 == "reap") return cmd_reap(w1);
      if (w0 == "scrub") return cmd_scrub(w1, f);
      if (w0 == "bench-store") return cmd_bench_store(w1, f);
      if (store_verb) return cmd_store_default(w1, f);
      if (w0 == "store" && w1 == "prepare-readers") return cmd_store_prepare_readers(std::nullopt);
      if (w0 == "store" && w1 == "complete-vasktensors") return cmd_store_complete_vasktensors(std::nullopt);
      break;
    case 3:
      if (w0 == "get") return cmd_get(w[1], w[2], f);
      if (w0 == "put") return cmd_put(w[1], w[2], f);
      if (w0 == "fill") return cmd_fill(w[1], w[2], f);
      if (w0 == "verify") return cmd_verify_object(w[1], w[2], f);
      if (w0 == "contains") return cmd_contains(w[1], w[2]);
      if (store_verb) return cmd_store(w[2], w1, f);
      if (w0 == "store" && w1 == "prepare-readers") return cmd_store_prepare_readers(w[2]);
      if (w0 == "store" && w1 == "complete-vasktensors") return cmd_store_complete_vasktensors(w[2]);
      if (cbor_mode) return cmd_cbor(w1, w[2], f);
      if (w0 == "config" && w1 == "canonicalize") return cmd_config_canonicalize(w[2], f);
      break;
    case 4:
      if (w0 == "cbor" && w1 == "plant") return cmd_cbor_plant(w[2], w[3], f);
      break;
    case 7:
      if (w0 == "store" && w1 == "admit-file") return cmd_store_admit_file(w[2], w[3], w[4], w[5], w[6]);
      break;
    default:
      break;
  }
  return usage();
}

}  // namespace qor
