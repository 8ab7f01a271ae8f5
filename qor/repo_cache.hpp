// qor's repository-cache words: `repo-cache admit` takes one object from a
// shared repository object cache into a store, proven against its name;
// `repo-cache backfill` copies one object from a store into a cache. Both
// name the cache root directly (a relative one is taken from the current
// directory) and print one status line, {"status":"<outcome>"}, with exit
// status 0 for every outcome, "missing" and "corrupt" included: the line is
// the answer. Only refusals (bad object words, a store that does not open,
// a cache root that is or overlaps the store) print a refusal line and
// return 1.
#pragma once

#include <string>

#include "qor/main.hpp"

namespace qor {

int cmd_repo_cache_admit(const std::string& cache, const std::string& root, const std::string& kind,
                         const std::string& sha256, const std::string& length);
int cmd_repo_cache_backfill(const std::string& cache, const std::string& root, const std::string& kind,
                            const std::string& sha256, const std::string& length);

Routes repo_cache_routes();

}  // namespace qor
