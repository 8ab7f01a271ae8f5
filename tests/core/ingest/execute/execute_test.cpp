// A conversion run under the durability keeper on real stores sharing a
// real cache directory: every stored object and journal snapshot reaches
// the cache and is chained in links of bounded size; a worker killed
// mid-run is taken up by another store from the cache alone, even when the
// cache lost a segment; a keeper that cannot chain says why; and a cache
// that refuses every write costs the chain but not the conversion.
#include "core/ingest/execute/execute.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "core/checkpoint/checkpoint.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/journal/digest.hpp"
#include "core/ingest/journal/keeper.hpp"
#include "core/ingest/journal/restore.hpp"
#include "tests/support/child.hpp"
#include "tests/support/conversion.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/objects.hpp"

namespace morvelin_core::ingest::transaction {
namespace {

namespace fs = std::filesystem;
using durability::ChainParams;
using repo_cache::Mirror;
using repo_cache::RepoObjectCache;

constexpr std::string_view kExecuteSession = "s1";
constexpr int kTensorCount = 6;
constexpr std::uint64_t kElements = 100;  // 400 B: a segment each

using Bound = mvtest::CacheBoundStore;

// Another store bound to `cache`.
struct Other {
  mvtest::FreshStore fresh{"/dev/shm"};
  store::Store store;
  explicit Other(const fs::path& cache) : store(*store::Store(*fresh.store).bind_repo_cache(cache)) {}
};

std::string plan_text(const mvtest::PlannedCarrier& pc) {
  return "sha256:" + journal::plan_digest(pc.plan, pc.sources);
}

// Every segment the journal of a finished conversion names.
std::set<std::string> segments_of(const header::Header& h) {
  std::set<std::string> out;
  for (const header::TensorEntry t : h.tensors())
    for (const header::RolePart& p : t.tensor.parts)
      if (const auto* segs = p.part.body.if_segments())
        for (const ids::ObjectRef& r : segs->refs) out.insert(r.sha256);
  return out;
}

TEST(Execute, UnderTheKeeperEveryStoredObjectIsChainedInLinksOfBoundedSize) {
  struct Row {
    std::uint64_t checkpoint_bytes;
    std::size_t refs_per_link;
    std::optional<std::uint64_t> links;  // when the count does not hang on timing
  };
  // Under the default distance only the closing pass chains: one link, or
  // one per blob when a link may name one blob (six segments, the final
  // journal snapshot and the header; the manifest rides with a blob).
  const Row rows[] = {{durability::kCheckpointBytes, durability::kRefsCap, 1},
                      {durability::kCheckpointBytes, 1, 8},
                      {1, durability::kRefsCap, std::nullopt},
                      {1, 2, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("checkpoint {} refs {}", row.checkpoint_bytes, row.refs_per_link));
    Bound b;
    mvtest::PlannedCarrier pc(b.fresh.scratch.path(), mvtest::f32_tensors(kTensorCount, kElements));
    auto root = open_root(b.store, kExecuteSession, "acme");
    ASSERT_TRUE(root) << root.error().text();
    const ChainParams params{std::string(kExecuteSession), std::string(kExecuteSession), plan_text(pc), row.checkpoint_bytes,
                             row.refs_per_link};
    auto kept = durability::with(b.store, params, [&](Mirror* mirror) {
      EXPECT_NE(mirror, nullptr);
      return execute(b.store, pc.plan, pc.sources, pc.specs, {}, kExecuteSession, mirror);
    });
    ASSERT_TRUE(kept.result) << kept.result.error().text();
    EXPECT_FALSE(kept.refused) << kept.refused->text();
    EXPECT_FALSE(kept.mirror.missed);
    ASSERT_TRUE(kept.chain.last);
    if (row.links) {
      EXPECT_EQ(kept.chain.links, *row.links);
    }
    EXPECT_EQ(kept.chain.bytes, kept.mirror.prefix_bytes);
    EXPECT_EQ(kept.mirror.next, kept.mirror.offered_objects);

    const RepoObjectCache cache(b.cache);
    auto links = durability::chain(cache, *kept.chain.last);
    ASSERT_TRUE(links) << links.error().text();
    ASSERT_EQ(links->size(), kept.chain.links);
    for (const durability::Link& l : *links) {
      EXPECT_LE(l.blobs.size(), row.refs_per_link);
      EXPECT_LE(l.manifests.size(), row.refs_per_link);
    }
    EXPECT_EQ(links->back().bytes, kept.mirror.prefix_bytes);
    auto set = durability::fold(*links, params.plan);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->manifests, std::vector<ids::ObjectRef>{kept.result->manifest_ref});
    std::set<std::string> named;
    for (const ids::ObjectRef& r : set->blobs) named.insert(r.sha256);
    EXPECT_TRUE(named.contains(kept.result->header_ref.sha256));
    for (const std::string& seg : segments_of(kept.result->header)) EXPECT_TRUE(named.contains(seg)) << seg;
    ASSERT_FALSE(set->progress.empty());

    // The checkpoint comes back whole into a store that shares only the cache.
    Other other(b.cache);
    auto restored = durability::restore_checkpoint(other.store, "r", kept.result->manifest_ref);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_TRUE(restored->complete);
    EXPECT_EQ(restored->restored, kTensorCount + 2u);
    auto header = checkpoint::load_header(other.store, kept.result->header_ref);
    ASSERT_TRUE(header) << header.error().text();
    EXPECT_EQ(*header, kept.result->header);
  }
}

TEST(Execute, AWorkerKilledMidRunIsTakenUpByAnotherStoreFromTheCache) {
  for (const bool lose_segment : {false, true}) {
    SCOPED_TRACE(lose_segment ? "the cache lost a segment" : "the cache holds everything");
    Bound b;
    mvtest::PlannedCarrier pc(b.fresh.scratch.path(), mvtest::f32_tensors(kTensorCount, kElements));
    const fs::path head_file = b.fresh.scratch / "head";
    const fs::path root = b.store.root();
    const std::string plan = plan_text(pc);
    // The worker converts half the plan, writes its head where the test can
    // find it, and is killed while it still owns the candidate.
    mvtest::Child worker([&](mvtest::Child& c) {
      auto s = store::Store::open(root);
      if (!s || !s->repo_cache()) ::_exit(2);
      auto opened = open_root(*s, kExecuteSession, "acme");
      if (!opened) ::_exit(3);
      auto kept = durability::with(*s, ChainParams{std::string(kExecuteSession), std::string(kExecuteSession), plan, 1},
                                   [&](Mirror* mirror) {
                                     auto j = journal_of(s->root(), pc.plan, pc.sources, kExecuteSession);
                                     if (!j) return err::Result<Progress>(std::unexpected(j.error()));
                                     WriteBudget budget{.limit = 3 * kElements * 4, .is_explicit = true};
                                     ConvertInputs in;
                                     in.plan = &pc.plan;
                                     in.sources = pc.sources;
                                     in.session = kExecuteSession;
                                     in.budget = &budget;
                                     in.mirror = mirror;
                                     return convert_bounded(*s, *j, in);
                                   });
      if (!kept.result || kept.result->roles_converted != 3 || !kept.chain.last) ::_exit(4);
      std::ofstream(head_file) << kept.chain.last->sha256 << ' ' << kept.chain.last->length;
      c.ready();
      c.command();
    });
    ASSERT_TRUE(worker.wait_ready());
    worker.kill();
    ids::ObjectRef head;
    std::ifstream(head_file) >> head.sha256 >> head.length;

    const RepoObjectCache cache(b.cache);
    auto links = durability::chain(cache, head);
    ASSERT_TRUE(links) << links.error().text();
    auto set = durability::fold(*links, plan);
    ASSERT_TRUE(set) << set.error().text();
    ASSERT_FALSE(set->progress.empty());
    // The three converted segments, beside the journal snapshots.
    std::vector<ids::ObjectRef> segments;
    for (const ids::ObjectRef& r : set->blobs)
      if (r.length == kElements * 4) segments.push_back(r);
    ASSERT_EQ(segments.size(), 3u);
    if (lose_segment) {
      ASSERT_TRUE(fs::remove(*cache.path(repo_cache::CacheKind::Blob, segments[1].sha256)));
    }

    Other other(b.cache);
    auto restored = durability::restore_objects(other.store, kExecuteSession, set->blobs, set->manifests);
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->absent, lose_segment ? 1u : 0u);
    EXPECT_EQ(restored->complete, !lose_segment);
    auto journal = durability::restore_conversion(other.store, kExecuteSession, "acme", plan.substr(7), set->progress.back());
    ASSERT_TRUE(journal) << journal.error().text();
    auto opened = open_root(other.store, kExecuteSession, "acme");
    ASSERT_TRUE(opened) << opened.error().text();
    auto outcome = execute(other.store, pc.plan, pc.sources, pc.specs, {}, kExecuteSession, nullptr);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->get("roles_resumed"), lose_segment ? 2u : 3u);
    EXPECT_EQ(outcome->get("roles_converted"), lose_segment ? 4u : 3u);

