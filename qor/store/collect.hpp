// qor's collection words: `gc` collects a store root (or, with --dry-run,
// only measures what a collection would remove) and reports it; `gc holds`
// writes every key a live holder keeps; `gc plan` lists, removing nothing,
// the keys a collection would remove given such a holds file; `gc headers`
// lists the VaskTensors header objects that repository checkpoints name.
//
// Every handler returns the exit status: 0 success, 1 after a "REFUSED
// <CODE>: <message>" line on standard error, 2 after a usage line. `gc` and
// `gc plan` hold the store's recovery lock exclusively while they work (and
// are refused while a writer or hold lives); `gc holds` and `gc headers`
// take no lock, so what they write is a snapshot.
#pragma once

#include <string>

#include "qor/main.hpp"

namespace qor::repo {

int cmd_gc(const std::string& root, const Flags& flags);
int cmd_gc_plan(const std::string& root, const Flags& flags);
int cmd_gc_holds(const std::string& root, const Flags& flags);
int cmd_gc_headers(const std::string& root, const Flags& flags);

// The words above, for the routing table.
Routes gc_routes();

}  // namespace qor::repo
