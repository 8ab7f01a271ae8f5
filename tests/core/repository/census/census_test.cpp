// The storage census on real stores (ext4 and tmpfs) with repositories that
// share objects: opening and its refusals, usage, projections, the holder
// index, collection plans and reclaim records.
#include "core/repository/census/census.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/format/manifest.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/census/reclaim.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::storage {
namespace {

namespace fs = std::filesystem;
using err::Code;
using repository::Mutation;
using repository::RepositoryName;

// Builds a small store where two repositories share a checkpoint, then compares what the census
// derives from it with sums of known blob lengths. The parameterised tests construct their own
// fixture, open a census on its root and ask it for usage, projection rows, a holder index or a
// deletion plan. Tests that alter files open the census again to see the change. A repository's
// position in the census, 0 for base and 1 for fork, is also its root number in the holder index.
// The last test needs no store and feeds hand-written input files to the readers.
RepositoryName repo(std::string_view n) { return *RepositoryName::make("acme", n); }

using mvtest::put_blob;
using mvtest::put_files;

// acme/base: the model checkpoint (released) and `plain`; acme/fork:
// `plain` and `own`. One more blob nobody references.
struct CensusFixture {
  // Blobs go in before the manifests that name them, because a manifest is built from the refs
  // that put_blob returns. The lengths 300, 500 and 700 differ, so a wrong total hints at which
  // blob was miscounted. Both repositories record `plain`, which makes `shared` reachable from
  // base through one manifest and from fork through two.
  explicit CensusFixture(const char* base) : scratch(base), root(scratch / "store") {
    auto s = store::Store::init(root);
    if (!s) ADD_FAILURE() << s.error().text();
    store.emplace(std::move(*s));
    model = mvtest::build_checkpoint(*store, false);
    shared = put_blob(*store, 300, 1);
    plain = put_files(*store, {{"a.bin", shared}});
    own_blob = put_blob(*store, 500, 2);
    own = put_files(*store, {{"b.bin", own_blob}, {"c.bin", shared}});
    loose = put_blob(*store, 700, 3);
    commit(repo("base"), Mutation{repository::PutCheckpoint{repo("base"), model.manifest_ref}});
    commit(repo("base"), Mutation{repository::PutCheckpoint{repo("base"), plain}});
    commit(repo("base"), Mutation{repository::UpdateRelease{
                             repo("base"), "v1", 0, {repository::ReleaseLane{"main", model.manifest_ref, {}}}, {}}});
    commit(repo("fork"), Mutation{repository::PutCheckpoint{repo("fork"), plain}});
    commit(repo("fork"), Mutation{repository::PutCheckpoint{repo("fork"), own}});
  }
  // Reads the repository document as it now stands and hands it to apply_repository with the
  // mutation, so successive commits to one repository build on each other. For a repository with
  // no document yet, `seen` stays empty; the second commit to base passes the bytes that the first
  // one wrote.
  void commit(const RepositoryName& n, const Mutation& m) {
    const fs::path p = store->repository_path(n);
    std::optional<std::string> seen;
    if (fs::exists(p)) seen = mvtest::read_all(p);
    auto r = store::apply_repository(*store, seen, m, store::Fault{});
    ASSERT_TRUE(r) << r.error().text();
  }
  // Every blob of the model checkpoint's closure, from the census.
  std::uint64_t model_bytes(const Census& c) const {
    // Adds up blob lengths alone. The manifest's own length is not part of the sum, which is why
    // the holder test adds model_manifest separately.
    std::uint64_t total = 0;
    const auto refs = c.manifest_blob_refs(*model.manifest, false);
    EXPECT_TRUE(refs);
    for (const auto& r : *refs) total += r.length;
    return total;
  }
  // Declaration order matters: root is initialised from scratch, and members are destroyed in
  // reverse, so the store goes before the directory it lives in.
  mvtest::Scratch scratch;
  fs::path root;
  // Optional because the store can be created only in the constructor's body, once root is known.
  std::optional<store::Store> store;
  mvtest::Built model;
  ids::ObjectRef shared, plain, own_blob, own, loose;
};

// The parameter is the base directory for the scratch folder. The store and the files that tests
// move aside both live below that folder, so the renames need not cross from one mount to another.
class CensusTest : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Filesystems, CensusTest, ::testing::Values("/tmp", "/dev/shm"));

