/*
 * Exercises the JSON record that names an ingest session's tenant and candidate objects, from its
 * creation through merging to the listing of session directories. The tests that touch disk use a
 * scratch root of their own, call the session functions on it and look at the result through
 * read_session or as the raw bytes of session.json. ensure_session_root keeps a readable record,
 * write_session stores a given one, and name_candidates merges references into what is there.
 * Refusals are compared by code and often by their full text, so a reworded message fails here.
 */
#include "core/roots/ingest_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/os/sys.hpp"
#include "core/base/values/version.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::ingest::transaction {
namespace {

namespace fs = std::filesystem;
using err::Code;

// One character repeated 64 times stands as the digest, so references sort by that character, and
// two with the same character share a digest even when their lengths differ.
ids::ObjectRef session_ref(char c, std::uint64_t n) { return {std::string(64, c), n}; }

IngestSession make(std::string name, std::vector<ids::ObjectRef> candidates = {}) {
  IngestSession r;
  r.session = std::move(name);
  r.tenant = "t";
  r.candidates = std::move(candidates);
  return r;
}

// Drops the record that was read, so that read_session fits the Result<void> list in the names
// test beside the three writing calls.
err::Result<void> read_only(const fs::path& root, std::string_view session) {
  auto r = read_session(root, session);
  if (!r) return std::unexpected(r.error());
  return {};
}

fs::path record(const fs::path& root, std::string_view session) {
  return candidate_dir(root, session) / "session.json";
}

TEST(IngestSession, NamesAreOneSegmentOfTheGrammar) {
  mvtest::Scratch s;
  const struct {
    std::string name;
    std::string detail;
  } cases[] = {
      {"", "ingest session: name length 0 out of bounds"},
      {std::string(129, 'a'), "ingest session: name length 129 out of bounds"},
      {"a b", R"(ingest session: "a b" leaves the ASCII name grammar)"},
      {"a/b", "an ingest session name is one path segment"},
      {".", "an ingest session name is one path segment"},
      {"..", "an ingest session name is one path segment"},
  };
  for (const auto& c : cases) {
    for (const err::Result<void>& r : {ensure_session_root(s.path(), c.name, "t"), write_session(s.path(), make(c.name)),
                                       read_only(s.path(), c.name), name_candidates(s.path(), c.name, {})}) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().code, Code::KEY_GRAMMAR) << c.name;
      EXPECT_EQ(r.error().detail, c.detail) << c.name;
    }
  }
  // Six names through four functions must leave no trace: the name is checked before the first
  // directory is made. The 128-character name that follows is the longest allowed, one short of
  // the refused 129.
  EXPECT_FALSE(fs::exists(s / "tmp"));
  EXPECT_TRUE(ensure_session_root(s.path(), std::string(128, 'a'), "t"));
}

TEST(IngestSession, EnsureKeepsAReadableRecordAndWritesThisVersion) {
  mvtest::Scratch s;
  EXPECT_EQ(read_session(s.path(), "job-1").error().detail,
            R"(no ingest session "job-1": reaped, never created, or already installed)");
  ASSERT_TRUE(ensure_session_root(s.path(), "job-1", "first"));
  // The second call succeeds but does not store its own tenant, so a caller cannot take success to
  // mean that its tenant was recorded.
  ASSERT_TRUE(ensure_session_root(s.path(), "job-1", "second"));
  auto got = read_session(s.path(), "job-1");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->tenant, "first");
  EXPECT_EQ(got->written_by, std::string(kVersion));
  EXPECT_EQ(mvtest::read_all(record(s.path(), "job-1")),
            fmt::format(R"({{"candidates":[],"morvelin":"{}","session":"job-1","tenant":"first"}})", kVersion));
  // Nothing but the record is left in the candidate directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(candidate_dir(s.path(), "job-1")), fs::directory_iterator{}), 1);
}

