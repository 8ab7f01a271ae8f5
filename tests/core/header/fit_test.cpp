/*
 * Checks the comparison between the tensors a package's code asks for and those a checkpoint
 * header stores. Builder assembles headers from the registry's encodings, census turns rows into
 * requirements, and fit takes both together with custody, the acceptance of encoded leaves, a
 * device and optional observations. A mismatch is an ordinary verdict with a code word and a text,
 * while an invalid header makes the call itself fail. The tables fix the verdicts, their wording
 * and which disagreement is reported first; the remaining tests cover building requirements,
 * custody words and the formatting helpers.
 */
#include "core/header/fit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/encoding/registry.hpp"
#include "tests/support/header_fixtures.hpp"

namespace morvelin_core::fit {
namespace {

using dtype::Dtype;
using err::Code;
namespace hdr = header;

// Builds headers whose tensors use the registry's own encodings, so the
// route of each tensor follows from its seed.
struct Builder {
  // Each builder keeps its own copy of the seeds, since spec_of hands out references into it. The
  // list must not change while such a reference is in use.
  std::vector<registry::Seed> seeds = registry::seeds();
  hdr::Header h;

  const spec::EncodingSpec& spec_of(std::string_view alias) const {
    for (const auto& s : seeds)
      if (s.alias == alias) return s.spec;
    // A misspelt alias is a mistake in the test, so it throws instead of building a header that
    // fails later for some unrelated reason.
    throw std::logic_error("no seed");
  }

  // A part of zero bytes of the declared size: inline up to 256 bytes, else
  // one segment.
  static hdr::Part part(Dtype d, std::vector<std::uint64_t> shape) {
    // The size is worked out before the shape is moved away below. An f32 part of [4,8] takes 4 *
    // 8 * 4 = 128 bytes and is stored inline; one of [16,32] takes 2048 and becomes a segment. The
    // result is dereferenced unchecked, so the shape must be one whose size can be computed.
    std::uint64_t n = *dtype::checked_bytes("part", shape, d);
    if (n <= hdr::kInlineCap) return mvtest::inline_part(d, std::move(shape), mvtest::Bytes(n, 0));
    return mvtest::segmented_part(d, std::move(shape), {mvtest::ref_of("segment", n)});
  }

