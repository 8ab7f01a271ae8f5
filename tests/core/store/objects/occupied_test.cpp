// Blob names held by something other than the blob: damaged copies, links,
// directories and FIFOs planted where a blob belongs. Puts replace them,
// reads refuse them without blocking, scrub reports them and goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/handle/store.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::payload;

enum class Damage { Flipped, Truncated, Grown, Symlink, Directory, Fifo };

struct Kind {
  Damage damage;
  const char* name;
  bool regular;  // whether the damaged name still holds a regular file
};

const std::vector<Kind> kKinds = {
    {Damage::Flipped, "flipped", true},     {Damage::Truncated, "truncated", true},
    {Damage::Grown, "grown", true},         {Damage::Symlink, "symlink", false},
    {Damage::Directory, "directory", false}, {Damage::Fifo, "fifo", false},
};

// Damages the blob file at `blob` the way `kind` says. A symbolic link
// points at a file holding the right bytes, so only its kind is wrong.
void damage(const fs::path& blob, Damage kind, const fs::path& scratch, const std::string& bytes) {
  switch (kind) {
    case Damage::Flipped:
      mvtest::flip_in_place(blob, 7, 0x40);
      return;
    case Damage::Truncated:
      ASSERT_EQ(::chmod(blob.c_str(), 0644), 0);
      ASSERT_EQ(::truncate(blob.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
      return;
    case Damage::Grown:
      ASSERT_EQ(::chmod(blob.c_str(), 0644), 0);
      ASSERT_EQ(::truncate(blob.c_str(), static_cast<off_t>(bytes.size() + 1)), 0);
      return;
    case Damage::Symlink:
      mvtest::write_file(scratch / "elsewhere", bytes);
      ASSERT_EQ(::unlink(blob.c_str()), 0);
      fs::create_symlink(scratch / "elsewhere", blob);
      return;
    case Damage::Directory:
      ASSERT_EQ(::unlink(blob.c_str()), 0);
      ASSERT_EQ(::mkdir(blob.c_str(), 0755), 0);
      return;
    case Damage::Fifo:
      ASSERT_EQ(::unlink(blob.c_str()), 0);
      ASSERT_EQ(::mkfifo(blob.c_str(), 0644), 0);
      return;
  }
}

bool regular_with(const fs::path& p, const std::string& bytes) {
  struct ::stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && mvtest::read_all(p) == bytes;
}

TEST(PutOverOccupiedName, ADamagedOccupantIsReplacedAndTheObjectSurvives) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    mvtest::FreshStore f;
    const std::string bytes = payload(70000, 3);
    const ids::ObjectRef ref = f.put(bytes);
    const fs::path blob = f.store->object_path(ref.sha256);
    damage(blob, k.damage, f.scratch.path(), bytes);

    BytesReader r(bytes);
    auto again = f.store->put_stream(r, ref, Fault{});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->admitted) << "the damaged occupant must not count as present";
    EXPECT_TRUE(regular_with(blob, bytes));
    // The object is whole from now on: read in full, trusted without a rehash.
    auto read = f.store->read_range(ref.sha256, 0, ref.length);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->data()), read->size()), bytes);
    auto vf = f.store->open_verified_reporting(ref.sha256);
    ASSERT_TRUE(vf) << vf.error().text();
    EXPECT_FALSE(vf->rehashed);
  }
}

TEST(PutOverOccupiedName, ASoundCopyIsKeptAsItIs) {
  mvtest::FreshStore f;
  const std::string bytes = payload(5000, 4);
  const ids::ObjectRef ref = f.put(bytes);
  const fs::path blob = f.store->object_path(ref.sha256);
  struct ::stat before, after;
  ASSERT_EQ(::lstat(blob.c_str(), &before), 0);
  BytesReader r(bytes);
  auto again = f.store->put_stream(r, ref, Fault{});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->admitted);
  ASSERT_EQ(::lstat(blob.c_str(), &after), 0);
  EXPECT_TRUE(sys::same_file(before, after));
}

TEST(PutOverOccupiedName, ADirectoryWithEntriesIsRefusedAndLeftAlone) {
  mvtest::FreshStore f;
  const std::string bytes = payload(5000, 5);
  const ids::ObjectRef ref = f.put(bytes);
  const fs::path blob = f.store->object_path(ref.sha256);
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  mvtest::write_file(blob / "someone's", "data");
  BytesReader r(bytes);
  auto again = f.store->put_stream(r, ref, Fault{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, Code::NOT_REGULAR_FILE) << again.error().text();
  EXPECT_EQ(mvtest::read_all(blob / "someone's"), "data");
}

// Every reader of a blob, on a non-regular entry at its name: each refuses
// at once (NOT_REGULAR_FILE; a link fails its no-follow open, IO_FAILED). Run in a child under an alarm, so that an open
// that blocks (a FIFO opened for reading waits for a writer) fails the test
// instead of hanging the suite.
TEST(NonRegularEntry, EveryReaderRefusesWithoutBlockingAndScrubGoesOn) {
  for (const Kind& k : kKinds) {
    if (k.regular) continue;
    SCOPED_TRACE(k.name);
    mvtest::FreshStore f;
    const std::string bytes = payload(9000, 6);
    const ids::ObjectRef planted = f.put(bytes);
    std::vector<std::string> others;
    for (std::uint64_t i = 0; i < 3; ++i) others.push_back(f.put(payload(3000, 20 + i)).sha256);
    damage(f.store->object_path(planted.sha256), k.damage, f.scratch.path(), bytes);
    const Store& s = *f.store;
    const std::string id = planted.sha256;
    const Code code = k.damage == Damage::Symlink ? Code::IO_FAILED : Code::NOT_REGULAR_FILE;

    const int rc = mvtest::in_child([&] {
      ::alarm(60);
      const auto refused = [&](const auto& r) { return !r && r.error().code == code; };
      if (!refused(s.verify(id))) return 1;
      if (!refused(s.open_verified_reporting(id))) return 2;
      if (!refused(s.hash_object(id))) return 3;
      if (!refused(s.read_range(id, 0, 1))) return 4;
      auto report = s.scrub(0, 1.0);
      if (!report) return 5;
      if (report->scanned != 4 || report->sampled != 4 || report->rehashed != 3 || report->corrupt_removed != 0) return 6;
      if (report->refused.size() != 1 || report->refused[0].first != id ||
          report->refused[0].second.code != code)
        return 7;
      return 0;
    });
    EXPECT_EQ(rc, 0);
    for (const std::string& other : others) EXPECT_TRUE(f.store->contains(other));
  }
}

}  // namespace
}  // namespace morvelin_core::store
