// Checkout, materialisation and rendering against real stores, including
// manifests written to attack the destination.
#include "core/checkpoint/project.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/header/header_cbor.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::project {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::expect_refusal;
using ids::ObjectRef;
using mvtest::payload;
using mvtest::read_all;
using store::Store;

// Runs checkout, materialize, render and ordinary_file on real stores, directories and manifests,
// and inspects what is on disk afterwards as well as the returned report or refusal. The fixture
// turns pairs of path and object into a manifest and names an output directory without creating
// it, so a test can show that a refused checkout made nothing. Tests of hostile destinations first
// plant links, FIFOs or store files, then call the code, then check that whatever had to survive
// is unchanged. Tests that change the working directory do so in a child process.
struct ProjectFixture : mvtest::FreshStore {
  using FreshStore::FreshStore;
  manifest::Manifest files(std::vector<std::pair<std::string, ObjectRef>> entries) const {
    auto m = manifest::Manifest::from_files(std::move(entries));
    // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot stand in
    // a function that returns a manifest.
    if (!m) ADD_FAILURE() << m.error().text();
    return std::move(*m);
  }
  fs::path dest() const { return scratch / "out"; }
};

// Uses lstat, so a symbolic link is reported as a link and not as its target. The result 0 means
// that no entry was found, since an existing one has file type bits set.
mode_t mode_of(const fs::path& p) {
  struct ::stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Directory iteration has no fixed order, hence the sort. A missing directory gives an empty list,
// and a linked directory is listed but not entered. Only names are compared this way, not
// contents.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Checkout of a checkpoint

TEST(Checkout, CheckpointAsLinksAndAsCopies) {
  ProjectFixture f;
  const mvtest::Built b = mvtest::build_checkpoint(*f.store, false);
  // The 5 is the length of "hello", the content of tok/dup.bin.
  const std::uint64_t total = b.header_ref.length + b.readme.size() + 5;

  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copies" : "links");
    const fs::path out = f.scratch / (copy ? "copies" : "links") / "nested";
    auto r = checkout(*f.store, *b.manifest, out, copy);
    ASSERT_TRUE(r) << r.error().text();
    // One directory is reported, for tok. The output directory and its missing parent are created
    // as well but not counted.
    EXPECT_EQ(*r, (CheckoutReport{1, copy ? 0u : 3u, copy ? 3u : 0u, 1, total}));
    EXPECT_EQ(tree(out), (std::vector<std::string>{"model.vasktensors", "readme.md", "tok", "tok/dup.bin"}))
        << "segments a header names are not placed";
    EXPECT_EQ(read_all(out / "readme.md"), b.readme);
    EXPECT_EQ(read_all(out / "tok/dup.bin"), "hello");
    const std::string head = read_all(out / "model.vasktensors");
    // The file placed for the model is the encoded header itself, so decoding it must give back
    // the header the checkpoint was built from.
    auto h = cbor::decode_header(mvtest::Bytes(head.begin(), head.end()));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, b.header);
    for (const char* p : {"readme.md", "tok/dup.bin", "model.vasktensors"}) {
      if (copy) {
        EXPECT_TRUE(S_ISREG(mode_of(out / p))) << p;
        // Copies are read-only for everyone, with the exact mode 0444; a file written by
        // materialize, tested further down, is writable.
        EXPECT_EQ(mode_of(out / p) & 07777, 0444u) << p;
      } else {
        ASSERT_TRUE(S_ISLNK(mode_of(out / p))) << p;
        const fs::path target = fs::read_symlink(out / p);
        // A relative target keeps working when store and checkout are moved together. The next
        // check resolves it fully and requires it to end below the store's blobs.
        EXPECT_TRUE(target.is_relative()) << target;
        EXPECT_TRUE(fs::canonical(out / p).string().starts_with(fs::canonical(f.store->root() / "blobs").string()));
      }
    }
  }

  // Over an earlier checkout: each file is replaced, the directories are
  // counted again, and copies replace links.
  auto again = checkout(*f.store, *b.manifest, f.scratch / "links" / "nested", true);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, (CheckoutReport{1, 0, 3, 1, total}));
  // The earlier run left a link here. Since mode_of does not follow links, a regular file proves
  // that the link itself was replaced and not written through.
  EXPECT_TRUE(S_ISREG(mode_of(f.scratch / "links/nested/readme.md")));
}

