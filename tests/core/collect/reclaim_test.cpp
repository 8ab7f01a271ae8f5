// Reclaim against a disk budget and collection that evicts cached
// repositories, on real stores: what the planner chooses, what a run drops,
// demotes and refuses, and a store on a small tmpfs brought back under its
// budget.
#include "core/collect/reclaim_run.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/collect/gc.hpp"
#include "core/repository/documents/cache_roots.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/format/keys.hpp"
#include "core/repository/census/reclaim.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::reclaim {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;
using repository::Mutation;
using repository::RepositoryName;

RepositoryName reclaim_repo(std::string_view n) { return *RepositoryName::make("acme", n); }

// acme/big owns 3000 B, acme/small 1000 B; acme/twin-a and acme/twin-b
// share one checkpoint of 500 B; 200 B lie unreferenced.
struct Roots {
  explicit Roots(const fs::path& base = "/tmp", std::optional<std::uint64_t> budget = 1u << 30)
      : fresh(base), store(*fresh.store) {
    if (budget) store = *std::move(store).bind_disk_budget(budget);
    put_root("big", 3000, 1);
    put_root("small", 1000, 2);
    const ids::ObjectRef shared = mvtest::put_blob(store, 500, 3);
    const ids::ObjectRef m = mvtest::put_files(store, {{"w.bin", shared}});
    commit(reclaim_repo("twin-a"), m);
    commit(reclaim_repo("twin-b"), m);
    manifests["twin-a"] = manifests["twin-b"] = m;
    loose = mvtest::put_blob(store, 200, 4);
    age("big", 300);
    age("small", 200);
    age("twin-a", 100);
    age("twin-b", 50);
  }
  void put_root(const std::string& name, std::size_t n, std::uint64_t seed) {
    blobs[name] = mvtest::put_blob(store, n, seed);
    manifests[name] = mvtest::put_files(store, {{"w.bin", blobs[name]}});
    commit(reclaim_repo(name), manifests[name]);
  }
  void commit(const RepositoryName& n, const ids::ObjectRef& m) {
    const fs::path p = store.repository_path(n);
    std::optional<std::string> seen;
    if (fs::exists(p)) seen = mvtest::read_all(p);
    auto r = store::apply_repository(store, seen, Mutation{repository::PutCheckpoint{n, m}}, store::Fault{});
    ASSERT_TRUE(r) << r.error().text();
  }
  void age(std::string_view name, time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, store.repository_path(reclaim_repo(name)).c_str(), times, 0), 0);
  }
  std::vector<std::string> victims(const Plan& p) const {
    std::vector<std::string> out;
    for (const Victim& v : p.victims) out.push_back(v.name);
    return out;
  }
  std::uint64_t manifest_bytes(const std::string& name) const { return manifests.at(name).length; }

  mvtest::FreshStore fresh;
  store::Store store;
  ids::ObjectRef loose;
  std::map<std::string, ids::ObjectRef> blobs, manifests;
};

TEST(Reclaim, PlansByGainAgeAndPrunes) {
  Roots r;
  const std::uint64_t unref = 200;
  auto none = plan(r.store, unref, {}, {});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->victims.empty());
  EXPECT_EQ(none->line(), "200 B needed: 200 B already unreferenced plus 0 B from 0 roots");

  // The largest gain is taken first, and the twins free nothing alone.
  auto one = plan(r.store, unref + 800, {}, {});
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(r.victims(*one), std::vector<std::string>{"big"});
  EXPECT_EQ(one->victims[0].marginal_bytes, 3000 + r.manifest_bytes("big"));
  EXPECT_TRUE(one->line().ends_with("from 1 root"));

  // Keep big and small: only the twins are left, neither gains alone, the
  // older (twin-b) goes first and then twin-a's gain takes it; both stay.
  const std::vector<RepositoryName> kept = {reclaim_repo("big"), reclaim_repo("small")};
  auto twins = plan(r.store, unref + 500, kept, {});
  ASSERT_TRUE(twins) << twins.error().text();
  EXPECT_EQ(r.victims(*twins), (std::vector<std::string>{"twin-b", "twin-a"}));
  EXPECT_EQ(twins->victims[0].marginal_bytes, 0u);

  // A greedy pick that a later, larger one makes unnecessary is pruned.
  auto big = plan(r.store, unref + 3500, {}, {});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(r.victims(*big), (std::vector<std::string>{"big", "small"}));
  auto all_big = plan(r.store, unref + 3000 + r.manifest_bytes("big"), std::vector{reclaim_repo("nobody")}, {});
  EXPECT_EQ(r.victims(*all_big), std::vector<std::string>{"big"});

  auto too_much = plan(r.store, 1u << 20, {}, {});
  ASSERT_FALSE(too_much);
  EXPECT_EQ(too_much.error().code, Code::RECLAIM_INSUFFICIENT);

  // The document round trip names the victims in order.
  auto names = victims_of(big->json());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<RepositoryName>{reclaim_repo("big"), reclaim_repo("small")}));
  EXPECT_TRUE(victims_of(R"({"extra":1,"victims":[{"name":"x","org":"acme","z":0}]})"));
  expect_refusal(victims_of(R"({"victims":{}})"), Code::WRONG_TYPE, "ReclaimPlan.victims: expected array, got object");

  expect_refusal(usage(r.store, std::vector{reclaim_repo("big")}, std::vector{reclaim_repo("big")}, {}), Code::DISPOSITION_CONFLICT,
                 "acme/big is named as both kept and a candidate; one of the two lists is wrong and guessing which "
                 "would be a deletion");
  expect_refusal(usage(r.store, {}, std::vector{reclaim_repo("ghost")}, {}), Code::REPOSITORY_ABSENT,
                 "acme/ghost is not a root of this store");
  auto u = usage(r.store, std::vector{reclaim_repo("big")}, {}, {});
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->roots.size(), 3u);
  EXPECT_EQ(u->bytes_unreferenced, unref);
  EXPECT_EQ(u->headroom_bytes, u->budget_bytes - u->occupancy_bytes);
  EXPECT_EQ(u->json_lines().size(), 4u);
}