  // A tensor of the seed `alias` on `logical`, each role stored in its
  // carrier's first dtype (the logical dtype for same-as-logical) and in
  // the relation's shape.
  Builder& add(std::string_view component, std::string key, std::string_view alias, Dtype logical,
               std::vector<std::uint64_t> shape) {
    // Refers into seeds and not into h.encodings, so it stays valid when that list grows and is
    // sorted below.
    const spec::EncodingSpec& s = spec_of(alias);
    hdr::KeyedTensor kt;
    kt.key = std::move(key);
    kt.tensor.dtype = logical;
    kt.tensor.shape = shape;
    // The tensor names its encoding by the id of the spec, which is why the spec itself must also
    // end up in the header's encodings.
    kt.tensor.encoding = s.object_id();
    std::uint64_t elements = *dtype::checked_elements("t", shape);
    // An encoding may store a tensor as several parts, one for each role, and a part's shape comes
    // from the role's relation applied to the logical shape and its element count.
    for (const auto& [name, role] : s.roles) {
      Dtype stored = logical;
      if (const auto* set = std::get_if<relation::Carrier::Set>(&role.carrier.form))
        stored = set->dtypes.front();
      kt.tensor.parts.push_back(hdr::RolePart{name, part(stored, *role.shape.eval(shape, elements))});
    }
    // Components are found by name, so calls for the same component gather in one place.
    // Components and tensors keep the order of the calls; only the encodings are sorted here.
    auto comp = std::find_if(h.components.begin(), h.components.end(),
                             [&](const auto& c) { return c.name == component; });
    if (comp == h.components.end()) {
      h.components.push_back(hdr::Component{std::string(component), {}});
      // Adding a component can move the whole list in memory, so the iterator is taken afresh
      // after the insertion.
      comp = h.components.end() - 1;
    }
    comp->tensors.push_back(std::move(kt));
    // A spec shared by several tensors is listed once. The list is sorted again by id after each
    // addition, so it doesn't depend on which tensor came first.
    if (std::none_of(h.encodings.begin(), h.encodings.end(),
                     [&](const auto& e) { return e == s; })) {
      h.encodings.push_back(s);
      std::sort(h.encodings.begin(), h.encodings.end(),
                [](const auto& a, const auto& b) { return a.object_id() < b.object_id(); });
    }
    return *this;
  }
};

// text_encoder: emb plain f32 [4,8], proj fp8-rowwise bf16 [16,32];
// unet: conv plain f16 [2,2], extra plain u8 [3]; vae: w svdq bf16 [128,64].
hdr::Header model() {
  Builder b;
  b.add("text_encoder", "emb", "plain/1", Dtype::F32, {4, 8})
      .add("text_encoder", "proj", "fp8-rowwise/1", Dtype::BF16, {16, 32})
      .add("unet", "conv", "plain/1", Dtype::F16, {2, 2})
      .add("unet", "extra", "plain/1", Dtype::U8, {3})
      .add("vae", "w", "svdq-microscale/1", Dtype::BF16, {128, 64});
  // Validating here reports a fault in the fixture itself, before it can show up as a puzzling
  // verdict in a test that uses it.
  EXPECT_TRUE(b.h.validate().has_value()) << b.h.validate().error().text();
  return b.h;
}

// The rows may come in any order, as create sorts and groups them. This is for rows meant to be
// valid; the refusal tests call create themselves.
TensorRequirements census(std::vector<RequirementRow> rows) {
  auto r = TensorRequirements::create(std::move(rows));
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return *r;
}

// Without a dtype the row asks for the shape alone, and whatever logical dtype the checkpoint has
// is accepted.
RequirementRow row(std::string c, std::string k, std::vector<std::uint64_t> d,
                   std::optional<Dtype> t = std::nullopt) {
  return RequirementRow{std::move(c), std::move(k), std::move(d), t};
}

// Looks the id up from the registry, so that the tests don't hold digests that would change with a
// spec.
std::string id_of(std::string_view alias) {
  for (const auto& s : registry::seeds())
    if (s.alias == alias) return s.spec.object_id();
  return {};
}

// Every verdict, with its text, from one header.
TEST(Fit, VerdictTable) {
  const hdr::Header h = model();
  const std::string rowwise = id_of("fp8-rowwise/1");
  const std::string svdq = id_of("svdq-microscale/1");
  // A single observation: the row-wise encoding on one card. It says nothing about other encodings
  // or devices, and the svdq row depends on that.
  auto observed = capability::CapabilityRecords::parse_observed(
      R"({"records":[{"device":"cuda.sm89","encoding":")" + rowwise +
      R"(","implementation":"k","note":""}]})");
  ASSERT_TRUE(observed.has_value());

  const auto te = row("text_encoder", "emb", {4, 8}, Dtype::F32);
  // No dtype is named here, so that the rows with proj turn on its encoding alone.
  const auto proj = row("text_encoder", "proj", {16, 32});
  const auto conv = row("unet", "conv", {2, 2});
  const auto extra = row("unet", "extra", {3}, Dtype::U8);
  struct Case {
    std::string what;
    std::vector<RequirementRow> rows;
    // Decides what becomes of a stored tensor the code didn't ask for: an extra_tensor verdict
    // under canonical custody, an entry in the ignored list under local.
    Custody custody;
    // Whether the package accepts leaves in an encoded form. If not, an encoded tensor is refused
    // before qualification on a device is considered.
    bool leaves;
    // Without a device the qualification check is skipped, and an encoded leaf fits with no
    // observation needed.
    std::optional<std::string_view> device;
    bool observe;
    Fit want;
    std::string text;
  };
  // Ok holds the ignored keys, the device, then the counts of verbatim, decoded and encoded
  // routes; te, proj, conv and extra give 3, 0 and 1. Extra tensors are sought only in components
  // the census names, so the first row fits although text_encoder and vae are stored too. In the
  // shape row the dtype is wrong as well, and shape is reported. The cpu row qualifies without
  // observations, whereas the card needs the record. The device is named in the text even when no
  // leaf is encoded.
  const std::vector<Case> table = {
      {"all plain, canonical", {conv, extra}, Custody::Canonical, false, std::nullopt, false,
       Fit(Fit::Ok{{}, std::nullopt, 2, 0, 0}),
       "fits (routes: verbatim x2, decoded_float x0, encoded_gemm x0)"},
      {"encoded leaf qualified on cpu", {te, proj, conv, extra}, Custody::Canonical, true, "cpu",
       false, Fit(Fit::Ok{{}, "cpu", 3, 0, 1}),
       "fits (routes: verbatim x3, decoded_float x0, encoded_gemm x1; encoded leaves qualified "
       "on cpu)"},
      {"a device with no encoded leaf", {conv, extra}, Custody::Local, true, "cuda.sm89", false,
       Fit(Fit::Ok{{}, "cuda.sm89", 2, 0, 0}),
       "fits (routes: verbatim x2, decoded_float x0, encoded_gemm x0; encoded leaves qualified "
       "on cuda.sm89)"},
      {"local custody ignores the extra key", {conv}, Custody::Local, false, std::nullopt, false,
       Fit(Fit::Ok{{"unet/extra"}, std::nullopt, 1, 0, 0}),
       "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x0; 1 stored key(s) ignored "
       "on local custody)"},
      {"observed record qualifies the card", {te, proj}, Custody::Canonical, true, "cuda.sm89",
       true, Fit(Fit::Ok{{}, "cuda.sm89", 1, 0, 1}),
       "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x1; encoded leaves qualified "
       "on cuda.sm89)"},
      {"observations unread without a device", {te, proj}, Custody::Canonical, true, std::nullopt,
       true, Fit(Fit::Ok{{}, std::nullopt, 1, 0, 1}),
       "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x1)"},
      {"component missing", {row("decoder", "x", {1})}, Custody::Canonical, false, std::nullopt,
       false, Fit(Fit::ComponentMissing{"decoder", {"text_encoder", "unet", "vae"}}),
       "the package constructs decoder; the checkpoint has text_encoder, unet, vae"},
      {"tensor missing", {conv, extra, row("unet", "gone", {1})}, Custody::Canonical, false,
       std::nullopt, false, Fit(Fit::TensorMissing{"unet", "gone"}),
       "unet.gone: required by code, absent from checkpoint"},
      {"shape before dtype", {row("text_encoder", "emb", {8, 4}, Dtype::BF16), proj},
       Custody::Canonical, true, std::nullopt, false,
       Fit(Fit::ShapeMismatch{"text_encoder", "emb", {8, 4}, {4, 8}}),
       "text_encoder.emb: code [8,4], checkpoint [4,8]"},
      {"dtype", {row("text_encoder", "emb", {4, 8}, Dtype::BF16), proj}, Custody::Canonical, true,
       std::nullopt, false, Fit(Fit::DtypeMismatch{"text_encoder", "emb", Dtype::BF16, Dtype::F32}),
       "text_encoder.emb: code requires logical dtype bf16, checkpoint stores f32"},
      {"extra tensor on canonical custody", {conv}, Custody::Canonical, false, std::nullopt,
       false, Fit(Fit::ExtraTensor{"unet", "extra"}),
       "unet.extra: stored but not constructed on a canonical checkpoint"},
      {"encoded leaves refused", {te, proj}, Custody::Canonical, false, std::nullopt, false,
       Fit(Fit::EncodingUnsupported{"text_encoder", "proj", rowwise}),
       "text_encoder.proj is stored fp8-rowwise/1; this package refuses encoded leaves"},
      {"encoding unqualified on the card", {te, proj}, Custody::Canonical, true, "cuda.sm89",
       false, Fit(Fit::EncodingUnqualified{rowwise, "cuda.sm89", {"cpu"}}),
       "fp8-rowwise/1 has no qualification observation on cuda.sm89 (qualified on: cpu)"},
      {"vectorless encoding never qualifies", {row("vae", "w", {128, 64})}, Custody::Canonical,
       true, "cpu", true, Fit(Fit::EncodingUnqualified{svdq, "cpu", {}}),
       "svdq-microscale/1 has no qualification observation on cpu (qualified on: nothing)"},
      // The first disagreement in census order decides: unet's extra key is
      // met before the missing "zeta" component.
      {"first disagreement wins", {conv, row("zeta", "x", {1})}, Custody::Canonical, false,
       std::nullopt, false, Fit(Fit::ExtraTensor{"unet", "extra"}),
       "unet.extra: stored but not constructed on a canonical checkpoint"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    std::optional<capability::CapabilityRecords> obs;
    // The records are passed only for rows that ask for them, so the same card can be tested with
    // and without its observation.
    if (c.observe) obs = *observed;
    auto got = fit(census(c.rows), h, c.custody, c.leaves, c.device, obs);
    // Comes out false only when the call itself fails; a mismatch still has a value, and that is
    // compared next.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // The structured verdict and its text are compared separately, so a change of wording alone
    // fails only the second check.
    EXPECT_EQ(*got, c.want) << got->text();
    EXPECT_EQ(got->text(), c.text);
  }
}