TEST(Checkout, DirectoriesAreCountedOnceEach) {
  ProjectFixture f;
  const ObjectRef a = f.put("a"), b = f.put("bb");
  auto r = checkout(*f.store, f.files({{"top.txt", a}, {"x/y/1", a}, {"x/y/2", b}, {"x/z", b}}), f.dest(), false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dirs, 2u);  // x and x/y
  EXPECT_EQ(r->links, 4u);
  // Bytes are summed for each entry, not for each distinct object: a and b are placed twice each,
  // which gives 6, and link mode counts them just the same.
  EXPECT_EQ(r->bytes, 1u + 1 + 2 + 2);
}

TEST(Checkout, StoreOpenedThroughARelativeRootStillLinksCorrectly) {
  ProjectFixture f;
  const ObjectRef a = f.put("relative");
  const fs::path base = f.scratch.path();
  const manifest::Manifest m = f.files({{"d/a.txt", a}});
  // The working directory belongs to the whole process, so the change is made in a child. Each
  // step has its own exit code, which tells the parent where it stopped.
  const int rc = mvtest::in_child([&] {
    if (::chdir(base.c_str()) != 0) return 10;
    // A link's text is resolved from the directory the link stands in. A target spelled
    // "store/..." and placed in out/d would therefore point nowhere, so the relative root cannot
    // simply be copied into the link.
    auto s = Store::open("store");
    if (!s) return 11;
    auto r = checkout(*s, m, "out", false);
    if (!r || r->links != 1) return 12;
    return read_all(base / "out/d/a.txt") == "relative" ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_all(f.dest() / "d/a.txt"), "relative") << "the link resolves from any working directory";
}

// A link hands out the store's own file, so a blob damaged since it was
// admitted is found before anything points at it, in link mode as in copy
// mode, and the checkout leaves no entry for it.
TEST(Checkout, ADamagedBlobIsNeverLinkedOrCopied) {
  // Flipped and Swapped keep the length of 4096 and can be found only by reading the content;
  // Truncated shortens the blob to 4000 bytes.
  enum class Damage { Flipped, Truncated, Swapped };
  for (const bool copy : {false, true}) {
    for (const Damage d : {Damage::Flipped, Damage::Truncated, Damage::Swapped}) {
      SCOPED_TRACE(fmt::format("copy {} damage {}", copy, static_cast<int>(d)));
      ProjectFixture f;
      const std::string bytes = payload(4096, 11);
      const ObjectRef a = f.put(bytes);
      const fs::path blob = f.store->object_path(a.sha256);
      // Without write permission on the blob, truncate fails for a user other than root.
      ASSERT_EQ(::chmod(blob.c_str(), 0644), 0);
      if (d == Damage::Flipped) mvtest::flip_in_place(blob, 100, 0x01);
      if (d == Damage::Truncated) {
        ASSERT_EQ(::truncate(blob.c_str(), 4000), 0);
      }
      if (d == Damage::Swapped) {
        // The rename puts a different file of the same length under the blob's name, instead of
        // changing the bytes of the old one.
        mvtest::write_file(f.scratch / "other", payload(4096, 12));
        fs::rename(f.scratch / "other", blob);
      }
      auto r = checkout(*f.store, f.files({{"w.bin", a}}), f.dest(), copy);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::OBJECT_CORRUPT) << r.error().text();
      // This also catches a dangling link, for which fs::exists would answer false.
      EXPECT_EQ(mode_of(f.dest() / "w.bin"), 0u) << "nothing stands at the path";
      EXPECT_FALSE(fs::exists(blob)) << "the damaged blob is removed";
    }
  }
}

// ---------------------------------------------------------------------------
// Names refused before the destination is touched

