// The liveness ledger of the background cache writers: the repository
// layer's pool judges its stillness through the `repo_cache::Liveness`
// interface, and this adapter gives it a transport ledger, so that the
// pool's waits follow the same rules as every other wait of a transfer.
#pragma once

#include "core/repository/cache/backfills.hpp"
#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::transport::ledger {

// Fresh ledgers of `resolution` (5 s unless a caller says otherwise).
repo_cache::LivenessFactory backfill_liveness(Duration resolution = Ledger::kDefaultResolution);

}  // namespace morvelin_core::transport::ledger
