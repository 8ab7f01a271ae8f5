// Restoring from a repository object cache: a journal chain written in one
// store, published onto a real cache directory and read back, its objects
// and conversion journal restored into a second store bound to the cache,
// and a whole checkpoint restored, with objects missing from or corrupt in
// the cache.
#include "core/ingest/journal/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ingest/journal/journal.hpp"
#include "core/roots/ingest_session.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::durability {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;
using repo_cache::RepoObjectCache;

// The plan is needed in two spellings: bare hex for naming the conversion journal, and with the
// "sha256:" prefix for the chain's scope and for `fold`.
const std::string kPlanHex(64, 'a');
const std::string kRestorePlan = "sha256:" + kPlanHex;

// A conversion-journal snapshot of one inline part: what a resumed
// conversion installs.
std::string journal_bytes() {
  ingest::journal::AddedPart a;
  a.component = "unet";
  a.key = "w";
  a.role = "value";
  // The shape {2} matches the two inline bytes. The line feed added below matters as well, since a
  // journal text that ends mid-record is refused on install.
  a.part = header::Part{dtype::Dtype::U8, {2}, header::Body{header::Body::Inline{{1, 2}}}};
  return a.canonical_bytes() + "\n";
}

// A source store whose chain names `count` blobs (two links from 128 on)
// and a journal snapshot, every document and object published onto the
// cache; and a second store bound to that cache.
struct Chained {
  mvtest::FreshStore source{"/dev/shm"};
  mvtest::FreshStore target{"/dev/shm"};
  // Members are initialised in declaration order, so `source` has to stay above `cache_root`, and
  // `cache_root` above `cache`.
  fs::path cache_root = source.scratch / "cache";
  RepoObjectCache cache{cache_root};
  std::vector<ObjectRef> named;
  Extended ext;
  // Starts as a copy of the unbound target store and is replaced at the end of the constructor,
  // once the cache directory exists and can be bound.
  store::Store bound = *target.store;

  explicit Chained(int count) {
    fs::create_directories(cache_root);
    for (int i = 0; i < count; ++i) named.push_back(source.put(fmt::format("object {}", i)));
    auto made = extend(*source.store, CheckpointScope{"convert/s", std::nullopt, kRestorePlan}, Tip{}, journal_bytes(), named,
                       std::nullopt);
    // EXPECT is used throughout the constructor because ASSERT returns from the enclosing function
    // with a value, which a constructor does not allow.
    EXPECT_TRUE(made) << made.error().text();
    ext = std::move(*made);
    // `ext.objects` holds the named blobs plus the journal snapshot, so 130 blobs make 131
    // objects. The links are separate and must be published too, or `chain` could not read them
    // from the cache.
    std::vector<ObjectRef> all = ext.objects;
    all.insert(all.end(), ext.links.begin(), ext.links.end());
    for (const ObjectRef& r : all) EXPECT_EQ(*cache.backfill_store(*source.store, repo_cache::CacheKind::Blob, r),
                                             repo_cache::BackfillOutcome::Stored);
    auto b = store::Store(*target.store).bind_repo_cache(cache_root);
    EXPECT_TRUE(b) << b.error().text();
    bound = std::move(*b);
  }
  fs::path cached(const ObjectRef& r) const { return *cache.path(repo_cache::CacheKind::Blob, r.sha256); }
};

