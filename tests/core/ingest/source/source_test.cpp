// Carrier inputs: reading by name (shard index, bare header, carrier),
// the carrier set, the identity digest, and the cap on bare headers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/ingest/source/source.hpp"
#include "tests/core/ingest/source/fixtures.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace source = morvelin_core::ingest::source;
using morvelin_core::err::Code;
using mvtest::expect_refusal;
using namespace mvtest::planning;

// Bytes this process has read through read(2) and pread(2) so far.
std::uint64_t rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST(CarrierInputs, KindIsDecidedByMemberElseFileName) {
  mvtest::Scratch dir;
  write_files(dir.path(), {
                              {"shard-1.safetensors", layers("a.", 2)},
                              {"shard-2.safetensors", layers("b.", 1)},
                              {"model.safetensors.index.json", {},
                               {{"a.layers.0.weight", "shard-1.safetensors"},
                                {"a.layers.1.weight", "shard-1.safetensors"},
                                {"b.layers.0.weight", "shard-2.safetensors"}}},
                              {"header.json", layers("h.", 4), {}, true},
                              {"plain.safetensors", layers("p.", 5)},
                          });
  // The staged names of a remote source say nothing: members decide.
  fs::copy_file(dir / "model.safetensors.index.json", dir / "blob-index");
  fs::copy_file(dir / "header.json", dir / "blob-header");
  fs::copy_file(dir / "plain.safetensors", dir / "blob.index");
  struct Case {
    std::string name;
    source::CarrierInput input;
    std::size_t tensors;
    std::size_t shards;
  };
  const std::vector<Case> cases = {
      {"index beside its shards", {dir / "model.safetensors.index.json", std::nullopt}, 3, 2},
      {"index by member, shards by member", {dir / "blob-index", "m/model.safetensors.index.json"}, 3, 2},
      {"an index member of exactly 11 bytes", {dir / "blob-index", "m/.index.json"}, 3, 2},
      {"bare header by file name", {dir / "header.json", std::nullopt}, 4, 0},
      {"bare header by member", {dir / "blob-header", "m/config.json"}, 4, 0},
      {"carrier by member", {dir / "blob.index", "m/model.safetensors"}, 5, 0},
      {"carrier by file name", {dir / "plain.safetensors", std::nullopt}, 5, 0},
  };
  const source::CarrierSet set = source::CarrierSet::of(std::vector<source::CarrierInput>{
      {dir / "shard-1.safetensors", "m/shard-1.safetensors"}, {dir / "shard-2.safetensors", "m/shard-2.safetensors"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = source::read_carrier(c.input, set);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->header.tensors.size(), c.tensors);
    EXPECT_EQ(read->header.shards.size(), c.shards);
  }
  // An index member whose shards the set lacks is refused; by file name
  // the same bytes look beside the file.
  auto lacking = source::read_carrier({dir / "blob-index", "m/model.safetensors.index.json"}, source::CarrierSet{});
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error().code, Code::MISSING_FIELD);
  EXPECT_TRUE(source::read_carrier_at(dir / "model.safetensors.index.json"));
}

TEST(CarrierInputs, BareHeaderHasTheIdentityOfTheCarrierItStandsFor) {
  mvtest::Scratch dir;
  write_files(dir.path(), {{"model.safetensors", layers("", 3)}, {"model.json", layers("", 3), {}, true}});
  auto bare = source::read_carrier_at(dir / "model.json");
  auto full = source::read_carrier_at(dir / "model.safetensors");
  ASSERT_TRUE(bare && full);
  const std::uint64_t file_len = fs::file_size(dir / "model.json");
  std::uint64_t prefix = 0;
  for (int i = 7; i >= 0; --i) prefix = (prefix << 8) | static_cast<unsigned char>(bare->raw[static_cast<std::size_t>(i)]);
  EXPECT_EQ(prefix, file_len);
  EXPECT_EQ(bare->raw, full->raw);
  const std::string id = source::source_digest(full->header, full->raw);
  EXPECT_EQ(source::source_digest(bare->header, bare->raw), id);
  EXPECT_EQ(id.size(), 71u);
  EXPECT_TRUE(id.starts_with("sha256:"));
  // The digest is the object id of the four-key identity document.
  const std::string doc = fmt::format(R"({{"carrier_header_sha256":"{}","data_start":{},"file_len":{},"tensors":3}})",
                                      morvelin_core::ids::object_id(full->raw).substr(7), full->header.data_start,
                                      fs::file_size(dir / "model.safetensors"));
  EXPECT_EQ(id, morvelin_core::ids::object_id(doc));
}

TEST(CarrierInputs, BareHeaderOverTheCapIsRefusedUnread) {
  mvtest::Scratch dir;
  // A staged "*.json" member: its full length, a hole after a small head.
  const fs::path big = dir / "big.json";
  mvtest::write_file(big, "{}");
  fs::resize_file(big, carrier::kHeaderCap + 1);
  const std::uint64_t before = rchar();
  // Refused by the JSON reader's cap, naming the file.
  expect_refusal(source::read_header_only(big), Code::SIZE_CAP,
                 fmt::format("read {}: {} bytes exceeds cap {}", big.string(), carrier::kHeaderCap + 1,
                             carrier::kHeaderCap));
  EXPECT_LT(rchar() - before, 65536u);
  // So is a staged shard index member over the cap.
  const fs::path index = dir / "big.index.json";
  mvtest::write_file(index, "{}");
  fs::resize_file(index, std::uint64_t{64} << 20);
  const std::uint64_t at = rchar();
  expect_refusal(source::read_carrier_at(index), Code::SIZE_CAP,
                 fmt::format("read {}: {} bytes exceeds cap {}", index.string(), std::uint64_t{64} << 20,
                             carrier::kHeaderCap));
  EXPECT_LT(rchar() - at, 65536u);
  // A FIFO at the name is refused, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  auto fifo = source::read_carrier_at(dir / "fifo.json");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, Code::NOT_REGULAR_FILE);
  // Malformed JSON is the parser's refusal; a missing file is IO_FAILED.
  mvtest::write_file(dir / "bad.json", "{\"a\":");
  EXPECT_FALSE(source::read_carrier_at(dir / "bad.json"));
  auto missing = source::read_carrier_at(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::IO_FAILED);
  EXPECT_TRUE(missing.error().detail.starts_with("read " + (dir / "missing.json").string() + ": "));
}

TEST(CarrierInputs, CarrierSetKeepsTheLastPathOfAMember) {
  const std::vector<source::CarrierInput> inputs = {{"/a", "m"}, {"/b", std::nullopt}, {"/c", "m"}};
  const source::CarrierSet set = source::CarrierSet::of(inputs);
  ASSERT_EQ(set.members.size(), 1u);
  EXPECT_EQ(set.members.at("m"), fs::path("/c"));
}

}  // namespace
