// Verified opens, range reads, record checks, manifest reads and corrupt
// removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::payload;
using mvtest::ref_of;

// Each test builds its own instance, so blobs, records and symlinks made by one test never reach
// another.
struct ReadFixture : mvtest::FreshStore {
  // Replaces the blob's file by `bytes` under the same name (new inode).
  void replace(const std::string& id, std::string_view bytes) {
    const fs::path blob = store->object_path(id);
    // The side file sits in the blob's own folder, so the rename stays within one filesystem and
    // swaps the name in a single step.
    const fs::path side = blob.string() + ".new";
    { std::ofstream(side, std::ios::binary) << bytes; }
    // The braced stream above is already closed, so its bytes are written out before the name
    // moves. Renaming over the blob needs no write permission on the blob itself.
    fs::rename(side, blob);
  }
};

TEST(VerifiedOpen, FreshBlobIsTrustedWithoutReadingIt) {
  ReadFixture f;
  const std::string bytes = payload(2u << 20, 1);
  const std::string id = f.put(bytes).sha256;
  auto rec = std::make_shared<mvtest::Recorder>();
  // The recorder sees only work done through `s`, so the open under test must go through it and
  // not through `f.store`; the put above stays uncounted.
  Store s = f.store->observed(rec);
  auto vf = s.open_verified_reporting(id);
  ASSERT_TRUE(vf);
  EXPECT_FALSE(vf->rehashed);
  EXPECT_EQ(vf->id, id);
  EXPECT_EQ(vf->length, bytes.size());
  EXPECT_EQ(rec->moved_total, 0u) << "no byte was hashed";
  // Seeking by 0 from the current position only reports the offset. The descriptor must be handed
  // over at the start, because the read below relies on it.
  EXPECT_EQ(::lseek(vf->file.get(), 0, SEEK_CUR), 0);
  // This consumes `*vf`, which is why its id, length and offset are checked first. `fd` owns the
  // descriptor from here on.
  sys::Fd fd = std::move(*vf).into_file();
  std::string head(16, '\0');
  ASSERT_EQ(::read(fd.get(), head.data(), head.size()), 16);
  EXPECT_EQ(head, bytes.substr(0, 16));
  auto v = s.verify(id);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, Verdict(verdict::Verified{false}));
}

TEST(VerifiedOpen, ChangedIdentityIsRehashedAndRecordedAgain) {
  ReadFixture f;
  const std::string bytes = payload(300000, 2);
  const std::string id = f.put(bytes).sha256;
  const fs::path blob = f.store->object_path(id);

  // A new modification time, same bytes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 89}};
  // UTIME_OMIT leaves the access time alone. Only the modification time is set, while inode,
  // length and bytes stay as they were.
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
  // With false the record is consulted first, and the bytes are hashed only when it disagrees with
  // the file. Invalidated means that the hash still matched the id, so the file is kept and a new
  // record is written.
  auto pinned = f.store->verify_pinned(id, false);
  ASSERT_TRUE(pinned);
  auto* inval = std::get_if<verdict::Invalidated>(&pinned->verdict);
  ASSERT_TRUE(inval) << debug(pinned->verdict);
  EXPECT_TRUE(inval->why.starts_with("change token ")) << inval->why;
  EXPECT_TRUE(pinned->file);
  auto vf = f.store->open_verified_reporting(id);
  ASSERT_TRUE(vf);
  EXPECT_FALSE(vf->rehashed) << "trusted again after the rewrite";

  // A copy with the same bytes under a new inode.
  struct stat old{};
  ::lstat(blob.c_str(), &old);
  // The new file is created while the old one still exists, so the two inode numbers must differ.
  // The old number is read beforehand, since its name is gone afterwards.
  f.replace(id, bytes);
  struct stat now{};
  ::lstat(blob.c_str(), &now);
  pinned = f.store->verify_pinned(id, false);
  ASSERT_TRUE(pinned);
  // The copy differs in modification time as well as inode, yet the reason names the inode, so
  // that mismatch is the one reported.
  EXPECT_EQ(pinned->verdict,
            Verdict(verdict::Invalidated{fmt::format("file inode {} != {}", old.st_ino, now.st_ino)}));

  // No record at all.
  ASSERT_TRUE(f.store->drop_record(id));
  EXPECT_EQ(f.store->record_valid(id).error(), "no verification record");
  // A missing record is no refusal: the open hashes the bytes, serves them and writes the record
  // back, which the two checks after it confirm.
  vf = f.store->open_verified_reporting(id);
  ASSERT_TRUE(vf);
  EXPECT_TRUE(vf->rehashed);
  EXPECT_TRUE(f.store->record_valid(id));
  EXPECT_EQ(f.store->verify(id).value(), Verdict(verdict::Verified{false}));
}

