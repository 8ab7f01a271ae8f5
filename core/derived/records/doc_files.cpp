/*
 * Carries out the file steps of the derived documents and turns each failure into a refusal under
 * the caller's label. A document is published by filling a temporary and renaming it over the
 * final name, so a reader finds either the old content or the new; sync_dir then makes the rename
 * last. On the reading side a missing file or directory is an empty result, not an error.
 */
#include "core/derived/records/doc_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvelin_core::derived::doc_files {

namespace fs = std::filesystem;
using err::Code;
using err::IoError;

std::unexpected<err::Refusal> io(std::string_view label, const IoError& e) {
  return err::refusef(Code::IO_FAILED, "{}: {}", label, e.text());
}

std::unexpected<err::Refusal> io_last(std::string_view label) { return io(label, IoError::last()); }

err::Result<std::optional<sys::Fd>> open_regular(std::string_view label, const fs::path& p) {
  const auto not_regular = [&] {
    return err::refusef(Code::IO_FAILED, "{}: {} is not a regular file", label, sys::show(p));
  };
  // O_NONBLOCK keeps the open from waiting on a FIFO at this name, which the fstat below then
  // turns away. O_NOFOLLOW makes a link in the last component fail with ELOOP.
  sys::Fd fd = sys::open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.valid()) {
    const IoError e = IoError::last();
    if (e.os_code == ENOENT) return std::optional<sys::Fd>();
    if (e.os_code == ELOOP) return not_regular();
    return io(label, e);
  }
  struct ::stat st;
  if (::fstat(fd.get(), &st) != 0) return io_last(label);
  if (!S_ISREG(st.st_mode)) return not_regular();
  return std::optional<sys::Fd>(std::move(fd));
}

err::Result<void> replace_file(std::string_view label, const fs::path& temp, const fs::path& final_path,
                               std::string_view bytes, bool sync, const owned::Owner& owner) {
  sys::Fd fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return io_last(label);
  if (auto handed = owned::hand_over(fd.get(), owner); !handed) return io(label, handed.error());
  if (!sys::write_all(fd.get(), bytes)) return io_last(label);
  // The sync comes before the rename; the other way round, a crash could leave the final name on
  // content that never reached the disk.
  if (sync && sys::sync_file(fd.get(), temp) != 0) return io_last(label);
  fd.reset();
  if (sys::path_rename(temp.c_str(), final_path.c_str()) != 0) return io_last(label);
  return {};
}

err::Result<std::vector<std::string>> entries(std::string_view label, const fs::path& dir) {
  auto stream = sys::DirStream::open(dir);
  if (!stream) {
    if (stream.error().os_code == ENOENT) return std::vector<std::string>();
    return io(label, stream.error());
  }
  auto names = stream->names();
  if (!names) return io(label, names.error());
  return std::move(*names);
}

err::Result<void> sync_dir(std::string_view label, const fs::path& dir) {
  sys::Fd fd = sys::open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.valid() || sys::sync_dir_fd(fd.get(), dir) != 0) return io_last(label);
  return {};
}

}  // namespace morvelin_core::derived::doc_files
