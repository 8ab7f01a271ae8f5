// Whole-object reads into the three kinds of writer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/store/handle/store.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/scratch.hpp"

namespace morvelin_core::store {
namespace {

namespace fs = std::filesystem;
using err::Code;
using mvtest::payload;

// Keeps the size of every chunk delivered.
struct ChunkLog {
  std::vector<std::size_t> sizes;
  std::string bytes;
  // Returning an empty Result means success, so this writer never stops a read early. The bytes
  // are copied, so the log does not depend on the chunk staying valid after the call.
  err::Result<void> write(std::span<const std::byte> chunk) {
    sizes.push_back(chunk.size());
    bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  }
};

using Fixture = mvtest::FreshStore;

TEST(ReadInto, ChunksOfAtMostOneMebibyte) {
  Fixture f;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The last size is 2,621,443 bytes: two chunks of 1,048,576 leave 524,291, which is (1 << 19) +
  // 3. An empty object causes no write at all, and one of exactly 1 MiB gives a single chunk with
  // no empty one after it.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{1u << 20, {1u << 20}},
                        Case{(5u << 19) + 3, {1u << 20, 1u << 20, (1u << 19) + 3}}}) {
    const std::string bytes = payload(c.size, c.size);
    const std::string id = f.put(bytes).sha256;
    ChunkLog log;
    auto n = f.store->read_into(id, log);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.size);
    EXPECT_EQ(log.sizes, c.chunks);
    // Compared inside EXPECT_TRUE, which keeps a mismatch from printing megabytes of payload.
    EXPECT_TRUE(log.bytes == bytes);

    std::vector<std::byte> vec;
    VecWriter<std::byte> vw(vec);
    ASSERT_EQ(f.store->read_into(id, vw), c.size);
    EXPECT_EQ(mvtest::as_string(vec), bytes);
  }
}

TEST(ReadInto, FileWriterAndItsFailure) {
  Fixture f;
  const std::string bytes = payload(3000, 1);
  const std::string id = f.put(bytes).sha256;
  const fs::path out = f.scratch / "copy";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  FileWriter fw(fd);
  EXPECT_EQ(f.store->read_into(id, fw), 3000u);
  ::close(fd);
  EXPECT_TRUE(mvtest::read_all(out) == bytes);

  // The same file is opened for reading, so the write itself fails with EBADF. The refusal carries
  // the error as text, and closing the descriptor before the check cannot change it.
  fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  FileWriter readonly(fd);
  auto r = f.store->read_into(id, readonly);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (err::Refusal{Code::IO_FAILED, "write out: Bad file descriptor (os error 9)"}));
}

TEST(ReadInto, AbsentAndCorruptObjects) {
  Fixture f;
  ChunkLog log;
  // Sixty-four digits have the form of an id, so the refusal is about absence and not about
  // grammar.
  EXPECT_EQ(f.store->read_into(std::string(64, '1'), log).error().code, Code::OBJECT_ABSENT);
  const std::string bytes = payload(5000, 2);
  const std::string id = f.put(bytes).sha256;
  // Offset 4999 is the last byte of 5000. A reader that passed data on while still hashing would
  // have delivered the good bytes before noticing, which the empty log below rules out.
  mvtest::flip_in_place(f.store->object_path(id), 4999, 1);
  EXPECT_EQ(f.store->read_into(id, log).error().code, Code::OBJECT_CORRUPT);
  EXPECT_TRUE(log.sizes.empty()) << "a corrupt object delivers nothing";
}

}  // namespace
}  // namespace morvelin_core::store