TEST(Checkout, ReservedStemsAndCaseCollisions) {
  ProjectFixture f;
  const ObjectRef a = f.put("x");
  struct Case {
    std::vector<std::string> paths;
    Code code;
    std::string message;
  };
  // The stem is the part before the first dot, compared without regard to case: "nUl.tar.gz" gives
  // "nul". Directory names are held to the rule as well as file names, as "com1/weights" shows.
  // For collisions the whole path is folded, so "Dir/x" meets "dir/X".
  const std::vector<Case> cases = {
      {{"Con.json"}, Code::PATH_RESERVED, R"("Con.json": Windows reserved stem "con" cannot be checked out)"},
      {{"ok.txt", "sub/aux"}, Code::PATH_RESERVED, R"("sub/aux": Windows reserved stem "aux" cannot be checked out)"},
      {{"LPT9.bin"}, Code::PATH_RESERVED, R"("LPT9.bin": Windows reserved stem "lpt9" cannot be checked out)"},
      {{"nUl.tar.gz"}, Code::PATH_RESERVED, R"("nUl.tar.gz": Windows reserved stem "nul" cannot be checked out)"},
      {{"com1/weights"}, Code::PATH_RESERVED,
       R"("com1/weights": Windows reserved stem "com1" cannot be checked out)"},
      {{"A.txt", "a.txt"}, Code::PATH_CASE_COLLISION,
       R"(two entries case-fold onto "a.txt"; one checkout directory cannot hold both)"},
      {{"Dir/x", "dir/X"}, Code::PATH_CASE_COLLISION,
       R"(two entries case-fold onto "dir/x"; one checkout directory cannot hold both)"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, ObjectRef>> entries;
    for (const auto& p : c.paths) entries.emplace_back(p, a);
    std::sort(entries.begin(), entries.end());
    expect_refusal(checkout(*f.store, f.files(entries), f.dest(), false), c.code, c.message);
    // The output directory does not exist before the call, so its absence shows that the names
    // were checked before anything was created.
    EXPECT_FALSE(fs::exists(f.dest())) << c.paths[0];
  }
  // Near misses that must pass: com0 is not among the reserved numbers, lpt has no number, and
  // console.txt and nul_ only begin like a reserved stem.
  auto ok = checkout(*f.store, f.files({{"com0", a}, {"console.txt", a}, {"lpt", a}, {"nul_", a}}), f.dest(), false);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->links, 4u);
}

// ---------------------------------------------------------------------------
// Hostile destinations and manifests

TEST(Checkout, SymbolicLinkComponentsAreNeverWrittenThrough) {
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  const fs::path outside = f.scratch / "outside";
  fs::create_directories(outside);
  fs::create_directories(f.dest());
  // A link in the destination (left by anyone) pointing out of it.
  fs::create_directory_symlink(outside, f.dest() / "evil");
  expect_refusal(checkout(*f.store, f.files({{"evil/x", a}}), f.dest(), true), Code::NOT_CONTAINED,
                 R"("evil/x": component "evil" is a symbolic link; a checkout never writes through a link, which )"
                 R"(could lead outside its directory)");
  fs::create_directories(f.dest() / "ok");
  // The text resolves from out/ok, so two steps up lead to the scratch directory and on to
  // outside. Here the link sits in the middle of the path, with y still to be created below it.
  fs::create_directory_symlink("../../outside", f.dest() / "ok" / "deeper");
  EXPECT_EQ(checkout(*f.store, f.files({{"ok/deeper/y/z", a}}), f.dest(), false).error().code, Code::NOT_CONTAINED);
  EXPECT_TRUE(fs::is_empty(outside));

  // A link the checkout did not make, standing at a file's own path, is
  // refused: neither it nor its target changes.
  std::ofstream(outside / "victim") << "keep";
  // A link at the entry's own path gets NOT_REGULAR_FILE, while a link among its parent
  // directories gets NOT_CONTAINED.
  fs::create_symlink(outside / "victim", f.dest() / "file");
  expect_refusal(checkout(*f.store, f.files({{"file", a}}), f.dest(), true), Code::NOT_REGULAR_FILE,
                 R"("file": something the checkout did not make is at its place)");
  EXPECT_EQ(read_all(outside / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(f.dest() / "file"));
}

TEST(Checkout, WhatStandsAtAnEntrysPlace) {
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  const fs::path d = f.dest();
  fs::create_directories(d);
  // A checkout's own links and copies are replaced by the next checkout.
  ASSERT_TRUE(checkout(*f.store, f.files({{"c", a}, {"l", a}}), d, false));
  // Only c is named, so it becomes a copy while l was last placed as a link. The third checkout
  // then has one of each to replace.
  ASSERT_TRUE(checkout(*f.store, f.files({{"c", a}}), d, true));
  auto again = checkout(*f.store, f.files({{"c", a}, {"l", a}}), d, false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->links, 2u);
  // A FIFO, and a link into the store that does not reach its blobs, stay
  // and are refused.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_symlink(f.store->root() / "morvelin.sqlite", d / "catalog");
  for (const char* name : {"fifo", "catalog"}) {
    auto r = checkout(*f.store, f.files({{name, a}}), d, false);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, Code::NOT_REGULAR_FILE) << name;
  }
  EXPECT_TRUE(S_ISFIFO(mode_of(d / "fifo")));
  EXPECT_TRUE(fs::is_symlink(d / "catalog"));
}

