// Test helpers for stores: payloads, an independent SHA-256 (libcrypto),
// a recording progress observer, readers that fail on cue, and views of
// what a store root holds.
#pragma once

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
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/format/ids.hpp"
#include "core/store/store.hpp"

namespace mvtest {

namespace store = morvelin_core::store;
namespace ids = morvelin_core::ids;
namespace err = morvelin_core::err;

// The SHA-256 of `bytes` by libcrypto, as 64 lowercase hex digits.
inline std::string oracle_hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

inline ids::ObjectRef ref_of(std::string_view bytes) { return {oracle_hex(bytes), bytes.size()}; }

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

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates `p` with exactly `bytes`.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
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