TEST(Reclaim, RunRefusesWhatItCannotAccountFor) {
  Roots unbudgeted("/tmp", std::nullopt);
  expect_refusal(run(unbudgeted.store, std::vector{reclaim_repo("big")}, false, true), Code::RECLAIM_NOT_PERMITTED,
                 sys::show(unbudgeted.store.root()) +
                     " was never given a disk budget, so nothing may be reclaimed from it; `qor store ensure <root> "
                     "--disk-budget <bytes>` is the opt-in");

  Roots r;
  EXPECT_TRUE(run(r.store, {}, false, false)->roots_dropped.empty());
  expect_refusal(run(r.store, std::vector{reclaim_repo("big")}, false, false), Code::DURABILITY_UNPROVEN,
                 "named local roots require --assume-upstream after confirming durable upstream custody; an optional "
                 "cache or --demote cannot preserve the only copy");
  EXPECT_TRUE(fs::exists(r.store.repository_path(reclaim_repo("big"))));

  // A victim's document that is there but cannot be read stops the run
  // before anything is deleted.
  const fs::path odd = r.store.repository_path(reclaim_repo("odd"));
  fs::create_directories(odd);
  auto refused = run(r.store, std::vector{reclaim_repo("big"), reclaim_repo("odd")}, false, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::IO_FAILED) << refused.error().text();
  EXPECT_TRUE(refused.error().detail.starts_with("read " + sys::show(odd))) << refused.error().text();
  EXPECT_TRUE(fs::exists(r.store.repository_path(reclaim_repo("big"))));
  fs::remove(odd);

  // A vanished victim is skipped; the others are dropped and collected.
  auto done = run(r.store, std::vector{reclaim_repo("gone"), reclaim_repo("big")}, false, true);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->roots_dropped, std::vector<std::string>{"acme/big"});
  EXPECT_EQ(done->reclaimed_bytes, 200 + 3000 + r.manifest_bytes("big"));
  EXPECT_FALSE(fs::exists(r.store.repository_path(reclaim_repo("big"))));
  EXPECT_FALSE(fs::exists(r.store.object_path(r.loose.sha256)));
  EXPECT_EQ(done->line(), fmt::format("dropped 1 root, reclaimed {} B in 3 objects (0 demoted to the cache here, 0 "
                                      "already there)",
                                      done->reclaimed_bytes));
}

TEST(Reclaim, DemotesIntoTheCacheAndReportsFailures) {
  Roots r;
  const fs::path cache = r.fresh.scratch / "cache";
  fs::create_directories(cache);
  auto bound = store::Store(r.store).bind_repo_cache(cache);
  ASSERT_TRUE(bound) << bound.error().text();
  const store::Store s = *bound;
  // One object of small's closure is in the cache already, truncated: it is
  // proven wrong and replaced, not counted as there.
  const ids::ObjectRef blob = r.blobs.at("small");
  const fs::path cached = cache / *storage::blob_key(blob.sha256);
  fs::create_directories(cached.parent_path());
  mvtest::write_file(cached, "trunc");
  auto done = run(s, std::vector{reclaim_repo("small")}, true, true);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->demoted_objects, 2u);  // the blob and its manifest
  EXPECT_TRUE(done->demotion_failures.empty());
  EXPECT_EQ(done->already_cached_objects, 0u);
  EXPECT_EQ(mvtest::oracle_hex(mvtest::read_all(cached)), blob.sha256);
  EXPECT_EQ(mvtest::read_all(cache / *storage::manifest_key(r.manifests.at("small").sha256)).size(),
            r.manifest_bytes("small"));

  // A cache whose fan-out cannot be made: every object of the victim is
  // reported as not demoted, and the run says so.
  fs::remove_all(cache / "blobs");
  mvtest::write_file(cache / "blobs", "not a directory");
  auto failed = run(s, std::vector{reclaim_repo("big")}, true, true);
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->demotion_failures.size(), 1u);
  EXPECT_EQ(failed->demoted_objects, 1u);  // the manifest went
  // The copies not made are the command's to say on standard error; the
  // report's own forms keep their fixed fields.
  EXPECT_EQ(failed->line(), fmt::format("dropped 1 root, reclaimed {} B in {} objects (1 demoted to the cache here, "
                                        "0 already there)",
                                        failed->reclaimed_bytes, failed->reclaimed_objects));
  EXPECT_EQ(failed->json(),
            fmt::format("{{\"already_cached_objects\":0,\"demoted_bytes\":{},\"demoted_objects\":1,"
                        "\"reclaimed_bytes\":{},\"reclaimed_objects\":{},\"roots_dropped\":[\"acme/big\"]}}",
                        failed->demoted_bytes, failed->reclaimed_bytes, failed->reclaimed_objects));
}

}  // namespace
}  // namespace morvelin_core::reclaim