TEST(VerifiedOpen, CorruptBytesAreRemovedAndRefused) {
  ReadFixture f;
  const std::string bytes = payload(5000, 3);
  const std::string id = f.put(bytes).sha256;
  std::string changed = bytes;
  // One flipped bit keeps the length at 5000, so only the hash can tell these bytes from the right
  // ones.
  changed[100] ^= 1;
  f.replace(id, changed);
  auto vf = f.store->open_verified_reporting(id);
  ASSERT_FALSE(vf);
  EXPECT_EQ(vf.error().code, Code::OBJECT_CORRUPT);
  // The detail is built from two parts: the mismatch that led to hashing, here the new inode, and
  // then the digest that the hash gave.
  EXPECT_TRUE(vf.error().detail.starts_with("sha256:" + id + " was corrupt and removed: file inode "))
      << vf.error().detail;
  EXPECT_TRUE(vf.error().detail.ends_with("; rehash gave sha256:" + mvtest::oracle_hex(changed)));
  EXPECT_FALSE(f.store->contains(id));
  EXPECT_TRUE(mvtest::verification_rows(f.store->root()).empty());
  // The first open removed both blob and record, so a second one reports the object as absent, not
  // corrupt.
  EXPECT_EQ(f.store->open_verified_reporting(id).error().code, Code::OBJECT_ABSENT);
}

TEST(VerifiedOpen, ScrubRehashConfirmsOrRemoves) {
  ReadFixture f;
  const std::string bytes = payload(7000, 4);
  const std::string id = f.put(bytes).sha256;
  // True forces a hash even though the record agrees, which shows as Verified{true} where the
  // record alone gives Verified{false}.
  auto pinned = f.store->verify_pinned(id, true);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->verdict, Verdict(verdict::Verified{true}));
  ASSERT_TRUE(pinned->file);

  // Wrong bytes in place, the record still agreeing with the file.
  const fs::path blob = f.store->object_path(id);
  struct stat st{};
  ::lstat(blob.c_str(), &st);
  // Write permission is granted first so that the blob can be opened for writing below.
  ASSERT_EQ(::chmod(blob.c_str(), 0644), 0);
  {
    int fd = ::open(blob.c_str(), O_WRONLY | O_CLOEXEC);
    // Writing in place keeps inode and length, unlike `replace`, so the record's inode check still
    // passes.
    ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
    ::close(fd);
  }
  // The write moved the modification time. Putting back the times saved before it makes the file
  // agree with its record again.
  struct timespec keep[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), keep, 0), 0);
  std::string changed = bytes;
  changed[0] = 'X';
  EXPECT_EQ(f.store->verify(id).value(), Verdict(verdict::Verified{false})) << "the record alone is trusted";
  pinned = f.store->verify_pinned(id, true);
  ASSERT_TRUE(pinned);
  // The record matched, so no mismatch can be named; the reason opens with the scrub itself.
  EXPECT_EQ(pinned->verdict,
            Verdict(verdict::CorruptRemoved{"scrub rehash; rehash gave sha256:" + mvtest::oracle_hex(changed)}));
  EXPECT_FALSE(pinned->file);
  EXPECT_FALSE(f.store->contains(id));
}