TEST_P(CensusTest, OpensAndCountsUsage) {
  CensusFixture f(GetParam());
  auto c = Census::open(f.root);
  ASSERT_TRUE(c) << c.error().text();
  // Later checks rely on this order: index 0 is base and index 1 is fork.
  ASSERT_EQ(c->repositories.size(), 2u);
  EXPECT_EQ(c->repositories[0].first.repo, repo("base"));
  // Four checkpoint entries name three distinct manifests, since `plain` is recorded in both
  // repositories and counted once.
  EXPECT_EQ(c->manifests.size(), 3u);
  EXPECT_TRUE(c->blobs.count(f.loose.sha256));
  EXPECT_EQ(c->blobs.at(f.loose.sha256).length, 700u);

  auto u = c->usage();
  ASSERT_TRUE(u) << u.error().text();
  const std::uint64_t model = f.model_bytes(*c);
  // The model's closure holds the readme and the asset segments; `shared` is
  // reached by both repositories.
  EXPECT_EQ(u->repositories[0].bytes_total, model + 300);
  // Bytes are unique when no other repository reaches them. Base reaches the model and the 300
  // bytes of `shared`, but fork reaches `shared` too, so the model alone remains.
  EXPECT_EQ(u->repositories[0].bytes_unique, model);
  // Fork reaches `shared` through both `plain` and `own`, yet it counts once: 300 + 500 = 800, not
  // 1100.
  EXPECT_EQ(u->repositories[1].bytes_total, 800u);
  EXPECT_EQ(u->repositories[1].bytes_unique, 500u);
  // The store total counts a shared blob once: model + 300 + 500. The sum of unique bytes leaves
  // out the 300 that both repositories hold, so the two figures differ by exactly that amount. The
  // 700 bytes of `loose` appear in neither.
  EXPECT_EQ(u->bytes_total, model + 800);
  EXPECT_EQ(u->bytes_unique_sum, model + 500);
  EXPECT_EQ(u->bytes_unreferenced, 700u);
  const auto lines = u->json_lines();
  // The repositories in census order, then the one store line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format(R"({{"bytes_total":{},"bytes_unique":{},"kind":"repo","name":"base","org":"acme"}})",
                                  model + 300, model));
  EXPECT_EQ(lines[1], R"({"bytes_total":800,"bytes_unique":500,"kind":"repo","name":"fork","org":"acme"})");
  EXPECT_EQ(lines[2], fmt::format(R"({{"bytes_total":{},"bytes_unique_sum":{},"bytes_unreferenced":700,"kind":"store","repos":2}})",
                                  model + 800, model + 500));

  // Without the blob inventory the same store opens; "blobs.jsonl" replaces
  // the walk whole.
  EXPECT_TRUE(Census::open_metadata(f.root));
  // The list names a single blob although the store holds several, so a size of 1 shows that the
  // directories were not walked as well. Opening still succeeds with closure objects absent from
  // the list; whether a closure is complete is a matter for later calls such as usage.
  mvtest::write_file(f.root / "blobs.jsonl", InventoryEntry{*blob_key(f.loose.sha256), f.loose.sha256, 700}.line() + "\n");
  auto listed = Census::open(f.root);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->blobs.size(), 1u);
}

