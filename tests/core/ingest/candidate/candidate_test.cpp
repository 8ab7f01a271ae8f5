// Candidate directories and their catalog operations on real stores and a
// real catalog: opening and reopening, resuming a finished candidate with
// its holds, and reaping, which removes only dead ingest candidates and
// leaves (and names) every other entry of the ingest directory.
#include "core/ingest/candidate/candidate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "core/format/keys.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::ingest::transaction {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;

catalog::Catalog catalog_of(const store::Store& s) { return *catalog::Catalog::open(s.root()); }

// The recorded writer marker of the operation `id`, none without a row.
std::optional<std::string> marker_of(const store::Store& s, std::string_view id) {
  return *catalog_of(s).operation_marker(id);
}

TEST(Candidate, OpenCreatesThenReopensOnlyForItsTenantAndNeverBesideALiveWriter) {
  mvtest::FreshStore st;
  const store::Store& s = *st.store;
  std::optional<OpenedRoot> first;
  {
    auto opened = open_root(s, "s1", "acme");
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->record.tenant, "acme");
    EXPECT_TRUE(opened->record.candidates.empty());
    EXPECT_EQ(marker_of(s, "s1"), opened->guard.marker().native());
    first.emplace(std::move(*opened));
  }
  EXPECT_TRUE(fs::is_regular_file(candidate_dir(s.root(), "s1") / "session.json"));
  expect_refusal(open_root(s, "s1", "other"), Code::TRANSACTION_CONFLICT,
                 "same ingest session was opened for a different tenant");
  expect_refusal(open_root(s, "s1", "acme"), Code::STORE_BUSY, "operation already has a live writer");

  // The writer gone and its row lost (as a catalog rebuild loses rows): the
  // reopen claims the candidate again under a row of its own.
  first.reset();
  ASSERT_TRUE(catalog_of(s).abandon("s1", true));
  auto again = open_root(s, "s1", "acme");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(marker_of(s, "s1"), again->guard.marker().native());

  // A directory holding something but no record is refused and nothing is
  // made; an empty one, as a writer that died before naming its record
  // leaves it, is made whole.
  fs::create_directories(candidate_dir(s.root(), "bare"));
  std::ofstream(candidate_dir(s.root(), "bare") / "journal") << "x";
  expect_refusal(open_root(s, "bare", "acme"), Code::ROOT_ABSENT,
                 "no ingest session \"bare\": reaped, never created, or already installed");
  EXPECT_FALSE(fs::exists(candidate_dir(s.root(), "bare") / "session.json"));
  EXPECT_FALSE(marker_of(s, "bare"));
  fs::create_directories(candidate_dir(s.root(), "empty"));
  auto emptied = open_root(s, "empty", "acme");
  ASSERT_TRUE(emptied) << emptied.error().text();
  EXPECT_EQ(marker_of(s, "empty"), emptied->guard.marker().native());
  EXPECT_TRUE(fs::is_regular_file(candidate_dir(s.root(), "empty") / "session.json"));

  // A name that is not one segment below the ingest directory makes no
  // directory anywhere: "sub/x" would be made inside tmp/ingest/sub, "../x"
  // beside the ingest directory, "." and ".." would be the directories above.
  for (std::string_view name : {"..", ".", "../x", "sub/x"}) {
    SCOPED_TRACE(name);
    expect_refusal(open_root(s, name, "acme"), Code::KEY_GRAMMAR, "an ingest session name is one path segment");
  }
  EXPECT_FALSE(fs::exists(s.root() / "tmp" / "x"));
  EXPECT_FALSE(fs::exists(candidate_dir(s.root(), "sub")));
}

TEST(Candidate, ResumeTakesOverAFinishedCandidateAndHoldsEveryObjectItsManifestReaches) {
  mvtest::FreshStore st;
  const store::Store& s = *st.store;
  const auto built = mvtest::build_checkpoint(s, false);
  { ASSERT_TRUE(open_root(s, "done", "acme")); }  // the worker exits
  auto guard = resume_operation(s, "done", built.manifest_ref, *built.manifest);
  ASSERT_TRUE(guard) << guard.error().text();
  auto holds = catalog_of(s).exact_holds();
  ASSERT_TRUE(holds) << holds.error().text();
  std::set<std::string> held;
  for (const auto& h : *holds) held.insert(h.key);
  EXPECT_TRUE(held.contains(*storage::manifest_key(built.manifest_ref.sha256)));
  auto walk = checkpoint::walk(s, *built.manifest);
  ASSERT_TRUE(walk);
  auto objects = walk->distinct();
  ASSERT_TRUE(objects);
  for (const ids::ObjectRef* o : *objects) EXPECT_TRUE(held.contains(*storage::blob_key(o->sha256))) << o->sha256;
  // A second resume beside the live one is refused; without a record, refused
  // as absent.
  expect_refusal(resume_operation(s, "done", built.manifest_ref, *built.manifest), Code::STORE_BUSY,
                 "operation already has a live writer");
  expect_refusal(resume_operation(s, "never", built.manifest_ref, *built.manifest), Code::ROOT_ABSENT,
                 "no ingest session \"never\": reaped, never created, or already installed");
}