// Edits a blob in place right after a chunk of it was hashed: a byte of
// the first chunk, which that hash has already read, so the hash still
// comes out as the id over bytes the file no longer holds. Its modification
// time moves, as any edit's does. Once, or after every chunk.
class EditWhileHashed : public Progress {
 public:
  EditWhileHashed(fs::path blob, bool every) : blob_(std::move(blob)), every_(every) {}
  void moved(std::uint64_t) override {
    // The lock makes the count check and the edit one step, should progress arrive from more than
    // one thread.
    std::lock_guard lock(mu_);
    if (edits_ > 0 && !every_) return;
    ++edits_;
    // Offset and mask must match the `changed` copy in the test below, which predicts the digest
    // after exactly one flip. A second flip would restore the byte.
    mvtest::flip_in_place(blob_, 10, 0x20);
    struct ::stat st{};
    // A failed ASSERT here leaves only this callback; the test body carries on with the failure
    // recorded.
    ASSERT_EQ(::stat(blob_.c_str(), &st), 0);
    const struct ::timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 7, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, blob_.c_str(), times, 0), 0);
  }
  void admitted() override {}
  void discarded(std::uint64_t) override {}

 private:
  std::mutex mu_;
  fs::path blob_;
  bool every_;
  int edits_ = 0;
};