TEST(Restore, ReadsTheChainBackAndRestoresWhatItProves) {
  Chained c(130);
  // The walk starts at the newest link, but the result runs from oldest to newest, the order of
  // `ext.links`.
  auto links = chain(c.cache, *c.ext.head.link);
  ASSERT_TRUE(links) << links.error().text();
  ASSERT_EQ(links->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(links->at(i).object_ref(), c.ext.links[i]);
  auto set = fold(*links, kRestorePlan);
  ASSERT_TRUE(set) << set.error().text();

  auto first = restore_objects(c.bound, "resume", set->blobs, set->manifests);
  ASSERT_TRUE(first) << first.error().text();
  std::uint64_t bytes = 0;
  for (const ObjectRef& r : c.ext.objects) bytes += r.length;
  // The report reads held, restored, absent, corrupt, bytes held, bytes restored, complete. In the
  // first run everything moves from the cache; in the second the same 131 objects and bytes count
  // as held and nothing is copied.
  EXPECT_EQ(*first, (RestoreReport{0, 131, 0, 0, 0, bytes, true}));
  for (const ObjectRef& r : c.ext.objects)
    EXPECT_EQ(mvtest::read_all(c.bound.object_path(r.sha256)), mvtest::read_all(c.source.store->object_path(r.sha256)));
  EXPECT_EQ(*restore_objects(c.bound, "resume", set->blobs, set->manifests), (RestoreReport{131, 0, 0, 0, bytes, 0, true}));

  ASSERT_EQ(set->progress.size(), 1u);
  // The snapshot becomes a live conversion journal in the session's directory, byte for byte, and
  // the session is created for the given tenant along with it.
  auto installed = restore_conversion(c.bound, "resume", "dev", kPlanHex, set->progress.back());
  ASSERT_TRUE(installed) << installed.error().text();
  const fs::path dir = ingest::transaction::candidate_dir(c.bound.root(), "resume");
  EXPECT_EQ(mvtest::read_all(ingest::journal::journal_path(dir, kPlanHex)), journal_bytes());
  EXPECT_EQ(ingest::transaction::read_session(c.bound.root(), "resume")->tenant, "dev");
}

TEST(Restore, CountsWhatTheCacheCannotSupplyAndKeepsTheRest) {
  struct Case {
    const char* what;
    void (*spoil)(const fs::path&);
    RestoreReport counts;  // of the two spoiled objects; the rest restore
  };
  const Case cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }, {0, 0, 2, 0, 0, 0, false}},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 1); }, {0, 0, 0, 2, 0, 0, false}},
      {"rewritten", [](const fs::path& p) { mvtest::write_file(p, std::string(fs::file_size(p), 'x')); },
       {0, 0, 0, 2, 0, 0, false}},
  };
  // Two of six objects are spoiled: five blobs plus the snapshot, so four are restored. The
  // rewritten copy keeps its length, so only its digest gives it away. A spoiled object is counted
  // and never ends the run, so the call itself succeeds.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Chained c(5);
    // Truncating or rewriting a file takes write permission on it, so the owner's is added before
    // the copy is spoiled.
    fs::permissions(c.cached(c.named[0]), fs::perms::owner_write, fs::perm_options::add);
    fs::permissions(c.cached(c.named[1]), fs::perms::owner_write, fs::perm_options::add);
    k.spoil(c.cached(c.named[0]));
    k.spoil(c.cached(c.named[1]));
    auto got = restore_objects(c.bound, "resume", c.ext.objects, {});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->restored, 4u);
    EXPECT_EQ(got->absent, k.counts.absent);
    EXPECT_EQ(got->corrupt, k.counts.corrupt);
    EXPECT_FALSE(got->complete);
    // A copy that fails its check must leave nothing under the object's name in the target store,
    // while an unspoiled neighbour arrives as usual.
    EXPECT_FALSE(fs::exists(c.bound.object_path(c.named[0].sha256)));
    EXPECT_TRUE(fs::exists(c.bound.object_path(c.named[2].sha256)));
  }
}