TEST(Checkout, NeverIntoOrAroundAStore) {
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  const fs::path root = f.store->root();
  const std::string before = read_all(root / "morvelin.sqlite");
  // A second store shows that the rule covers other stores too, not just the one the objects come
  // from.
  mvtest::FreshStore other;
  // The destinations are the store itself, a directory inside it, a path inside it that does not
  // exist yet, and the directory that holds it.
  const fs::path cases[] = {root, root / "blobs", root / "new" / "dir", root.parent_path(),
                            other.store->root(), other.store->root() / "x"};
  for (const fs::path& dest : cases) {
    // The entries carry the names of the store's own contents, so a checkout that went ahead would
    // land on the blobs or the catalog.
    auto r = checkout(*f.store, f.files({{"blobs", a}, {"morvelin.sqlite", a}}), dest, false);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().code, Code::NOT_CONTAINED) << dest;
    if (dest == root.parent_path()) continue;  // one file beside a store touches none of it
    auto m = materialize(*f.store, a, dest / "morvelin.sqlite");
    ASSERT_FALSE(m) << dest;
    EXPECT_EQ(m.error().code, Code::NOT_CONTAINED) << dest;
  }
  EXPECT_EQ(read_all(root / "morvelin.sqlite"), before);
  EXPECT_FALSE(fs::exists(root / "new"));
  // A store met on the way down, inside the destination, is refused too.
  const fs::path outer = f.scratch / "outer";
  fs::create_directories(outer / "inner");
  // The file holds plain text and is no database. Its name alone is enough for the directory
  // around it to count as a store.
  std::ofstream(outer / "inner" / "morvelin.sqlite") << "a store's catalog";
  auto r = checkout(*f.store, f.files({{"inner/morvelin.sqlite", a}}), outer, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::NOT_CONTAINED);
  EXPECT_EQ(read_all(outer / "inner" / "morvelin.sqlite"), "a store's catalog");
}

TEST(Materialize, ReplacesALinkOrFifoItselfNeverWhatALinkLeadsTo) {
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  fs::create_directories(f.dest());
  std::ofstream(f.scratch / "victim") << "keep";
  fs::create_symlink(f.scratch / "victim", f.dest() / "link");
  ASSERT_EQ(::mkfifo((f.dest() / "fifo").c_str(), 0600), 0);
  std::ofstream(f.dest() / "plain") << "old";
  for (const char* name : {"link", "fifo", "plain"}) {
    // Unlike checkout, materialize accepts a link or a FIFO at its destination. It finishes with a
    // rename, which replaces the entry of that name and does not follow it, so the victim keeps
    // its content.
    auto r = materialize(*f.store, a, f.dest() / name);
    ASSERT_TRUE(r) << name << ": " << r.error().detail;
    // symlink_status looks at the entry itself; a link left pointing at a regular file would not
    // pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.dest() / name))) << name;
    EXPECT_EQ(read_all(f.dest() / name), "payload") << name;
  }
  EXPECT_EQ(read_all(f.scratch / "victim"), "keep");
}

