// Collection on real stores (ext4 and tmpfs) whose repositories share
// objects: what a dry run and a real run remove, what a live hold, a dead
// operation's exact holds and a child killed in the middle of a collection
// leave behind.
#include "core/collect/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "core/base/os/disk.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/vfs.hpp"
#include "core/format/manifest.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/ingest/preparation/custody.hpp"
#include "core/repository/census/census.hpp"
#include "core/repository/documents/commit.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/meta.hpp"
#include "core/catalog/reserve.hpp"
#include "tests/support/catalog_reader.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/child.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::gc {
namespace {

namespace fs = std::filesystem;
using err::Code;
using repository::Mutation;
using repository::RepositoryName;

RepositoryName repo(std::string_view n) { return *RepositoryName::make("acme", n); }

using mvtest::put_blob;
using mvtest::put_files;

using mvtest::present;

// acme/base holds `both` (shared blob) and `own_base`; acme/fork holds
// `both` and `own_fork`. `loose` blobs and the `stray` manifest (naming
// one of them) are referenced by nothing.
struct Fixture {
  explicit Fixture(const char* base, std::size_t loose_count = 3) : scratch(base), root(scratch / "store") {
    auto s = store::Store::init(root);
    if (!s) ADD_FAILURE() << s.error().text();
    store.emplace(std::move(*s));
    shared = put_blob(*store, 300, 1);
    base_blob = put_blob(*store, 400, 2);
    fork_blob = put_blob(*store, 500, 3);
    both = put_files(*store, {{"shared.bin", shared}});
    own_base = put_files(*store, {{"b.bin", base_blob}, {"s.bin", shared}});
    own_fork = put_files(*store, {{"f.bin", fork_blob}});
    for (std::size_t i = 0; i < loose_count; ++i) loose.push_back(put_blob(*store, 100 + i, 100 + i));
    stray = put_files(*store, {{"l.bin", loose.front()}});
    commit(repo("base"), Mutation{repository::PutCheckpoint{repo("base"), both}});
    commit(repo("base"), Mutation{repository::PutCheckpoint{repo("base"), own_base}});
    commit(repo("fork"), Mutation{repository::PutCheckpoint{repo("fork"), both}});
    commit(repo("fork"), Mutation{repository::PutCheckpoint{repo("fork"), own_fork}});
  }
  void commit(const RepositoryName& n, const Mutation& m) {
    const fs::path p = store->repository_path(n);
    std::optional<std::string> seen;
    if (fs::exists(p)) seen = mvtest::read_all(p);
    auto r = store::apply_repository(*store, seen, m, store::Fault{});
    ASSERT_TRUE(r) << r.error().text();
  }
  std::vector<ids::ObjectRef> kept_blobs() const { return {shared, base_blob, fork_blob}; }
  std::vector<ids::ObjectRef> kept_manifests() const { return {both, own_base, own_fork}; }
  std::uint64_t loose_bytes() const {
    std::uint64_t n = stray.length;
    for (const auto& l : loose) n += l.length;
    return n;
  }
  // Every object a repository keeps is present and rehashes to its id.
  void expect_retained_whole() const {
    for (const auto& b : kept_blobs()) {
      auto pinned = store->verify_pinned(b.sha256, true);
      ASSERT_TRUE(pinned) << pinned.error().text();
      EXPECT_TRUE(std::holds_alternative<store::verdict::Verified>(pinned->verdict)) << b.sha256;
    }
    for (const auto& m : kept_manifests()) EXPECT_TRUE(store->read_manifest(m)) << m.sha256;
  }

  mvtest::Scratch scratch;
  fs::path root;
  std::optional<store::Store> store;
  ids::ObjectRef shared, base_blob, fork_blob, both, own_base, own_fork, stray;
  std::vector<ids::ObjectRef> loose;
};

class GcTest : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Filesystems, GcTest, ::testing::Values("/tmp", "/dev/shm"));

