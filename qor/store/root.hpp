// qor's local store and object words: they work on one store root on this
// machine (or on a single file) and print human-readable report lines.
//
// Every handler returns the exit status: 0 success, 1 after a refusal line
// ("REFUSED <CODE>: <message>" on standard error) or another failure line,
// 2 for conflicting or malformed flags (nothing touched). Object ids reach
// them bare (the dispatcher strips a printed "sha256:"); an id that is not
// 64 lowercase hex digits is refused before any path is formed from it.
#pragma once

#include <string>

#include "qor/main.hpp"

namespace qor {

// ---- Store roots ----

// `qor store init|info|ensure <root>`: creates (init), opens (info) or
// opens-or-creates (ensure) the store, applies --repo-cache/--no-repo-cache
// and --disk-budget/--no-disk-budget, then reports root, blob count,
// binding, budget and durability class.
int cmd_store(const std::string& root, const std::string& verb, const Flags& flags);
// The same on the default store root (home::store_root without a root).
int cmd_store_default(const std::string& verb, const Flags& flags);
// `qor id <file>`: names a document file and says what kind it is.
int cmd_id(const std::string& path);
// `qor reap <root>`: removes temporaries whose writer is gone.
int cmd_reap(const std::string& root);
// `qor scrub <root>`: one scrub pass (--rate, default 0.1; --pass, default
// 0); status 1 when a corrupt blob was removed.
int cmd_scrub(const std::string& root, const Flags& flags);
// The routes of the words above.
Routes local_routes();

// ---- Single objects ----

// `qor get <root> <sha256>`: a verified read, into --out <file>, streamed
// to standard output under a read lease (--out -), or only counted to
// measure the read speed; with --range, of that byte range only.
int cmd_get(const std::string& root, const std::string& object, const Flags& flags);
// `qor put <root> <file>`: stores the file as a blob, optionally against
// --expect/--expect-length, optionally stopped at a --fault point.
int cmd_put(const std::string& root, const std::string& file, const Flags& flags);
// `qor fill <root> <list>`: stores each listed object that the store does
// not already hold with a valid record.
int cmd_fill(const std::string& root, const std::string& list, const Flags& flags);
// `qor contains <root> <sha256>`: presence hint and record state.
int cmd_contains(const std::string& root, const std::string& object);
// `qor verify <root> <sha256>`: verifies one blob; status 1 when it was
// corrupt (and is now removed).
int cmd_verify_object(const std::string& root, const std::string& object, const Flags& flags);
// The routes of the single-object words.
Routes object_routes();

// The crash-test points a put can be stopped at, in the order a put passes
// them.
inline constexpr std::string_view kPutStages[] = {"open", "partial", "written", "fsync", "chmod", "linked", "record"};

}  // namespace qor