TEST(Checkout, AFileWhereADirectoryBelongsIsRefusedBeforeAnythingIsMade) {
  ProjectFixture f;
  const ObjectRef a = f.put("x");
  struct Case {
    std::vector<std::string> paths;
    std::string message;
  };
  // In the second case the file in the way is not the direct parent: "d/a/b/c" needs "d/a" two
  // levels further up. The message names both the path that needs the directory and the file that
  // takes its place.
  const std::vector<Case> cases = {
      {{"a", "a/b"},
       R"("a/b" needs "a" as a directory, but the manifest places a file there; one checkout directory cannot )"
       R"(hold both)"},
      {{"d/a", "d/a/b/c", "e"},
       R"("d/a/b/c" needs "d/a" as a directory, but the manifest places a file there; one checkout directory )"
       R"(cannot hold both)"},
      // A file system that folds case would meet them as one name too.
      {{"A", "a/b"},
       R"("a/b" needs "A" as a directory, but the manifest places a file there; one checkout directory cannot )"
       R"(hold both)"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, ObjectRef>> entries;
    for (const auto& p : c.paths) entries.emplace_back(p, a);
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.paths[0], copy ? "copies" : "links"));
      expect_refusal(checkout(*f.store, f.files(entries), f.dest(), copy), Code::PATH_ILLEGAL, c.message);
      EXPECT_FALSE(fs::exists(f.dest()));
    }
  }
  // Names that only share a beginning are no conflict.
  auto ok = checkout(*f.store, f.files({{"a", a}, {"a.d/b", a}, {"ab/c", a}}), f.dest(), true);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->copies, 3u);
}

// A refusal part way takes away what the checkout made, and only that.
TEST(Checkout, AFailedCheckoutLeavesNoPartialTree) {
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  const ObjectRef absent{std::string(64, '5'), 3};
  // The entry z comes last in path order, so the four before it can already be in place when its
  // object turns out to be absent. They cover a file at the top, new directories, and directories
  // that the second half of the test creates beforehand.
  const auto entries = [&](const ObjectRef& last) {
    return f.files({{"0.txt", a}, {"new/deep/1.txt", a}, {"old/2.txt", a}, {"old/sub/3.txt", a}, {"z", last}});
  };
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copies" : "links");
    // The destination and its missing parents go too.
    const fs::path fresh = f.scratch / "fresh" / "parent" / "out";
    expect_refusal(checkout(*f.store, entries(absent), fresh, copy), Code::OBJECT_ABSENT,
                   fmt::format("\"z\": sha256:{} is absent", absent.sha256));
    // Checks the topmost of the three missing levels, so a parent left behind would show as well.
    EXPECT_FALSE(fs::exists(f.scratch / "fresh"));

    // In a destination that was there, what was there stays, an earlier
    // checkout's file replaced by this one included.
    const fs::path d = f.scratch / (copy ? "kept-copies" : "kept-links");
    fs::create_directories(d / "old" / "sub");
    std::ofstream(d / "keep") << "k";
    std::ofstream(d / "old" / "keep") << "k";
    // The file has to come from a checkout. One written by hand at this path would be refused as
    // something the checkout did not make, before the absent object mattered.
    ASSERT_TRUE(checkout(*f.store, f.files({{"old/2.txt", a}}), d, true));
    const std::vector<std::string> before = tree(d);
    expect_refusal(checkout(*f.store, entries(absent), d, copy), Code::OBJECT_ABSENT,
                   fmt::format("\"z\": sha256:{} is absent", absent.sha256));
    // This comparison sees names only, which is why the contents are read separately below.
    EXPECT_EQ(tree(d), before);
    EXPECT_EQ(read_all(d / "old" / "2.txt"), "payload");
    EXPECT_EQ(read_all(d / "keep"), "k");
    // The same checkout with every object present lays out everything.
    auto r = checkout(*f.store, entries(a), d, copy);
    ASSERT_TRUE(r) << r.error().text();
    // The sum fits both modes, since one of the two counts is zero. Running in the same directory
    // also shows that the failed attempt left nothing that blocks the next one.
    EXPECT_EQ(r->links + r->copies, 5u);
  }
}

