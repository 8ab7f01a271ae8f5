#include "core/transport/objects/decisions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::transport::decisions {

void record(const std::filesystem::path& root, std::string_view kind, std::string_view subject,
            std::string_view fields) {
  const std::filesystem::path logs = root / "logs";
  const std::filesystem::path path = logs / "transport.log";
  const owned::Owner owner = owned::of(root);
  (void)owned::make_dirs(logs, owner);
  struct ::stat st {};
  if (sys::path_stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kRotateAbove)
    (void)std::rename(path.c_str(), (logs / "transport.log.1").c_str());
  const sys::Stamp now = sys::wall_nanos();
  const auto secs = static_cast<std::uint64_t>(now / 1'000'000'000u);
  const auto millis = static_cast<std::uint32_t>((now % 1'000'000'000u) / 1'000'000u);
  const std::string line = fmt::format("{}.{:03} {} {} {}\n", secs, millis, err::one_line(kind),
                                       err::one_line(subject), err::one_line(fields));
  // Whatever the owner put at the name instead of a log (a FIFO, a link) is
  // left alone, never waited on: the line is only a record.
  const auto fd = sys::open_regular(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!fd) return;
  // A log that is not the owner's (a hard link to someone else's file) is
  // neither written nor given away.
  if (!owned::hand_over(fd->get(), owner)) return;
  (void)sys::write_all(fd->get(), line);
}

std::string object(const ids::ObjectRef& object) {
  return fmt::format("{} {}", std::string_view(object.sha256).substr(0, 16), object.length);
}

}  // namespace morvelin_core::transport::decisions
