/*
 * Keeps the record of each ingest session and finds the sessions present in a store. A session
 * starts with ensure_session_root, which leaves a valid record alone, and grows through
 * name_candidates, which reads the record, merges new references and writes it back whole. Both
 * writes go through write_session, which stamps the library version and hands the bytes to
 * root_file::write. Names are checked before a path built from them is read or written there,
 * while candidate_dir and candidate_stands join them as given.
 */
#include "core/roots/ingest_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/os/sys.hpp"
#include "core/base/values/version.hpp"
#include "core/roots/file.hpp"

namespace morvelin_core::ingest::transaction {

namespace fs = std::filesystem;
using canon::Value;
using err::Code;

namespace {

constexpr std::string_view kRecord = "session.json";

std::unexpected<err::Refusal> absent(std::string_view session) {
  return err::refusef(Code::ROOT_ABSENT, "no ingest session {}: reaped, never created, or already installed",
                      err::quote(session));
}

// The record's bytes; none when it (or the candidate directory) is absent.
err::Result<std::optional<std::string>> read_record(const fs::path& root, std::string_view session) {
  // Links are refused by default, so a `session.json` that is a link gives an error, not none, and
  // ensure_session_root then leaves it in place.
  return root_file::read(candidate_dir(root, session) / kRecord, kSessionByteCap, "read ingest session: ");
}

}  // namespace

err::Result<IngestSession> IngestSession::from_value(const Value& value) {
  canon::Fields f = MV_TRY(canon::Fields::open("IngestSession", value));
  IngestSession s;
  for (const Value& item : MV_TRY(canon::as_arr("IngestSession", "candidates", *MV_TRY(f.req("candidates")))))
    s.candidates.push_back(MV_TRY(ids::ObjectRef::from_value("candidate", item)));
  s.session = std::string(MV_TRY(f.req_str("session")));
  s.tenant = std::string(MV_TRY(f.req_str("tenant")));
  if (const Value* v = f.opt("morvelin")) s.written_by = std::string(MV_TRY(canon::as_str("IngestSession", "morvelin", *v)));
  // The version is read before this check, so that a refusal over an unknown member can name the
  // library that wrote it.
  MV_TRY(f.done_written_by(s.written_by));
  MV_TRY(ids::ascii_name("IngestSession.session", s.session, 128));
  MV_TRY(ids::ascii_name("IngestSession.tenant", s.tenant, 128));
  return s;
}

Value IngestSession::to_value() const {
  Value::Arr refs;
  refs.reserve(candidates.size());
  for (const ids::ObjectRef& r : candidates) refs.push_back(r.to_value());
  // Members are pushed in ascending name order, which must be kept when one is added; an unset
  // version is left out, not written as null.
  std::vector<canon::Pair> pairs;
  pairs.push_back({"candidates", Value::arr(std::move(refs))});
  if (written_by) pairs.push_back({"morvelin", Value::str(*written_by)});
  pairs.push_back({"session", Value::str(session)});
  pairs.push_back({"tenant", Value::str(tenant)});
  return Value::obj(std::move(pairs));
}

fs::path candidate_dir(const fs::path& root, std::string_view session) {
  return root / "tmp" / "ingest" / fs::path(std::string(session));
}

bool candidate_stands(const fs::path& root, std::string_view session) {
  const fs::path dir = candidate_dir(root, session);
  struct stat st{};
  if (sys::path_stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  auto listing = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!listing) return true;
  auto names = listing->names();
  // One entry of whatever kind is enough: a folder holding only a leftover temporary of the record
  // still stands.
  return !names || !names->empty();
}

err::Result<void> check_name(std::string_view session) {
  MV_TRY(ids::ascii_name("ingest session", session, 128));
  // The grammar admits "/" and the dot names; each would place the
  // session's files somewhere other than a directory of its own.
  if (session.find('/') != std::string_view::npos || session == "." || session == "..")
    return err::refuse(Code::KEY_GRAMMAR, "an ingest session name is one path segment");
  // Only the whole names "." and ".." are turned away by the test above; dots inside a longer
  // name, as in `a..b`, pass it.
  return {};
}

err::Result<IngestSession> read_session(const fs::path& root, std::string_view session) {
  MV_TRY(check_name(session));
  auto bytes = read_record(root, session);
  // A failed read and a missing record give the same refusal, which suits a caller that only
  // reads. ensure_session_root may overwrite, so it calls read_record itself to keep the two
  // apart.
  if (!bytes || !*bytes) return absent(session);
  return IngestSession::parse(**bytes);
}

err::Result<void> write_session(const fs::path& root, const IngestSession& record) {
  // This must precede make_dir, which creates whatever path it is given: the name `../x` would
  // make `tmp/x`, outside the ingest directory.
  MV_TRY(check_name(record.session));
  const fs::path dir = candidate_dir(root, record.session);
  MV_TRY(root_file::make_dir(root, dir, "mkdir ingest candidate: "));
  // The stamp goes on a copy, so the caller's record is unchanged and a version read from an older
  // record is replaced on disk.
  IngestSession stamped = record;
  stamped.written_by = std::string(kVersion);
  return root_file::write(root, dir / kRecord, stamped.canonical_bytes(), "write ingest session: ",
                          root_file::Temp::Remove);
}

err::Result<void> ensure_session_root(const fs::path& root, std::string_view session, std::string_view tenant) {
  MV_TRY(check_name(session));
  // Only an absent or invalid record is replaced: after any other failure
  // the record may still name candidates that collection must keep.
  const std::optional<std::string> bytes = MV_TRY(read_record(root, session));
  // A refusal from the parse is dropped on purpose: it only means the record is invalid and falls
  // through to the fresh one.
  if (bytes && IngestSession::parse(*bytes)) return {};
  IngestSession fresh;
  fresh.session = std::string(session);
  fresh.tenant = std::string(tenant);
  return write_session(root, fresh);
}

err::Result<void> name_candidates(const fs::path& root, std::string_view session,
                                  const std::vector<ids::ObjectRef>& refs) {
  // The record must already exist, so ensure_session_root or write_session comes first; otherwise
  // this refuses ROOT_ABSENT.
  IngestSession record = MV_TRY(read_session(root, session));
  // Each reference is compared with the growing list, so repeats within `refs` are dropped too.
  // With A at length 10 recorded, adding A at 12, B at 5 and B at 5 leaves A at 10 and B at 5.
  for (const ids::ObjectRef& r : refs)
    if (std::ranges::none_of(record.candidates, [&](const ids::ObjectRef& c) { return c.sha256 == r.sha256; }))
      record.candidates.push_back(r);
  std::ranges::stable_sort(record.candidates, {}, &ids::ObjectRef::sha256);
  return write_session(root, record);
}

err::Result<std::vector<std::string>> sessions(const fs::path& root) {
  std::vector<std::string> out;
  const fs::path dir = root / "tmp" / "ingest";
  auto stream = sys::DirStream::open(dir, sys::Links::NoFollow);
  if (!stream && stream.error().os_code == ELOOP)
    return sys::classify_io(fmt::format("list ingest sessions in {}", sys::show(dir)), stream.error());
  if (!stream) return out;
  auto names = stream->names();
  if (!names) return out;
  for (const std::string& name : *names) {
    struct ::stat st;
    // The lookup is relative to the opened directory, so a change to its path cannot redirect it.
    // An entry that vanishes after the listing fails here and is skipped.
    if (::fstatat(stream->fd(), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(err::lossy(name));
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace morvelin_core::ingest::transaction
