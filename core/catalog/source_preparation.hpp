// The catalog's record of model-source preparations: which request an
// operation id is bound to, whether it is still open or prepared, and the
// manifest each result slot produced. It makes a preparation idempotent per
// operation id: a repeated request gets its committed results back, another
// request under a used id is refused, a released one leaves no row.
//
// Each preparation is also a catalog operation of the org "_morvelin" named
// "model-source-preparation"; deleting that operation deletes the
// preparation and its results by the foreign keys. Every call runs on a
// fresh connection; the claimed operation keeps a second writer away.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/catalog/catalog.hpp"

namespace morvelin_core::catalog {

inline constexpr std::string_view kSourceOrg = "_morvelin";
inline constexpr std::string_view kSourceOperationName = "model-source-preparation";

// KEY_GRAMMAR unless `id` is 1..=128 bytes of the ASCII name grammar and
// one ordinary path segment (no "/", neither "." nor "..").
err::Result<void> source_operation_id(std::string_view id);

struct SourcePreparationResult {
  std::string slot;
  std::string profile;
  std::string manifest_sha256;  // 64 lowercase hex
  std::uint64_t manifest_length = 0;
  bool operator==(const SourcePreparationResult&) const = default;
};

// What beginning finds: the open preparation with the registration that
// owns its operation, or the committed results (no registration kept).
struct SourceOpen {
  WriterGuard guard;
};
struct SourcePrepared {
  std::vector<SourcePreparationResult> results;
};
using SourcePreparation = std::variant<SourceOpen, SourcePrepared>;

// One roster row: operation id, request digest, state, and the joined
// operation's org and name (none without an operation row).
struct SourceOperationRow {
  std::string operation_id, request_digest, state;
  std::optional<std::string> org, name;
  static SourceOperationRow read(const Statement& stmt);
  // The id, or DURABILITY_UNPROVEN "source preparation has missing or
  // conflicting operation identity/state" (after the id and digest checks).
  err::Result<std::string> validated() const;
};

// Claims the operation (created when `create`) and binds it to `request`:
// TRANSACTION_CONFLICT "same model-source operation id binds a different
// request"; ROOT_ABSENT "source preparation is no longer retained" without
// a row and without `create`; the claim's STORE_BUSY and ROOT_ABSENT.
err::Result<SourcePreparation> begin_source_preparation(const Catalog& catalog, std::string_view id,
                                                        std::string_view request, bool create);
// Records the results (sorted uniquely by slot) and the state "prepared" in
// one transaction: MISSING_FIELD, SORT_ORDER, KEY_GRAMMAR, MALFORMED_DIGEST,
// LENGTH_MISMATCH before the catalog is touched; TRANSACTION_CONFLICT
// "source preparation changed before result commit".
err::Result<void> commit_source_preparation(const Catalog& catalog, std::string_view id, std::string_view request,
                                            const std::vector<SourcePreparationResult>& results);
err::Result<std::vector<SourcePreparationResult>> source_preparation_results(const Catalog& catalog,
                                                                             std::string_view id);
// The ids of every preparation, ordered; one bad row refuses the listing.
err::Result<std::vector<std::string>> model_source_operations(const Catalog& catalog);
// Ends a preparation: claims its operation, runs `remove` (the caller's
// removal of the preparation's session directory; a refusal stops the
// release with the operation still open) and completes the operation. An
// id the catalog does not hold is released at once.
err::Result<void> release_source_preparation(const Catalog& catalog, std::string_view id,
                                             const std::function<err::Result<void>()>& remove);

}  // namespace morvelin_core::catalog
