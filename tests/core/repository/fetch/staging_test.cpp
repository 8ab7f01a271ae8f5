// Staging on a real store: staged files, what stands at a target before a
// stage, listing, and clearing temporaries that a live process still holds.
#include "core/repository/fetch/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/repository/fetch/fetch.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace morvelin_core::staging {
namespace {

using err::Code;
using mvtest::expect_refusal;

// lstat reports on the entry itself, so a link at the path gives the link's own inode and not that
// of its target. A failed lookup gives 0, so two missing files would compare equal; callers check
// separately that the file exists.
ino_t inode(const fs::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The declared reference is computed from the same bytes the reader streams, so length and digest
// agree by construction. Tests that need a mismatch damage the file afterwards or ask for another
// reference.
err::Result<Staged> stage_bytes(const store::Store& s, std::string_view bytes) {
  store::BytesReader r(bytes);
  return stage(s, r, mvtest::ref_of(bytes));
}

TEST(Staging, StagesOnceAndKeepsASoundCopy) {
  mvtest::FreshStore s;
  const std::string body = mvtest::payload(3000, 7);
  auto first = stage_bytes(*s.store, body);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->path, s.root() / "staging" / mvtest::oracle_hex(body));
  EXPECT_EQ(mvtest::read_all(first->path), body);
  // Staged files are read-only, which is why a later test restores the write bit before it damages
  // one in place.
  EXPECT_EQ(fs::status(first->path).permissions(), fs::perms(0444));
  const ino_t ino = inode(first->path);
  ASSERT_TRUE(stage_bytes(*s.store, body));
  // An unchanged inode shows that the second stage kept the standing file. Renaming a fresh copy
  // over it would leave equal bytes but another inode.
  EXPECT_EQ(inode(first->path), ino);

  // Through a grant, twice: both admitted.
  auto grant = fetch::DeliveryGrant::stage("convert-1", mvtest::ref_of(body));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->key(), "staging/" + mvtest::oracle_hex(body));
  // Each pass needs its own reader, since a reader is used up by streaming. A second delivery of a
  // blob reports admitted as false, whereas a staging grant reports true both times.
  for (int i = 0; i < 2; ++i) {
    store::BytesReader r(body);
    EXPECT_TRUE(grant->admit(*s.store, r)->admitted);
  }
  expect_refusal(fetch::DeliveryGrant::stage(std::string(129, 'a'), mvtest::ref_of(body)), Code::KEY_GRAMMAR,
                 "DeliveryGrant.session: name length 129 out of bounds");
  // The empty object is refused when the grant is made, before there is any reader to stream from.
  expect_refusal(fetch::DeliveryGrant::stage("s", mvtest::ref_of("")), Code::LENGTH_MISMATCH,
                 "a staged carrier is a file the converter opens; zero bytes is not one");

  EXPECT_EQ(*list(*s.store), std::vector<ids::ObjectRef>{mvtest::ref_of(body)});
  EXPECT_EQ(*bytes(*s.store), body.size());
  // Staging accounts for 3000 bytes here. Occupancy is bounded only from below, because the test
  // does not fix what else the store counts.
  EXPECT_GE(*s.store->occupancy(), body.size());
}

// Whatever already stands at the target is kept only when it is the object.
TEST(Staging, ReplacesATruncatedOrForeignTarget) {
  mvtest::FreshStore s;
  const std::string body = mvtest::payload(5000, 9);
  const fs::path target = s.root() / "staging" / mvtest::oracle_hex(body);
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::string outside = (s.scratch / "outside").string();
  for (const Case& c : std::vector<Case>{
           {"truncated", [&] { mvtest::write_file(target, body.substr(0, 100)); }},
           {"foreign bytes, right size", [&] { mvtest::write_file(target, std::string(body.size(), 'q')); }},
           {"link to a sound copy elsewhere", [&] {
              // Read through the link, these bytes have the right size and digest. Only a check of
              // the entry itself can tell this case from a sound staged file.
              mvtest::write_file(outside, body);
              fs::create_symlink(outside, target);
            }}}) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case staged, so that planting does not meet a read-only file or an
    // existing name. On the first pass nothing is there, and fs::remove then returns false without
    // throwing.
    fs::remove(target);
    c.plant();
    auto staged_now = stage_bytes(*s.store, body);
    ASSERT_TRUE(staged_now) << staged_now.error().text();
    // symlink_status is needed here: fs::status follows links and would call a link to a regular
    // file regular too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(mvtest::read_all(target), body);
    auto found = staged(*s.store, mvtest::ref_of(body));
    // The outer result says whether the lookup failed, the inner optional whether anything is
    // staged. Both must hold.
    ASSERT_TRUE(found && *found);
    for (const auto& e : fs::directory_iterator(s.root() / "tmp"))
      EXPECT_FALSE(e.path().filename().string().starts_with("stage-")) << e.path();
  }
  EXPECT_EQ(mvtest::read_all(outside), body);  // a link's target is never written through
}

