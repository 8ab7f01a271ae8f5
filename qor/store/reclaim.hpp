// qor's reclaim words: `reclaim usage` reports what each repository root
// would free against the store's disk budget, `reclaim plan` chooses the
// roots to drop for a number of bytes (and may write the plan document),
// `reclaim run` carries a written plan out under the operator's assurance
// of an upstream copy, optionally demoting the freed objects into the
// bound repository cache first.
//
// Exit status: 0 success, 1 after a "REFUSED <CODE>: <message>" line, 2
// after a usage line. `usage` and `plan` take no lock and read a snapshot;
// `run` serialises through the recovery lock inside the core.
#pragma once

#include <cstddef>
#include <string>

#include "qor/main.hpp"

namespace qor::repo {

// The cap of a repository-rows file as `reclaim usage --keep` and
// `--candidates` read it (a line of at most 16 KiB per repository); the
// words that write rows of repositories refuse to write more.
inline constexpr std::size_t kRowsCap = 67'108'864;

int cmd_reclaim_usage(const std::string& root, const Flags& flags);
int cmd_reclaim_plan(const std::string& root, const Flags& flags);
int cmd_reclaim_run(const std::string& root, const Flags& flags);

Routes reclaim_routes();

}  // namespace qor::repo
