// Copying one exact object from one store into another, verified on both
// sides.
#include "core/catalog/catalog.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::store {

using err::Code;

err::Result<Put> Store::transfer_object(const Store& dest, const ids::ObjectRef& ref) const {
  const auto length_differs = [&](std::uint64_t n, std::string_view side) {
    return err::refusef(Code::LENGTH_MISMATCH, "sha256:{} is {} bytes in the {} store, expected {}", ref.sha256, n,
                        side, ref.length);
  };
  if (auto record = dest.record_valid(ref.sha256)) {
    if (record->length != ref.length) return length_differs(record->length, "destination");
    return Put{ref.sha256, ref.length, false};
  }

  VerifiedFile source = MV_TRY(open_verified_reporting(ref.sha256));
  if (source.length != ref.length) return length_differs(source.length, "source");

  // Held from before the temporary exists until the admission returned, so
  // that collection of the destination never runs in between.
  auto guard = MV_TRY(catalog::WriterGuard::acquire(dest.root()));
  FdReader reader(source.file.get());
  // The destination hashes again as it copies, reports to its own
  // observer, syncs by its own class and checks the copy against `ref`.
  Verified copy = MV_TRY(dest.stream_verified(reader, ref, Fault{}, "put-"));
  source.file.reset();
  Put put = MV_TRY(dest.admit_verified(std::move(copy), Fault{}, std::nullopt));
  if (put.admitted) return put;

  // Another writer installed it first: the installed copy must be the one
  // asked for.
  VerifiedFile installed = MV_TRY(dest.open_verified_reporting(ref.sha256));
  if (installed.length != ref.length) return length_differs(installed.length, "destination");
  return put;
}

}  // namespace morvelin_core::store
