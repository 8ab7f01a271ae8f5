// Ingest sessions: every ingest works inside one candidate directory,
// `<root>/tmp/ingest/<session>`, whose record `session.json` names the
// session, its tenant and the candidate objects (header and manifest) the
// conversion produced. Collection reads those candidates as holds, so the
// record is replaced atomically (temporary, sync, rename, directory sync)
// and is never overwritten after a read that failed for a reason other
// than the record being absent or invalid. The record lives with the other
// retention records, below collection, because collection reads it.
//
// A session name is one path segment of the ASCII name grammar; "." and
// ".." are refused too, since they would put a session's files into the
// ingest directory itself or into `tmp`. No lock is taken: callers run one
// writer per session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::ingest::transaction {

inline constexpr std::size_t kSessionByteCap = 65'536;

class IngestSession : public ids::Plain<IngestSession> {
 public:
  static constexpr std::size_t kByteCap = kSessionByteCap;

  std::string session;
  std::string tenant;
  // Ascending by digest once `name_candidates` has touched the record; the
  // reader checks neither order nor duplicates.
  std::vector<ids::ObjectRef> candidates;
  // The version of the library that wrote the record ("morvelin").
  std::optional<std::string> written_by;

  // Reads "candidates", "session", "tenant", the optional "morvelin", then
  // refuses a member left naming the writer's version, then the name
  // grammar of the session and the tenant (1 to 128 bytes).
  static err::Result<IngestSession> from_value(const canon::Value& value);
  canon::Value to_value() const;
};

// root/tmp/ingest/<session>, joined as given.
std::filesystem::path candidate_dir(const std::filesystem::path& root, std::string_view session);

// Whether the candidate of `session` stands: its folder, and not an empty
// one, which is what a writer that died between making it and naming its
// record leaves. A folder that cannot be listed stands (its record judges
// it).
bool candidate_stands(const std::filesystem::path& root, std::string_view session);

// KEY_GRAMMAR "ingest session: name length {n} out of bounds", "ingest
// session: {name:?} leaves the ASCII name grammar", or "an ingest session
// name is one path segment" (a "/", or the names "." and "..").
err::Result<void> check_name(std::string_view session);

// The record; ROOT_ABSENT "no ingest session {name:?}: reaped, never
// created, or already installed" when it cannot be read, else the record's
// own refusals.
err::Result<IngestSession> read_session(const std::filesystem::path& root, std::string_view session);

// Makes the candidate directory (and its parents) and replaces its record
// with `record`'s canonical bytes, written by this library's version.
// IO_FAILED "mkdir ingest candidate: {os}" / "write ingest session: {os}".
err::Result<void> write_session(const std::filesystem::path& root, const IngestSession& record);

// Keeps a readable record as it is (its tenant is not compared) or writes a
// fresh one without candidates when the record is absent or invalid. A read
// that fails otherwise (permissions, I/O) refuses IO_FAILED "read ingest
// session: {os}" and writes nothing: a fresh record would drop the
// candidates collection holds.
err::Result<void> ensure_session_root(const std::filesystem::path& root, std::string_view session,
                                      std::string_view tenant);

// Adds the references whose digests the record does not list yet (a digest
// listed at another length keeps the listed one), sorts by digest and
// rewrites the record.
err::Result<void> name_candidates(const std::filesystem::path& root, std::string_view session,
                                  const std::vector<ids::ObjectRef>& refs);

// The session directories under root/tmp/ingest (links to directories
// included, which their reads refuse), names made valid UTF-8, sorted by
// bytes; empty when there is no such directory or it cannot be listed.
// Refused only where tmp/ingest is a link (ELOOP, never followed): its
// sessions, whatever they keep, are not this store's to pass by.
err::Result<std::vector<std::string>> sessions(const std::filesystem::path& root);

}  // namespace morvelin_core::ingest::transaction