TEST_P(CensusTest, StrayFilesAreRefusedByName) {
  CensusFixture f(GetParam());
  const std::string hex = f.loose.sha256;
  const fs::path fan = f.root / "blobs" / hex.substr(0, 2) / hex.substr(2, 2);
  const std::string mhex = f.plain.sha256;
  const fs::path mfan = f.root / "manifests" / mhex.substr(0, 2) / mhex.substr(2, 2);
  // One way of spoiling the store, the way back, and the exact error expected in between.
  struct Case {
    std::function<void()> make;
    std::function<void()> undo;
    Code code;
    std::string detail;
  };
  // Moves a fan-out folder into scratch and leaves a link to it in its place, so its contents stay
  // reachable through the old path. The closures copy `level`, which keeps them independent of the
  // parameter after this lambda has returned.
  const auto linked = [&](const fs::path& level) {
    return Case{[&f, level] {
                  fs::rename(level, f.scratch / "level");
                  fs::create_directory_symlink(f.scratch / "level", level);
                },
                [&f, level] {
                  // Removes the link itself, not the folder behind it, so the rename that follows
                  // can put the real folder back.
                  fs::remove(level);
                  fs::rename(f.scratch / "level", level);
                },
                Code::IO_FAILED, "read_dir " + level.string() + ": Too many levels of symbolic links (os error 40)"};
  };
  const Case cases[] = {
      {[&] { mvtest::write_file(fan / ".tmp", "x"); }, [&] { fs::remove(fan / ".tmp"); }, Code::MALFORMED_DIGEST,
       "blob key: \".tmp\" is not 64 lowercase hex"},
      {[&] {
         // The manifest keeps its proper file name and contents; only the two folder levels
         // disagree with its digest. Undoing moves the file back but leaves the empty 00/00
         // folders, so the openings that follow also show that empty fan-out folders are accepted.
         fs::create_directories(f.root / "manifests/00/00");
         fs::rename(mfan / (mhex + ".json"), f.root / "manifests/00/00" / (mhex + ".json"));
       },
       [&] { fs::rename(f.root / "manifests/00/00" / (mhex + ".json"), mfan / (mhex + ".json")); },
       Code::PATH_DIGEST_MISMATCH, "manifest fanout path is not canonical: \"manifests/00/00/" + mhex + ".json\""},
      {[&] { mvtest::write_file(f.root / "repos/acme/.base.json.1.2", "x"); },
       [&] { fs::remove(f.root / "repos/acme/.base.json.1.2"); }, Code::CENSUS_INCOMPLETE,
       "repository census contains a non-json file: \"repos/acme/.base.json.1.2\""},
      // A directory, or a link to one, where a manifest belongs: the read's
      // failure names the path and what stands there.
      {[&] {
         fs::rename(mfan / (mhex + ".json"), f.scratch / "manifest");
         fs::create_directory(mfan / (mhex + ".json"));
       },
       [&] {
         fs::remove(mfan / (mhex + ".json"));
         fs::rename(f.scratch / "manifest", mfan / (mhex + ".json"));
       },
       Code::IO_FAILED, "read manifest " + (mfan / (mhex + ".json")).string() + ": " + (mfan / (mhex + ".json")).string() +
                            " is a folder, not a regular file"},
      {[&] {
         fs::rename(mfan / (mhex + ".json"), f.scratch / "manifest");
         // The link leads to a folder that exists, so the expected failure comes from the entry
         // being a link and not from a dangling target.
         fs::create_directory_symlink(f.scratch.path(), mfan / (mhex + ".json"));
       },
       [&] {
         fs::remove(mfan / (mhex + ".json"));
         fs::rename(f.scratch / "manifest", mfan / (mhex + ".json"));
       },
       Code::IO_FAILED, "read manifest " + (mfan / (mhex + ".json")).string() + ": " + (mfan / (mhex + ".json")).string() +
                            " is a symbolic link, not a regular file"},
      // A fan-out level that is a link, to a folder holding what it held:
      // refused by name, never walked.
      linked(fan),
      linked(mfan),
  };
  // The store must be whole again before the next case, since an opening reports a single error
  // and a leftover could hide the one under test. The detail is compared in full, because several
  // cases share the code IO_FAILED.
  for (const Case& c : cases) {
    c.make();
    auto r = Census::open(f.root);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
    c.undo();
  }
  // Shows that the undo steps worked and that the refusals came from the planted entries.
  EXPECT_TRUE(Census::open(f.root));
}

