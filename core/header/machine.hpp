// Machine results: the capability decision and the fit verdict as canonical
// JSON objects for programs rather than people.
//
// Every key is always present (empty text, empty array or zero where a
// verdict has nothing to say), so a consumer never tests for absence. The
// conformance corpus freezes capability results and re-checks their key
// set with `check_surface`.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding/capability.hpp"
#include "core/base/values/err.hpp"
#include "core/header/fit.hpp"

namespace morvelin_core::machine {

// The largest machine result `document_keys` reads, in bytes.
inline constexpr std::size_t kByteCap = 67'108'864;

// The one known machine surface and its keys, in canonical order.
inline constexpr std::string_view kCapabilitySurface = "machine_capability";
inline constexpr std::string_view kCapabilityKeys[] = {
    "admitted", "code", "device", "encoding", "implementation",
    "note",     "qualified_devices", "reason", "vectors"};

// The capability decision: "admitted" when `record` is given (its
// implementation, note and "sha256:" vectors id are then written), else
// "code" "CAPABILITY_UNQUALIFIED" with the caller's `reason`. The caller
// decides `reason` and `qualified_devices`; they are written as given
// ("reason" only when not admitted). Never fails.
std::string capability_json(const capability::CapabilityRecord* record, std::string_view encoding,
                            std::string_view device, std::string_view reason,
                            std::span<const std::string> qualified_devices);

// The fit verdict under `custody`: "code", "component", "custody",
// "detail" (Fit::text), "device", "encoding", "ignored", "key" and
// "routes" ({"decoded_float", "encoded_gemm", "verbatim"}). Never fails.
std::string fit_json(const fit::Fit& fit, fit::Custody custody);

// The top-level keys of a canonical JSON object, in document order: the
// canonical reader's refusals (64 MiB cap), then UNKNOWN_FORMAT "a machine
// result is a JSON object, got {kind}" for any other value.
err::Result<std::vector<std::string>> document_keys(std::string_view bytes);

// Nothing when `bytes` is a machine result of `kind` (exactly the surface's
// keys, in order; values are not checked). UNKNOWN_FORMAT "{kind:?} is not
// a machine result: {surfaces}" for an unknown kind (before the bytes are
// read), `document_keys`' refusals, UNKNOWN_FIELD "{kind} keys {keys}
// differ from {expected}".
err::Result<void> check_surface(std::string_view kind, std::string_view bytes);

}  // namespace morvelin_core::machine