TEST_P(GcTest, DryRunMeasuresWhatTheRealRunRemoves) {
  Fixture f(GetParam());
  auto dry = collect(f.root, true);
  ASSERT_TRUE(dry) << dry.error().text();
  Report expected;
  expected.dry_run = true;
  expected.reclaimed_bytes = f.loose_bytes();
  expected.reclaimed_blobs = f.loose.size();
  expected.reclaimed_manifests = 1;
  EXPECT_EQ(*dry, expected);
  for (const auto& l : f.loose) EXPECT_TRUE(f.store->contains(l.sha256));
  EXPECT_TRUE(present(f.store->manifest_path(f.stray.sha256)));

  const bool persistent = std::string_view(GetParam()) == "/tmp";
  morvelin_core::sys::testing::SyncRecorder recorder;
  auto real = collect(f.root, false);
  ASSERT_TRUE(real) << real.error().text();
  expected.dry_run = false;
  EXPECT_EQ(*real, expected);
  EXPECT_EQ(real->line(), fmt::format("reclaimed {} B in 4 objects, kept 0 B in 0 objects under retained roots",
                                      f.loose_bytes()));
  for (const auto& l : f.loose) {
    EXPECT_FALSE(present(f.store->object_path(l.sha256)));
    // The removal is made durable where the filesystem outlives the machine.
    const fs::path dir = f.store->object_path(l.sha256).parent_path();
    const auto events = recorder.events();
    const bool synced = std::any_of(events.begin(), events.end(), [&](const morvelin_core::sys::testing::SyncEvent& e) {
      return e.kind == morvelin_core::sys::testing::SyncKind::Directory &&
             (e.path == dir || (!present(dir) && e.path == dir.parent_path()) ||
              (!present(dir.parent_path()) && e.path == dir.parent_path().parent_path()));
    });
    EXPECT_EQ(synced, persistent) << dir;
    // Its verification row is gone with it.
    EXPECT_FALSE(f.store->record_valid(l.sha256));
  }
  EXPECT_FALSE(present(f.store->manifest_path(f.stray.sha256)));
  f.expect_retained_whole();

  auto again = collect(f.root, false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->reclaimed_bytes, 0u);
  EXPECT_EQ(again->json(),
            R"({"dry_run":false,"kept_bytes":0,"kept_objects":0,"reclaimed_blobs":0,"reclaimed_bytes":0,)"
            R"("reclaimed_manifests":0,"scratch_reaped":0,"sessions":[]})");
}

// A collection that empties many fan-out directories makes its removals
// durable by one sync of the whole filesystem; a small one syncs the
// directories it changed; a memory filesystem syncs nothing.
TEST_P(GcTest, ManyDirectoriesShareOneFilesystemSync) {
  using K = morvelin_core::sys::testing::SyncKind;
  const bool persistent = std::string_view(GetParam()) == "/tmp";
  for (const std::size_t loose : {std::size_t{3}, store::kSyncfsFrom}) {
    Fixture f(GetParam(), loose);
    std::vector<morvelin_core::sys::testing::SyncEvent> events;
    {
      morvelin_core::sys::testing::SyncRecorder recorder;
      auto r = collect(f.root, false);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->reclaimed_blobs, loose);
      events = recorder.events();
    }
    for (const auto& l : f.loose) EXPECT_FALSE(present(f.store->object_path(l.sha256)));
    f.expect_retained_whole();
    const bool many = loose >= store::kSyncfsFrom;
    std::size_t filesystem = 0, directories = 0;
    for (const auto& e : events) {
      if (e.kind == K::Filesystem) {
        ++filesystem;
        EXPECT_EQ(e.path, f.root);
      }
      directories += e.kind == K::Directory;
    }
    EXPECT_EQ(filesystem, persistent && many ? 1u : 0u) << loose;
    EXPECT_EQ(directories > 0, persistent && !many) << loose;
  }
}

TEST_P(GcTest, EmptiedFanOutDirectoriesGo) {
  Fixture f(GetParam());
  auto r = collect(f.root, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reclaimed_blobs, f.loose.size());
  for (const auto& l : f.loose) {
    const fs::path dir = f.store->object_path(l.sha256).parent_path();
    // Every fan-out directory that held only loose blobs is gone.
    EXPECT_FALSE(present(dir)) << dir;
  }
  EXPECT_TRUE(present(f.root / "blobs"));
  f.expect_retained_whole();
}

