/*
 * Prints a file's object id and length, then tries its bytes as a header and, failing that, as a
 * manifest. The whole file is read into memory first, and both parsers work on that one buffer.
 */
#include "qor/local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/canon.hpp"
#include "core/header.hpp"
#include "core/ids.hpp"
#include "core/manifest.hpp"

namespace qor {

namespace {

// Reads a whole file; on failure returns the errno.
std::expected<std::vector<std::uint8_t>, int> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace

int cmd_id(const std::string& path) {
  auto bytes = read_whole(path);
  if (!bytes) {
    fmt::print(stderr, "{}: {} (os error {})\n", path, std::strerror(bytes.error()), bytes.error());
    return 1;
  }
  fmt::print("object_id: {}\nlength:    {}\n", morvelin_core::ids::object_id(*bytes), bytes->size());
  // The header's parse error is kept for the last line of the report: when the manifest parse
  // fails too, this is the reason printed, and the status is still 0 because the id was given.
  auto header = morvelin_core::header::Header::parse(*bytes);
  if (header) {
    fmt::print("kind:      vasktensors/1 header\nschema:    {}\ntensors:   {}\n", header->tensor_schema_digest(),
               header->tensor_count());
    auto diag = header->diagnostic_value();
    if (!diag) {
      // bail writes straight to the standard error descriptor, so the buffered report lines are
      // pushed out first to come before the refusal.
      std::fflush(stdout);
      return bail(diag.error());
    }
    fmt::print("pretty:\n{}\n", morvelin_core::canon::pretty(*diag));
    return 0;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto m = morvelin_core::manifest::Manifest::parse(text)) {
    fmt::print("kind:      manifest\nmanifest_id: {}\n", m->manifest_id());
    return 0;
  }
  fmt::print("kind:      NOT a morvelin document — {}\n", header.error().text());
  return 0;
}

}  // namespace qor