// Another user's folder in a shared folder is one a checkout may neither
// end in nor pass through: its owner could move what is made below it.
// Refused before anything is made there, whatever the checkout would do.
TEST(Checkout, AnotherUsersFolderInASharedFolderIsNeverWrittenBelow) {
  if (::geteuid() != 0) GTEST_SKIP() << "making another user's folder needs root";
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  const ObjectRef absent{std::string(64, '5'), 3};
  const fs::path pub = f.scratch / "pub", theirs = pub / "theirs";
  fs::create_directories(theirs);
  // The leading 1 is the sticky bit: in such a directory an entry may be renamed or removed only
  // by its owner, the directory's owner or root.
  ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // The folder is open to everyone, so the refusal comes from who owns it and not from its
  // permission bits.
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  // The failing variant names an absent object, yet must give PERMISSION_DENIED too. The folder is
  // therefore judged before a missing object is reported.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a checkout that would fail" : "a checkout that would pass");
    auto r = checkout(*f.store, fails ? f.files({{"0.txt", a}, {"z", absent}}) : f.files({{"0.txt", a}}),
                      theirs / "new" / "out", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Code::PERMISSION_DENIED) << r.error().detail;
    EXPECT_TRUE(r.error().detail.find("a folder of uid 65534 in a sticky folder") != std::string::npos)
        << r.error().detail;
    EXPECT_EQ(tree(theirs), std::vector<std::string>{});
  }
}

// A name longer than the file system takes is refused naming the entry, in
// both modes, and nothing made for the entries before it stays.
TEST(Checkout, ANameTooLongForTheFileSystemIsRefusedNamingIt) {
  ProjectFixture f;
  const ObjectRef a = f.put("payload");
  // One byte over the limit of 255, which the assertion below confirms because the expected
  // message quotes that number.
  const std::string name(256, 'n');
  const long max = ::pathconf(f.scratch.path().c_str(), _PC_NAME_MAX);
  ASSERT_EQ(max, 255) << "a file system with another name limit";
  // The long name is tried as a file at the top, as a file in a directory, and as a directory. In
  // each manifest "a/first" sorts ahead of it, so there is an earlier entry that must not remain.
  for (const std::string& path : {name, "dir/" + name, name + "/file"}) {
    for (const bool copy : {false, true}) {
      SCOPED_TRACE(fmt::format("{}… {}", path.substr(0, 8), copy ? "copies" : "links"));
      expect_refusal(checkout(*f.store, f.files({{"a/first", a}, {path, a}}), f.dest(), copy), Code::PATH_ILLEGAL,
                     fmt::format("{}: component {} is 256 bytes, longer than the 255 bytes a name may have on the "
                                 "checkout's file system",
                                 err::quote(path), err::quote(name)));
      EXPECT_FALSE(fs::exists(f.dest()));
    }
  }
}

TEST(Checkout, ADirectoryInTheWayIsNeverRemoved) {
  ProjectFixture f;
  const ObjectRef a = f.put("x");
  fs::create_directories(f.dest() / "name" / "inner");
  std::ofstream(f.dest() / "name" / "inner" / "keep") << "k";
  auto r = checkout(*f.store, f.files({{"name", a}}), f.dest(), false);
  ASSERT_FALSE(r);
  // A directory in the way gives IO_FAILED, not the NOT_REGULAR_FILE that a FIFO or a foreign link
  // gets. The detail begins with "copy checkout file: " although links were asked for.
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("copy checkout file: ")) << r.error().detail;
  EXPECT_EQ(read_all(f.dest() / "name/inner/keep"), "k");
}

TEST(Checkout, ManifestsWithParentComponentsNeverParse) {
  // A manifest from a hub is parsed before anything checks it out; a path
  // that climbs out is refused there.
  const std::string digest(64, 'a');
  // The paths climb out at once, climb out after a step down, start at the root, hold a dot
  // component and hold an empty one.
  for (const char* path : {"../x", "a/../../x", "/etc/passwd", "./a", "a//b"}) {
    // Doubled braces are fmt's escape for single ones. Keys are sorted and there are no spaces, so
    // the path is the only thing to refuse.
    const std::string doc = fmt::format(R"({{"entries":[{{"blob":{{"length":1,"sha256":"{}"}},"kind":"file","path":"{}"}}]}})",
                                        digest, path);
    auto m = manifest::Manifest::parse(doc);
    ASSERT_FALSE(m) << path;
    EXPECT_EQ(m.error().code, Code::PATH_ILLEGAL) << path;
  }
}

// ---------------------------------------------------------------------------
// Objects missing, short, corrupt or of a newer kind