// The word depends only on which kind of verdict is held, so default-constructed ones are enough.
TEST(Fit, CodeWords) {
  const std::vector<std::pair<Fit, std::string_view>> table = {
      {Fit(Fit::Ok{}), "ok"},
      {Fit(Fit::ComponentMissing{}), "component_missing"},
      {Fit(Fit::TensorMissing{}), "tensor_missing"},
      {Fit(Fit::ShapeMismatch{}), "shape_mismatch"},
      {Fit(Fit::DtypeMismatch{}), "dtype_mismatch"},
      {Fit(Fit::ExtraTensor{}), "extra_tensor"},
      {Fit(Fit::EncodingUnsupported{}), "encoding_unsupported"},
      {Fit(Fit::EncodingUnqualified{}), "encoding_unqualified"},
  };
  for (const auto& [f, code] : table) EXPECT_EQ(f.code(), code);
}

// Neither encoding is qualified on the device asked for, so both could be reported. The one with
// the smaller id must win, whichever tensor uses it, and the expected value is computed the same
// way so that a changed spec doesn't break the test.
TEST(Fit, UnqualifiedEncodingsAreCheckedInBytewiseOrder) {
  Builder b;
  b.add("c", "a", "mxfp8/1", Dtype::F32, {4, 64}).add("c", "b", "fp8-rowwise/1", Dtype::F32, {16, 32});
  const std::string first = std::min(id_of("mxfp8/1"), id_of("fp8-rowwise/1"));
  auto got = fit(census({row("c", "a", {4, 64}), row("c", "b", {16, 32})}), b.h,
                 Custody::Canonical, true, "npu", std::nullopt);
  ASSERT_TRUE(got.has_value());
  const auto* u = std::get_if<Fit::EncodingUnqualified>(&got->v);
  ASSERT_NE(u, nullptr) << got->text();
  EXPECT_EQ(u->encoding, first);
  // No observations are passed, so cpu comes from what the registry itself vouches for.
  EXPECT_EQ(u->qualified, (std::vector<std::string>{"cpu"}));
}