// What stands at a blob path and is no regular file is no object and is
// never followed, even to the very file it names: it stops the census by
// name, or, for a caller that reports such entries itself, is listed as
// foreign and left out of the inventory.
TEST_P(CensusTest, NonFilesAtBlobPathsStopTheCensusOrAreListed) {
  CensusFixture f(GetParam());
  const std::string hex = f.loose.sha256;
  const std::string fan = "blobs/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/";
  const fs::path real = f.root / (fan + hex);
  const fs::path moved = f.scratch / "moved";
  // The blob's real file leaves the store but stays intact in scratch. The first case links to it
  // from its old path, where following the link would find the right bytes under the right name.
  fs::rename(real, moved);
  // Four kinds of non-file: a link to the genuine blob, a dangling link, a folder and a FIFO. An
  // ordinary blocking open of a FIFO for reading waits until a writer appears, so a census that
  // tried to read this entry would hang instead of failing.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {hex, [&](const fs::path& p) { fs::create_symlink(moved, p); }},
      {std::string(64, 'd'), [](const fs::path& p) { fs::create_symlink("/nonexistent", p); }},
      {std::string(64, 'e'), [](const fs::path& p) { fs::create_directory(p); }},
      {std::string(64, 'f'), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  std::vector<std::string> listed;
  for (const Case& c : cases) {
    c.make(f.root / (fan + c.name));
    auto refused = Census::open(f.root);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), "CENSUS_INCOMPLETE: blob census contains a non-file: \"" + fan + c.name + "\"");
    fs::remove(f.root / (fan + c.name));
    listed.push_back(fan + c.name);
  }
  // Removing the first case's link must not have touched its target, which is needed again when
  // the entries are planted together.
  EXPECT_TRUE(fs::is_regular_file(moved));
  // With the default policy the opening ends at a single entry. Here the four stand side by side,
  // to show that listing goes on past the first one.
  for (const Case& c : cases) c.make(f.root / (fan + c.name));
  auto c = Census::open(f.root, Census::NonFiles::List);
  ASSERT_TRUE(c) << c.error().text();
  // The blob's own digest may sort before or after the names made of d, e and f, so the expected
  // paths are sorted to match the order of `foreign`.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(c->foreign, listed);
  EXPECT_FALSE(c->blobs.contains(hex));
  EXPECT_FALSE(c->blobs.contains(std::string(64, 'e')));
  // Opening without the blob inventory is not stopped by what stands under blobs.
  EXPECT_TRUE(Census::open_metadata(f.root));
}

TEST_P(CensusTest, ProjectionRows) {
  CensusFixture f(GetParam());
  auto c = Census::open(f.root);
  ASSERT_TRUE(c);
  auto p = c->projection();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->repos.size(), 2u);
  // Rows follow checkpoint entries, not distinct manifests: two from base and two from fork, with
  // `plain` giving a row in each. The facts below are counted the same way.
  EXPECT_EQ(p->checkpoints.size(), 4u);
  ASSERT_EQ(p->releases.size(), 1u);
  EXPECT_EQ(p->facts.size(), 4u);
  const auto lines = p->json_lines();
  EXPECT_TRUE(lines.front().starts_with(R"({"document_sha256":")"));
  // Searched for by content, so the test does not fix the row's place among the lines. The prefix
  // also checks that header_length is the first key.
  const auto facts = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(R"("kind":"checkpoint_facts")") != std::string::npos && l.starts_with(R"({"header_length")");
  });
  EXPECT_NE(facts, lines.end());
  // The fixture's encoding is no compiled-in seed: one line, without alias.
  ASSERT_EQ(p->encodings.size(), 1u);
  EXPECT_EQ(p->encodings[0].encoding_id, mvtest::plain_spec().object_id());
  EXPECT_FALSE(p->encodings[0].alias);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"encoding_id":")" + p->encodings[0].encoding_id +
                          R"(","kind":"checkpoint_encoding","manifest_sha256":")" + f.model.manifest_ref.sha256 +
                          R"(","name":"base","org":"acme"})"),
            lines.end());
  // Without the inventory only repo, checkpoint and release rows remain.
  auto meta = Census::open_metadata(f.root)->projection_for("acme", "base");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->checkpoints.size(), 2u);
  EXPECT_TRUE(meta->facts.empty());
  // An unknown repository gives an empty projection, not an error.
  EXPECT_TRUE(c->projection_for("acme", "none")->repos.empty());
  auto headers = c->header_requests();
  ASSERT_TRUE(headers);
  // Of the three manifests, the model's is the one that calls for a header to be read.
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].digest, f.model.header_ref.sha256);
}