TEST(Checkout, ObjectRefusals) {
  ProjectFixture f;
  const ObjectRef a = f.put("abc");
  const ObjectRef absent{std::string(64, '5'), 3};
  expect_refusal(checkout(*f.store, f.files({{"m", absent}}), f.dest(), false), Code::OBJECT_ABSENT,
                 fmt::format("\"m\": sha256:{} is absent", absent.sha256));
  // The object is present with the 3 bytes of "abc", so this reaches the length check and not the
  // refusal for an absent object.
  expect_refusal(checkout(*f.store, f.files({{"s", ObjectRef{a.sha256, 4}}}), f.dest(), false), Code::LENGTH_MISMATCH,
                 fmt::format("\"s\": sha256:{} is 3 bytes, manifest promises 4", a.sha256));

  // The files helper takes only plain pairs of path and object, so an entry of an unknown kind has
  // to be built through a draft. Its object is in the store, which leaves the kind as the only
  // reason to refuse.
  manifest::Draft d;
  d.entries.emplace_back("w", manifest::Entry(manifest::Entry::Newer{"weights/2", a}));
  auto newer = std::move(d).seal();
  ASSERT_TRUE(newer) << newer.error().text();
  auto r = checkout(*f.store, *newer, f.dest(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::UNKNOWN_FIELD);
  EXPECT_FALSE(fs::exists(f.dest() / "w"));
}

TEST(Checkout, CorruptBlobIsNeverCopiedOut) {
  ProjectFixture f;
  const ObjectRef a = f.put(payload(3000, 4));
  // Flipping bits keeps the length at 3000, so a comparison of sizes would not notice the damage.
  mvtest::flip_in_place(f.store->object_path(a.sha256), 100, 0x40);
  auto r = checkout(*f.store, f.files({{"w.bin", a}}), f.dest(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::OBJECT_CORRUPT);
  EXPECT_FALSE(fs::exists(f.dest() / "w.bin")) << "no partial or corrupt copy at the path";
}

// ---------------------------------------------------------------------------
// materialize

std::vector<std::string> temps_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".materialize-")) out.push_back(e.path().filename().string());
  return out;
}

TEST(Materialize, WritesTheObjectAndLeavesNoTemporaryOnAnyFailure) {
  ProjectFixture f;
  const std::string bytes = payload(1u << 20, 8);
  const ObjectRef a = f.put(bytes);
  const fs::path dest = f.scratch / "m" / "deep" / "file.bin";
  // Has to exist before the call, since the order of syncs is read from it afterwards.
  sys::testing::SyncRecorder syncs;
  auto n = materialize(*f.store, a, dest);
  ASSERT_TRUE(n) << n.error().text();
  // The file is synced before its rename, then the directory that names it.
  const auto events = syncs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, sys::testing::SyncKind::File);
  // The temporary lies in the destination's own directory, because a rename cannot cross from one
  // file system to another.
  EXPECT_EQ(events[0].path.parent_path(), dest.parent_path());
  EXPECT_NE(events[0].path, dest) << "the temporary, not the final name";
  EXPECT_EQ(events[1].kind, sys::testing::SyncKind::Directory);
  EXPECT_EQ(events[1].path, dest.parent_path());
  EXPECT_EQ(*n, bytes.size());
  EXPECT_TRUE(read_all(dest) == bytes);
  EXPECT_NE(mode_of(dest) & 0200, 0u) << "a materialised file is writable";
  EXPECT_TRUE(temps_in(dest.parent_path()).empty());

  const fs::path dir = dest.parent_path();
  // Missing object: the store's refusal.
  EXPECT_EQ(materialize(*f.store, ObjectRef{std::string(64, '0'), 1}, dir / "x").error().code, Code::OBJECT_ABSENT);
  // Wrong length.
  expect_refusal(materialize(*f.store, ObjectRef{a.sha256, 5}, dir / "x"), Code::LENGTH_MISMATCH,
                 fmt::format("sha256:{} delivered 1048576 bytes, expected 5", a.sha256));
  // The rename fails onto a directory that is not empty.
  fs::create_directories(dir / "busy" / "inner");
  // A rename cannot put a file over a directory, so this fails only at the last step, after the
  // whole object has been written to a temporary.
  auto r = materialize(*f.store, a, dir / "busy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("rename materialized file: ")) << r.error().detail;
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  // The three failing calls all had dir as their destination directory, so one look covers them.
  EXPECT_TRUE(temps_in(dir).empty());
}

