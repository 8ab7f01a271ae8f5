// The as-is profile: components told apart by name, the plainest file of a
// label winning, shards and top-level files left out, names made safe.
#include <gtest/gtest.h>

#include "core/ingest/source/as_is.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace source = morvelin_core::ingest::source;
namespace carrier = morvelin_core::ingest::carrier;
using morvelin_core::err::Code;

// Builds a header in which only the tensor keys and shard paths carry meaning; the other fields
// hold fixed filler. Keys stay in the order given, which the check on construction order relies
// on.
carrier::SourceHeader as_is_header(std::vector<std::string> keys, std::vector<std::filesystem::path> shards = {}) {
  carrier::SourceHeader h;
  for (auto& k : keys) h.tensors.push_back(carrier::SourceTensor{std::move(k), {}, {1}, 0, 0});
  for (auto& s : shards) h.shards.push_back(carrier::Shard{std::move(s), 0, 0, 0});
  return h;
}

struct Given {
  std::string name;  // a member when it holds "/", else a path
  // Paths that this carrier's header lists as its shards. Left empty for a plain file.
  std::vector<std::filesystem::path> shards = {};
};

TEST(AsIsProfile, ComponentsAndTheirCarriers) {
  struct Case {
    std::string name;
    std::vector<Given> carriers;
    // (component, index of the carrier feeding it), in component order.
    std::vector<std::pair<std::string, std::size_t>> expected;
  };
  // A lone label becomes "model", so a.b and a.c, which share the label "a", give one component
  // with that name, while m and n keep theirs. "x y" turns into "x_y" and meets a real "x_y", so
  // the second one gets a further underscore. "/s//2.safetensors" counts as the listed shard
  // "/s/2.safetensors".
  const std::vector<Case> cases = {
      {"one carrier is the model", {{"weights/anything.bin"}}, {{"model", 0}}},
      {"folders, the file without tail wins",
       {{"text_encoder/model.safetensors"},
        {"unet/diffusion_pytorch_model.fp16.safetensors"},
        {"unet/diffusion_pytorch_model.safetensors"},
        {"vae/diffusion_pytorch_model.safetensors"}},
       {{"text_encoder", 0}, {"unet", 2}, {"vae", 3}}},
      {"a top-level file beside folders is left out", {{"model.safetensors"}, {"a/x.safetensors"}, {"b/y.safetensors"}},
       {{"a", 1}, {"b", 2}}},
      {"the smaller tail of one label", {{"a.c.safetensors"}, {"a.b.safetensors"}}, {{"model", 1}}},
      {"precision ranks 8 before 16 before 32",
       {{"m.fp32.safetensors"}, {"m.fp16.safetensors"}, {"m.fp8.safetensors"}, {"n.safetensors"}},
       {{"m", 2}, {"n", 3}}},
      {"labels equal once made safe", {{"x y.safetensors"}, {"x_y.safetensors"}}, {{"x_y", 0}, {"x_y_", 1}}},
      {"a multi-byte character is one underscore", {{"\xC3\xA9t\xC3\xA9.safetensors"}, {"b.safetensors"}},
       {{"b", 1}, {"_t_", 0}}},
      {"an index and the shards it lists", {{"idx/model.safetensors.index.json", {"/s/1.safetensors", "/s/2.safetensors"}},
                                            {"/s/1.safetensors"}, {"/s//2.safetensors"}},
       {{"model", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<source::CarrierInput> carriers;
    std::vector<carrier::SourceHeader> headers;
    for (const Given& g : c.carriers) {
      // A name with a slash inside it is passed as a member, and its path becomes a neutral
      // /staged/N, so folder names can only come from the member. A name that starts with a slash,
      // such as "/s/1.safetensors", is a path without a member.
      if (g.name.find('/') != std::string::npos && !g.name.starts_with("/"))
        carriers.push_back({"/staged/" + std::to_string(carriers.size()), g.name});
      else
        carriers.push_back({g.name, std::nullopt});
      // The first key carries the carrier's index, so the construction order shows which file was
      // chosen. "a" comes after "k0" on purpose: sorting the keys would swap them and fail the
      // check.
      headers.push_back(as_is_header({"k" + std::to_string(headers.size()), "a"}, g.shards));
    }
    auto r = source::as_is_profile(carriers, headers);
    ASSERT_TRUE(r) << r.error().text();
    const auto& [profile, assignments] = *r;
    EXPECT_EQ(profile.name, "as-is/1");
    EXPECT_TRUE(profile.auto_select);
    ASSERT_EQ(assignments.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Assignments follow the order of the components, not of the carriers: for {b, 1}, {_t_, 0}
      // the first one points to the second file.
      EXPECT_EQ(assignments[i], (source::SourceAssignment{c.expected[i].first, c.expected[i].second, 0, false}));
      const auto& comp = profile.components[i];
      EXPECT_EQ(comp.component, c.expected[i].first);
      EXPECT_EQ(comp.target_encoding, "plain/1");
      ASSERT_EQ(comp.variants.size(), 1u);
      EXPECT_EQ(comp.variants[0].keyset_digest, "");
      // The construction order is the header's own order.
      EXPECT_EQ(comp.variants[0].construction_order,
                (std::vector<std::string>{"k" + std::to_string(c.expected[i].second), "a"}));
      // The member is taken over from the chosen carrier, so it is unset for a carrier that was
      // given by path alone.
      EXPECT_EQ(comp.source_member, carriers[c.expected[i].second].member);
      EXPECT_FALSE(comp.source_member_prefix);
    }
  }
}

TEST(AsIsProfile, Refusals) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    // Given to every header of the case, not just to the first.
    std::vector<std::filesystem::path> shards;
    Code code;
    std::string detail;
  };
  // One byte over the limit of 128. The label cases also list a second file, because a lone label
  // would be named "model" and its own text would not be tested.
  const std::string long_label(129, 'a');
  const std::vector<Case> cases = {
      {"an empty label among several", {".safetensors", "b.safetensors"}, {}, Code::KEY_GRAMMAR,
       "as-is component: name length 0 out of bounds"},
      {"a label over 128 bytes", {long_label + ".safetensors", "b.safetensors"}, {}, Code::KEY_GRAMMAR,
       "as-is component: name length 129 out of bounds"},
      {"only shards", {"/s/1.safetensors"}, {"/s/1.safetensors"}, Code::MISSING_FIELD, "the source has no tensor carrier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<source::CarrierInput> carriers;
    std::vector<carrier::SourceHeader> headers;
    for (const auto& f : c.files) {
      carriers.push_back({f, std::nullopt});
      // In the last case the single file lists itself as a shard. It is left out for that reason,
      // and no carrier remains.
      headers.push_back(as_is_header({"k"}, c.shards));
    }
    mvtest::expect_refusal(source::as_is_profile(carriers, headers), c.code, c.detail);
  }
}

}  // namespace