TEST_P(CensusTest, HoldersPlansAndReclaimRecords) {
  CensusFixture f(GetParam());
  auto c = Census::open(f.root);
  ASSERT_TRUE(c);
  // Built without outside holds. The sets passed to reclaimable name the repositories assumed
  // gone, and the result is what could then be deleted, including what is unreferenced already.
  auto index = c->holder_index({});
  ASSERT_TRUE(index) << index.error().text();
  const std::uint64_t model = f.model_bytes(*c);
  const std::uint64_t model_manifest = f.model.manifest_ref.length;
  // Nothing reaches `loose`; `shared` and `plain` go only with both.
  EXPECT_EQ(index->reclaimable({}), 700u);
  // Base's entry for `plain` frees nothing while fork still holds it, so neither that manifest nor
  // the 300 bytes of `shared` is added.
  EXPECT_EQ(index->reclaimable({0}), 700u + model + model_manifest);
  EXPECT_EQ(index->reclaimable({1}), 700u + 500 + f.own.length);
  // More than the two single results combined: with both holders gone, `shared` and the `plain`
  // manifest are freed as well. The 800 is 300 for `shared` plus 500 for `own_blob`.
  EXPECT_EQ(index->reclaimable({0, 1}), 700u + model + model_manifest + 800 + f.plain.length + f.own.length);
  EXPECT_EQ(index->closure_bytes(1), 800u + f.plain.length + f.own.length);
  // A root number beyond the two repositories yields 0.
  EXPECT_EQ(index->closure_bytes(7), 0u);

  auto gc = c->gc_plan({});
  ASSERT_TRUE(gc);
  ASSERT_EQ(gc->size(), 1u);
  EXPECT_EQ((*gc)[0].line(), R"({"key":")" + *blob_key(f.loose.sha256) + R"(","kind":"blob","length":700})");

  // A runtime hold keeps the model's header and segments when its
  // repository goes; its readme is planned for deletion.
  const HeldKey runtime{*manifest_key(f.model.manifest_ref.sha256), "vasktensors", f.model.manifest_ref.sha256,
                        f.model.manifest_ref.length};
  const RepositoryName base = repo("base");
  // The model's manifest is missing from the plan because the hold names it, and `plain` with
  // `shared` because fork still reaches them. That leaves the readme and the unreferenced `loose`.
  auto plan = c->reclaim_plan(std::span(&base, 1), std::span(&runtime, 1));
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> keys;
  for (const auto& d : *plan) keys.push_back(d.key);
  const std::string readme = mvtest::oracle_hex(f.model.readme);
  std::vector<std::string> expected{*blob_key(readme), *blob_key(f.loose.sha256)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  // A hold must agree with the census on length as well as key; one byte too many makes planning
  // fail, so the hold is not silently ignored.
  const HeldKey wrong{runtime.key, runtime.kind, runtime.sha256, runtime.length + 1};
  EXPECT_EQ(c->gc_plan(std::span(&wrong, 1)).error().detail, "manifest hold length disagrees with census");

  // The planner's cross-check: what the index frees equals what the plan deletes.
  const RepositoryName fork = repo("fork");
  auto dropped = c->reclaim_plan(std::span(&fork, 1), {});
  ASSERT_TRUE(dropped);
  std::uint64_t planned = 0;
  for (const auto& d : *dropped) planned += d.length;
  // Both sides come to 700 for `loose`, 500 for `own_blob` and the length of the `own` manifest.
  EXPECT_EQ(planned, index->reclaimable({1}));
  auto only = reclaim::victim_only_deletions(*c, std::span(&fork, 1), {});
  ASSERT_TRUE(only);
  // `loose` was deletable before fork was dropped, so it is not due to the victim. The full plan
  // has three deletions and this one has two.
  EXPECT_EQ(only->size(), dropped->size() - 1);

  // The same name twice must give two equal facts: repeated candidates are kept, not merged.
  const RepositoryName names[] = {fork, fork};
  auto numbers = reclaim::report_candidates(*index, names);
  ASSERT_TRUE(numbers);
  const auto facts = reclaim::root_facts(*index, f.root, *numbers);
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[0], facts[1]);
  EXPECT_GE(facts[0].bytes_marginal, index->reclaimable({}));
  EXPECT_GT(facts[0].last_recorded_unix, 0u);
  EXPECT_TRUE(facts[0].line().starts_with(R"({"bytes_closure":)" + std::to_string(index->closure_bytes(1))));
  const RepositoryName ghost = repo("ghost");
  // The two functions treat an unknown name differently: report_candidates fails and names it,
  // while plan_candidates leaves it out and returns an empty list.
  EXPECT_EQ(reclaim::report_candidates(*index, std::span(&ghost, 1)).error().detail,
            "acme/ghost is not a root of this store");
  EXPECT_TRUE(reclaim::plan_candidates(*index, std::span(&ghost, 1)).empty());
  EXPECT_EQ(reclaim::recorded_unix(f.root, ghost), 0u);
}

