// Installing real candidates into repositories of a real store: release
// lanes of an ordinary repository, a local alias guarded by the caller's
// observation, two installers racing from one observation (one wins), and
// an installer killed between recording the checkpoint and naming it in
// the release, then installed again.
#include "core/ingest/candidate/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "core/catalog/catalog.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/documents/repository.hpp"
#include "tests/support/child.hpp"
#include "tests/support/conversion.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::ingest::transaction {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;

// 64 lowercase hex digits, the form a local install demands of its version; the local cases pass
// it where the acme ones pass "v1".
const std::string kSelection(64, 'e');

// Finished, stamped candidates of one plan in one store, one per session.
struct Candidates {
  // Declaration order matters here: planned is built in the scratch directory of st, and the
  // constructor body then fills finished from both.
  mvtest::FreshStore st{"/dev/shm"};
  mvtest::PlannedCarrier planned{st.scratch.path(), mvtest::f32_tensors(2, 100)};
  std::vector<std::unique_ptr<mvtest::FinishedCandidate>> finished;

  explicit Candidates(std::initializer_list<std::string_view> sessions) {
    // Sessions have to be given as s1, s2 and so on in this order, since session_of rebuilds the
    // name from the index alone.
    for (std::string_view s : sessions)
      finished.push_back(std::make_unique<mvtest::FinishedCandidate>(*st.store, planned, s));
  }
  const store::Store& store() const { return *st.store; }

  // Builds the request for candidate i: stamps its inputs afresh, then passes the resulting
  // receipt and stamp along with the documents they were minted over. Without an observed argument
  // the request carries no observation, which acme installs accept and local ones refuse.
  InstallRequest request(std::size_t i, std::string_view org, std::string_view lane, std::string_view version,
                         std::optional<std::string> observed = std::nullopt) const {
    const mvtest::FinishedCandidate& c = *finished[i];
    auto minted = stamp::stamp(store(), c.inputs());
    EXPECT_TRUE(minted) << minted.error().text();
    return InstallRequest{*repository::RepositoryName::make(org, "model"),
                          session_of(i),
                          minted->receipt,
                          c.subject,
                          c.outcome->manifest,
                          c.outcome->header,
                          minted->stamp,
                          std::string(version),
                          std::string(lane),
                          std::move(observed),
                          {}};
  }
  static std::string session_of(std::size_t i) { return fmt::format("s{}", i + 1); }

  // Takes over candidate i as `qor ingest install` does, then installs.
  err::Result<std::string> install_as_installer(const InstallRequest& request) const {
    const auto& o = finished[0]->outcome;
    // Naming the guard keeps it alive until install has returned; a discarded temporary would be
    // destroyed before install began. If the takeover is refused, that error is returned and
    // install is not reached.
    auto guard = resume_operation(store(), request.session, o->manifest_ref, o->manifest);
    if (!guard) return std::unexpected(guard.error());
    return install(store(), request);
  }

  // Any read error comes back as nullopt, so a missing repository is not told apart from an
  // unreadable one. The result has to be tested before use unless an earlier assertion has shown
  // that the repository exists.
  std::optional<repository::Repository> repository(std::string_view org) const {
    auto bytes = store::read_repository(store(), *repository::RepositoryName::make(org, "model"));
    if (!bytes) return std::nullopt;
    return *repository::Repository::parse(*bytes);
  }
};