// A hash proves a blob only when its file stayed as it was while it was
// read: an edit made meanwhile is hashed again as the file now is and found
// corrupt, whether a scrub, a verify or a read (the `get` word's open) met
// it; a file that changes under every hash is refused and kept, and no
// record ever vouches for bytes no hash saw.
TEST(VerifiedOpen, AnEditMadeWhileTheBytesAreHashedIsNeverTrusted) {
  enum class Via { Scrub, Verify, Read };
  const struct {
    const char* name;
    Via via;
    bool stale;  // the blob's record no longer matches, so the read rehashes
    bool every;
  } cases[] = {
      {"a full scrub, the record matching", Via::Scrub, false, false},
      {"verify of a touched blob", Via::Verify, true, false},
      {"a read of a touched blob", Via::Read, true, false},
      {"verify of a blob edited at every chunk", Via::Verify, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFixture f;
    const std::string bytes = payload((2u << 20) + 1000, 9);
    const std::string id = f.put(bytes).sha256;
    const fs::path blob = f.store->object_path(id);
    // Touching the file before the call makes the record disagree, so verify and open have to
    // hash. The scrub case needs no touch, as it hashes regardless of the record.
    if (c.stale) {
      const struct ::timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
    }
    // The blob was stored through `f.store`, so the editor acts only during the operation under
    // test and never during the put.
    const Store s = f.store->observed(std::make_shared<EditWhileHashed>(blob, c.every));
    std::string changed = bytes;
    // The first hash reads byte 10 before the flip and gives the id. The second reads the edited
    // file, so its digest is the one expected in `why`.
    changed[10] ^= 0x20;
    const std::string why = "; rehash gave sha256:" + mvtest::oracle_hex(changed);
    switch (c.via) {
      case Via::Scrub: {
        auto report = s.scrub(0, 1.0);
        ASSERT_TRUE(report) << report.error().text();
        // The mid-hash edit ends as a removal, not a refusal: hashing again settled that the bytes
        // are wrong.
        EXPECT_EQ(report->corrupt_removed, 1u);
        EXPECT_TRUE(report->refused.empty());
        break;
      }
      case Via::Verify: {
        auto v = s.verify(id);
        if (c.every) {
          // The streamed text is evaluated only when the assertion fails, so `*v` is not touched
          // when `v` holds an error.
          ASSERT_FALSE(v) << debug(*v);
          EXPECT_EQ(v.error(), (err::Refusal{Code::OBJECT_CORRUPT,
                                             "sha256:" + id +
                                                 " changed while it was hashed, 3 times over; its bytes are not proved"}));
          EXPECT_TRUE(f.store->contains(id)) << "kept: no hash proved it either way";
          EXPECT_FALSE(f.store->record_valid(id)) << "no record for the edited file";
          // This goes to the next case and skips the checks after the switch, which expect the
          // blob and its record to be gone.
          continue;
        }
        ASSERT_TRUE(v) << v.error().text();
        const auto* corrupt = std::get_if<verdict::CorruptRemoved>(&*v);
        ASSERT_TRUE(corrupt) << debug(*v);
        // The reason starts with the touch made before the call, not with the edit made during the
        // hash.
        EXPECT_TRUE(corrupt->why.starts_with("change token ")) << corrupt->why;
        EXPECT_TRUE(corrupt->why.ends_with(why)) << corrupt->why;
        break;
      }
      case Via::Read: {
        auto vf = s.open_verified_reporting(id);
        ASSERT_FALSE(vf) << "served " << vf->length << " bytes no hash proved";
        EXPECT_EQ(vf.error().code, Code::OBJECT_CORRUPT);
        EXPECT_TRUE(vf.error().detail.ends_with(why)) << vf.error().detail;
        break;
      }
    }
    // Reached by the three single-edit cases only: scrub, verify and read must all leave neither
    // blob nor record.
    EXPECT_FALSE(f.store->contains(id));
    EXPECT_TRUE(mvtest::verification_rows(f.store->root()).empty());
  }
}

TEST(VerifiedOpen, DebugForms) {
  EXPECT_EQ(debug(Verdict(verdict::Verified{true})), "Verified { rehashed: true }");
  EXPECT_EQ(debug(Verdict(verdict::Invalidated{"no verification record"})),
            "Invalidated { why: \"no verification record\" }");
  // A quote inside the reason is escaped, so a\"b stands between the outer quotes.
  EXPECT_EQ(debug(Verdict(verdict::CorruptRemoved{"a\"b"})), "CorruptRemoved { why: \"a\\\"b\" }");
}

TEST(ReadRange, BoundsAndExactReads) {
  ReadFixture f;
  const std::string id = f.put("0123456789ab").sha256;
  struct Case {
    std::uint64_t offset, length;
    // An empty `want` means that the read must be refused with the text in `refusal`.
    std::optional<std::string> want;
    std::string refusal;
  };
  // For 12 bytes, offset 12 with length 0 is a valid empty read at the end, while offset 13 is
  // refused even for length 0. The last case would wrap to an end of 1 and look in bounds, so
  // overflow has its own refusal.
  const std::vector<Case> cases = {
      {0, 12, "0123456789ab", ""},
      {3, 4, "3456", ""},
      {12, 0, "", ""},
      {10, 5, std::nullopt, "range [10, 15) leaves object of 12 bytes"},
      {13, 0, std::nullopt, "range [13, 13) leaves object of 12 bytes"},
      {18446744073709551615ull, 2, std::nullopt, "offset 18446744073709551615 + length 2 overflows"},
  };
  for (const Case& c : cases) {
    auto r = f.store->read_range(id, c.offset, c.length);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, Code::RANGE_BOUNDS);
      EXPECT_EQ(r.error().detail, c.refusal);
    }
  }
}