TEST_P(GcTest, ALiveHoldExcludesCollectionAndADeadOneIsReaped) {
  Fixture f(GetParam());
  mvtest::Child reader([&](mvtest::Child& c) {
    auto meta = meta::Meta::open(*f.store);
    if (!meta) ::_exit(2);
    auto hold = meta->acquire_hold("read");
    if (!hold) ::_exit(3);
    c.ready();
    c.command();
    ::_exit(0);
  });
  ASSERT_TRUE(reader.wait_ready());
  auto busy = collect(f.root, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, Code::STORE_BUSY);
  for (const auto& l : f.loose) EXPECT_TRUE(f.store->contains(l.sha256));

  // The reader dies without releasing: its marker stays until collection
  // reaps it, and the objects are collected.
  reader.kill();
  auto r = collect(f.root, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(r->scratch_reaped, 1u);
  EXPECT_EQ(r->reclaimed_blobs, f.loose.size());
  EXPECT_TRUE(fs::is_empty(f.root / "tmp/leases"));
  f.expect_retained_whole();
}

TEST_P(GcTest, ADeadOperationsExactHoldsSurviveUntilAbandoned) {
  Fixture f(GetParam());
  const ids::ObjectRef held = f.loose[0];
  mvtest::Child writer([&](mvtest::Child& c) {
    auto cat = catalog::Catalog::open(f.root);
    if (!cat) ::_exit(2);
    auto guard = cat->begin_operation("op-1", "acme", "base");
    if (!guard) ::_exit(3);
    if (!cat->hold("op-1", *storage::blob_key(held.sha256), held.length)) ::_exit(4);
    if (!cat->hold("op-1", *storage::manifest_key(f.stray.sha256), f.stray.length)) ::_exit(5);
    c.ready();
    c.command();
    ::_exit(0);
  });
  ASSERT_TRUE(writer.wait_ready());
  // While the writer lives nothing is collected at all.
  auto busy = collect(f.root, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, Code::STORE_BUSY);

  writer.kill();
  auto holds = session_holds(*f.store);
  ASSERT_TRUE(holds) << holds.error().text();
  ASSERT_EQ(holds->keys.size(), 2u);
  EXPECT_EQ(holds->keys[0].key, *storage::blob_key(held.sha256));
  EXPECT_EQ(holds->keys[1].kind, "manifest");

  auto r = collect(f.root, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reclaimed_blobs, f.loose.size() - 1);
  EXPECT_EQ(r->reclaimed_manifests, 0u);
  EXPECT_EQ(r->kept_objects, 2u);
  EXPECT_EQ(r->kept_bytes, held.length + f.stray.length);
  EXPECT_TRUE(f.store->contains(held.sha256));
  EXPECT_TRUE(f.store->read_manifest(f.stray));

  // Abandoning the dead operation drops its holds; the next run collects.
  auto cat = catalog::Catalog::open(f.root);
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->abandon("op-1", true));
  auto after = collect(f.root, false);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->reclaimed_blobs, 1u);
  EXPECT_EQ(after->reclaimed_manifests, 1u);
  EXPECT_FALSE(f.store->contains(held.sha256));
  f.expect_retained_whole();
}

