// Keyed roots: put, get, list, remove and the holds, over real stores and
// trees written as local files.
#include "core/roots/keyed_roots.hpp"

#include <gtest/gtest.h>

#include "tests/support/refusals.hpp"
#include "tests/support/trees.hpp"

namespace {

namespace fs = std::filesystem;
namespace kr = morvelin_core::keyed_roots;
using morvelin_core::err::Code;
using mvtest::expect_refusal;

// A digest of a short label meets the key grammar. Its order has nothing to do with the seed, so
// tests that depend on key order must sort.
std::string key(unsigned seed) { return mvtest::oracle_hex(fmt::format("key-{}", seed)); }

struct KeyedRootsFixture {
  mvtest::FreshStore fresh;
  const morvelin_core::store::Store& store() const { return *fresh.store; }
  mvtest::LocalTree tree(std::vector<std::pair<std::string, std::string>> members, const char* dir = "src") {
    return mvtest::local_tree(fresh.scratch / dir, std::move(members));
  }
  // A failed put is reported without stopping the test, and the caller gets an empty root, so its
  // next comparison fails instead of reading a value that is not there.
  kr::KeyedRoot put(const std::string& space, const std::string& k, const mvtest::LocalTree& t) {
    auto r = kr::put(store(), space, k, *t.manifest, t.files);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : kr::KeyedRoot{};
  }
};

TEST(KeyedRoots, PutGetListRemove) {
  KeyedRootsFixture f;
  // A space that was never written lists as empty and is not an error.
  EXPECT_EQ(*kr::list(f.store(), "fresh"), std::vector<kr::KeyedRoot>{});
  const auto t = f.tree({{"a", "alpha"}, {"b", "alpha"}, {"c", "gamma!"}});
  const kr::KeyedRoot r = f.put("loras", key(1), t);
  // One object under two paths counts once, plus the manifest.
  EXPECT_EQ(r.bytes, 5u + 6u + t.manifest_ref().length);
  EXPECT_EQ(r.manifest, t.manifest_ref());
  // The version is a literal here, so this line has to change whenever the version written into
  // roots does.
  EXPECT_EQ(r.morvelin, "0.3.84");
  EXPECT_EQ(**kr::get(f.store(), "loras", key(1)), r);
  // Again with the same manifest: the first root, without the local files.
  fs::remove_all(t.dir);
  EXPECT_EQ(f.put("loras", key(1), t), r);
  const auto u = f.tree({{"x", "other"}}, "u");
  // The key is bound to its first manifest. Another tree is refused, not swapped in, and the
  // stored root must read back unchanged.
  expect_refusal(kr::put(f.store(), "loras", key(1), *u.manifest, u.files), Code::TRANSACTION_CONFLICT,
                 "keyed root already names another tree");
  EXPECT_EQ(**kr::get(f.store(), "loras", key(1)), r);
  EXPECT_EQ(*kr::list(f.store(), "loras"), std::vector<kr::KeyedRoot>{r});
  // The star unwraps the Result, and the bool inside says whether a root was there. Removing twice
  // is therefore a success both times, first true and then false.
  EXPECT_TRUE(*kr::remove(f.store(), "loras", key(1)));
  EXPECT_FALSE(*kr::remove(f.store(), "loras", key(1)));
  EXPECT_FALSE(*kr::get(f.store(), "loras", key(1)));
  EXPECT_EQ(*kr::list(f.store(), "loras"), std::vector<kr::KeyedRoot>{});
  // Removing the last root leaves the directory of its space in place.
  EXPECT_TRUE(fs::is_directory(f.fresh.root() / "roots/keyed/loras"));
}

TEST(KeyedRoots, NamesAreCheckedKeyFirstBeforeAnyFileIsTouched) {
  KeyedRootsFixture f;
  struct Case {
    std::string space, key;
    Code code;
    std::string detail;
  };
  const std::string k = key(2);
  // The fourth case has both a bad space and a 63-character key, and the key's refusal must win;
  // that fixes the order of the two checks.
  const std::vector<Case> cases = {
      {"Bad", k, Code::KEY_GRAMMAR, "keyed root space \"Bad\" must match [a-z0-9][a-z0-9._-]{0,63}"},
      {"-dash", k, Code::KEY_GRAMMAR, "keyed root space \"-dash\" must match [a-z0-9][a-z0-9._-]{0,63}"},
      {std::string(65, 'a'), k, Code::KEY_GRAMMAR,
       "keyed root space \"" + std::string(65, 'a') + "\" must match [a-z0-9][a-z0-9._-]{0,63}"},
      {"Bad", k.substr(1), Code::MALFORMED_DIGEST, "keyed root key: \"" + k.substr(1) + "\" is not 64 lowercase hex"},
      {"ok", "sha256:" + k, Code::MALFORMED_DIGEST, "keyed root key: \"sha256:" + k + "\" is not 64 lowercase hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    expect_refusal(kr::get(f.store(), c.space, c.key), c.code, c.detail);
    expect_refusal(kr::remove(f.store(), c.space, c.key), c.code, c.detail);
  }
  // 64 characters is the longest space name. Getting an absent root succeeds with an empty value,
  // and even this accepted lookup creates no directory.
  EXPECT_TRUE(kr::get(f.store(), std::string(64, 'a'), k));
  EXPECT_FALSE(fs::exists(f.fresh.root() / "roots/keyed"));
}

TEST(KeyedRoots, ListsOldestFirstTiesByKeyAndSkipsOtherNames) {
  KeyedRootsFixture f;
  const auto t = f.tree({{"a", "alpha"}});
  const kr::KeyedRoot base = f.put("s", key(3), t);
  // Roots made in one millisecond, written as a put would.
  std::vector<std::string> keys = {key(4), key(5), key(6)};
  // Each copy gets the key that its file name carries, because a root whose key differs from its
  // path is refused. The shared time of 5 ms forces the tie.
  for (const std::string& k : keys) {
    kr::KeyedRoot r = base;
    r.key = k;
    r.created_unix_ms = 5;
    mvtest::write_file(f.fresh.root() / "roots/keyed/s" / (k + ".json"), r.canonical_bytes());
  }
  std::sort(keys.begin(), keys.end());
  // Neither junk file would parse as a root, so a list that succeeds shows that they were passed
  // over by name.
  mvtest::write_file(f.fresh.root() / "roots/keyed/s" / (key(7) + ".tmp-99"), "junk");
  mvtest::write_file(f.fresh.root() / "roots/keyed/s/notakey.json", "junk");
  std::vector<std::string> listed;
  const auto roots = kr::list(f.store(), "s");
  ASSERT_TRUE(roots);
  for (const auto& r : *roots) listed.push_back(r.key);
  // The three roots at 5 ms come first, ordered by key; key(3) carries the time of its real put
  // and so comes last.
  EXPECT_EQ(listed, (std::vector<std::string>{keys[0], keys[1], keys[2], key(3)}));
}

TEST(KeyedRoots, DamagedFilesFailGetListAndHolds) {
  KeyedRootsFixture f;
  const auto t = f.tree({{"a", "alpha"}});
  f.put("s", key(8), t);
  f.put("s", key(9), t);
  const fs::path file = f.fresh.root() / "roots/keyed/s" / (key(8) + ".json");
  const std::string bytes = mvtest::read_all(file);
  // The document of key(9) is valid in itself; only its place under the name of key(8) is wrong.
  // One such file fails the whole list and all the holds, not just its own lookup.
  mvtest::write_file(file, mvtest::read_all(f.fresh.root() / "roots/keyed/s" / (key(9) + ".json")));
  expect_refusal(kr::get(f.store(), "s", key(8)), Code::CROSS_SUBJECT_REPLAY, "keyed root path names another key");
  expect_refusal(kr::list(f.store(), "s"), Code::CROSS_SUBJECT_REPLAY, "keyed root path names another key");
  expect_refusal(kr::held_objects(f.store()), Code::CROSS_SUBJECT_REPLAY, "keyed root path names another key");
  fs::remove(file);
  // The link leads to the correct bytes, so the refusal can only come from the link itself.
  mvtest::write_file(f.fresh.scratch / "real", bytes);
  fs::create_symlink(f.fresh.scratch / "real", file);
  expect_refusal(kr::get(f.store(), "s", key(8)), Code::IO_FAILED,
                 "keyed root: Too many levels of symbolic links (os error 40)");
  fs::remove(file);
  // One byte over the cap, and nothing but spaces: the size is refused before the content is
  // parsed.
  mvtest::write_file(file, std::string(kr::kRootCap + 1, ' '));
  expect_refusal(kr::get(f.store(), "s", key(8)), Code::SIZE_CAP, "4097 bytes exceeds cap 4096");
  fs::remove(file);
  mvtest::write_file(file, bytes);
  // A file named like a space where a directory belongs fails the holds;
  // a name outside the grammar there is skipped.
  mvtest::write_file(f.fresh.root() / "roots/keyed/UPPER", "");
  // Both roots name the same tree, yet there are two holds: one for each root, not merged by
  // manifest.
  EXPECT_EQ(kr::held_objects(f.store())->size(), 2u);
  mvtest::write_file(f.fresh.root() / "roots/keyed/plain", "");
  auto held = kr::held_objects(f.store());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, Code::IO_FAILED);
}

TEST(KeyedRoots, HoldTheirManifestForCollection) {
  KeyedRootsFixture f;
  const auto t = f.tree({{"a", "alpha"}});
  f.put("s", key(10), t);
  auto held = kr::held_objects(f.store());
  ASSERT_TRUE(held);
  // The tree has a member as well, but the root holds the manifest alone.
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].kind, "manifest");
  EXPECT_EQ((*held)[0].key, *morvelin_core::storage::manifest_key(t.manifest_ref().sha256));
  EXPECT_EQ((*held)[0].length, t.manifest_ref().length);
}

TEST(KeyedRoots, RefuseAnInexactFileListBeforeTakingAnything) {
  KeyedRootsFixture f;
  const auto t = f.tree({{"a", "alpha"}, {"b", "beta"}});
  // The manifest lists two paths and only the first is supplied. The roster is compared before the
  // keyed directory is created, so the refusal leaves nothing behind.
  morvelin_core::source_artifact::ImportFiles one(t.files.begin(), t.files.begin() + 1);
  expect_refusal(kr::put(f.store(), "s", key(11), *t.manifest, one), Code::TRANSACTION_CONFLICT,
                 "import paths differ from the exact manifest roster");
  EXPECT_FALSE(fs::exists(f.fresh.root() / "roots/keyed"));
}

}  // namespace
