/*
 * Exercises carrier::read_sharded, which reads a shard index and the shard files it names as a
 * single header, and join_member, which resolves a reference against the folder of the member
 * holding it. ShardSet writes two small shards and an index into a scratch folder, and the
 * ShardIndex tests read that index or others written beside the same shards. Without a context,
 * shard names must be bare sibling filenames; with a MemberContext they are joined to the index's
 * member name and looked up in a map. Refusals are compared by code and often by exact message, so
 * rewording a message breaks them.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/ingest/carrier/carrier.hpp"
#include "core/providers/member.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
using morvelin_core::providers::join_member;
using mvtest::expect_refusal;

// Entries are written in the order given, with no sorting and no check for repeated keys, so a
// test can list shards or keys out of order. The metadata text is pasted in as raw JSON and must
// already be valid; an empty view leaves the member out.
std::string index_json(std::vector<std::pair<std::string, std::string>> map, std::string_view metadata = "") {
  std::string out = "{";
  if (!metadata.empty()) out += fmt::format("\"metadata\":{},", metadata);
  out += "\"weight_map\":{";
  for (std::size_t i = 0; i < map.size(); ++i)
    out += fmt::format("{}{}:{}", i ? "," : "", mvtest::json_text(map[i].first), mvtest::json_text(map[i].second));
  return out + "}}";
}

// Shard one holds 3 bytes of a.w and 8 of b.w (two F32 values), 11 in all; shard two holds 8 bytes
// of c.w (four F16 values). The literals 11, 8 and 19 in the tests follow from these shapes and
// must change with them.
struct ShardSet {
  mvtest::Scratch dir;
  // b.w is listed ahead of a.w, while the tests expect a.w first. Both shards carry the same
  // format pair but differ on x, which gives the metadata merge one duplicate and one conflict.
  std::string one = mvtest::carrier({{"b.w", "F32", {2}, ""}, {"a.w", "U8", {3}, ""}}, R"({"format":"pt","x":"1"})");
  std::string two = mvtest::carrier({{"c.w", "F16", {4}, ""}}, R"({"format":"pt","x":"2"})");
  ShardSet() {
    // Part 2 is listed first: windows follow the names, not the map.
    mvtest::write_file(dir / "m-00002-of-00002.safetensors", two);
    mvtest::write_file(dir / "m-00001-of-00002.safetensors", one);
    // The index metadata has three outcomes in the merge: total_size is new and its number becomes
    // the text "1000", format is already set by the shards and is dropped, and skip holds an array
    // and does not reach the merged list.
    mvtest::write_file(dir / "m.safetensors.index.json",
                       index_json({{"c.w", "m-00002-of-00002.safetensors"},
                                   {"b.w", "m-00001-of-00002.safetensors"},
                                   {"a.w", "m-00001-of-00002.safetensors"}},
                                  R"({"total_size":1000,"format":"ignored","skip":[1]})"));
  }
};

TEST(ShardIndex, ReadsTheSetAsOneVirtualRegion) {
  ShardSet s;
  auto r = carrier::read_sharded(s.dir / "m.safetensors.index.json", std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  const auto& h = r->header;
  ASSERT_EQ(h.tensors.size(), 3u);
  // Shard 1's tensors in key order, then shard 2's, shifted by its window.
  EXPECT_EQ(h.tensors[0].key, "a.w");
  EXPECT_EQ(h.tensors[1].key, "b.w");
  EXPECT_EQ(h.tensors[2].key, "c.w");
  // Within its own shard c.w starts at 0; the 11 bytes of shard one ahead of it move it to 11, and
  // its 8 bytes end it at 19.
  EXPECT_EQ(h.tensors[2].begin, 11u);
  EXPECT_EQ(h.tensors[2].end, 19u);
  ASSERT_EQ(h.shards.size(), 2u);
  EXPECT_EQ(h.shards[0].path, s.dir / "m-00001-of-00002.safetensors");
  EXPECT_EQ(h.shards[1].window_start, 11u);
  EXPECT_EQ(h.shards[1].window_len, 8u);
  EXPECT_EQ(h.data_start, 0u);
  EXPECT_EQ(h.data_end, 19u);
  // Same pair once; same key with another text kept twice; the index adds only new keys.
  EXPECT_EQ(h.metadata, (std::vector<std::pair<std::string, std::string>>{
                            {"format", "pt"}, {"x", "1"}, {"x", "2"}, {"total_size", "1000"}}));
  // Every tensor resolves into its own shard, at the byte the shard holds.
  for (const auto& t : h.tensors) {
    // The path argument names no file of the set, so a match below shows that the path came from
    // the shard entry.
    auto at = carrier::resolve("unused", h, t);
    ASSERT_TRUE(at) << t.key;
    std::string file = mvtest::read_all(at->first);
    std::string expect_file = t.key == "c.w" ? s.two : s.one;
    EXPECT_EQ(file, expect_file);
  }
  // The identity: index length, index, then each shard's prefix and header as in the file.
  std::string index = mvtest::read_all(s.dir / "m.safetensors.index.json");
  std::string expect;
  // The index length is eight bytes, lowest byte first: a length of 300 (0x12C) gives 0x2C, 0x01
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) expect.push_back(static_cast<char>((index.size() >> (8 * i)) & 0xFF));
  expect += index;
  // Dropping the tensor bytes from the end, 11 here and 8 for shard two, leaves the length prefix
  // and the JSON header.
  expect += s.one.substr(0, s.one.size() - 11);
  expect += s.two.substr(0, s.two.size() - 8);
  EXPECT_EQ(r->raw, expect);
  // Only the shards' JSON headers count here, so the index, its 8-byte length and the two 8-byte
  // shard prefixes (16) come off the total.
  EXPECT_EQ(h.header_len, expect.size() - 8 - index.size() - 16);
}

// However an index is spelled, the set reads as the same header.
TEST(ShardIndex, EverySpellingOfAnIndexReadsAlike) {
  ShardSet s;
  const std::string one = "m-00001-of-00002.safetensors";
  const std::string two = "m-00002-of-00002.safetensors";
  // After the plain form come one with other whitespace and member order, one with 1e3 for 1000
  // and a null metadata value, and one with an escaped dot in a key and an unknown top-level
  // member. 1e3 must still yield the same metadata text as 1000.
  const std::vector<std::string> spellings = {
      index_json({{"c.w", two}, {"b.w", one}, {"a.w", one}}, R"({"total_size":1000,"format":"ignored"})"),
      " {\n \"weight_map\" : { \"a.w\" : \"" + one + "\" ,\n\t\"b.w\":\"" + one + "\", \"c.w\":\"" + two +
          "\" } , \"metadata\":{\"format\":\"ignored\", \"total_size\" : 1000}\r\n}\n",
      index_json({{"c.w", two}, {"b.w", one}, {"a.w", one}}, R"({"total_size":1e3,"format":"ignored","z":null})"),
      R"({"weight_map":{"a\u002ew":")" + one + R"(","b.w":")" + one + R"(","c.w":")" + two +
          R"("},"metadata":{"total_size":1000,"format":"ignored"},"other":[true]})",
  };
  std::optional<carrier::SourceHeader> first;
  for (const std::string& index : spellings) {
    SCOPED_TRACE(index);
    mvtest::write_file(s.dir / "spelled.json", index);
    auto r = carrier::read_sharded(s.dir / "spelled.json", std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    // raw contains the index text itself and so differs between spellings; only the shard part at
    // its end can be compared.
    EXPECT_TRUE(r->raw.ends_with(s.one.substr(0, s.one.size() - 11) + s.two.substr(0, s.two.size() - 8)));
    if (!first) {
      first = r->header;
      continue;
    }
    EXPECT_EQ(r->header.tensors, first->tensors);
    EXPECT_EQ(r->header.metadata, first->metadata);
    EXPECT_EQ(r->header.shards, first->shards);
    EXPECT_EQ(r->header.header_len, first->header_len);
    EXPECT_EQ(r->header.data_end, first->data_end);
  }
}

TEST(ShardIndex, MemberContextJoinsShardNamesInsideTheSource) {
  ShardSet s;
  mvtest::write_file(s.dir / "idx.json",
                     index_json({{"c.w", "../shared/two.safetensors"}, {"b.w", "one.safetensors"},
                                 {"a.w", "one.safetensors"}}));
  // Keys are member names and values are the files that hold them. Joined to the folder "unet",
  // "one.safetensors" becomes "unet/one.safetensors" and "../shared/two.safetensors" becomes
  // "shared/two.safetensors". The context below takes a pointer to this map, so the map has to
  // outlive the reads.
  std::map<std::string, std::filesystem::path> set{
      {"unet/one.safetensors", s.dir / "m-00001-of-00002.safetensors"},
      {"shared/two.safetensors", s.dir / "m-00002-of-00002.safetensors"}};
  carrier::MemberContext ctx{"unet/model.safetensors.index.json", &set};
  auto r = carrier::read_sharded(s.dir / "idx.json", ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header.tensors.size(), 3u);
  EXPECT_EQ(r->header.shards.size(), 2u);
  // Sorted by shard name as written: "../shared/..." comes before "one...".
  EXPECT_EQ(r->header.shards[0].path, s.dir / "m-00002-of-00002.safetensors");

  // Two spellings of one member are two shard names for one file: its
  // tensors cannot belong to both.
  mvtest::write_file(s.dir / "alias.json", index_json({{"c.w", "../shared/two.safetensors"},
                                                       {"b.w", "one.safetensors"}, {"a.w", "./one.safetensors"}}));
  // "./one.safetensors" sorts before "one.safetensors", so the file is first read under the dotted
  // name. a.w agrees with that name, and b.w, next in key order, is the one refused.
  expect_refusal(carrier::read_sharded(s.dir / "alias.json", ctx), Code::CARRIER_GEOMETRY,
                 "b.w: carried by shard \"./one.safetensors\" but the weight_map names \"one.safetensors\"");

  // The first ".." uses up "unet" and the second would climb above the root.
  mvtest::write_file(s.dir / "leaves.json", index_json({{"a.w", "../../x.safetensors"}}));
  expect_refusal(carrier::read_sharded(s.dir / "leaves.json", ctx), Code::KEY_GRAMMAR,
                 "unet/model.safetensors.index.json: weight_map names \"../../x.safetensors\", which leaves the source");
  mvtest::write_file(s.dir / "absent.json", index_json({{"a.w", "gone.safetensors"}}));
  expect_refusal(carrier::read_sharded(s.dir / "absent.json", ctx), Code::MISSING_FIELD,
                 "unet/model.safetensors.index.json: weight_map names shard \"unet/gone.safetensors\", which this "
                 "carrier set does not contain");
}

// An empty detail means that only the code is checked.
struct BadIndex {
  const char* name;
  std::string index;
  Code code;
  std::string detail;
};

TEST(ShardIndex, RefusalsInCheckOrder) {
  ShardSet s;
  const std::string one = "m-00001-of-00002.safetensors";
  const std::string two = "m-00002-of-00002.safetensors";
  // Order matters in several cases. With b.w set to a number and a.w to an empty name, a.w is
  // reported although b.w is written first, so entries are checked in key order. The last case is
  // one byte over 16 MiB and is all spaces, so the size refusal has to come before any parsing.
  std::vector<BadIndex> cases = {
      {"not an object", "[]", Code::WRONG_TYPE, "shard index: expected object, got array"},
      {"weight_map not object", R"({"weight_map":[]})", Code::WRONG_TYPE,
       "shard index weight_map: expected object, got array"},
      {"empty map beside shards", R"({"weight_map":{}})", Code::MISSING_FIELD,
       "shard index: empty or missing weight_map"},
      {"no map", R"({"metadata":{}})", Code::MISSING_FIELD, "shard index: empty or missing weight_map"},
      {"value not string", R"({"weight_map":{"a.w":3}})", Code::WRONG_TYPE,
       "shard index weight_map value: expected string, got number"},
      {"empty name", R"({"weight_map":{"a.w":""}})", Code::KEY_GRAMMAR,
       "shard index: weight_map key \"a.w\" names no shard"},
      {"empty name before a number", R"({"weight_map":{"b.w":3,"a.w":""}})", Code::KEY_GRAMMAR,
       "shard index: weight_map key \"a.w\" names no shard"},
      {"key twice", R"({"weight_map":{"a.w":"x","a.w":"y"}})", Code::DUPLICATE_KEY, ""},
      {"map twice", R"({"weight_map":{"a.w":"x"},"weight_map":{"b.w":"x"}})", Code::DUPLICATE_KEY, ""},
      {"climbing name", index_json({{"a.w", "../" + one}}), Code::KEY_GRAMMAR,
       "shard index: shard name \"../m-00001-of-00002.safetensors\" is not a bare sibling filename"},
      {"shard carries an unnamed tensor", index_json({{"a.w", one}, {"c.w", two}}), Code::CARRIER_GEOMETRY,
       "b.w: carried by shard \"m-00001-of-00002.safetensors\" but claimed by no weight_map key"},
      {"shard carries a tensor named elsewhere", index_json({{"a.w", one}, {"b.w", two}, {"c.w", two}}),
       Code::CARRIER_GEOMETRY,
       "b.w: carried by shard \"m-00001-of-00002.safetensors\" but the weight_map names "
       "\"m-00002-of-00002.safetensors\""},
      {"named tensor carried by no shard", index_json({{"a.w", one}, {"b.w", one}, {"c.w", two}, {"d.w", two}}),
       Code::CARRIER_GEOMETRY, "d.w: named by the weight_map in shard \"m-00002-of-00002.safetensors\" but carried by no shard"},
      {"missing shard file", index_json({{"a.w", "nowhere.safetensors"}}), Code::IO_FAILED, ""},
      // Shards are checked in name order, each as it is read: the first
      // shard's stray tensor is the fault, not the later shard's bytes.
      {"first shard's fault before a later bad shard", index_json({{"a.w", one}, {"z.w", "zz.safetensors"}}),
       Code::CARRIER_GEOMETRY,
       "b.w: carried by shard \"m-00001-of-00002.safetensors\" but claimed by no weight_map key"},
      {"index over the cap", std::string(16'777'217, ' '), Code::SIZE_CAP,
       fmt::format("read {}: 16777217 bytes exceeds cap 16777216", (s.dir / "bad.index.json").string())},
  };
  // "zz" sorts after "m-", so this file is reached only once shard one has passed. Reading all
  // shards before checking any would report the archive instead of the stray b.w.
  mvtest::write_file(s.dir / "zz.safetensors", "PK\x03\x04 an archive in disguise");
  for (const BadIndex& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, and the size cap message expects exactly this path.
    mvtest::write_file(s.dir / "bad.index.json", c.index);
    auto r = carrier::read_sharded(s.dir / "bad.index.json", std::nullopt);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
}

TEST(ShardIndex, ABadShardFailsWithItsOwnRefusal) {
  ShardSet s;
  // The bytes open with the ZIP signature. The space after \x04 ends the hex escape; without it
  // the following "a" would be read as another hex digit.
  mvtest::write_file(s.dir / "m-00002-of-00002.safetensors", "PK\x03\x04 an archive in disguise");
  auto r = carrier::read_sharded(s.dir / "m.safetensors.index.json", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::ARCHIVE_REFUSED);
}

TEST(MemberJoin, FolderRelativeReferences) {
  // The file name is dropped to give "a/b", then ".." removes "b".
  EXPECT_EQ(join_member("a/b/model.safetensors.index.json", "../c/x.safetensors"), "a/c/x.safetensors");
  EXPECT_EQ(join_member("m.index.json", "../x"), std::nullopt);
  // "." and empty segments are skipped.
  EXPECT_EQ(join_member("a/m.json", "./x//y"), "a/x/y");
  // This lands on the root itself, which names no member, so there is no result even though
  // nothing climbs out.
  EXPECT_EQ(join_member("a/m.json", ".."), std::nullopt);
  EXPECT_EQ(join_member("m.json", "x"), "x");
}

}  // namespace