// What ingest custody counts is never planned for deletion, and a
// closure object under custody may be missing from the store.
TEST_P(CensusTest, CustodyIsKept) {
  CensusFixture f(GetParam());
  const fs::path session = f.root / "tmp/ingest/s1";
  // The custody entry names `loose`, which no repository reaches. Without it the plan would hold
  // that one blob of 700 bytes, as the holder test shows; with it, both the plan and the
  // reclaimable sum are empty.
  fs::create_directories(session);
  mvtest::write_file(session / "custody.json",
                     R"({"format":"morvelin.source-custody/1","objects":[{"evidence":"vault:1","object":{"length":700,"sha256":")" +
                         f.loose.sha256 + R"("}}]})");
  auto c = Census::open(f.root);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->custody.count(f.loose.sha256));
  EXPECT_TRUE(c->gc_plan({})->empty());
  EXPECT_EQ(c->holder_index({})->reclaimable({}), 0u);
  // An unknown format stops the opening. Reading it as no custody would put the objects it
  // protects up for deletion.
  mvtest::write_file(session / "custody.json", R"({"format":"other","objects":[]})");
  EXPECT_EQ(Census::open(f.root).error().detail, "source custody has an unknown format");
}

// A checkpoint recorded by a runtime-scope pull lacks its ordinary files:
// its closure holds nothing for them, so the store can still be counted,
// collected and reclaimed; a missing segment still refuses.
TEST_P(CensusTest, AbsentOrdinaryFilesHoldNothing) {
  CensusFixture f(GetParam());
  const std::string readme = mvtest::oracle_hex(f.model.readme);
  // Used here simply to make a blob absent; the readme was intact. The census is opened afterwards
  // so that its inventory lacks it.
  ASSERT_TRUE(f.store->remove_corrupt_blob(readme));
  auto c = Census::open(f.root);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->usage());
  EXPECT_TRUE(c->projection());
  auto index = c->holder_index({});
  ASSERT_TRUE(index) << index.error().text();
  // The index has no entry for the readme, so its bytes cannot enter a reclaimable sum.
  EXPECT_EQ(index->blob(readme), nullptr);
  EXPECT_TRUE(c->gc_plan({}));
  const auto segment = f.model.header.assets[0].asset.segments[1];
  ASSERT_TRUE(f.store->remove_corrupt_blob(segment.sha256));
  // Opening still succeeds with a segment gone; the refusal comes from usage, when it works out
  // the closure.
  auto strict = Census::open(f.root)->usage();
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().detail, "model_asset sha256:" + segment.sha256 + " is absent or length-mismatched in inventory");
}

