/*
 * Lists the documents of a chain from the local store, then names them as the session's
 * candidates; a refused listing names nothing.
 */
#include "core/ingest/journal/retain_chain.hpp"

#include <vector>

#include "core/roots/ingest_session.hpp"

namespace morvelin_core::durability {

err::Result<void> retain_local_chain(const store::Store& store, const ObjectRef& head, std::string_view session) {
  const std::vector<ObjectRef> documents = MV_TRY(local_documents(store, head));
  return ingest::transaction::name_candidates(store.root(), session, documents);
}

}  // namespace morvelin_core::durability