TEST_P(GcTest, AChildKilledMidCollectionLeavesAStoreTheNextRunFinishes) {
  Fixture f(GetParam(), 400);
  std::vector<std::string> keys;
  for (const auto& l : f.loose) keys.push_back(*storage::blob_key(l.sha256));
  std::sort(keys.begin(), keys.end());
  // The plan deletes in key order: once its first key is gone the child is
  // inside the deletion loop.
  const fs::path first = f.root / keys.front();
  mvtest::Child collector([&](mvtest::Child& c) {
    c.ready();
    if (c.command() != 'g') ::_exit(5);
    ::_exit(collect(f.root, false) ? 0 : 1);
  });
  ASSERT_TRUE(collector.wait_ready());
  collector.send('g');
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (present(first) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_FALSE(present(first));
  collector.kill();

  // Reopened: whatever the child left, everything referenced is whole, and
  // no loose blob is half there: each is absent or rehashes to its id.
  auto reopened = store::Store::open(f.root);
  ASSERT_TRUE(reopened) << reopened.error().text();
  f.expect_retained_whole();
  for (const auto& l : f.loose) {
    if (!reopened->contains(l.sha256)) continue;
    auto pinned = reopened->verify_pinned(l.sha256, true);
    ASSERT_TRUE(pinned) << pinned.error().text();
    EXPECT_TRUE(std::holds_alternative<store::verdict::Verified>(pinned->verdict));
  }
  auto census = storage::Census::open(f.root);
  ASSERT_TRUE(census) << census.error().text();

  auto finish = collect(f.root, false);
  ASSERT_TRUE(finish) << finish.error().text();
  for (const auto& l : f.loose) EXPECT_FALSE(reopened->contains(l.sha256));
  auto none = collect(f.root, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reclaimed_bytes, 0u);
  f.expect_retained_whole();
}

// Collections run while three other processes admit blobs and commit a
// checkpoint naming them: a collection either refuses (a writer lives) or
// runs alone, so every object a child's checkpoint names is whole at the
// end, and no file left anywhere is half written or not its name.
TEST_P(GcTest, CollectionsRacingAdmissionsFromOtherProcesses) {
  Fixture f(GetParam(), 1);
  const fs::path root = f.root;
  mvtest::Child collector([&](mvtest::Child& c) {
    c.ready();
    if (c.command() != 'g') ::_exit(5);
    for (;;) {
      auto r = collect(root, false);
      if (!r && r.error().code != Code::STORE_BUSY) ::_exit(7);
    }
  });
  ASSERT_TRUE(collector.wait_ready());
  collector.send('g');
  const std::vector<int> codes = mvtest::race(3, [&](int i) {
    auto s = store::Store::open(root);
    if (!s) return 10;
    std::vector<std::pair<std::string, ids::ObjectRef>> files;
    for (int k = 0; k < 12; ++k) {
      const std::string bytes = mvtest::payload(700 + k, 1000 * (i + 1) + k);
      // A writer arriving while a collection holds the store is refused;
      // it tries again, as a real writer would.
      err::Result<store::Put> put = std::unexpected(err::Refusal{Code::STORE_BUSY, ""});
      while (!put && put.error().code == Code::STORE_BUSY) {
        store::BytesReader r(bytes);
        put = s->put_stream(r, std::nullopt, store::Fault{});
      }
      if (!put) return 11;
      files.emplace_back(fmt::format("f{:02}.bin", k), ids::ObjectRef{put->sha256, put->length});
    }
    // The checkpoint is committed only if every blob is still there: a
    // collection between a put and the commit may have taken it, and then
    // the commit's verification refuses rather than naming a missing object.
    auto m = manifest::Manifest::from_files(files);
    if (!m) return 12;
    err::Result<store::Put> mp = std::unexpected(err::Refusal{Code::STORE_BUSY, ""});
    while (!mp && mp.error().code == Code::STORE_BUSY) mp = s->put_manifest(*m);
    if (!mp) return 13;
    const RepositoryName name = *RepositoryName::make("race", fmt::format("r{}", i));
    const Mutation put_checkpoint{repository::PutCheckpoint{name, {mp->sha256, mp->length}}};
    auto c = store::apply_repository(*s, std::nullopt, put_checkpoint, store::Fault{});
    while (!c && c.error().code == Code::STORE_BUSY)
      c = store::apply_repository(*s, std::nullopt, put_checkpoint, store::Fault{});
    return c ? 0 : 20;
  });
  collector.kill();
  ASSERT_EQ(codes.size(), 3u);
  // A child may lose its blobs to a collection before its commit; then the
  // commit refuses. Nothing else may fail.
  for (const int code : codes) EXPECT_TRUE(code == 0 || code == 20) << code;
  auto census = storage::Census::open(root);
  ASSERT_TRUE(census) << census.error().text();
  auto reopened = store::Store::open(root);
  ASSERT_TRUE(reopened);
  for (const auto& [repo_doc, bytes] : census->repositories)
    for (const auto& cp : repo_doc.checkpoints) {
      auto m = reopened->read_manifest(cp.manifest);
      ASSERT_TRUE(m) << m.error().text();
      for (const auto& [path, entry] : m->entries())
        if (const auto* file = std::get_if<manifest::Entry::File>(&entry.v)) {
          auto pinned = reopened->verify_pinned(file->blob.sha256, true);
          ASSERT_TRUE(pinned) << pinned.error().text();
          EXPECT_TRUE(std::holds_alternative<store::verdict::Verified>(pinned->verdict)) << path;
        }
    }
  for (const auto& [key, entry] : census->blobs)
    EXPECT_EQ(mvtest::oracle_hex(mvtest::read_all(reopened->object_path(entry.digest))), entry.digest);
  f.expect_retained_whole();
}

TEST(GcHolds, RetainersDisagreeingAboutALengthRefuse) {
  Fixture f("/tmp");
  auto cat = catalog::Catalog::open(f.root);
  ASSERT_TRUE(cat);
  {
    auto a = cat->begin_operation("op-a", "acme", "base");
    ASSERT_TRUE(a) << a.error().text();
    auto b = cat->begin_operation("op-b", "acme", "fork");
    ASSERT_TRUE(b) << b.error().text();
    const std::string key = *storage::blob_key(f.loose[0].sha256);
    ASSERT_TRUE(cat->hold("op-a", key, f.loose[0].length));
    ASSERT_TRUE(cat->hold("op-b", key, f.loose[0].length + 1));
  }
  auto holds = session_holds(*f.store);
  ASSERT_FALSE(holds);
  EXPECT_EQ(holds.error().code, Code::LENGTH_MISMATCH);
  auto r = collect(f.root, false);
  ASSERT_FALSE(r);
  for (const auto& l : f.loose) EXPECT_TRUE(f.store->contains(l.sha256));
}


// An ingest session keeps its candidates and what its journals name,
// custodied objects included while no verified copy stands elsewhere, and a
// session that cannot be read stops collection.
TEST(GcHolds, IngestSessionsKeepCandidatesAndJournalledSegments) {
  Fixture f("/tmp");
  const ids::ObjectRef journalled = put_blob(*f.store, 1000, 71);
  const ids::ObjectRef custodied = put_blob(*f.store, 1200, 72);
  ASSERT_TRUE(ingest::transaction::ensure_session_root(f.root, "s1", "t"));
  ASSERT_TRUE(ingest::transaction::name_candidates(f.root, "s1", {f.stray}));
  const fs::path dir = ingest::transaction::candidate_dir(f.root, "s1");
  auto j = ingest::journal::Journal::open(dir, std::string(64, '7'));
  ASSERT_TRUE(j);
  header::Part part{dtype::Dtype::U8, {2200}, header::Body{header::Body::Segments{{journalled, custodied}}}};
  ASSERT_TRUE(j->record("unet", "w", {{"value", part}}));
  ASSERT_TRUE(ingest::custody::record(*f.store, "s1", std::vector{custodied}, "s3://elsewhere"));
  ASSERT_TRUE(ingest::transaction::ensure_session_root(f.root, "idle", "t"));

  auto holds = session_holds(*f.store);
  ASSERT_TRUE(holds) << holds.error().text();
  EXPECT_EQ(holds->sessions, std::vector<std::string>{"s1"});
  std::vector<std::string> kinds;
  for (const auto& k : holds->keys)
    if (k.sha256 == f.stray.sha256 || k.sha256 == journalled.sha256 || k.sha256 == custodied.sha256)
      kinds.push_back(k.sha256 == f.stray.sha256 ? "stray:" + k.kind : k.sha256 == journalled.sha256 ? "journalled:" + k.kind : "custodied");
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"custodied", "journalled:blob", "stray:manifest"}));
  EXPECT_TRUE(holds->released.empty());

  auto r = collect(f.root, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sessions, std::vector<std::string>{"s1"});
  EXPECT_TRUE(f.store->contains(journalled.sha256));
  EXPECT_TRUE(f.store->contains(custodied.sha256));
  EXPECT_TRUE(f.store->read_manifest(f.stray));
  EXPECT_FALSE(f.store->contains(f.loose[1].sha256));

  // A journal that cannot be read must not read as empty.
  fs::create_directory(dir / ("convert-" + std::string(64, '8') + ".jsonl"));
  auto refused = collect(f.root, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::IO_FAILED);
  EXPECT_TRUE(f.store->contains(journalled.sha256));
}

