// Rewriting the assets of a stored checkpoint: the edits and their order,
// each refusal, and inheritance that refuses segments the store does not
// hold whole.
#include "core/derived/results/asset_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/checkpoint/checkpoint.hpp"
#include "tests/support/derived.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace au = morvelin_core::asset_update;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

std::vector<std::string> asset_names(const mvtest::DerivedStore& f, const au::ResultSnapshot& r) {
  auto m = f.store->read_manifest(r.manifest);
  EXPECT_TRUE(m);
  EXPECT_EQ(m->entries().size(), 1u);  // the header alone
  auto h = morvelin_core::checkpoint::load_header(*f.store, r.header);
  EXPECT_TRUE(h) << h.error().text();
  std::vector<std::string> out;
  for (const auto& a : h->assets) out.push_back(a.name);
  return out;
}

TEST(AssetUpdate, EditsApplyInOrderOverTheAssetsAsTheyWere) {
  mvtest::DerivedStore f;
  const ObjectRef m = f.built.manifest_ref;
  struct Case {
    std::string name;
    std::vector<au::Edit> edits;
    std::vector<std::string> assets;
  };
  const std::vector<Case> cases = {
      {"none", {}, {"tok/vocab.txt"}},
      {"copy", {au::Copy{"readme", "readme.md", "text/markdown"}}, {"readme", "tok/vocab.txt"}},
      {"copy then drop", {au::Copy{"readme", "readme.md", "text/markdown"}, au::Drop{"readme"}}, {"tok/vocab.txt"}},
      {"inherit sees the old set", {au::Drop{"tok/vocab.txt"}, au::Inherit{"v2", "tok/vocab.txt"}}, {"v2"}},
      {"drop absent", {au::Drop{"nothing"}}, {"tok/vocab.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = au::update(*f.store, m, c.edits);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(asset_names(f, *r), c.assets);
    if (c.edits.empty()) {
      EXPECT_EQ(r->header, f.built.header_ref);
    }
  }
  // A copy names the file's object as its one segment.
  auto r = au::update(*f.store, m, {au::Copy{"tok/vocab.txt", "readme.md", "text/markdown"}});
  ASSERT_TRUE(r);
  auto h = morvelin_core::checkpoint::load_header(*f.store, r->header);
  EXPECT_EQ(h->assets[0].asset.segments, std::vector<ObjectRef>{mvtest::ref_of(f.built.readme)});
  EXPECT_EQ(h->assets[0].asset.logical_length, f.built.readme.size());
}

TEST(AssetUpdate, Refusals) {
  mvtest::DerivedStore f;
  const ObjectRef m = f.built.manifest_ref;
  struct Case {
    au::Edit edit;
    Code code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {au::Copy{"", "readme.md", "text/plain"}, Code::MISSING_FIELD, "asset name and media_type are required"},
      {au::Copy{"x", "readme.md", ""}, Code::MISSING_FIELD, "asset name and media_type are required"},
      {au::Copy{"x", "nope.md", "text/plain"}, Code::OBJECT_ABSENT,
       "asset source \"nope.md\" is absent from the source manifest"},
      {au::Copy{"x", "model.vasktensors", "text/plain"}, Code::WRONG_TYPE,
       "\"model.vasktensors\" is the VaskTensors header, not an ordinary file"},
      {au::Inherit{"x", "gone"}, Code::OBJECT_ABSENT, "source asset \"gone\" is absent"},
  };
  for (const auto& c : cases) expect_refusal(au::update(*f.store, m, {c.edit}), c.code, c.detail);
  // A file whose record no longer agrees with it.
  const ObjectRef readme = mvtest::ref_of(f.built.readme);
  const fs::path file = f.store->object_path(readme.sha256);
  ::chmod(file.c_str(), 0644);
  mvtest::write_file(file, "# other\n");
  auto r = au::update(*f.store, m, {au::Copy{"x", "readme.md", "text/plain"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::OBJECT_CORRUPT);
  EXPECT_TRUE(r.error().detail.ends_with("; `qor scrub <root>` rehashes it and records it again")) << r.error().detail;
  // A manifest without a header.
  const ObjectRef plain = mvtest::put_files(*f.store, {{"x.bin", mvtest::put_blob(*f.store, 10, 1)}});
  expect_refusal(au::update(*f.store, plain, {}), Code::ATTACHMENT_CARDINALITY,
                 "asset update source has no VaskTensors header");
  expect_refusal(au::inherit(*f.store, plain, m, {}), Code::ATTACHMENT_CARDINALITY,
                 "asset inheritance target has no VaskTensors header");
  expect_refusal(au::inherit(*f.store, m, plain, {}), Code::ATTACHMENT_CARDINALITY,
                 "asset inheritance source has no VaskTensors header");
}

// Inheriting copies references only, so each copied segment must be
// present and recorded at its length; otherwise nothing is stored. The same
// holds for an inherit edit of an update.
TEST(AssetUpdate, InheritingRefusesSegmentsTheStoreDoesNotHoldWhole) {
  struct Case {
    std::string name;
    bool remove;  // else rewrite the file behind its record
    Code code;
  };
  const std::vector<Case> cases = {{"absent", true, Code::OBJECT_ABSENT}, {"changed", false, Code::OBJECT_CORRUPT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mvtest::DerivedStore f;
    const ObjectRef target = f.built.manifest_ref;
    // The source: the same checkpoint with the readme as an asset.
    auto source = au::update(*f.store, target, {au::Copy{"readme", "readme.md", "text/markdown"}});
    ASSERT_TRUE(source);
    auto fine = au::inherit(*f.store, target, source->manifest, {"readme"});
    ASSERT_TRUE(fine) << fine.error().text();
    EXPECT_EQ(asset_names(f, *fine), (std::vector<std::string>{"readme", "tok/vocab.txt"}));
    expect_refusal(au::inherit(*f.store, target, source->manifest, {"gone"}), Code::OBJECT_ABSENT,
                   "source asset \"gone\" is absent");

    const ObjectRef readme = mvtest::ref_of(f.built.readme);
    const fs::path file = f.store->object_path(readme.sha256);
    if (c.remove) {
      fs::remove(file);
    } else {
      ::chmod(file.c_str(), 0644);
      mvtest::write_file(file, "# other\n");
    }
    const auto before = *f.store->objects();
    // Both doors that take an asset over from a header check it alike: from
    // another checkpoint, and an inherit edit within the source itself.
    const std::vector<morvelin_core::err::Result<au::ResultSnapshot>> refused = {
        au::inherit(*f.store, target, source->manifest, {"readme"}),
        au::update(*f.store, source->manifest, {au::Inherit{"again", "readme"}}),
    };
    for (const auto& r : refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().detail.find("inherited asset segment " + readme.id()), 0u) << r.error().detail;
      // A segment whose file merely moved (a copied store) is intact: the
      // refusal says how to record it again.
      if (c.code == Code::OBJECT_CORRUPT) {
        EXPECT_TRUE(r.error().detail.ends_with("rehashes it and records it again")) << r.error().detail;
      }
    }
    EXPECT_EQ(*f.store->objects(), before);
  }
}

}  // namespace