TEST(Restore, RefusesWhatCannotBeTrusted) {
  Chained c(5);
  // The journal snapshot absent from the cache: refused, and no session is made.
  fs::remove(c.cached(c.ext.progress));
  expect_refusal(restore_conversion(c.bound, "s2", "dev", kPlanHex, c.ext.progress), Code::OBJECT_ABSENT,
                 fmt::format("the cache cannot answer for conversion journal sha256:{}; the objects restore and the "
                             "conversion re-derives what they mean",
                             c.ext.progress.sha256));
  EXPECT_FALSE(fs::exists(ingest::transaction::candidate_dir(c.bound.root(), "s2")));

  // A store bound to no cache.
  const std::string unbound = fmt::format("{} is bound to no repo cache; bind one with `qor store ensure --repo-cache`",
                                          c.source.root().string());
  // The source store already holds all of these objects, and the call is refused all the same: the
  // missing binding is judged before what is held.
  expect_refusal(restore_objects(*c.source.store, "s", c.ext.objects, {}), Code::MISSING_FIELD, unbound);
  expect_refusal(restore_conversion(*c.source.store, "s", "dev", kPlanHex, c.ext.progress), Code::MISSING_FIELD,
                 unbound);

  // A chain that misnumbers itself, and one whose older link the cache lacks.
  Link odd = *local_link(*c.source.store, c.ext.links[0]);
  // The link follows `ext.links[0]`, which is at position 0, so its own position is 1; calling
  // itself 2 breaks the numbering. It is stored and published like a real link, so that the
  // numbering is the only thing wrong with it.
  odd.index = 2;
  odd.prev = c.ext.links[0];
  const ObjectRef skipped = c.source.put(odd.canonical_bytes());
  ASSERT_EQ(*c.cache.backfill_store(*c.source.store, repo_cache::CacheKind::Blob, skipped),
            repo_cache::BackfillOutcome::Stored);
  expect_refusal(chain(c.cache, skipped), Code::SORT_ORDER, "journal link at position 1 calls itself index 2");
  fs::remove(c.cached(c.ext.links[0]));
  // The link still misnumbers itself, but the missing predecessor is reported instead: a position
  // counts from the oldest link, so the walk back has to be complete before numbers can be
  // compared.
  EXPECT_EQ(chain(c.cache, skipped).error().code, Code::OBJECT_ABSENT);
}

TEST(Restore, RestoresAWholeCheckpointAndCountsAMissingSegment) {
  for (const bool lose_segment : {false, true}) {
    SCOPED_TRACE(lose_segment);
    mvtest::FreshStore source{"/dev/shm"}, target{"/dev/shm"};
    const fs::path root = source.scratch / "cache";
    fs::create_directories(root);
    const RepoObjectCache cache(root);
    const mvtest::Built b = mvtest::build_checkpoint(*source.store, false);
    auto walked = checkpoint::walk(*source.store, *b.manifest);
    ASSERT_TRUE(walked);
    const auto distinct = walked->distinct();
    ASSERT_TRUE(distinct);
    std::vector<ObjectRef> objects;
    for (const ObjectRef* r : *distinct) objects.push_back(*r);
    // The manifest is not among the walked objects. Its length is therefore added here, its count
    // by the `+ 1` below, and it is published separately under its own cache kind.
    std::uint64_t bytes = b.manifest_ref.length;
    for (const ObjectRef& r : objects) {
      bytes += r.length;
      ASSERT_EQ(*cache.backfill_store(*source.store, repo_cache::CacheKind::Blob, r), repo_cache::BackfillOutcome::Stored);
    }
    ASSERT_EQ(*cache.backfill_store(*source.store, repo_cache::CacheKind::Manifest, b.manifest_ref),
              repo_cache::BackfillOutcome::Stored);
    // The object to lose must be a segment, so if the header comes first the last object is taken
    // instead. The refs are distinct, so that one cannot be the header again.
    const ObjectRef segment = objects.front().sha256 == b.header_ref.sha256 ? objects.back() : objects.front();
    if (lose_segment) fs::remove(*cache.path(repo_cache::CacheKind::Blob, segment.sha256));
    const store::Store bound = *store::Store(*target.store).bind_repo_cache(root);

    auto got = restore_checkpoint(bound, "restore", b.manifest_ref);
    ASSERT_TRUE(got) << got.error().text();
    const std::uint64_t total = objects.size() + 1;
    if (lose_segment)
      EXPECT_EQ(*got, (RestoreReport{0, total - 1, 1, 0, 0, bytes - segment.length, false}));
    else
      EXPECT_EQ(*got, (RestoreReport{0, total, 0, 0, 0, bytes, true}));
    // A repeat finds everything restored before as held and copies nothing. The lost segment is
    // still not in the cache, so that case stays incomplete.
    auto again = restore_checkpoint(bound, "restore", b.manifest_ref);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->held, lose_segment ? total - 1 : total);
    EXPECT_EQ(again->restored, 0u);
    EXPECT_EQ(again->complete, !lose_segment);
  }
}

}  // namespace
}  // namespace morvelin_core::durability