TEST(Staging, StagedListAndClear) {
  mvtest::FreshStore s;
  const std::string good = "good staged bytes";
  ASSERT_TRUE(stage_bytes(*s.store, good));
  const ids::ObjectRef ref = mvtest::ref_of(good);
  const fs::path dir = s.root() / "staging";
  // Four strays follow: two files whose names are not bare digests, then a directory and a link
  // whose names are well-formed digests. The last two can be left out of the list only by their
  // file type.
  mvtest::write_file(dir / (ref.sha256 + ".part"), "odd");
  mvtest::write_file(dir / "notes", "odd");
  fs::create_directory(dir / std::string(64, 'c'));
  fs::create_symlink(dir / ref.sha256, dir / std::string(64, 'd'));
  EXPECT_EQ(*list(*s.store), std::vector<ids::ObjectRef>{ref});
  // Something other than a plain file at a digest name is an error, unlike wrong bytes in a plain
  // file, which are removed and reported as nothing staged.
  expect_refusal(staged(*s.store, {std::string(64, 'd'), 1}), Code::NOT_REGULAR_FILE,
                 sys::show(dir / std::string(64, 'd')) + " is not one plain staged file");
  expect_refusal(staged(*s.store, {std::string(64, 'E'), 1}), Code::MALFORMED_DIGEST,
                 "staged carrier: \"" + std::string(64, 'E') + "\" is not 64 lowercase hex");

  // Wrong size, then right size with other bytes: removed, and nothing is
  // staged, the first time as the second.
  auto none = staged(*s.store, {ref.sha256, ref.length + 1});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, std::nullopt);
  // The bytes still hashed to the file's name. The length alone, 17 on disk against 18 asked for,
  // was enough to have it removed.
  EXPECT_FALSE(fs::exists(dir / ref.sha256));
  ASSERT_TRUE(stage_bytes(*s.store, good));
  ASSERT_EQ(::chmod((dir / ref.sha256).c_str(), 0644), 0);
  // The replacement is also 17 bytes long, so a size check passes and only reading the content can
  // show the damage.
  mvtest::write_file(dir / ref.sha256, std::string(good.size(), 'x'));
  for (int call = 0; call < 2; ++call) {
    none = staged(*s.store, ref);
    ASSERT_TRUE(none) << call << ": " << none.error().text();
    EXPECT_EQ(*none, std::nullopt) << call;
    EXPECT_FALSE(fs::exists(dir / ref.sha256)) << call;
  }

  // A stage temporary whose writer lives survives clear; a dead one goes;
  // another prefix is never touched.
  const fs::path live = s.root() / "tmp" / "stage-1-1", dead = s.root() / "tmp" / "stage-2-2",
                 other = s.root() / "tmp" / "put-3-3";
  for (const fs::path& p : {live, dead, other}) mvtest::write_file(p, "t");
  // The child takes the lock before it reports ready; otherwise clear could run while the
  // temporary still looked abandoned. The descriptor is never closed, so the lock lasts as long as
  // the process.
  mvtest::Child holder([&](mvtest::Child& c) {
    const int fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(4);
    c.ready();
    c.command();
  });
  ASSERT_TRUE(holder.wait_ready());
  auto cleared = clear(*s.store);
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_EQ(cleared->staged_files, 2u);  // the ".part" file and "notes"
  // Two files of three bytes each. The sound carrier is not counted because the staged calls above
  // had already removed it.
  EXPECT_EQ(cleared->staged_bytes, 6u);
  EXPECT_EQ(cleared->temps, 1u);
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_directory(dir / std::string(64, 'c')));
  EXPECT_TRUE(fs::is_symlink(dir / std::string(64, 'd')));

  // A staging directory replaced by a link is not a staging directory.
  fs::remove_all(dir);
  fs::create_directory(s.scratch / "elsewhere");
  fs::create_directory_symlink(s.scratch / "elsewhere", dir);
  expect_refusal(ensure(*s.store), Code::STORE_ERA, sys::show(dir) + " is not a real staging directory");
  // Where ensure refuses the link, list and clear answer as they would for an empty staging area.
  EXPECT_TRUE(list(*s.store)->empty());
  EXPECT_EQ(clear(*s.store)->staged_files, 0u);
}

}  // namespace
}  // namespace morvelin_core::staging