TEST(Presence, ContainsAndRecordValidNeverRead) {
  ReadFixture f;
  const std::string id = f.put("present").sha256;
  EXPECT_TRUE(f.store->contains(id));
  EXPECT_FALSE(f.store->contains(std::string(64, '0')));
  // A malformed id gives a plain false, the same answer as a well-formed id that is not stored.
  EXPECT_FALSE(f.store->contains("not an id"));
  auto absent = f.store->record_valid(std::string(64, '0'));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().ends_with(" absent")) << absent.error();
  auto rec = f.store->record_valid(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->length, 7u);
  const fs::path link = f.store->object_path(std::string(64, '1'));
  fs::create_directories(link.parent_path());
  // The link points at a real, intact blob, so a lookup that followed it would succeed; the checks
  // below fail if that happens.
  fs::create_symlink(f.store->object_path(id), link);
  // Neither looks nor opens follow a link: at the name, or at a fan-out
  // level that leads to a folder outside the store holding the name.
  EXPECT_FALSE(f.store->contains(std::string(64, '1')));
  // A link at the name is an I/O failure, not OBJECT_ABSENT, although `contains` says false.
  EXPECT_EQ(f.store->open_verified_reporting(std::string(64, '1')).error().code, Code::IO_FAILED);
  EXPECT_TRUE(f.store->record_valid(std::string(64, '1')).error().ends_with(" is not a regular file"));
  const std::string led = "22" + std::string(62, '2');
  const fs::path outside = f.store->root().parent_path() / "outside-level";
  fs::create_directories(outside);
  // The outside folder really holds a file of the wanted name, so only refusing the linked folder
  // can make the lookup fail.
  fs::copy_file(f.store->object_path(id), outside / led);
  const fs::path level = f.store->object_path(led).parent_path();
  fs::create_directories(level.parent_path());
  // Only the folders above `level` were created, leaving its own name free for the link.
  fs::create_symlink(outside, level);
  EXPECT_FALSE(f.store->contains(led));
  const auto through = f.store->record_valid(led);
  ASSERT_FALSE(through);
  // This is the Linux text and number for ELOOP, so the expectation is tied to that platform.
  EXPECT_TRUE(through.error().ends_with("Too many levels of symbolic links (os error 40)")) << through.error();
  // Removing the link does not touch its target. The target lies beside the store root and is
  // deleted separately.
  fs::remove(level);
  fs::remove_all(outside);
}

TEST(CorruptRemoval, BlobsAndManifests) {
  ReadFixture f;
  const std::string id = f.put("doomed").sha256;
  ASSERT_TRUE(f.store->remove_corrupt_blob(id));
  EXPECT_FALSE(f.store->contains(id));
  EXPECT_TRUE(mvtest::verification_rows(f.store->root()).empty());
  // Already gone: the record (written again here) is still dropped.
  ASSERT_TRUE(f.store->write_record(VRecord{id, 6, 1, 2, 3, 4}));
  // The record's length 6 matches "doomed"; the remaining numbers are arbitrary, as no file is
  // left to compare them with.
  EXPECT_EQ(mvtest::verification_rows(f.store->root()).size(), 1u);
  ASSERT_TRUE(f.store->remove_corrupt_blob(id));
  EXPECT_TRUE(mvtest::verification_rows(f.store->root()).empty());

  // "ABC" is too short and in upper case. The digest is checked and refused as malformed, with the
  // text quoting it.
  auto r = f.store->remove_corrupt_manifest("ABC");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::MALFORMED_DIGEST);
  EXPECT_EQ(r.error().detail, "manifest: \"ABC\" is not 64 lowercase hex");
  auto m = manifest::Manifest::from_files({{"a.bin", ref_of("a")}});
  ASSERT_TRUE(m);
  auto put = f.store->put_manifest(*m);
  ASSERT_TRUE(put);
  ASSERT_TRUE(f.store->remove_corrupt_manifest(put->sha256));
  EXPECT_FALSE(fs::exists(f.store->manifest_path(put->sha256)));
  EXPECT_TRUE(f.store->remove_corrupt_manifest(put->sha256)) << "already gone";
}

// ---- Manifest reads --------------------------------------------------------------