TEST(IngestSession, AnInvalidRecordIsReplacedAnUnreadableOneIsNot) {
  mvtest::Scratch s;
  // An empty object can be read but lacks required fields. It names no candidates that could be
  // lost, so ensure may write over it.
  mvtest::write_file(record(s.path(), "job"), "{}");
  EXPECT_EQ(read_session(s.path(), "job").error().code, Code::MISSING_FIELD);
  ASSERT_TRUE(ensure_session_root(s.path(), "job", "t"));
  EXPECT_TRUE(read_session(s.path(), "job").has_value());

  // A record that cannot be read (here a FIFO, which must not hang the
  // reader either) is left alone: it may name candidates collection keeps.
  fs::remove(record(s.path(), "job"));
  ASSERT_EQ(::mkfifo(record(s.path(), "job").c_str(), 0600), 0);
  auto r = ensure_session_root(s.path(), "job", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::NOT_REGULAR_FILE) << r.error().text();
  EXPECT_TRUE(fs::is_fifo(record(s.path(), "job")));
  // For the same FIFO read_session answers ROOT_ABSENT while ensure answers NOT_REGULAR_FILE; the
  // reader's code alone does not prove that the path is free.
  EXPECT_EQ(read_session(s.path(), "job").error().code, Code::ROOT_ABSENT);
}

TEST(IngestSession, CandidatesMergeByDigestAndSort) {
  mvtest::Scratch s;
  ASSERT_TRUE(write_session(s.path(), make("job", {session_ref('c', 3)})));
  // The repeated 'a' collapses to one entry, and 'c' with length 99 meets the stored 'c' with
  // length 3: the digest decides, and the stored length stays.
  ASSERT_TRUE(name_candidates(s.path(), "job", {session_ref('b', 2), session_ref('a', 1), session_ref('a', 1), session_ref('c', 99)}));
  auto got = read_session(s.path(), "job");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->candidates, (std::vector{session_ref('a', 1), session_ref('b', 2), session_ref('c', 3)}));
  const std::string before = mvtest::read_all(record(s.path(), "job"));
  ASSERT_TRUE(name_candidates(s.path(), "job", {session_ref('b', 2)}));
  EXPECT_EQ(mvtest::read_all(record(s.path(), "job")), before);
}

TEST(IngestSession, TheRecordIsReplacedDurably) {
  mvtest::Scratch s;
  // The recorder must exist before the write, since it is what collects the sync events checked
  // below.
  sys::testing::SyncRecorder rec;
  ASSERT_TRUE(write_session(s.path(), make("job")));
  const auto events = rec.events();
  // The new record is synced under a temporary name before it replaces the
  // old one, then the directories up to the root are synced.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().kind, sys::testing::SyncKind::File);
  bool synced_dir = false;
  for (const auto& e : events) synced_dir |= e.kind == sys::testing::SyncKind::Directory && e.path == candidate_dir(s.path(), "job");
  EXPECT_TRUE(synced_dir);
}

TEST(IngestSession, SessionsListsDirectories) {
  mvtest::Scratch s;
  // A root without a tmp/ingest folder has no sessions; that is an empty list, not an error.
  EXPECT_TRUE(sessions(s.path())->empty());
  fs::create_directories(s / "tmp/ingest/b");
  fs::create_directories(s / "tmp/ingest/a");
  fs::create_directories(s / "elsewhere");
  mvtest::write_file(s / "tmp/ingest/file", "x");
  fs::create_directory_symlink(s / "elsewhere", s / "tmp/ingest/linked");
  // The plain file is skipped, a link to a directory counts as a session, and the names come back
  // sorted although "b" was made first.
  EXPECT_EQ(sessions(s.path()), (std::vector<std::string>{"a", "b", "linked"}));
  // The folder itself a link: refused by name, never listed.
  fs::rename(s / "tmp/ingest", s / "ingest-elsewhere");
  fs::create_directory_symlink(s / "ingest-elsewhere", s / "tmp/ingest");
  const auto linked = sessions(s.path());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().detail, "list ingest sessions in " + (s / "tmp/ingest").string() +
                                       ": Too many levels of symbolic links (os error 40)");
}

TEST(IngestSession, ReaderRefusesALeftoverKeyNamingItsWriter) {
  auto r = IngestSession::parse(R"({"candidates":[],"morvelin":"9.9.9","session":"s","tenant":"t","x":1})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::UNKNOWN_FIELD);
  EXPECT_NE(r.error().detail.find("written by Morvelin 9.9.9"), std::string::npos) << r.error().detail;
  r = IngestSession::parse(R"({"candidates":"x","session":"s","tenant":"t"})");
  EXPECT_EQ(r.error().detail, "IngestSession.candidates: expected array, got string");
  // The version key is optional when reading: a record without it still parses.
  EXPECT_TRUE(IngestSession::parse(R"({"candidates":[],"session":"s","tenant":"t"})"));
}

}  // namespace
}  // namespace morvelin_core::ingest::transaction
