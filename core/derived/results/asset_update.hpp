// Changing the model assets of a stored checkpoint without touching its
// tensors: a new header (only its asset list replaced) and a new manifest
// naming only that header are stored beside the old ones, which stay.
//
// Assets are shared by reference: no asset byte is read or copied. Every
// asset segment the result names must be a present, recorded object of its
// length, checked before the header is stored, and both operations hold a
// writer registration until their manifest is stored, so collection cannot
// take a segment between the check and the new manifest that keeps it.
//
// Safe on any thread; no state between calls.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::asset_update {

struct Copy {
  std::string name, source_path, media_type;
};
struct Inherit {
  std::string name, source_name;
};
struct Drop {
  std::string name;
};
using Edit = std::variant<Copy, Inherit, Drop>;

struct ResultSnapshot {
  ids::ObjectRef header;
  ids::ObjectRef manifest;
  bool operator==(const ResultSnapshot&) const = default;
};

// Applies `edits` in order to the checkpoint of `manifest`: a copy makes an
// ordinary file of its manifest an asset, an inherit copies an asset as the
// header had it before any edit, a drop removes one (absent is fine).
// Refusals: ATTACHMENT_CARDINALITY "asset update source has no VaskTensors
// header"; MISSING_FIELD "asset name and media_type are required";
// OBJECT_ABSENT "asset source {} is absent from the source manifest";
// WRONG_TYPE / UNKNOWN_FIELD for a header or newer entry; OBJECT_CORRUPT
// "asset source {} is not verified: {}; <Store::kRecordRemedy>"; LENGTH_MISMATCH "asset source {}
// record length differs"; OBJECT_ABSENT "source asset {} is absent"; the
// reads', the header's and the store's.
err::Result<ResultSnapshot> update(const store::Store& store, const ids::ObjectRef& manifest,
                                   const std::vector<Edit>& edits);

// Copies the assets `names` of the source checkpoint into the target's
// header. Refusals: ATTACHMENT_CARDINALITY "asset inheritance target/source
// has no VaskTensors header"; OBJECT_ABSENT "source asset {} is absent";
// for each copied segment, OBJECT_ABSENT "inherited asset segment {} is
// absent" or OBJECT_CORRUPT "inherited asset segment {} is not verified:
// {}; <Store::kRecordRemedy>" or LENGTH_MISMATCH "inherited asset segment {} record length
// differs"; the reads', the header's and the store's.
err::Result<ResultSnapshot> inherit(const store::Store& store, const ids::ObjectRef& target,
                                    const ids::ObjectRef& source, const std::vector<std::string>& names);

}  // namespace morvelin_core::asset_update
