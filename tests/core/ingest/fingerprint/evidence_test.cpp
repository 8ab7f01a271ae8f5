// Carrier evidence stamps, quantisation marker payloads and the exact
// member list of reviewed source profiles.
#include <gtest/gtest.h>

#include "core/ingest/fingerprint/evidence.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fpr = morvelin_core::ingest::fingerprint;
namespace carrier = morvelin_core::ingest::carrier;
using morvelin_core::err::Code;
using mvtest::expect_refusal;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Evidence keys are copied out of the header metadata as sorted pairs, unless the metadata
// declares a bitsandbytes state, which refuses the whole header.
TEST(CarrierEvidence, StampsAndTheBitsandbytesRefusal) {
  // Both refusing rows expect this one text, so a header that uses the bnb_ key is also reported
  // under quantization_config.
  const std::string bnb_text =
      "__metadata__.quantization_config: bitsandbytes quant state. No reader of it exists, by decision "
      "\u2014 the remedy is the fp16/bf16 base checkpoint through this same door, then the quantize lane as a priced "
      "job. No bnb state is decoded to reach this verdict.";
  struct Case {
    std::string name;
    Pairs metadata;
    std::optional<Pairs> expected;  // nothing: the bnb refusal
  };
  // A value can be left out for its key or for its content: the 200-character architecture and the
  // mode with a tab in it are dropped without an error, and the other stamps survive. A
  // quantization_config that does not mention bitsandbytes is neither stamped nor refused.
  const std::vector<Case> cases = {
      {"long and private values left out",
       {{"format", "pt"}, {"modelspec.architecture", std::string(200, 'a')}, {"private", "x"}},
       Pairs{{"format", "pt"}}},
      {"sorted by key, non-printable left out",
       {{"scaled_fp8", "e4m3"}, {"format", "pt"}, {"ss_h3_training_mode", "lo\tra"}, {"modelspec.prediction_type", "v"}},
       Pairs{{"format", "pt"}, {"modelspec.prediction_type", "v"}, {"scaled_fp8", "e4m3"}}},
      {"keys match exactly", {{"Format", "pt"}, {"format2", "pt"}}, Pairs{}},
      {"quantization_config without the words passes unseen", {{"quantization_config", "{\"quant_method\":\"fp8\"}"}},
       Pairs{}},
      {"bitsandbytes after an evidence key", {{"format", "pt"}, {"quantization_config", "bitsandbytes 4bit"}},
       std::nullopt},
      {"bnb under the bnb_ key", {{"bnb_quantization_config", "{\"bnb_4bit\":true}"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    carrier::SourceHeader h;
    h.metadata = c.metadata;
    auto r = fpr::evidence_stamps(h);
    // An empty list still counts as success: the row on exact keys expects no stamps, not a
    // refusal.
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.expected);
    } else {
      expect_refusal(r, Code::UNREGISTERED_ENCODING, bnb_text);
    }
  }
}

TEST(ComfyQuantMarkers, DecodesOrRefuses) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<fpr::ComfyQuant> expected;
    // These defaults let the accepted rows leave out the code and detail, which are compared for
    // refusals only.
    Code code = Code::WRONG_TYPE;
    std::string detail = {};
  };
  std::string padded = R"({"format":"float8_e4m3fn","full_precision_matrix_mult":true})";
  // Zero padding after the closing brace must be ignored, while the object before it is still
  // decoded in full.
  padded.append(8, '\0');
  std::string at_cap = R"({"format":"f8","pad":")";
  // The filler leaves room for the two closing characters: the prefix has 22 bytes, so 4072 x's
  // and the closing quote and brace make exactly 4096. The accepted row also shows that an unknown
  // key such as pad is tolerated.
  at_cap += std::string(4096 - at_cap.size() - 2, 'x') + "\"}";
  // The extra space in the row over the cap keeps the JSON valid, so size alone causes that
  // refusal. A missing flag reads as false, but a flag of the wrong type is refused and not
  // converted. The name of 129 bytes is one past the longest allowed.
  const std::vector<Case> cases = {
      {"zero bytes after the object", padded, fpr::ComfyQuant{"float8_e4m3fn", true}},
      {"flag absent is false", R"({"format":"int8"})", fpr::ComfyQuant{"int8", false}},
      {"exactly at the cap", at_cap, fpr::ComfyQuant{"f8", false}},
      {"one byte over the cap", at_cap + " ", std::nullopt, Code::SIZE_CAP, "m.comfy_quant: marker payload 4097 B over the text cap"},
      {"an array", "[1]", std::nullopt, Code::WRONG_TYPE, "m.comfy_quant: marker payload is not a JSON object"},
      {"an empty object", "{}", std::nullopt, Code::MISSING_FIELD,
       "m.comfy_quant: marker carries no `format` \u2014 nothing decodable into a role"},
      {"format a number", R"({"format":1})", std::nullopt, Code::WRONG_TYPE, "m.comfy_quant: marker `format` is not a string"},
      {"flag a string", R"({"format":"a","full_precision_matrix_mult":"true"})", std::nullopt, Code::WRONG_TYPE,
       "m.comfy_quant: full_precision_matrix_mult is not a bool"},
      {"format with a space", R"({"format":"a b"})", std::nullopt, Code::KEY_GRAMMAR,
       "comfy_quant.format: \"a b\" leaves the ASCII name grammar"},
      {"format over 128 bytes", fmt::format(R"({{"format":"{}"}})", std::string(129, 'f')), std::nullopt,
       Code::KEY_GRAMMAR, "comfy_quant.format: name length 129 out of bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed along with the pointer, so the trailing zero bytes reach the decoder
    // instead of ending the payload early.
    auto r = fpr::decode_comfy_quant(
        "m.comfy_quant", {reinterpret_cast<const std::uint8_t*>(c.payload.data()), c.payload.size()});
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.expected);
    } else {
      expect_refusal(r, c.code, c.detail);
    }
  }
}

