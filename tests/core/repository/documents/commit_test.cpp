// The store's repository commit on real stores (ext4 and tmpfs): documents
// and their released-manifest rows, conflicts, two processes committing to
// one repository, writers killed around the replacement, and the cached
// mode with its provenance records.
#include "core/repository/documents/commit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/format/manifest.hpp"
#include "core/repository/documents/cache_roots.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/sqlite_cli.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using repository::Mutation;
using repository::Repository;
using repository::RepositoryName;

RepositoryName acme() { return *RepositoryName::make("acme", "base"); }

// A checkpoint of ordinary files: one blob of `n` bytes from `seed`.
ids::ObjectRef ordinary(const Store& s, std::uint64_t seed, std::size_t n = 100) {
  const std::string bytes = mvtest::payload(n, seed);
  BytesReader r(bytes);
  auto put = s.put_stream(r, std::nullopt, Fault{});
  EXPECT_TRUE(put);
  auto m = manifest::Manifest::from_files({{"w.bin", ids::ObjectRef{put->sha256, put->length}}});
  EXPECT_TRUE(m);
  auto mp = s.put_manifest(*m);
  EXPECT_TRUE(mp);
  return ids::ObjectRef{mp->sha256, mp->length};
}

Mutation put(const ids::ObjectRef& m) { return Mutation{repository::PutCheckpoint{acme(), m}}; }
Mutation release(std::string lane, const ids::ObjectRef& m, std::uint64_t expected, std::string version = "v1") {
  return Mutation{repository::UpdateRelease{acme(), std::move(version), expected,
                                            {repository::ReleaseLane{std::move(lane), m, {}}}, {}}};
}

struct CommitFixture {
  explicit CommitFixture(const char* base) : scratch(base), root(scratch / "store") {
    auto s = Store::init(root);
    if (!s) ADD_FAILURE() << s.error().text();
    store.emplace(std::move(*s));
  }
  fs::path doc() const { return store->repository_path(acme()); }
  std::optional<std::string> bytes() const {
    if (!fs::exists(doc())) return std::nullopt;
    return mvtest::read_all(doc());
  }
  std::optional<std::string_view> observed() {
    seen = bytes();
    return seen ? std::optional<std::string_view>(*seen) : std::nullopt;
  }
  // The repository's rows as the sqlite3 tool sees them, sorted.
  std::vector<std::string> rows() const {
    const auto r = mvtest::sqlite3_cli(
        root / "morvelin.sqlite",
        "SELECT manifest_sha256 FROM morvelin_released_manifests WHERE org='acme' AND name='base' ORDER BY 1;");
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < r.out.size()) {
      const std::size_t nl = r.out.find('\n', at);
      out.push_back(r.out.substr(at, nl - at));
      at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return out;
  }
  // The published checkpoints of the document on disk, sorted.
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    if (auto b = bytes()) {
      auto d = Repository::parse(*b);
      EXPECT_TRUE(d) << d.error().text();
      for (const auto& c : d->checkpoints)
        if (c.published) out.push_back(c.manifest.sha256);
    }
    return out;
  }
  err::Result<std::optional<Repository>> commit(const Mutation& m) { return apply_repository(*store, observed(), m, Fault{}); }

  mvtest::Scratch scratch;
  fs::path root;
  std::optional<Store> store;
  std::optional<std::string> seen;
};

class Commit : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Filesystems, Commit, ::testing::Values("/tmp", "/dev/shm"));

