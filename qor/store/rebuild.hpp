// qor's catalog rebuild: `store rebuild` recomputes the released-manifests
// projection from a filesystem census of the store under its recovery lock
// and may write it as rows (--rows) and into the store's own catalog
// (--sqlite), after moving aside, under names it prints, whatever stands at
// the catalog's name that no word takes. The catalog named by --sqlite must
// be the one of the store whose recovery lock the word holds: replacing
// another store's table would race that store's writers, which this lock
// does not stop.
//
// Exit status: 0 success, 1 after a "REFUSED" line, 2 after a usage line.
#pragma once

#include <string>

#include "qor/main.hpp"

namespace qor::repo {

int cmd_rebuild(const std::string& root, const Flags& flags);

Routes rebuild_routes();

}  // namespace qor::repo
