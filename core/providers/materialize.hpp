// Materialisation: a selection made present in the store under a source
// tree root. Every member is listed in the owner's root before any byte
// of it lands, objects the store already holds move nothing, a digest
// selected under several paths is downloaded once, and the rest go
// through the resumable downloads under the owner, so a call stopped by a
// failure, a cancellation or a kill is resumed by the next call for the
// same owner from its last checkpoint. Success finishes the tree root and
// discards the owner's partial downloads.
//
// The downloads run worker threads inside the call and join them before
// it returns; the progress observer is called from them. Everything else
// runs on the caller's thread, which holds the tree root's writer (the
// store's writer registration and the owner's lock) for the whole call.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/providers/pull.hpp"
#include "core/providers/resolve.hpp"
#include "core/roots/source_artifact.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"
#include "core/transport/engine/source_download.hpp"

namespace morvelin_core::providers {

// The fetch session a materialisation plans under.
inline constexpr std::string_view kSelectedSession = "selected-source";

struct Materialized {
  source_artifact::TreeRoot root;
  std::vector<Pulled> members;  // in resolution order
};

// Makes every member of `selection` present under `owner`'s tree root.
// Refusals: those of the manifest (COUNT_CAP, LENGTH_MISMATCH,
// MISSING_FIELD, the seal's), of the roster check and the writer, of the
// plan and its grants, of the downloads (transport::prefix::fetch_sources)
// and of the landing and finishing of the root. Partial downloads stay
// under the owner after a refusal.
err::Result<Materialized> materialize_selected_with_options(
    const store::Store& store, std::string_view owner, const Resolution& selection,
    const transport::policy::SourcePolicy& policy, const transport::hub::CredentialProvider& credential,
    const transport::ledger::Deadline& deadline, const transport::prefix::DownloadProgress& progress,
    const transport::prefix::SourceDownload& options);

}  // namespace morvelin_core::providers
