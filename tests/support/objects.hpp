// Test helpers for stores: a fresh store in a scratch directory, payloads,
// an independent SHA-256 (libcrypto), a recording progress observer,
// readers that fail on cue, and views of what a store root holds.
#pragma once

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/scratch.hpp"

namespace mvtest {

namespace store = morvelin_core::store;
namespace ids = morvelin_core::ids;
namespace err = morvelin_core::err;

// The SHA-256 of `bytes` by libcrypto, as 64 lowercase hex digits.
inline std::string oracle_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return to_hex(std::span<const std::uint8_t>(d, sizeof d));
}

inline ids::ObjectRef ref_of(std::string_view bytes) { return {oracle_hex(bytes), bytes.size()}; }

// Bytes as a string, for comparing and printing.
inline std::string as_string(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline std::string as_string(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
// A string's bytes as a writable destination.
inline std::span<std::byte> bytes_of(std::string& s) { return std::as_writable_bytes(std::span(s)); }

// A store made by `Store::init` at <scratch>/store, the scratch directory
// under `base` (/tmp is ext4 here, /dev/shm tmpfs). A store that cannot be
// made fails the test at once: the constructor reports the refusal and
// throws, which GoogleTest turns into a failure of the running test, so no
// test runs on against a store that is not there.
class FreshStore {
 public:
  explicit FreshStore(const std::filesystem::path& base = "/tmp") : scratch(base) {
    auto s = store::Store::init(scratch / "store");
    if (!s) ADD_FAILURE() << "init " << (scratch / "store") << ": " << s.error().text();
    store.emplace(std::move(s).value());
  }
  const std::filesystem::path& root() const { return store->root(); }
  // Puts `bytes` with no expected reference; a refusal fails the test and
  // yields an empty reference.
  ids::ObjectRef put(std::string_view bytes) const {
    store::BytesReader r(bytes);
    auto p = store->put_stream(r, std::nullopt, store::Fault{});
    if (!p) ADD_FAILURE() << p.error().text();
    return p ? ids::ObjectRef{p->sha256, p->length} : ids::ObjectRef{};
  }

  Scratch scratch;
  std::optional<store::Store> store;
};

// A FreshStore with its metadata (holds, lease markers) opened, as the read
// leases need it.
class FreshStoreWithMeta : public FreshStore {
 public:
  explicit FreshStoreWithMeta(const std::filesystem::path& base = "/tmp") : FreshStore(base) {
    auto m = morvelin_core::meta::Meta::open(*store);
    if (!m) ADD_FAILURE() << "open meta: " << m.error().text();
    meta.emplace(std::move(m).value());
  }

  std::optional<morvelin_core::meta::Meta> meta;
};

// `n` pseudo-random bytes from `seed`.
inline std::string payload(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// A progress observer that keeps every call.
class Recorder : public store::Progress {
 public:
  void moved(std::uint64_t b) override {
    std::lock_guard l(mu);
    moved_total += b;
    ++moved_calls;
  }
  void admitted() override {
    std::lock_guard l(mu);
    ++admitted_calls;
  }
  void discarded(std::uint64_t b) override {
    std::lock_guard l(mu);
    discards.push_back(b);
  }
  std::mutex mu;
  std::uint64_t moved_total = 0, moved_calls = 0, admitted_calls = 0;
  std::vector<std::uint64_t> discards;
};

// Yields `good` bytes of `data` (in chunks of at most `chunk`), then fails
// with an I/O error.
class FailingReader {
 public:
  FailingReader(std::string data, std::size_t good, std::size_t chunk = 1u << 20)
      : data_(std::move(data)), good_(good), chunk_(chunk) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    if (at_ >= good_) return std::unexpected(store::io_refusal(err::IoError::os(EIO)));
    std::size_t n = std::min({buf.size(), good_ - at_, chunk_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t good_, chunk_, at_ = 0;
};

// Flips the bits `mask` of the byte at `at` in place (same inode, same
// length, mode opened up to 0644), as a failing disk or a stray writer
// would. Fails the test when the file cannot be changed.
inline void flip_in_place(const std::filesystem::path& p, std::uint64_t at, std::uint8_t mask) {
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  unsigned char c = 0;
  const off_t off = static_cast<off_t>(at);
  bool done = ::pread(fd, &c, 1, off) == 1;
  c = static_cast<unsigned char>(c ^ mask);
  done = done && ::pwrite(fd, &c, 1, off) == 1;
  ::close(fd);
  ASSERT_TRUE(done) << "flip byte " << at << " of " << p;
}

// Entries of `root`/tmp that are files (the marker directories are not).
inline std::vector<std::string> tmp_files(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root / "tmp"))
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// True when nobody holds a lock on the file: what the reaper of stale
// temporaries and markers requires before it removes one.
inline bool lock_free(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// True when anything stands at the path (a file, a directory, a dangling
// link): what a test of removal looks for.
inline bool present(const std::filesystem::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The verification rows of the store's catalog, by digest.
inline std::vector<std::string> verification_rows(const std::filesystem::path& root) {
  auto conn = morvelin_core::catalog::connect(root / "morvelin.sqlite");
  std::vector<std::string> out;
  if (!conn) return out;
  auto stmt = conn->prepare("SELECT sha256 FROM morvelin_verified_blobs ORDER BY sha256", "test");
  if (!stmt) return out;
  while (stmt->step() == SQLITE_ROW) out.emplace_back(stmt->column_text(0));
  return out;
}

// Every blob file under `blobs`: its fan-out path and digest agree, it is
// read-only, and its bytes hash to its name. Returns the digests found.
inline std::vector<std::string> whole_blobs(const std::filesystem::path& root, std::vector<std::string>* bad) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "blobs")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    const std::string rel = std::filesystem::relative(e.path(), root / "blobs").string();
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    if (rel != name.substr(0, 2) + "/" + name.substr(2, 2) + "/" + name || (st.st_mode & 07777) != 0444 ||
        oracle_hex(read_all(e.path())) != name)
      bad->push_back(rel);
    found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace mvtest
