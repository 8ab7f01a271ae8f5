// Whole-object reads: one verified blob copied into a caller's writer.
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/store/handle/store.hpp"
#include "core/store/handle/steps.hpp"

namespace morvelin_core::store {

using err::IoError;

err::Result<void> FileWriter::write(std::span<const std::byte> chunk) {
  if (!sys::write_all(fd_, chunk)) return sys::classify_io(step_, IoError::last());
  return {};
}

err::Result<std::uint64_t> Store::read_into_erased(std::string_view id, WriterRef writer, bool* rehashed) const {
  VerifiedFile vf = MV_TRY(open_verified_reporting(id));
  if (rehashed != nullptr) *rehashed = vf.rehashed;
  // One zero-filled buffer serves the whole copy, whatever the object's size.
  std::unique_ptr<std::byte[]> buf(new std::byte[kChunk]());
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = sys::read_retrying(vf.file.get(), std::span(buf.get(), kChunk));
    if (n < 0) return sys::classify_io("read object", IoError::last());
    if (n == 0) break;
    MV_TRY(writer.write(std::span<const std::byte>(buf.get(), static_cast<std::size_t>(n))));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

}  // namespace morvelin_core::store
