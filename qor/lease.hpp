// A read lease on one stored object, as the streaming `get` takes it: a
// "read" hold of the store's metadata (collection and repository
// maintenance wait while it lives) and the object's verified descriptor,
// pinned at acquisition, through which every later read goes, so that a
// file replaced or removed after the verification can never leak other
// bytes into the stream.
//
// Move-only; owned by one thread. Release it exactly once with
// `std::move(lease).release()`; a lease dropped unreleased closes its
// descriptor and leaves its hold's marker to the reaper (the hold prints
// its DEGRADED line).
#pragma once

#include <cstdint>
#include <span>

#include "core/err.hpp"
#include "core/ids.hpp"
#include "core/meta.hpp"
#include "core/store.hpp"

namespace qor {

class ReadLease {
 public:
  // Takes the hold, then opens the object verified and checks its length
  // against `ref`: LENGTH_MISMATCH "{id}: the pinned verified descriptor
  // carries {measured} bytes, the reference claims {claimed}". The refusals
  // of the hold and of the verified open pass through. On any refusal the
  // hold is released again.
  static morvelin_core::err::Result<ReadLease> acquire(const morvelin_core::store::Store& store,
                                                       const morvelin_core::meta::Meta& meta,
                                                       morvelin_core::ids::ObjectRef ref);

  // Exactly `buf.size()` bytes from `offset` of the pinned file: RANGE_BOUNDS
  // for a range outside the object, SHORT_READ when the file ends early (it
  // was truncated after the verification), else a classified "read object".
  morvelin_core::err::Result<void> read_into(std::uint64_t offset, std::span<std::byte> buf) const;

  const morvelin_core::ids::ObjectRef& ref() const noexcept { return ref_; }

  // Ends the hold and closes the descriptor; the hold's release result.
  morvelin_core::err::Result<void> release() &&;

 private:
  ReadLease(morvelin_core::meta::Hold hold, morvelin_core::store::Fd file, morvelin_core::ids::ObjectRef ref)
      : hold_(std::move(hold)), file_(std::move(file)), ref_(std::move(ref)) {}

  morvelin_core::meta::Hold hold_;
  morvelin_core::store::Fd file_;
  morvelin_core::ids::ObjectRef ref_;
};

}  // namespace qor
