// qor's words over ingest candidates, the `tmp/ingest/<session>`
// directories a conversion leaves in a store:
//
// `ingest install` publishes one candidate as a checkpoint of a repository
// (a release lane, or the org "local" for a local alias) after re-reading
// and re-checking its receipt, subject, stamp and profile, then removes it.
// `ingest reap` removes every candidate whose writer is gone; `ingest
// sessions` lists the released manifests and the candidates.
//
// `ingest restamp` recomputes a candidate's stamp and receipt from its
// documents, optionally after planting one named defect in memory; it
// writes nothing. `ingest reingest` converts a stored checkpoint into a new
// candidate in this process, carrying every untouched tensor by reference.
//
// A session name from the command line is checked against the session
// grammar (one segment, not "." or "..") before any path is formed from it,
// so no word reads or removes anything outside `tmp/ingest`. Each word
// prints one "REFUSED" line on standard error and returns 1 on a refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qor/main.hpp"

namespace qor::ingest {

int cmd_install(const std::string& root, const std::string& session, const std::string& org, const std::string& name,
                const std::string& version, const std::string& lane, const Flags& flags);
int cmd_reap(const std::string& root);
int cmd_sessions(const std::string& root);
int cmd_restamp(const std::string& root, const std::string& session, const Flags& flags);
int cmd_reingest(const std::string& root, const std::string& header, const std::string& target, const Flags& flags);

// A candidate's document `file` ("receipt.json", ...), read whole through
// the candidate directory without following a link at either step; none
// when it cannot be read. The session must have passed the grammar.
std::optional<std::string> read_candidate_document(const std::string& root, const std::string& session,
                                                   std::string_view file);

// The words of these files, for the routing table.
Routes candidate_routes();

}  // namespace qor::ingest