TEST(Materialize, DestinationWithoutADirectoryUsesTheWorkingOne) {
  ProjectFixture f;
  const ObjectRef a = f.put("here");
  const fs::path base = f.scratch.path();
  const int rc = mvtest::in_child([&] {
    if (::chdir(base.c_str()) != 0) return 10;
    auto s = Store::open("store");
    if (!s) return 11;
    auto n = materialize(*s, a, "plain.txt");
    // "plain.txt" has no parent part, and the returned count must be the 4 bytes of "here". A
    // refusal and a wrong count share exit code 12.
    return n && *n == 4 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_all(base / "plain.txt"), "here");
}

// ---------------------------------------------------------------------------
// render

TEST(Render, HeaderManifestAndNeither) {
  const manifest::Manifest m =
      *manifest::Manifest::from_files({{"a", ObjectRef{std::string(64, 'a'), 3}}});
  const std::string doc = m.canonical_bytes();
  auto text = render(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()), 1 << 20);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, canon::pretty(m.to_value(), 0));
  // The line break shows that the output is the indented form.
  EXPECT_NE(text->find('\n'), std::string::npos);

  const header::Header h = mvtest::small_header();
  auto bytes = h.canonical_bytes();
  ASSERT_TRUE(bytes);
  // The header is shown even with a cap of 16, while the manifest at the end of this test is
  // refused under a cap of 8.
  auto shown = render(*bytes, 16);
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, canon::pretty(*h.diagnostic_value(), 0));

  const std::string junk = "\x01\x02 not json";
  auto refused = render(std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()), 1 << 20);
  ASSERT_FALSE(refused);
  // Bytes that are neither header nor manifest give exactly the JSON parser's own error, so a
  // caller sees why the last attempt failed.
  EXPECT_EQ(refused.error(), canon::parse_canonical(junk, 1 << 20).error());
  // The JSON case is held to the caller's cap.
  EXPECT_EQ(render(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()), 8).error().code,
            Code::SIZE_CAP);
}

TEST(OrdinaryFile, FindsFilesAndRefusesEverythingElse) {
  // The three digests differ, so the ref that comes back shows which entry was found. No store is
  // needed, because the lookup works on the manifest alone.
  const ObjectRef a{std::string(64, 'a'), 3}, h{std::string(64, 'b'), 9}, n{std::string(64, 'c'), 4};
  manifest::Draft d;
  d.entries.emplace_back("a.txt", manifest::Entry(manifest::Entry::File{a}));
  d.entries.emplace_back("model.vasktensors", manifest::Entry(manifest::Entry::VaskTensors{h}));
  d.entries.emplace_back("z.bin", manifest::Entry(manifest::Entry::Newer{"tensor-pack", n}));
  auto m = std::move(d).seal();
  ASSERT_TRUE(m) << m.error().text();

  auto found = ordinary_file(*m, "a.txt");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, a);
  // The path exists but is the wrong kind of entry, so the code differs from the NOT_CONTAINED
  // given for a path the manifest does not have.
  expect_refusal(ordinary_file(*m, "model.vasktensors"), Code::PROJECTION_WEIGHT_PATH,
                 "materialize selects ordinary files only");
  expect_refusal(ordinary_file(*m, "z.bin"), Code::UNKNOWN_FIELD,
                 "\"z.bin\" is a \"tensor-pack\" entry written by a newer Morvelin; this 0.3.84 cannot materialize "
                 "it \u2014 upgrade Morvelin");
  // Paths compare as exact bytes.
  expect_refusal(ordinary_file(*m, "A.txt"), Code::NOT_CONTAINED, "manifest has no path \"A.txt\"");
  // A trailing slash is not trimmed before the lookup, and in the next case the message shows the
  // line break in its escaped form.
  expect_refusal(ordinary_file(*m, "a.txt/"), Code::NOT_CONTAINED, "manifest has no path \"a.txt/\"");
  expect_refusal(ordinary_file(*m, "\n"), Code::NOT_CONTAINED, "manifest has no path \"\\n\"");
}

}  // namespace
}  // namespace morvelin_core::project