TEST(ExactSourceMembers, ListsExactMembersOrRefuses) {
  // The second argument is the exact member path and the third a member prefix; leaving both empty
  // builds a component bound to no file.
  auto member = [](std::string c, std::optional<std::string> m, std::optional<std::string> p = std::nullopt) {
    return fpr::SourceProfileComponent{std::move(c), "plain/1", {}, std::move(m), std::move(p)};
  };
  fpr::FingerprintRegistry reg;
  reg.merge_source_profile({"diffusers", {member("unet", "unet/m.safetensors"), member("vae", "vae/m.safetensors")}, true});
  // Both components live in one file, so the expected list names sd.safetensors once, not once per
  // component.
  reg.merge_source_profile({"single", {member("unet", "sd.safetensors"), member("vae", "sd.safetensors")}, true});
  reg.merge_source_profile({"prefixed", {member("unet", std::nullopt, "checkpoints/")}, true});
  reg.merge_source_profile({"unbound", {member("unet", std::nullopt)}, true});
  reg.merge_source_profile({"empty", {}, true});
  struct Case {
    std::vector<std::string> names;
    std::optional<std::vector<std::string>> expected;
    Code code = Code::MISSING_FIELD;
    std::string detail = {};
  };
  // An empty request and a profile without components share the code MISSING_FIELD, so the detail
  // text is what tells them apart. A prefix is refused as ambiguous because it could match several
  // files, and a component with neither path nor prefix is refused as missing.
  const std::vector<Case> cases = {
      {{"single"}, std::vector<std::string>{"sd.safetensors"}},
      {{"single", "diffusers"}, std::vector<std::string>{"sd.safetensors", "unet/m.safetensors", "vae/m.safetensors"}},
      {{}, std::nullopt, Code::MISSING_FIELD, "no source profile requested"},
      // Refused before the registry is looked at: "absent" is not in it either.
      {{"absent", "absent"}, std::nullopt, Code::DUPLICATE_KEY, "source profiles must be unique"},
      {{"absent"}, std::nullopt, Code::UNREGISTERED_FINGERPRINT, "reviewed source profile \"absent\" is absent"},
      {{"prefixed"}, std::nullopt, Code::AMBIGUOUS_CLASSIFICATION,
       "source profile \"prefixed\" component \"unet\" names member prefix \"checkpoints/\", not one exact provider member"},
      {{"unbound"}, std::nullopt, Code::MISSING_FIELD,
       "source profile \"unbound\" component \"unet\" names no exact provider member"},
      {{"empty"}, std::nullopt, Code::MISSING_FIELD, "source profiles name no exact provider members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.names, ",")));
    auto r = fpr::exact_source_members(reg, c.names);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().text();
      // Comparing whole vectors holds the order as well as the names: sd, then unet, then vae when
      // two profiles are combined.
      EXPECT_EQ(*r, *c.expected);
    } else {
      expect_refusal(r, c.code, c.detail);
    }
  }
}

}  // namespace