    // The same header as one uninterrupted conversion.
    mvtest::FreshStore straight{"/dev/shm"};
    auto straight_root = open_root(*straight.store, kExecuteSession, "acme");
    ASSERT_TRUE(straight_root) << straight_root.error().text();
    auto whole = execute(*straight.store, pc.plan, pc.sources, pc.specs, {}, kExecuteSession, nullptr);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(outcome->header_ref, whole->header_ref);
    EXPECT_EQ(outcome->manifest_ref, whole->manifest_ref);
  }
}

TEST(Execute, AKeeperThatCannotChainSaysWhyAndTheWorkStillEnds) {
  struct Row {
    std::string_view name;
    bool blobs_blocked;        // the cache cannot take a blob
    std::string_view hold;     // the operation each link is held for
    bool refused;              // Kept carries the keeper's refusal
  };
  const Row rows[] = {{"a cache that takes nothing", true, kExecuteSession, false},
                      {"a link the store will not hold", false, "no-such-operation", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bound b;
    if (row.blobs_blocked) mvtest::write_file(b.cache / "blobs", "not a directory");
    mvtest::PlannedCarrier pc(b.fresh.scratch.path(), mvtest::f32_tensors(2, kElements));
    auto root = open_root(b.store, kExecuteSession, "acme");
    ASSERT_TRUE(root) << root.error().text();
    auto kept = durability::with(b.store, ChainParams{std::string(kExecuteSession), std::string(row.hold), plan_text(pc)},
                                 [&](Mirror* mirror) {
                                   return execute(b.store, pc.plan, pc.sources, pc.specs, {}, kExecuteSession, mirror);
                                 });
    ASSERT_TRUE(kept.result) << kept.result.error().text();
    EXPECT_EQ(kept.chain, durability::ChainState{});
    EXPECT_EQ(kept.mirror.missed, row.blobs_blocked);
    EXPECT_EQ(kept.refused.has_value(), row.refused);
    // What the store holds does not depend on the cache.
    EXPECT_TRUE(fs::exists(b.store.manifest_path(kept.result->manifest_ref.sha256)));
  }
}

// Every file under `root` with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? mvtest::read_all(e.path()) : "";
  return out;
}