TEST(ReadManifest, ChecksInOrderCapIdentityLengthParse) {
  ReadFixture f;
  auto m = manifest::Manifest::from_files({{"w.bin", ref_of("weights")}});
  ASSERT_TRUE(m);
  const std::string bytes = m->canonical_bytes();
  const ids::ObjectRef ref = m->object_ref();
  const fs::path file = f.store->manifest_path(ref.sha256);
  fs::create_directories(file.parent_path());
  // The old file is removed first, so each call writes a new one. The temporary stream closes at
  // the end of its statement, so the bytes are on file before the next read.
  const auto write = [&](std::string_view b) {
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << b;
  };

  auto r = f.store->read_manifest(ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::OBJECT_ABSENT);
  EXPECT_EQ(r.error().detail, "manifest sha256:" + ref.sha256 + " is absent");

  write(bytes);
  ASSERT_TRUE(f.store->read_manifest(ref));
  // The digest is right and only the expected length is one too large, so the identity check
  // passes and the length check refuses.
  r = f.store->read_manifest({ref.sha256, ref.length + 1});
  EXPECT_EQ(r.error().code, Code::LENGTH_MISMATCH);
  EXPECT_EQ(r.error().detail,
            fmt::format("manifest sha256:{} is {} bytes, expected {}", ref.sha256, ref.length, ref.length + 1));

  write(bytes + " ");  // other digest and other length: the digest is reported
  r = f.store->read_manifest(ref);
  EXPECT_EQ(r.error().code, Code::OBJECT_ID_MISMATCH);
  EXPECT_EQ(r.error().detail, "manifest sha256:" + ref.sha256 + " bytes disagree with its key");

  // Bytes whose name is right but that do not parse.
  const std::string junk = "{\"entries\":3}";
  // The reference is computed from the junk itself, so digest and length both agree and only
  // parsing can fail: `entries` holds a number.
  const ids::ObjectRef junk_ref = ref_of(junk);
  fs::create_directories(f.store->manifest_path(junk_ref.sha256).parent_path());
  std::ofstream(f.store->manifest_path(junk_ref.sha256)) << junk;
  r = f.store->read_manifest(junk_ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::WRONG_TYPE);

  fs::remove(file);
  // Nothing is created at the target here, so following the link would find no file. The expected
  // IO_FAILED, instead of OBJECT_ABSENT, shows that the link itself is refused.
  fs::create_symlink(f.scratch / "elsewhere", file);
  r = f.store->read_manifest(ref);
  EXPECT_EQ(r.error().code, Code::IO_FAILED);
  EXPECT_TRUE(r.error().detail.starts_with("read " + file.string() + ": ")) << r.error().detail;
}

TEST(ReadManifest, TheCapIsSixtyFourMebibytesExactly) {
  ReadFixture f;
  // A manifest of exactly the cap, built from one file entry padded by its
  // path is impossible (paths are short), so the cap is shown with raw
  // bytes: at the cap the bytes reach the parser, one byte more does not.
  for (std::size_t n : {std::size_t{kManifestCap}, std::size_t{kManifestCap} + 1}) {
    const std::string bytes(n, ' ');
    // Digest and length match the bytes in both rounds, so the one extra byte is the only thing
    // that can change the outcome.
    const ids::ObjectRef ref = ref_of(bytes);
    const fs::path file = f.store->manifest_path(ref.sha256);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    auto r = f.store->read_manifest(ref);
    ASSERT_FALSE(r);
    // Blanks are no manifest, so the read fails at the cap too; what matters is that the failure
    // is not SIZE_CAP.
    if (n == kManifestCap) {
      EXPECT_NE(r.error().code, Code::SIZE_CAP) << r.error().text();
    } else {
      EXPECT_EQ(r.error().code, Code::SIZE_CAP);
      EXPECT_EQ(r.error().detail, "manifest exceeds its document byte cap");
    }
    // Dropping the file keeps two files of about 64 MiB from lying on disk together.
    fs::remove(file);
  }
}

}  // namespace
}  // namespace morvelin_core::store