// Custody evidence is a host's word that nothing checks: only a copy in
// the store's bound repository cache that verifies now lets collection drop
// a custodied object's local copy.
TEST(GcHolds, CustodyReleasesALocalCopyOnlyToAVerifiedCacheCopy) {
  enum class Cache { Unbound, Empty, Corrupt, Verified };
  struct Case {
    const char* name;
    Cache cache;
    bool dropped;
  };
  const Case cases[] = {
      {"no bound cache", Cache::Unbound, false},
      {"a bound cache without it", Cache::Empty, false},
      {"a bound cache with other bytes of its length", Cache::Corrupt, false},
      {"a bound cache holding it", Cache::Verified, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("/tmp", 1);
    const ids::ObjectRef journalled = put_blob(*f.store, 1000, 81);
    const ids::ObjectRef custodied = put_blob(*f.store, 1200, 82);
    ASSERT_TRUE(ingest::transaction::ensure_session_root(f.root, "s1", "t"));
    auto j = ingest::journal::Journal::open(ingest::transaction::candidate_dir(f.root, "s1"), std::string(64, '7'));
    ASSERT_TRUE(j);
    header::Part part{dtype::Dtype::U8, {2200}, header::Body{header::Body::Segments{{journalled, custodied}}}};
    ASSERT_TRUE(j->record("unet", "w", {{"value", part}}));
    ASSERT_TRUE(ingest::custody::record(*f.store, "s1", std::vector{custodied}, "s3://elsewhere"));

    const fs::path cache = f.scratch / "cache";
    if (c.cache != Cache::Unbound) {
      fs::create_directories(cache);
      ASSERT_TRUE(store::Store(*f.store).bind_repo_cache(cache));
    }
    const repo_cache::RepoObjectCache objects(cache);
    if (c.cache == Cache::Verified) {
      auto put = objects.backfill_observed(*f.store, repo_cache::CacheKind::Blob, custodied,
                                           repo_cache::CacheTrust::Rehash, nullptr);
      ASSERT_EQ(put.value_or(repo_cache::BackfillOutcome::Unavailable), repo_cache::BackfillOutcome::Stored);
    }
    if (c.cache == Cache::Corrupt) {
      const fs::path at = *objects.path(repo_cache::CacheKind::Blob, custodied.sha256);
      fs::create_directories(at.parent_path());
      mvtest::write_file(at, std::string(custodied.length, 'x'));
    }

    auto r = collect(f.root, false);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->sessions, std::vector<std::string>{"s1"});
    EXPECT_TRUE(f.store->contains(journalled.sha256));
    EXPECT_EQ(f.store->contains(custodied.sha256), !c.dropped);
    // Gone locally, it stays custodied: a later run neither refuses nor
    // needs the cache again.
    ASSERT_TRUE(collect(f.root, false));
    EXPECT_EQ(f.store->contains(custodied.sha256), !c.dropped);
  }
}