// The records name zz, aa and zz again. Together with the built-in cpu the list must come out as
// aa, cpu, zz, and the device asked for, mm, is not among them. That keeps the message independent
// of the order of the records.
TEST(Fit, QualifiedDevicesAreSortedAndUnique) {
  Builder b;
  b.add("c", "a", "mxfp8/1", Dtype::F32, {4, 64});
  const std::string mx = id_of("mxfp8/1");
  auto rec = [&](std::string_view device) {
    // Doubled braces are literal ones for the formatter; the single pairs take the device and the
    // id.
    return fmt::format(R"({{"device":"{}","encoding":"{}","implementation":"i","note":""}})",
                       device, mx);
  };
  auto obs = capability::CapabilityRecords::parse_observed(
      fmt::format(R"({{"records":[{},{},{}]}})", rec("zz"), rec("aa"), rec("zz")));
  ASSERT_TRUE(obs.has_value());
  auto got = fit(census({row("c", "a", {4, 64})}), b.h, Custody::Canonical, true, "mm", *obs);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Fit(Fit::EncodingUnqualified{mx, "mm", {"aa", "cpu", "zz"}}));
  EXPECT_EQ(got->text(), "mxfp8/1 has no qualification observation on mm (qualified on: aa, cpu, zz)");
}

// The tensors are stored as z, keep, b, so the sorted result can't come from the order in the
// header. Ignored keys are written with a slash between component and key, whereas the mismatch
// texts use a dot.
TEST(Fit, IgnoredKeysAreSorted) {
  Builder b;
  b.add("u", "z", "plain/1", Dtype::U8, {1})
      .add("u", "keep", "plain/1", Dtype::U8, {1})
      .add("u", "b", "plain/1", Dtype::U8, {1});
  auto got = fit(census({row("u", "keep", {1})}), b.h, Custody::Local, false, std::nullopt,
                 std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Fit(Fit::Ok{{"u/b", "u/z"}, std::nullopt, 1, 0, 0}));
  EXPECT_EQ(got->text(),
            "fits (routes: verbatim x1, decoded_float x0, encoded_gemm x0; 2 stored key(s) "
            "ignored on local custody)");
}