TEST_P(CensusTest, ReleaseListAndWriter) {
  CensusFixture f(GetParam());
  f.commit(*RepositoryName::make("local", "m"),
           Mutation{repository::ReplaceLocal{*RepositoryName::make("local", "m"), f.plain, std::string(64, '9')}});
  auto lines = repository_release_lines(f.root);
  ASSERT_TRUE(lines) << lines.error().text();
  // One line for the lane of base's release and one for the local document. Fork has checkpoints
  // but no release, so it adds none.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_TRUE((*lines)[0].starts_with(R"({"kind":"release","lane":"main",)"));
  EXPECT_EQ((*lines)[1], R"({"kind":"local","manifest_length":)" + std::to_string(f.plain.length) +
                             R"(,"manifest_sha256":")" + f.plain.sha256 +
                             R"(","name":"m","org":"local","source_selection":"sha256:)" + std::string(64, '9') + R"("})");
  const fs::path out = f.scratch / "lines.jsonl";
  ASSERT_TRUE(write_json_lines(out, *lines));
  EXPECT_EQ(mvtest::read_all(out), (*lines)[0] + "\n" + (*lines)[1] + "\n");
  // Writing no lines over the earlier file must leave it empty, with none of the old content
  // behind.
  ASSERT_TRUE(write_json_lines(out, {}));
  EXPECT_EQ(fs::file_size(out), 0u);
  // Missing parent folders are not created; the write fails.
  EXPECT_EQ(write_json_lines(f.scratch / "no/such/dir/x", *lines).error().code, Code::IO_FAILED);
}

TEST(StorageTree, InputFiles) {
  mvtest::Scratch s;
  const std::string a = *blob_key(std::string(64, 'a')), b = *blob_key(std::string(64, 'b'));
  // The blank line between the entries is skipped, the last line needs no newline, and a length of
  // 0 is valid.
  mvtest::write_file(s / "inv", R"({"key":")" + a + R"(","length":1})" + "\n\n" + R"({"key":")" + b + R"(","length":0})");
  auto inv = read_inventory(s / "inv");
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->size(), 2u);
  mvtest::write_file(s / "inv", R"({"key":")" + b + R"(","length":1})" + "\n" + R"({"key":")" + a + R"(","length":0})");
  EXPECT_EQ(read_inventory(s / "inv").error().detail,
            fmt::format("read {}, line 2: blob inventory must be strictly sorted by key", (s / "inv").string()));
  mvtest::write_file(s / "holds", R"({"key":")" + a + R"(","kind":"blob","length":1})" + "\n" + R"({"key":")" + a +
                                      R"(","kind":"blob","length":1})" + "\n");
  EXPECT_EQ(read_holds(s / "holds").error().detail,
            fmt::format("read {}, line 2: holds must be strictly sorted by key", (s / "holds").string()));
  EXPECT_EQ(read_manifests(s.path()).error().code, Code::IO_FAILED);
  RefMap map;
  const ids::ObjectRef r{std::string(64, 'c'), 4};
  // The first label given for a digest stays. A second insert with the same length succeeds but
  // leaves kPart in place, while a length of 5 against the recorded 4 is an error.
  ASSERT_TRUE(insert_ref(map, label::kPart, r));
  ASSERT_TRUE(insert_ref(map, label::kFile, r));
  EXPECT_EQ(map.begin()->second.first, label::kPart);
  EXPECT_EQ(insert_ref(map, label::kFile, ids::ObjectRef{r.sha256, 5}).error().detail,
            "sha256:" + r.sha256 + " appears at conflicting lengths");
}

}  // namespace
}  // namespace morvelin_core::storage