// ---- A full filesystem ------------------------------------------------------------

// Writes a file beside the store until its filesystem has not one byte left.
void fill(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  static const std::string chunk(64 << 10, 'x');
  for (std::size_t n = chunk.size(); n > 0;)
    if (::write(fd, chunk.data(), n) < 0) n /= 2;
  ::close(fd);
}

// A filesystem full to its last byte, with so many loose blobs that the
// log of all their rows at once does not fit even where the store's
// reserve (32 KiB here) was: collection gives the reserve up, removes the
// rows and files in batches, keeps what the repositories hold, and the
// reserve is made again in the room it freed.
TEST(GcFullDisk, RowsTooManyForTheReserveGoInBatches) {
  mvtest::Tmpfs volume("size=8m");
  if (!volume.mounted) GTEST_SKIP() << volume.why;
  const catalog::reserve::testing::Size reserve{32 << 10};
  Fixture f(volume.path().c_str(), 300);
  const fs::path kept = catalog::reserve::path(f.root);
  ASSERT_EQ(fs::file_size(kept), 32u << 10);
  // The log emptied, as a new process finds it, then no room at all.
  {
    auto conn = catalog::connect(f.root / catalog::kCatalogFile);
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(conn->exec("PRAGMA wal_checkpoint(TRUNCATE)", "empty the log"));
  }
  ASSERT_EQ(fs::file_size(f.root.string() + "/morvelin.sqlite-wal"), 0u);
  fill(volume.path() / "filler");

  auto r = collect(f.root, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reclaimed_blobs, f.loose.size());
  EXPECT_EQ(r->reclaimed_manifests, 1u);
  for (const auto& l : f.loose) EXPECT_FALSE(present(f.store->object_path(l.sha256))) << l.sha256;
  f.expect_retained_whole();
  std::vector<std::string> kept_rows;
  for (const auto& b : f.kept_blobs()) kept_rows.push_back(b.sha256);
  std::sort(kept_rows.begin(), kept_rows.end());
  EXPECT_EQ(mvtest::verification_rows(f.root), kept_rows);
  // The loose blobs' room holds the reserve again.
  EXPECT_EQ(fs::file_size(kept), 32u << 10);
  EXPECT_EQ(collect(f.root, true)->reclaimed_bytes, 0u);
}