namespace morvelin_core::reclaim {
namespace {

// A store on its own small tmpfs, over its disk budget: planning for the
// excess and running the plan brings occupancy back under the budget.
TEST(Reclaim, BringsASmallTmpfsUnderItsBudget) {
  mvtest::Scratch mount_point("/tmp");
  if (::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mount_point.path()};
  {
    Roots r(mount_point.path(), 1u << 20);
    for (int i = 0; i < 3; ++i) r.put_root(fmt::format("layer-{}", i), 1u << 20, 10 + i);
    const std::uint64_t occupied = *r.store.occupancy();
    const std::uint64_t budget = *r.store.disk_budget();
    ASSERT_GT(occupied, budget);
    auto p = plan(r.store, occupied - budget, {}, {});
    ASSERT_TRUE(p) << p.error().text();
    auto names = victims_of(p->json());
    ASSERT_TRUE(names);
    auto done = run(r.store, *names, false, true);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_GE(done->reclaimed_bytes, occupied - budget);
    EXPECT_LE(*r.store.occupancy(), budget);
    for (const std::string& dropped : done->roots_dropped) EXPECT_FALSE(fs::exists(r.store.root() / "repos" / (dropped + ".json")));
  }
}

// Collection that may evict pure cache copies of repositories.
TEST(CollectCached, EvictsOnlyUnprotectedCacheCopies) {
  Roots r;
  // big and small came from the cache (their records match); the twins
  // were written here.
  for (const char* n : {"big", "small"}) {
    const std::string doc = mvtest::read_all(r.store.repository_path(reclaim_repo(n)));
    ASSERT_TRUE(cache_roots::record(r.store, "acme", n,
                                    {reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()}));
  }
  const fs::path root = r.store.root();
  // The plain collection frees the loose blob, which meets a need of 0.
  auto first = gc::collect_cached_for(root, {}, 0);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->reclaimed_bytes, 200u);
  EXPECT_TRUE(fs::exists(r.store.repository_path(reclaim_repo("big"))));

  // big is protected by its manifest (prefixed form accepted): only small
  // can go, and does.
  const std::vector<std::string> protect = {"sha256:" + r.manifests.at("big").sha256};
  auto evicted = gc::collect_cached_for(root, protect, 500);
  ASSERT_TRUE(evicted) << evicted.error().text();
  EXPECT_EQ(evicted->reclaimed_bytes, 1000 + r.manifest_bytes("small"));
  EXPECT_FALSE(fs::exists(r.store.repository_path(reclaim_repo("small"))));
  EXPECT_TRUE(fs::exists(r.store.repository_path(reclaim_repo("big"))));

  // Asking for more than the cache copies free evicts nothing.
  EXPECT_EQ(gc::collect_cached_for(root, {}, 1u << 30)->reclaimed_bytes, 0u);
  EXPECT_TRUE(fs::exists(r.store.repository_path(reclaim_repo("big"))));
  // A document edited since the cache wrote it is never a candidate.
  r.commit(reclaim_repo("big"), r.manifests.at("twin-a"));
  EXPECT_EQ(gc::collect_cached_for(root, {}, 1)->reclaimed_bytes, 0u);
  EXPECT_TRUE(fs::exists(r.store.repository_path(reclaim_repo("big"))));

  expect_refusal(gc::collect_cached(root, std::vector<std::string>{std::string(64, 'A')}), Code::MALFORMED_DIGEST,
                 "protected manifest: \"" + std::string(64, 'A') + "\" is not 64 lowercase hex");

  // Only an equal digest and length retain a manifest.
  const ids::ObjectRef twin = r.manifests.at("twin-a");
  const ids::ObjectRef stray = mvtest::put_files(r.store, {{"x.bin", r.loose}});
  auto unretained = gc::unretained_manifests(
      r.store, std::vector<ids::ObjectRef>{stray, twin, {twin.sha256, twin.length + 1}});
  ASSERT_TRUE(unretained) << unretained.error().text();
  EXPECT_EQ(*unretained, (std::vector<ids::ObjectRef>{stray, {twin.sha256, twin.length + 1}}));
}

}  // namespace
}  // namespace morvelin_core::reclaim
