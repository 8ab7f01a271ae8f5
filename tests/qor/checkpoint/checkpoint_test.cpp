#include "qor/checkpoint/checkpoint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::ckpt {
namespace {

// The store's streaming layers pass borrowed readers and writers on by
// value; a copy must keep borrowing the payload stream itself, or it points
// at the copy source once that is gone.
TEST(CkptNoise, BorrowedStreamSurvivesItsFirstBorrower) {
  Noise noise(0, 16);
  std::uint64_t counted = 0;
  Sink sink(counted);
  std::optional<morvelin_core::store::ReaderRef> reader;
  std::optional<morvelin_core::store::WriterRef> writer;
  {
    morvelin_core::store::ReaderRef first(noise);
    morvelin_core::store::WriterRef first_writer(sink);
    reader.emplace(first);
    writer.emplace(first_writer);
  }
  std::array<std::byte, 8> buf{};
  EXPECT_EQ(*reader->read(buf), 8u);
  EXPECT_EQ(static_cast<std::uint8_t>(buf[0]), 0xAF);
  EXPECT_TRUE(writer->write(buf).has_value());
  EXPECT_EQ(noise.remaining(), 8u);
  EXPECT_EQ(counted, 8u);
}

TEST(CkptSink, CountsAndDropsEveryChunk) {
  std::uint64_t total = 5;
  Sink sink(total);
  std::array<std::byte, 300> a{};
  EXPECT_TRUE(sink.write(a).has_value());
  EXPECT_TRUE(sink.write(std::span<const std::byte>()).has_value());
  EXPECT_TRUE(sink.write(std::span<const std::byte>(a).first(7)).has_value());
  EXPECT_TRUE(sink.flush().has_value());
  EXPECT_EQ(total, 312u);
}

}  // namespace
}  // namespace qor::ckpt
