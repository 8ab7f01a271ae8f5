// Collection keeps what the retention roots hold and takes it once they are
// released or dropped; a root file it cannot read stops it.
#include <gtest/gtest.h>

#include "core/collect/gc.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/roots/checkpoint_root.hpp"
#include "core/roots/keyed_roots.hpp"
#include "core/roots/source_artifact.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/trees.hpp"

namespace {

namespace fs = std::filesystem;
namespace gc = morvelin_core::gc;
namespace sa = morvelin_core::source_artifact;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;

// Looks the object up by digest alone; the length in the reference plays no part in the answer.
bool stored(const morvelin_core::store::Store& s, const ObjectRef& o) { return s.contains(o.sha256); }

TEST(CollectRetention, TreeRootsHoldTheirObjectsUntilReleased) {
  mvtest::FreshStore fresh;
  const auto& s = *fresh.store;
  const auto t = mvtest::local_tree(fresh.scratch / "src", {{"a", "alpha"}, {"b", "beta"}});
  const std::string owner = mvtest::owner_id(1);
  // The tree is held under this owner id, and the release further down has to name the same one.
  ASSERT_TRUE(sa::import_tree(s, owner, *t.manifest, t.files, {}));
  ASSERT_TRUE(gc::collect(fresh.root(), false));
  for (const ObjectRef& o : sa::roster(*t.manifest)) EXPECT_TRUE(stored(s, o));
  // The manifest is looked up through its own path, apart from the roster's objects, so the
  // collector has to spare both.
  EXPECT_TRUE(fs::exists(s.manifest_path(t.manifest_ref().sha256)));
  ASSERT_TRUE(sa::release(s, owner));
  ASSERT_TRUE(gc::collect(fresh.root(), false));
  // Nothing else in this store names these objects, so once the owner's hold ends one collection
  // takes them all, and the manifest with them.
  for (const ObjectRef& o : sa::roster(*t.manifest)) EXPECT_FALSE(stored(s, o));
  EXPECT_FALSE(fs::exists(s.manifest_path(t.manifest_ref().sha256)));
}

TEST(CollectRetention, AnIncompleteTreeHoldsWhatItListsBeforeTheBytesLand) {
  mvtest::FreshStore fresh;
  const auto& s = *fresh.store;
  const ObjectRef landed = fresh.put("landed member");
  const ObjectRef loose = fresh.put("nobody holds me");
  {
    // Collection waits for live writers, so this one closes first.
    auto w = sa::Writer::open(s, mvtest::owner_id(2), mvtest::ref_of("manifest"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->landed(landed));
    // No bytes were ever put for this reference, so the root names an object the store lacks, and
    // the collection below must still succeed.
    ASSERT_TRUE(w->hold_expected(mvtest::ref_of("still downloading")));
  }
  // The writer went out of scope with one member outstanding. Its root still keeps what landed,
  // while the loose object, named by no root, goes in the same pass.
  ASSERT_TRUE(gc::collect(fresh.root(), false));
  EXPECT_TRUE(stored(s, landed));
  EXPECT_FALSE(stored(s, loose));
}

TEST(CollectRetention, KeyedAndCheckpointRootsHoldTheirManifestsClosures) {
  mvtest::FreshStore fresh;
  const auto& s = *fresh.store;
  const auto built = mvtest::build_checkpoint(s, false);
  const auto t = mvtest::local_tree(fresh.scratch / "src", {{"lora.safetensors", "weights"}});
  const std::string key = std::string(64, 'a');
  ASSERT_TRUE(morvelin_core::keyed_roots::put(s, "loras", key, *t.manifest, t.files));
  morvelin_core::repository::Repository repo(*morvelin_core::repository::RepositoryName::make("acme", "model"));
  repo.checkpoints.push_back({.manifest = built.manifest_ref});
  // Puts the checkpoint on the repository's list while retain runs. Removing the document
  // afterwards leaves the checkpoint root as the only holder.
  mvtest::write_file(s.root() / "repos/acme/model.json", repo.canonical_bytes());
  const std::string owner = mvtest::owner_id(3);
  ASSERT_TRUE(morvelin_core::checkpoint_root::retain(s, owner, "acme/model", built.manifest_ref));
  // The repository stops listing the checkpoint; the root still holds it.
  fs::remove(s.root() / "repos/acme/model.json");
  ASSERT_TRUE(gc::collect(fresh.root(), false));
  // Only the manifest was named to retain, so finding the header and its segments here means the
  // collector followed the manifest to what it refers to.
  EXPECT_TRUE(stored(s, built.header_ref));
  for (const ObjectRef& seg : built.header.assets[0].asset.segments) EXPECT_TRUE(stored(s, seg));
  EXPECT_TRUE(stored(s, mvtest::ref_of("weights")));
  ASSERT_TRUE(morvelin_core::checkpoint_root::release(s, owner, "acme/model", built.manifest_ref));
  // The dereference makes the assertion test the value inside the result, not merely that the call
  // succeeded.
  ASSERT_TRUE(*morvelin_core::keyed_roots::remove(s, "loras", key));
  ASSERT_TRUE(gc::collect(fresh.root(), false));
  EXPECT_FALSE(stored(s, built.header_ref));
  EXPECT_FALSE(stored(s, mvtest::ref_of("weights")));
}

// Roots answer for a manifest before any ingest session is read: a session
// that cannot be read matters only to a manifest no root holds.
TEST(CollectRetention, RootsAnswerForManifestsBeforeTheIngestSessions) {
  mvtest::FreshStore fresh;
  const auto& s = *fresh.store;
  const auto tree = mvtest::local_tree(fresh.scratch / "tree", {{"a", "alpha"}});
  ASSERT_TRUE(sa::import_tree(s, mvtest::owner_id(4), *tree.manifest, tree.files, {}));
  const auto keyed = mvtest::local_tree(fresh.scratch / "keyed", {{"lora.safetensors", "weights"}});
  ASSERT_TRUE(morvelin_core::keyed_roots::put(s, "loras", std::string(64, 'c'), *keyed.manifest, keyed.files));
  fs::create_directories(fresh.root() / "tmp/ingest/unreadable");

  const std::vector<ObjectRef> rooted = {tree.manifest_ref(), keyed.manifest_ref()};
  auto none = gc::unretained_manifests(s, rooted);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // One manifest that no root holds is enough to send the query on to the sessions. The empty
  // session directory then fails the whole query, instead of the second manifest being reported as
  // unretained.
  auto refused = gc::unretained_manifests(s, std::vector<ObjectRef>{tree.manifest_ref(), mvtest::ref_of("elsewhere")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::ROOT_ABSENT);
}

TEST(CollectRetention, ARootFileItCannotReadStopsCollection) {
  mvtest::FreshStore fresh;
  const ObjectRef loose = fresh.put("loose");
  // A leftover temporary in the roots directory is tolerated: the collection that follows has to
  // succeed with it present.
  mvtest::write_file(fresh.root() / "roots/trees" / (std::string(64, 'b') + ".tmp-7"), "a temporary");
  // This pass runs with the flag set to true and leaves the loose object in place, which the last
  // check relies on.
  ASSERT_TRUE(gc::collect(fresh.root(), true));
  // The stem "stray" is not a digest, so the name alone is enough for a refusal.
  mvtest::write_file(fresh.root() / "roots/trees/stray.json", "{}");
  auto r = gc::collect(fresh.root(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::MALFORMED_DIGEST);
  // The unreferenced object survives, so the refusal came before any deletion of it.
  EXPECT_TRUE(stored(*fresh.store, loose));
}

}  // namespace