// Another user's reader keeps the catalog's log from being emptied: the
// log grows past its bound (256 KiB here) but stops short of the
// filesystem's last room. The owner's puts are then refused STORE_BUSY,
// naming the reader, while that room is still there; collection runs
// meanwhile and frees room for more; once the reader lets go, puts pass
// and the log empties.
TEST(GcFullDisk, AnotherUsersReaderNeverLetsTheLogTakeTheLastRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
  mvtest::Tmpfs volume("size=12m");
  if (!volume.mounted) GTEST_SKIP() << volume.why;
  const catalog::vfs::testing::LogBound bound{256 << 10};
  const fs::path root = volume.path() / "store";
  const std::string wal = (root / catalog::kCatalogFile).string() + "-wal";
  std::optional<store::Store> s;
  {
    auto made = store::Store::init(root);
    ASSERT_TRUE(made) << made.error().text();
    s.emplace(std::move(*made));
  }
  ASSERT_TRUE(s->prepare_readers());
  auto reader = mvtest::foreign_reader(root / catalog::kCatalogFile);
  ASSERT_TRUE(reader.wait_ready());

  std::uint64_t seed = 0;
  auto put = [&] {
    const std::string bytes = mvtest::payload(4096, ++seed);
    store::BytesReader in(bytes);
    return s->put_stream(in, std::nullopt, store::Fault{});
  };
  std::uint64_t admitted = 0;
  std::optional<err::Refusal> refusal;
  ::testing::internal::CaptureStderr();
  while (!refusal && seed < 4000) {
    if (auto p = put()) ++admitted;
    else refusal = p.error();
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(refusal) << "the log took the whole filesystem";
  EXPECT_EQ(refusal->code, Code::STORE_BUSY) << refusal->text();
  EXPECT_NE(refusal->detail.find(fmt::format("the catalog log {} has grown to ", wal)), std::string::npos)
      << refusal->detail;
  EXPECT_NE(refusal->detail.find(fmt::format("held by pid {} (", reader.pid())), std::string::npos) << refusal->detail;
  EXPECT_NE(refusal->detail.find(") of uid 65534, not the catalog's owner; "), std::string::npos) << refusal->detail;
  EXPECT_NE(said.find("DEGRADED catalog-log-unemptied"), std::string::npos) << said;
  // The log outgrew its bound, and the refusal came with the room for
  // collection and for copying the log back still there.
  EXPECT_GT(fs::file_size(wal), 1u << 20);
  EXPECT_GT(disk::available_bytes(root).value_or(0), catalog::vfs::kRoomFloor - (1 << 20));

  // A put larger than the room left above that floor (2 MiB, where less
  // than a small put's is left) is refused before its bytes take any of
  // it: nothing of it stays, and the floor's room is as free as before.
  const std::uint64_t free_before = disk::available_bytes(root).value_or(0);
  const std::size_t blobs_before = s->objects().value().size();
  {
    const std::string bytes = mvtest::payload(2 << 20, ++seed);
    store::BytesReader in(bytes);
    auto big = s->put_stream(in, std::nullopt, store::Fault{});
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code, Code::STORE_BUSY) << big.error().text();
    EXPECT_NE(big.error().detail.find(fmt::format("held by pid {} (", reader.pid())), std::string::npos)
        << big.error().detail;
  }
  EXPECT_GE(disk::available_bytes(root).value_or(0), free_before);
  EXPECT_EQ(s->objects().value().size(), blobs_before);
  for (const auto& e : fs::directory_iterator(root / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("put-")) << e.path() << ": a temporary stayed";

  // Collection runs meanwhile, and the room it frees takes puts again.
  auto collected = collect(root, false);
  ASSERT_TRUE(collected) << collected.error().text();
  EXPECT_GE(collected->reclaimed_blobs, admitted);
  auto again = put();
  EXPECT_TRUE(again) << again.error().text();

  // The reader lets go: puts pass, and the log is copied back and emptied
  // (here when the process's last connection closes).
  reader.send('q');
  ASSERT_EQ(reader.join(), 0);
  auto after = put();
  ASSERT_TRUE(after) << after.error().text();
  s.reset();
  EXPECT_EQ(fs::file_size(wal), 0u);
}

}  // namespace
}  // namespace morvelin_core::gc
