// Storage keys and the two one-line records built on them.
#include "core/format/keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace morvelin_core::storage {
namespace {

using err::Code;

// 64 lowercase hex digits. The first two pairs, 3f and a1, become the directory levels of a key,
// and as they differ, swapped levels can be told apart.
const std::string kHex = "3fa1" + std::string(60, 'c');

TEST(StorageKeys, FormAndParseBack) {
  EXPECT_EQ(*blob_key(kHex), "blobs/3f/a1/" + kHex);
  EXPECT_EQ(*manifest_key(kHex), "manifests/3f/a1/" + kHex + ".json");
  EXPECT_EQ(*repo_key("local", "m"), "repos/local/m.json");
  EXPECT_EQ(repo_key("a/b", "m").error().code, Code::KEY_GRAMMAR);
  EXPECT_EQ(*digest_from_blob_key(*blob_key(kHex)), kHex);
  EXPECT_EQ(*digest_from_manifest_key(*manifest_key(kHex)), kHex);
  std::string upper = kHex;
  // Index 10 lies beyond the four digits that name the directories, so 3f/a1 still agrees and only
  // the form of the digest can be at fault.
  upper[10] = 'F';
  struct Case {
    std::string key;
    bool manifest;
    Code code;
    std::string detail;
  } cases[] = {
      {"blobs/3f/a1/" + upper, false, Code::MALFORMED_DIGEST, "blob key: \"" + upper + "\" is not 64 lowercase hex"},
      {"blobs/a1/3f/" + kHex, false, Code::PATH_DIGEST_MISMATCH, "blob key fanout disagrees with digest"},
      {"/blobs/3f/a1/" + kHex, false, Code::KEY_GRAMMAR, "invalid blob key \"/blobs/3f/a1/" + kHex + "\""},
      {"blobs/3f/a1/" + kHex + "/", false, Code::KEY_GRAMMAR, "invalid blob key \"blobs/3f/a1/" + kHex + "/\""},
      {"blobs/3f//" + kHex, false, Code::PATH_DIGEST_MISMATCH, "blob key fanout disagrees with digest"},
      {"manifests/3f/a1/" + kHex, false, Code::KEY_GRAMMAR, "invalid blob key \"manifests/3f/a1/" + kHex + "\""},
      {"blobs/3f/a1/" + kHex, true, Code::KEY_GRAMMAR, "invalid manifest key \"blobs/3f/a1/" + kHex + "\""},
      {"manifests/3f/a1/" + kHex + "json", true, Code::KEY_GRAMMAR, "manifest key must end in .json"},
      {"manifests/3f/a1/.json", true, Code::MALFORMED_DIGEST, "manifest key: \"\" is not 64 lowercase hex"},
  };
  // The rows pin the order of the checks: prefix, then the .json suffix of a manifest, then the
  // form of the digest, then the directories. An empty digest before .json is thus malformed,
  // while an empty second directory is a mismatch.
  for (const Case& c : cases) {
    auto r = c.manifest ? digest_from_manifest_key(c.key) : digest_from_blob_key(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().code, c.code) << c.key;
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

TEST(StorageKeys, Lines) {
  const InventoryEntry e{*blob_key(kHex), kHex, 0};
  EXPECT_EQ(e.line(), R"({"key":"blobs/3f/a1/)" + kHex + R"(","length":0})");
  EXPECT_EQ(*InventoryEntry::parse_line(e.line()), e);
  // The vasktensors kind goes with a manifest key; with a blob key it is refused in the table
  // below.
  const HeldKey h{*manifest_key(kHex), "vasktensors", kHex, 7};
  EXPECT_EQ(*HeldKey::parse_line(h.line()), h);
  const std::string key = *blob_key(kHex);
  // The first two lines are valid JSON and fail only for a space and for member order, so reading
  // demands the exact canonical spelling. In the last row the oversized line is refused for its
  // length before the wrong type of its length member is noticed. An empty detail is not compared.
  struct Case {
    std::string line;
    bool held;
    Code code;
    std::string detail;
  } cases[] = {
      {R"({"key":")" + key + R"(", "length":1})", false, Code::NONCANONICAL_ENCODING, ""},
      {R"({"length":1,"key":")" + key + R"("})", false, Code::NONCANONICAL_ENCODING, ""},
      {R"({"key":")" + key + R"(","length":1,"x":1})", false, Code::UNKNOWN_FIELD, "InventoryEntry: unknown field \"x\""},
      {R"([1])", false, Code::WRONG_TYPE, "InventoryEntry: expected object, got array"},
      {R"({"key":")" + key + R"(","kind":"vasktensors","length":1})", true, Code::KEY_GRAMMAR,
       "invalid manifest key \"" + key + "\""},
      {R"({"key":")" + key + R"(","kind":"tree","length":1})", true, Code::UNKNOWN_FIELD,
       "hold kind must be blob, manifest or vasktensors"},
      {R"({"key":")" + key + R"(","kind":"blob","length":1,"z":0})", true, Code::UNKNOWN_FIELD,
       "HeldKey: unknown field \"z\""},
      {R"({"key":")" + key + R"(","kind":"blob","length":")" + std::string(kLineCap, 'x') + "\"}", true,
       Code::SIZE_CAP, ""},
  };
  for (const Case& c : cases) {
    // The two parse_line functions return different types, so the refusal is copied into one
    // optional. It stays empty when a line is accepted, and the assertion after the branches then
    // fails.
    std::optional<err::Refusal> refusal;
    if (c.held) {
      if (auto r = HeldKey::parse_line(c.line); !r) refusal = r.error();
    } else if (auto r = InventoryEntry::parse_line(c.line); !r) {
      refusal = r.error();
    }
    // Cut to 100 characters because the line that exceeds kLineCap would otherwise flood the
    // message.
    ASSERT_TRUE(refusal) << c.line.substr(0, 100);
    EXPECT_EQ(refusal->code, c.code) << refusal->text();
    if (!c.detail.empty()) {
      EXPECT_EQ(refusal->detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace morvelin_core::storage
