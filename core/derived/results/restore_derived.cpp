/*
 * Runs the caller's fetch between two registrations in the private root, the first without the
 * object and the second naming it, under one hold.
 */
#include "core/derived/results/restore_derived.hpp"

#include "core/derived/results/hooks.hpp"

namespace morvelin_core::durability {

err::Result<Restored> restore_derived(const store::Store& store, const meta::Meta& meta, std::string_view transaction,
                                      std::uint64_t epoch, const ids::ObjectRef& object,
                                      const std::function<err::Result<Restored>()>& fetch) {
  meta::Hold hold = MV_TRY(meta.acquire_hold(kRestoreHold));
  // The lambda confines the early returns of MV_TRY, so the explicit release below is reached
  // after a refusal too.
  auto result = [&]() -> err::Result<Restored> {
    MV_TRY(derived::retain_restore(store, meta, transaction, epoch, std::nullopt));
    const Restored fetched = MV_TRY(fetch());
    MV_TRY(derived::retain_restore(store, meta, transaction, epoch, object));
    return fetched;
  }();
  auto released = std::move(hold).release();
  if (result && !released) return std::unexpected(released.error());
  return result;
}

}  // namespace morvelin_core::durability
