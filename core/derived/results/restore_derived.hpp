// Bringing one recovery object of a derived transaction back into the
// store: the restore is registered in the transaction's private root before
// anything moves (so a fenced or closed transaction fetches nothing), the
// caller's fetch runs under a hold of its own, and the restored object is
// then held by that root. The hold lives exactly for the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

inline constexpr std::string_view kRestoreHold = "derived-checkpoint-restore";

struct Restored {
  std::uint64_t moved = 0;  // bytes transferred
  bool held = false;        // the store held the object already
  bool operator==(const Restored&) const = default;
};

// The first refusal of the two registrations and the fetch (a refusal of
// the fetch skips the second registration); else the hold's release
// refusal; else what the fetch reported.
err::Result<Restored> restore_derived(const store::Store& store, const meta::Meta& meta, std::string_view transaction,
                                      std::uint64_t epoch, const ids::ObjectRef& object,
                                      const std::function<err::Result<Restored>()>& fetch);

}  // namespace morvelin_core::durability
