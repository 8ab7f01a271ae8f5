// Keeping a durability chain alive for an ingest session: the chain's own
// documents (links and progress documents) are ordinary blobs that nothing
// else names, so a resumed conversion records them as candidates of its
// session and collection holds them for as long as the session exists.
// It lives here, above the journal, because the session record is an
// ingest document.
#pragma once

#include <string_view>

#include "core/base/values/err.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::durability {

// Names every document of the chain ending at `head` as a candidate of the
// ingest session `session` under the store's root. Refusals of the chain
// walk or of the session record pass through; on a refusal the record is
// left as it was.
err::Result<void> retain_local_chain(const store::Store& store, const ObjectRef& head, std::string_view session);

}  // namespace morvelin_core::durability