TEST(Install, ReleaseLanesOfAnOrdinaryRepository) {
  Candidates c({"s1", "s2"});
  const std::string id = c.finished[0]->outcome->manifest.manifest_id();
  auto first = c.install_as_installer(c.request(0, "acme", "main", "v1"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, id);
  EXPECT_FALSE(fs::exists(candidate_dir(c.store().root(), "s1")));
  // Both traces of the session must go: the candidate's directory above and its operation marker
  // in the catalog here.
  EXPECT_FALSE(*(*catalog::Catalog::open(c.store().root())).operation_marker("s1"));

  // The same manifest from a second candidate, as a second lane of the
  // release: guarded by the release's current revision.
  auto second = c.install_as_installer(c.request(1, "acme", "beta", "v1"));
  ASSERT_TRUE(second) << second.error().text();
  const auto repo = c.repository("acme");
  ASSERT_TRUE(repo);
  ASSERT_EQ(repo->releases.size(), 1u);
  // Two installs into release v1 leave one release at revision 2, with the lanes main and beta
  // both naming the same manifest.
  EXPECT_EQ(repo->releases[0].revision, 2u);
  ASSERT_EQ(repo->releases[0].lanes.size(), 2u);
  for (const auto& lane : repo->releases[0].lanes) EXPECT_EQ("sha256:" + lane.manifest.sha256, id);
  // Two lanes share the manifest, yet it is listed once. installed gives bare hex, so substr(7)
  // drops the seven characters of "sha256:".
  EXPECT_EQ(installed(c.store()), std::vector<std::string>{id.substr(7)});

  // Installed candidates are gone: a second install finds no session.
  expect_refusal(install(c.store(), c.request(0, "acme", "main", "v1")), Code::ROOT_ABSENT,
                 "no ingest session \"s1\": reaped, never created, or already installed");
}

TEST(Install, ALocalAliasIsReplacedOnlyAsTheCallerObservedIt) {
  Candidates c({"s1", "s2"});
  struct Row {
    std::string_view name;
    InstallRequest request;
    Code code;
    std::string detail;
  };
  // The rows all use candidate 0, which works only because a refusal consumes nothing; the loop
  // checks this after each row. The rows differ in lane, selection or observation, so each one
  // reaches a different check.
  const std::vector<Row> refusals = {
      {"a lane other than local", c.request(0, "local", "main", kSelection, "absent"), Code::KEY_GRAMMAR,
       "local ingest requires lane local"},
      {"a selection that is not hex", c.request(0, "local", "local", "v1", "absent"), Code::MALFORMED_DIGEST,
       "local source selection: \"v1\" is not 64 lowercase hex"},
      {"no observation", c.request(0, "local", "local", kSelection), Code::MISSING_FIELD,
       "local ingest install requires --observed <sha256:...|absent>"},
      {"bytes observed where none are", c.request(0, "local", "local", kSelection, "sha256:" + std::string(64, '0')),
       Code::REPOSITORY_CONFLICT, "local alias is absent but the caller observed repository bytes"},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.name);
    expect_refusal(c.install_as_installer(row.request), row.code, row.detail);
    EXPECT_FALSE(c.repository("local"));
    EXPECT_TRUE(fs::exists(candidate_dir(c.store().root(), row.request.session)));
  }

  ASSERT_TRUE(c.install_as_installer(c.request(0, "local", "local", kSelection, "absent")));
  // An observation is "sha256:" plus the digest of the repository document as it stands, or the
  // word absent.
  const std::string current = "sha256:" + c.repository("local")->document_sha256();
  // Well formed but not the current digest, so it passes the grammar and is refused by the
  // comparison.
  const std::string stale = "sha256:" + std::string(64, '1');
  // Candidate 1 from here on, as the install above used up candidate 0. It survives both refusals
  // and is the one that finally replaces the alias.
  expect_refusal(c.install_as_installer(c.request(1, "local", "local", kSelection, "absent")),
                 Code::REPOSITORY_CONFLICT, "local alias exists but the caller observed absence");
  expect_refusal(c.install_as_installer(c.request(1, "local", "local", kSelection, stale)), Code::REPOSITORY_CONFLICT,
                 fmt::format("observed local repository {}, current is {}", stale, current));
  // The selection changes from e's to f's, so the document must change too, and the digest just
  // used as the observation no longer matches.
  auto replaced = c.install_as_installer(c.request(1, "local", "local", std::string(64, 'f'), current));
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_NE("sha256:" + c.repository("local")->document_sha256(), current);
}

TEST(Install, TwoInstallersFromOneObservationOneWins) {
  Candidates c({"s1", "s2"});
  // Both requests are built before the race starts, so each holds the observation "absent"
  // whichever installer gets there first.
  const std::vector<InstallRequest> requests = {c.request(0, "local", "local", kSelection, "absent"),
                                                c.request(1, "local", "local", std::string(64, 'f'), "absent")};
  const std::vector<int> exits = mvtest::race(2, [&](int i) {
    auto r = c.install_as_installer(requests[static_cast<std::size_t>(i)]);
    if (r) return 0;
    // Losing has its own code, 10. Any other refusal gives 20 and fails the test, so a broken
    // installer can't pass for one that lost.
    if (r.error().code == Code::REPOSITORY_CONFLICT) return 10;
    fmt::print(stderr, "installer {} refused otherwise: {}\n", i, r.error().text());
    return 20;
  });
  EXPECT_EQ(exits, (std::vector<int>{0, 10}));
  // The loser's candidate stays, to be installed again or reaped.
  const int left = fs::exists(candidate_dir(c.store().root(), "s1")) + fs::exists(candidate_dir(c.store().root(), "s2"));
  // The two booleans add up to 1 whichever session won: 0 would mean the loser's candidate was
  // lost, 2 that the winner's was left behind.
  EXPECT_EQ(left, 1);
}

TEST(Install, AnInstallerKilledBeforeTheReleaseIsNamedInstallsAgain) {
  Candidates c({"s1"});
  const fs::path ready = c.st.scratch / "ready";
  InstallRequest request = c.request(0, "acme", "main", "v1");
  mvtest::Child installer([&](mvtest::Child&) {
    // Only the copy is armed; request keeps no fault and serves for the second attempt below.
    InstallRequest armed = request;
    armed.fault = store::Fault{"repo-before-replace", ready};
    (void)c.install_as_installer(armed);
    ::_exit(5);
  });
  // The file tells that the installer has reached the fault point. Killing it earlier would stop
  // it at an unknown step, and the state checked below would not be certain.
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(60)));
  installer.kill();
  // The checkpoint is recorded, the release does not name it yet, and the
  // candidate with its operation stays.
  auto repo = c.repository("acme");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->checkpoints.size(), 1u);
  EXPECT_TRUE(repo->releases.empty());
  EXPECT_TRUE(fs::exists(candidate_dir(c.store().root(), "s1")));
  EXPECT_TRUE(*(*catalog::Catalog::open(c.store().root())).operation_marker("s1"));

  // The same session and the same receipt go in again, over a repository that already holds the
  // checkpoint. The retry must complete the release, not be refused because of what the killed run
  // left.
  auto again = c.install_as_installer(request);
  ASSERT_TRUE(again) << again.error().text();
  repo = c.repository("acme");
  ASSERT_EQ(repo->releases.size(), 1u);
  EXPECT_EQ("sha256:" + repo->releases[0].lanes.at(0).manifest.sha256, *again);
}

}  // namespace
}  // namespace morvelin_core::ingest::transaction
