// Recording source custody: a host that handed some of a preparation's
// journalled segment objects to an outside custodian says so here, and
// from then on collection no longer keeps their local copies for the
// session (the census counts them instead). The record `custody.json` of
// the session directory only grows, and only names objects that the
// operation's conversion journals name at the same length. Reading the
// record and gathering live custody are in the repository layer
// (core/repository/census/custody.hpp), where the census reads them.
//
// No lock: `record` reads, merges and replaces the whole document, so
// callers serialise the `record` calls of one operation. Readers see the
// old document or the new one, never a mixture.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/repository/census/custody.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::custody {

// Adds `objects` with `evidence` to the operation's custody; an object
// already recorded keeps its first evidence. In order: the model-source
// operation id check (KEY_GRAMMAR); KEY_GRAMMAR "custody evidence is 1..=1024 printable
// ASCII bytes without spaces"; ROOT_ABSENT "source custody names no live
// session"; the journals' and the current record's refusals;
// OBJECT_ID_MISMATCH "sha256:{hex} is not an object this operation's
// conversion journal names", or for a digest it names at another length
// "sha256:{hex} at {n} B is not an object this operation's conversion
// journal names, which names it at {m} B"; LENGTH_MISMATCH "sha256:{hex}: the custody
// record holds it at {n} B, this operation's conversion journal now names
// it at {m} B"; SIZE_CAP "source custody exceeds its document
// bound"; IO_FAILED "source custody {create|write|rename}: {os}" (the
// temporary removed); the directory sync's refusal (after the rename).
err::Result<void> record(const store::Store& store, std::string_view operation,
                         std::span<const ids::ObjectRef> objects, std::string_view evidence);

// The operation's custody, after the name check.
err::Result<Custody> read(const std::filesystem::path& root, std::string_view operation);

// The segment objects the operation's journals name, after the name check.
err::Result<std::vector<ids::ObjectRef>> journalled(const std::filesystem::path& root, std::string_view operation);

}  // namespace morvelin_core::ingest::custody
