// qor's repository-cache words: `repo-cache admit` takes one object from a
// shared repository object cache into a store, proven against its name;
// `repo-cache backfill` copies one object from a store into a cache. Both
// name the cache root directly (a relative one is taken from the current
// directory) and print one status line, {"status":"<outcome>"}, with exit
// status 0 for every outcome, "missing" and "corrupt" included: the line is
// the answer. Only refusals (bad object words, a store that does not open,
// a cache root that is or overlaps the store) print a refusal line and
// return 1.
//
// The journal words read a durability journal kept in a cache: `chain`
// lists its links; `resume` restores into a store what a conversion's chain
// proves durable, and its journal snapshot; `restore` restores a whole
// checkpoint. Both restores use the cache the store is bound to and end 1
// when the cache did not hold every declared object (what it held stays).
#pragma once

#include <string>

#include "core/ingest/journal/restore.hpp"
#include "qor/main.hpp"

namespace qor {

int cmd_repo_cache_admit(const std::string& cache, const std::string& root, const std::string& kind,
                         const std::string& sha256, const std::string& length);
int cmd_repo_cache_backfill(const std::string& cache, const std::string& root, const std::string& kind,
                            const std::string& sha256, const std::string& length);

int cmd_repo_cache_chain(const std::string& cache, const std::string& sha256, const std::string& length);
int cmd_repo_cache_resume(const std::string& root, const std::string& sha256, const std::string& length,
                          const Flags& flags);
int cmd_repo_cache_restore(const std::string& root, const std::string& sha256, const std::string& length,
                           const Flags& flags);
// The three lines of a restore report, then "complete" (status 0) or the
// OBJECT_ABSENT refusal line (status 1).
int print_restore(const morvelin_core::durability::RestoreReport& report);

Routes repo_cache_routes();

}  // namespace qor
