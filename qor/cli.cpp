/*
 * Answers one word, `version`, by printing the version constant and the SHA-256 of the executable
 * that is running; any other argument list gets the usage line on stderr and status 2, with
 * nothing on stdout.
 */
#include "qor/cli.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/sha256.hpp"
#include <string_view>

namespace qor {

namespace {
constexpr std::string_view kVersion = "0.3.84";

// The digest of the running executable, so a version line names the exact build.
std::string self_digest() {
  // Hashing goes through one 1 MiB buffer, so the binary is not held whole; if it cannot be opened
  // the digest reads "unknown".
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  morvelin_core::sha256::Sha256 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return morvelin_core::sha256::hex(h.finish());
}

int usage() {
  std::fprintf(stderr, "usage: qor version\n");
  return 2;
}
}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("qor %.*s sha256:%s\n", static_cast<int>(kVersion.size()), kVersion.data(),
                self_digest().c_str());
    return 0;
  }
  return usage();
}

}  // namespace qor