TEST_P(Commit, DocumentsAndRowsFollowEveryChange) {
  CommitFixture f(GetParam());
  const auto a = ordinary(*f.store, 1);
  const auto b = ordinary(*f.store, 2);
  const mvtest::Built model = mvtest::build_checkpoint(*f.store, false);

  ASSERT_TRUE(f.commit(put(a)));
  EXPECT_TRUE(f.rows().empty());
  ASSERT_TRUE(f.commit(put(model.manifest_ref)));
  ASSERT_TRUE(f.commit(put(b)));
  auto rel = f.commit(release("main", model.manifest_ref, 0));
  ASSERT_TRUE(rel) << rel.error().text();
  ASSERT_TRUE(*rel);
  EXPECT_EQ((*rel)->canonical_bytes(), *f.bytes());
  EXPECT_EQ(f.rows(), std::vector<std::string>{model.manifest_ref.sha256});
  ASSERT_TRUE(f.commit(release("side", a, 1)));
  EXPECT_EQ(f.rows(), f.published());
  EXPECT_EQ(f.rows().size(), 2u);
  struct ::stat st;
  ASSERT_EQ(::stat(f.doc().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A commit that changes nothing leaves the file but rewrites the rows.
  ASSERT_EQ(mvtest::sqlite3_cli(f.root / "morvelin.sqlite",
                                "DELETE FROM morvelin_released_manifests; INSERT INTO morvelin_released_manifests "
                                "VALUES('acme','base','" + b.sha256 + "');")
                .status,
            0);
  const auto inode = st.st_ino;
  ASSERT_TRUE(f.commit(put(b)));
  ASSERT_EQ(::stat(f.doc().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(f.rows(), f.published());

  ASSERT_TRUE(f.commit(Mutation{repository::DeleteRepository{acme()}}));
  EXPECT_FALSE(fs::exists(f.doc()));
  EXPECT_TRUE(f.rows().empty());
  // Nothing but documents is left in the org directory or in `tmp`.
  EXPECT_TRUE(fs::is_empty(f.doc().parent_path()));
  EXPECT_EQ(mvtest::tmp_files(f.root), std::vector<std::string>{});
}

TEST_P(Commit, RefusalsLeaveTheDocumentUntouched) {
  CommitFixture f(GetParam());
  const auto a = ordinary(*f.store, 1);
  ASSERT_TRUE(f.commit(put(a)));
  const std::string before = *f.bytes();

  EXPECT_EQ(apply_repository_locked(*f.store, std::nullopt, {}, Fault{}, false).error().detail,
            "repository commit has no mutations");
  const Mutation two[] = {put(a), Mutation{repository::DeleteRepository{*RepositoryName::make("acme", "other")}}};
  EXPECT_EQ(apply_repository_locked(*f.store, std::nullopt, two, Fault{}, false).error().detail,
            "repository commit spans repositories");
  auto stale = apply_repository(*f.store, std::nullopt, put(ordinary(*f.store, 3)), Fault{});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, Code::REPOSITORY_CONFLICT);
  EXPECT_EQ(stale.error().detail, "repository bytes changed since the caller observed them");
  std::string flipped = before;
  flipped.back() = ' ';
  EXPECT_EQ(apply_repository(*f.store, flipped, put(a), Fault{}).error().code, Code::REPOSITORY_CONFLICT);

  // A checkpoint whose manifest names an object at another length.
  const std::string blob = mvtest::payload(50, 9);
  BytesReader r(blob);
  ASSERT_TRUE(f.store->put_stream(r, std::nullopt, Fault{}));
  auto lying = manifest::Manifest::from_files({{"x", ids::ObjectRef{mvtest::oracle_hex(blob), 51}}});
  ASSERT_TRUE(lying);
  auto lp = f.store->put_manifest(*lying);
  ASSERT_TRUE(lp);
  auto bad = f.commit(put(ids::ObjectRef{lp->sha256, lp->length}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(bad.error().detail, "sha256:" + mvtest::oracle_hex(blob) + " length differs from manifest");
  EXPECT_EQ(*f.bytes(), before);
}

TEST_P(Commit, AnUnreadableDocumentElsewhereBlocksNoCommit) {
  CommitFixture f(GetParam());
  fs::create_directories(f.root / "repos" / "other");
  mvtest::write_file(f.root / "repos" / "other" / "broken.json", "{not a document");
  const auto a = ordinary(*f.store, 1);
  ASSERT_TRUE(f.commit(put(a)));
  auto rel = f.commit(release("main", a, 0));
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(f.rows(), std::vector<std::string>{a.sha256});
}

// Two processes commit different changes from the same observed bytes:
// exactly one wins, the loser is refused REPOSITORY_CONFLICT, and the
// document on disk parses and agrees with its rows.
TEST_P(Commit, TwoProcessesOneWinner) {
  CommitFixture f(GetParam());
  std::vector<ids::ObjectRef> cps;
  for (int i = 0; i < 3; ++i) {
    cps.push_back(ordinary(*f.store, 10 + i));
    ASSERT_TRUE(f.commit(put(cps.back())));
  }
  ASSERT_TRUE(f.commit(release("main", cps[0], 0)));
  for (int round = 0; round < 4; ++round) {
    const std::string seen = *f.bytes();
    const auto rev = Repository::parse(seen)->releases[0].revision;
    const auto codes = mvtest::race(2, [&](int i) {
      auto s = Store::open(f.root);
      if (!s) return 2;
      const std::string lane = fmt::format("{}{}", i ? "b" : "a", round);
      auto r = apply_repository(*s, seen, release(lane, cps[1 + i], rev), Fault{});
      return r ? 10 : r.error().code == Code::REPOSITORY_CONFLICT ? 11 : 1;
    });
    EXPECT_EQ(codes, (std::vector<int>{10, 11})) << "round " << round;
    auto now = Repository::parse(*f.bytes());
    ASSERT_TRUE(now) << now.error().text();
    EXPECT_EQ(now->releases[0].revision, rev + 1);
    EXPECT_EQ(f.rows(), f.published());
  }
}

struct Stop {
  std::string_view point;
  bool replaced;  // the new document is in place when the writer stops
};

class KilledCommit : public ::testing::TestWithParam<std::tuple<Stop, const char*>> {};
INSTANTIATE_TEST_SUITE_P(Points, KilledCommit,
                         ::testing::Combine(::testing::Values(Stop{point::kRepoBeforeReplace, false},
                                                              Stop{point::kRepoAfterReplace, true}),
                                            ::testing::Values("/tmp", "/dev/shm")));

// A writer killed before the replacement leaves the old document; one killed
// between the replacement and COMMIT leaves the new document with the old
// rows. Either way the store reopens, nothing stray is left where a census
// looks, and the next commit brings the rows in line.
TEST_P(KilledCommit, ReopensWholeAndTheNextCommitMends) {
  const auto& [stop, base] = GetParam();
  CommitFixture f(base);
  const auto a = ordinary(*f.store, 1);
  const auto b = ordinary(*f.store, 2);
  ASSERT_TRUE(f.commit(put(a)));
  ASSERT_TRUE(f.commit(put(b)));
  ASSERT_TRUE(f.commit(release("main", a, 0)));
  const std::string old_bytes = *f.bytes();
  const std::vector<std::string> old_rows = f.rows();
  const fs::path ready = f.scratch / "ready";
  mvtest::Child writer([&](mvtest::Child&) {
    auto s = Store::open(f.root);
    if (!s) ::_exit(2);
    (void)apply_repository(*s, old_bytes, release("side", b, 1), Fault{std::string(stop.point), ready});
    ::_exit(3);
  });
  ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(30)));
  // A writer stopped after the replacement keeps the previous document
  // under a second name in `tmp`; while it lives, no reaper takes it.
  auto reopened = Store::open(f.root);
  ASSERT_TRUE(reopened) << reopened.error().text();
  const std::size_t kept = stop.replaced ? 1 : 0;
  EXPECT_EQ(mvtest::tmp_files(f.root).size(), kept);
  auto live = reopened->reap();
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->kept, kept);
  EXPECT_EQ(mvtest::tmp_files(f.root).size(), kept);
  writer.kill();

  // Its writer dead, the kept document is scratch the reaper removes.
  auto dead = reopened->reap();
  ASSERT_TRUE(dead) << dead.error().text();
  EXPECT_EQ(dead->removed, kept);
  EXPECT_EQ(mvtest::tmp_files(f.root), std::vector<std::string>{});
  const std::string now = *f.bytes();
  auto doc = Repository::parse(now);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(now != old_bytes, stop.replaced);
  EXPECT_EQ(doc->releases[0].lanes.size(), stop.replaced ? 2u : 1u);
  EXPECT_EQ(f.rows(), old_rows);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(f.doc().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"base.json"});

  // The next commit starts from what is on disk and rewrites the rows.
  ASSERT_TRUE(f.commit(put(ordinary(*f.store, 3))));
  EXPECT_EQ(f.rows(), f.published());
  names.clear();
  for (const auto& e : fs::directory_iterator(f.doc().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"base.json"});
  EXPECT_EQ(mvtest::tmp_files(f.root), std::vector<std::string>{});
}

TEST_P(Commit, CachedCommitsMergeAndMarkWhatTheyWrote) {
  CommitFixture f(GetParam());
  const auto a = ordinary(*f.store, 1);
  const auto b = ordinary(*f.store, 2);
  const auto c = ordinary(*f.store, 3);
  // A cache commit on an absent document records its provenance.
  const Mutation first[] = {put(a), release("main", a, 0)};
  auto wrote = apply_cached_repository(*f.store, std::nullopt, first, Fault{});
  ASSERT_TRUE(wrote) << wrote.error().text();
  const std::string cached = *f.bytes();
  EXPECT_TRUE(*cache_roots::matches(*f.store, "acme", "base",
                                    std::span(reinterpret_cast<const std::uint8_t*>(cached.data()), cached.size())));
  // Someone else adds a checkpoint; a cache commit from the old bytes merges.
  ASSERT_TRUE(f.commit(put(b)));
  const Mutation later[] = {put(c), release("side", c, 1)};
  auto merged = apply_cached_repository(*f.store, cached, later, Fault{});
  ASSERT_TRUE(merged) << merged.error().text();
  EXPECT_EQ((*merged)->checkpoints.size(), 3u);
  EXPECT_EQ((*merged)->releases[0].lanes.size(), 2u);
  EXPECT_EQ(f.rows(), f.published());
  // The document was changed by another writer: no longer the cache's.
  EXPECT_EQ(remove_cached_repository(*f.store, *f.bytes(), acme()).error().detail, "cache root ownership changed");
  EXPECT_TRUE(fs::exists(f.doc()));
  // A cache commit may not remove or change lanes.
  // Both are valid on the observed bytes; the merge refuses them.
  const Mutation removal[] = {
      Mutation{repository::UpdateRelease{acme(), "v1", 1, {repository::ReleaseLane{"extra", a, {}}}, {"main"}}}};
  EXPECT_EQ(apply_cached_repository(*f.store, cached, removal, Fault{}).error().detail,
            "cache commits only add checkpoints and lanes");
  const Mutation moved[] = {release("side", a, 1)};
  EXPECT_EQ(apply_cached_repository(*f.store, cached, moved, Fault{}).error().detail,
            "requested release lane changed during pull");
}

TEST_P(Commit, RemovingACachedRepository) {
  CommitFixture f(GetParam());
  const auto a = ordinary(*f.store, 1);
  const Mutation first[] = {put(a)};
  ASSERT_TRUE(apply_cached_repository(*f.store, std::nullopt, first, Fault{}));
  ASSERT_TRUE(remove_cached_repository(*f.store, *f.bytes(), acme()));
  EXPECT_FALSE(fs::exists(f.doc()));
  EXPECT_FALSE(fs::exists(cache_roots::path(f.root, "acme", "base")));
  // Adding what the document holds already leaves the bytes alone.
  ASSERT_TRUE(apply_cached_repository(*f.store, std::nullopt, first, Fault{}));
  const std::string held = *f.bytes();
  ASSERT_TRUE(apply_cached_repository(*f.store, held, first, Fault{}));
  EXPECT_EQ(*f.bytes(), held);
}

}  // namespace
}  // namespace morvelin_core::store