TEST(Candidate, ReapRemovesOnlyDeadIngestCandidatesAndNamesWhatItLeft) {
  mvtest::FreshStore st;
  const store::Store& s = *st.store;
  {
    const Reaped none = *reap(s);
    EXPECT_EQ(none, Reaped{});
  }
  const fs::path ingest = s.root() / "tmp" / "ingest";
  // A dead ingest candidate.
  { ASSERT_TRUE(open_root(s, "dead", "acme")); }
  // A candidate whose worker still runs.
  std::optional<OpenedRoot> live;
  {
    auto opened = open_root(s, "live", "acme");
    ASSERT_TRUE(opened);
    live.emplace(std::move(*opened));
  }
  // A candidate whose row is gone (installed, its directory left behind).
  {
    ASSERT_TRUE(open_root(s, "rowless", "acme"));
    ASSERT_TRUE(catalog_of(s).complete_operation("rowless"));
  }
  // A model-source preparation between its calls: its record names the
  // preparation tenant and its row is the preparation's own operation.
  ASSERT_TRUE(write_session(s.root(), [] {
    IngestSession r;
    r.session = "prep";
    r.tenant = std::string(kModelSourceTenant);
    return r;
  }()));
  { ASSERT_TRUE(catalog_of(s).begin_operation("prep", kModelSourceTenant, "model-source-preparation")); }
  // A record without a row under the preparation tenant.
  ASSERT_TRUE(write_session(s.root(), [] {
    IngestSession r;
    r.session = "prep-rowless";
    r.tenant = std::string(kModelSourceTenant);
    return r;
  }()));
  // Someone else's operation whose id matches a candidate's name.
  ASSERT_TRUE(write_session(s.root(), [] {
    IngestSession r;
    r.session = "foreign";
    r.tenant = "acme";
    return r;
  }()));
  { ASSERT_TRUE(catalog_of(s).begin_operation("foreign", "other", "ingest")); }
  // Entries that are no session at all.
  mvtest::write_file(ingest / "stray-file", "x");
  fs::create_directories(ingest / "no-record");
  fs::create_directories(ingest / "bad-record");
  mvtest::write_file(ingest / "bad-record" / "session.json", "{not json");

  auto reaped = reap(s);
  ASSERT_TRUE(reaped) << reaped.error().text();
  EXPECT_EQ(reaped->reaped, (std::vector<std::string>{"dead", "rowless"}));
  EXPECT_EQ(reaped->live, (std::vector<std::string>{"live"}));
  EXPECT_EQ(reaped->left, (std::vector<std::string>{"bad-record", "foreign", "no-record", "prep", "prep-rowless",
                                                    "stray-file"}));
  const std::map<std::string, bool> stays = {{"dead", false},      {"rowless", false},     {"live", true},
                                             {"prep", true},       {"prep-rowless", true}, {"foreign", true},
                                             {"stray-file", true}, {"no-record", true},    {"bad-record", true}};
  for (const auto& [name, kept] : stays) EXPECT_EQ(fs::exists(ingest / name), kept) << name;
  EXPECT_FALSE(marker_of(s, "dead"));
  EXPECT_TRUE(marker_of(s, "prep"));
  EXPECT_TRUE(marker_of(s, "foreign"));

  // Once the worker exits, the next reap removes its candidate.
  live.reset();
  auto after = reap(s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->reaped, (std::vector<std::string>{"live"}));
  EXPECT_FALSE(fs::exists(ingest / "live"));
}

TEST(Candidate, InstalledIsEmptyWithoutReleases) {
  mvtest::FreshStore st;
  EXPECT_TRUE(installed(*st.store).empty());
}

}  // namespace
}  // namespace morvelin_core::ingest::transaction
