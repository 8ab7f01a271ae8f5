/*
 * Pins one verified object for reading: acquire takes the metadata hold, opens the object and
 * checks its length, read_into serves ranges from that one descriptor, and release gives up both.
 * The reference's length, proven equal to the file's at acquisition, is the bound for every later
 * range check.
 */
#include "qor/lease.hpp"

#include <unistd.h>

#include <cerrno>

namespace qor {

namespace err = morvelin_core::err;
using err::Code;

err::Result<ReadLease> ReadLease::acquire(const morvelin_core::store::Store& store,
                                          const morvelin_core::meta::Meta& meta, morvelin_core::ids::ObjectRef ref) {
  morvelin_core::meta::Hold hold = MV_TRY(meta.acquire_hold("read"));
  auto file = store.open_verified_reporting(ref.sha256);
  // Both refusal paths release the hold by hand, because one merely dropped would leave its marker
  // to the reaper.
  if (!file) {
    (void)std::move(hold).release();
    return std::unexpected(std::move(file.error()));
  }
  if (file->length != ref.length) {
    (void)std::move(hold).release();
    return err::refusef(Code::LENGTH_MISMATCH, "{}: the pinned verified descriptor carries {} bytes, the reference "
                        "claims {}", ref.id(), file->length, ref.length);
  }
  return ReadLease(std::move(hold), std::move(*file).into_file(), std::move(ref));
}

err::Result<void> ReadLease::read_into(std::uint64_t offset, std::span<std::byte> buf) const {
  std::uint64_t end;
  // The sum is checked for wrapping first: offset 2^64-1 with 2 bytes would wrap to 1 and pass the
  // length test. An empty buffer at offset == length is in range and reads nothing.
  if (__builtin_add_overflow(offset, buf.size(), &end) || end > ref_.length)
    return err::refusef(Code::RANGE_BOUNDS, "{}: {} bytes at offset {} leave the object of {} bytes", ref_.id(),
                        buf.size(), offset, ref_.length);
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(file_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return morvelin_core::store::classify_io("read object", err::IoError::last());
    }
    if (n == 0)
      return err::refusef(Code::SHORT_READ, "{}: the pinned file ended at {} of {} bytes", ref_.id(), offset + done,
                          ref_.length);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

err::Result<void> ReadLease::release() && {
  // The local closes the descriptor on return, after the hold's release has run and whether or not
  // it succeeded.
  morvelin_core::store::Fd closing = std::move(file_);
  return std::move(hold_).release();
}

}  // namespace qor