// A cache on a filesystem that refuses every write, as a read-only share
// would: the conversion still finishes in the store, the report says that
// nothing it offered reached the cache, no link claims otherwise, and the
// cache is exactly as it was.
TEST(Execute, AReadOnlyCacheCostsTheChainNotTheConversion) {
  mvtest::Tmpfs ro("size=8m");
  if (!ro.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << ro.why;
  mvtest::FreshStore fresh{"/dev/shm"};
  const store::Store s = *store::Store(*fresh.store).bind_repo_cache(ro.path());
  mvtest::write_file(ro.path() / "left-by-another-machine", "kept");
  ASSERT_TRUE(ro.make_read_only()) << ro.why;
  const auto before = tree_of(ro.path());

  mvtest::PlannedCarrier pc(fresh.scratch.path(), mvtest::f32_tensors(3, kElements));
  auto root = open_root(s, kExecuteSession, "acme");
  ASSERT_TRUE(root) << root.error().text();
  auto kept = durability::with(s, ChainParams{std::string(kExecuteSession), std::string(kExecuteSession), plan_text(pc), 1},
                               [&](Mirror* mirror) {
                                 EXPECT_NE(mirror, nullptr);
                                 return execute(s, pc.plan, pc.sources, pc.specs, {}, kExecuteSession, mirror);
                               });
  ASSERT_TRUE(kept.result) << kept.result.error().text();
  EXPECT_TRUE(kept.mirror.missed);
  EXPECT_GT(kept.mirror.offered_objects, segments_of(kept.result->header).size());
  EXPECT_EQ(kept.mirror.unavailable_objects, kept.mirror.offered_objects);
  EXPECT_EQ(kept.mirror.next, 0u);
  EXPECT_EQ(kept.chain, durability::ChainState{});
  EXPECT_EQ(tree_of(ro.path()), before);
  auto header = checkpoint::load_header(s, kept.result->header_ref);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(*header, kept.result->header);
  for (const std::string& seg : segments_of(*header)) EXPECT_TRUE(fs::exists(s.object_path(seg))) << seg;
}

TEST(Execute, ElapsedMillisecondsRoundDown) {
  EXPECT_EQ(elapsed_ms(2, 999'900'000), 2999u);
  EXPECT_EQ(elapsed_ms(0, 999'999), 0u);
  EXPECT_EQ(elapsed_ms(3, 0), 3000u);
}

}  // namespace
}  // namespace morvelin_core::ingest::transaction