TEST(Fit, AnInvalidHeaderIsRefused) {
  hdr::Header h = model();
  // [4] has the same four elements and eight bytes as the [2,2] of f16 it replaces. The sizes
  // still agree, and only the shape rule can catch the change.
  h.components[1].tensors[0].tensor.parts[0].part.shape = {4};  // conv's value role, wrong shape
  auto got = fit(census({row("unet", "conv", {2, 2})}), h, Custody::Local, false, std::nullopt,
                 std::nullopt);
  ASSERT_FALSE(got.has_value());
  // fit hands on the error of the header's own validation unchanged, so callers see the same
  // refusal either way.
  EXPECT_EQ(got.error(), h.validate().error());
}

// The rows arrive with vae first and its two keys apart. Components must come out by name and the
// tensors in each by key, with the dims and dtype still attached to the right key.
TEST(Fit, RequirementsAreSortedAndGrouped) {
  auto r = TensorRequirements::create({row("vae", "b", {1}), row("unet", "z", {2}, Dtype::F16),
                                       row("unet", "a", {3}), row("vae", "a", {4})});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->components.size(), 2u);
  EXPECT_EQ(r->components[0].name, "unet");
  EXPECT_EQ(r->components[0].tensors[0].first, "a");
  EXPECT_EQ(r->components[0].tensors[1].second,
            (TensorRequirement{{2}, std::optional<Dtype>(Dtype::F16)}));
  EXPECT_EQ(r->components[1].name, "vae");
  EXPECT_EQ(r->components[1].tensors[1].first, "b");
  // Rank 0 is a scalar requirement.
  EXPECT_TRUE(TensorRequirements::create({row("c", "s", {})}).has_value());
}

