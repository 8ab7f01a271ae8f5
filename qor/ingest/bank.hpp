// The reviewer's words over real carriers.
//
// `ingest bank <dialect> <converter>` fingerprints each --source carrier and
// banks it as a reviewed entry (measured on a real carrier) into the
// registry file --registry names, read first when it exists so that runs
// accumulate; with --source-profile it also banks a reviewed source profile
// that the planner is shown to accept. The file is replaced whole through a
// synced temporary, so a failed run leaves the previous registry as it was.
// `ingest inspect` prints what the ingest border sees in each carrier:
// geometry, key counts, dtypes, digests, evidence stamps, optionally the
// quantisation marker payloads, and the registry's verdict.
//
// Neither opens a store; the compiled-in registry is never changed.
#pragma once

#include <string_view>

#include "qor/main.hpp"

namespace qor::ingest {

int cmd_bank(std::string_view dialect, std::string_view converter, const Flags& flags);
int cmd_inspect(const Flags& flags);

Routes bank_routes();

}  // namespace qor::ingest