TEST(Fit, RequirementRefusals) {
  // The rows are all the same, so they are duplicates of each other too. The cap must still be
  // what is reported.
  std::vector<RequirementRow> many(100'001, row("c", "k", {1}));
  many[0].component = "bad name";  // the cap is looked at before any row
  std::vector<RequirementRow> comps;
  // One component more than allowed, each with a name of its own, so neither the duplicate rule
  // nor the tensor cap can fire first.
  for (int i = 0; i < 257; ++i) comps.push_back(row(fmt::format("c{:03}", i), "k", {1}));
  struct Case {
    std::string what;
    std::vector<RequirementRow> rows;
    Code code;
    // Empty means that only the code is compared, for the refusals whose text is not pinned here.
    std::string message;
  };
  // The rows are judged one by one in input order before duplicates are sought: a zero extent in
  // the first wins over a bad component name in the second. Duplicates are found by component and
  // key alone, even if dims or dtype differ or another row stands between them. [2^30, 2^30] asks
  // for 2^60 elements and is refused by count.
  const std::vector<Case> table = {
      {"empty", {}, Code::EMPTY_COMPONENTS, "tensor requirements are empty"},
      {"tensor cap", many, Code::COUNT_CAP, "tensor requirements exceed the tensor cap"},
      {"component grammar", {row("te xt", "k", {1})}, Code::KEY_GRAMMAR,
       "TensorRequirement.component: \"te xt\" leaves the ASCII name grammar"},
      {"component length", {row(std::string(129, 'c'), "k", {1})}, Code::KEY_GRAMMAR,
       "TensorRequirement.component: name length 129 out of bounds"},
      {"key length", {row("c", std::string(4097, 'k'), {1})}, Code::KEY_GRAMMAR,
       "TensorRequirement.key: name length 4097 out of bounds"},
      {"rank", {row("c", "k", std::vector<std::uint64_t>(33, 1))}, Code::RANK_CAP,
       "c/k: rank over cap"},
      {"zero extent", {row("c", "k", {4, 0})}, Code::ZERO_ELEMENT, ""},
      {"too many elements", {row("c", "k", {1u << 30, 1u << 30})}, Code::COUNT_CAP, ""},
      {"rows are checked in input order", {row("c", "k", {0}), row("c d", "k", {1})},
       Code::ZERO_ELEMENT, ""},
      {"duplicate", {row("c", "k", {2}), row("c", "x", {1}), row("c", "k", {1})},
       Code::DUPLICATE_KEY, "c/k appears twice in tensor requirements"},
      {"duplicate, other order", {row("c", "k", {1}), row("c", "k", {2}, Dtype::F32)},
       Code::DUPLICATE_KEY, "c/k appears twice in tensor requirements"},
      {"component cap", comps, Code::COUNT_CAP, "tensor requirements exceed the component cap"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    auto r = TensorRequirements::create(c.rows);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().detail, c.message);
    }
  }
  // Dropping one leaves 256 components, which must pass, so the limit is checked on both sides.
  comps.pop_back();
  EXPECT_TRUE(TensorRequirements::create(comps).has_value());
}

TEST(Fit, CustodyWords) {
  EXPECT_EQ(*Custody::parse("canonical"), Custody::Canonical);
  EXPECT_EQ(*Custody::parse("local"), Custody::Local);
  EXPECT_EQ(Custody(Custody::Local).word(), "local");
  // Matching is exact: no change of case, no trimming of spaces, and an empty word is no default.
  for (std::string_view word : {"Canonical", "local ", "", "LOCAL", "loc\"al"}) {
    auto r = Custody::parse(word);
    ASSERT_FALSE(r.has_value()) << word;
    EXPECT_EQ(r.error().code, Code::UNKNOWN_FIELD);
    EXPECT_EQ(r.error().detail,
              fmt::format("custody {} is outside {{canonical, local}}", err::quote(word)));
  }
  // The loop above builds its expected text with the same quoting function the code may use. This
  // line spells the escaped form out, so a fault in the quoting itself would show.
  EXPECT_EQ(Custody::parse("loc\"al").error().detail,
            "custody \"loc\\\"al\" is outside {canonical, local}");
}

TEST(Fit, DimsAndAliases) {
  EXPECT_EQ(dims(std::vector<std::uint64_t>{16, 32}), "[16,32]");
  EXPECT_EQ(dims(std::vector<std::uint64_t>{}), "[]");
  EXPECT_EQ(dims(std::vector<std::uint64_t>{7}), "[7]");
  // The digests are read by position, so the order of this list is part of what is tested; putting
  // an encoding in the middle would shift the indices below.
  auto digests = registry::platform_digests();
  EXPECT_EQ(alias_of(digests[0]), "plain/1");
  EXPECT_EQ(alias_of(digests[2]), "fp8-rowwise/1");
  EXPECT_EQ(alias_of(digests[10]), "nvfp4-w4a4/1");
  // An id the registry doesn't know comes back unchanged, so messages can still name the encoding.
  EXPECT_EQ(alias_of("sha256:" + std::string(64, '1')), "sha256:" + std::string(64, '1'));
}

}  // namespace
}  // namespace morvelin_core::fit
