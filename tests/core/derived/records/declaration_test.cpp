// Derived declarations: the strict reader, validation in refusal order,
// planned additions, and the round trip between canonical work bytes and
// the stored-text reader.
#include "core/derived/records/declaration.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/refusals.hpp"

namespace {

namespace d = morvelin_core::derived;
using morvelin_core::err::Code;
using morvelin_core::ids::ObjectRef;
using mvtest::expect_refusal;

// Well-formed digests, a lowercase `sha256:` prefix and 64 hex digits, made only to meet the
// grammar; no store is opened in these tests.
const std::string kEnc = "sha256:" + std::string(64, 'e');
const std::string kFp = "sha256:" + std::string(64, 'f');

// The dtype result is dereferenced unchecked, so `dt` must be a name that parses. With the default
// "u8" one element is one byte, so a shape's product is also the part's byte count.
d::PartDeclaration part(std::string role, std::vector<std::uint64_t> shape, const char* dt = "u8") {
  d::PartDeclaration p;
  p.role = std::move(role);
  p.shape = std::move(shape);
  p.dtype = *morvelin_core::dtype::Dtype::parse(dt);
  return p;
}

// The logical shape stays {4} whatever parts are passed. Tests that resize a part leave it alone,
// so the part shapes here need not multiply out to the logical shape.
d::TensorDeclaration tensor(std::string key, std::vector<d::PartDeclaration> parts) {
  d::TensorDeclaration t;
  t.key = std::move(key);
  t.shape = {4};
  t.dtype = *morvelin_core::dtype::Dtype::parse("u8");
  t.encoding = kEnc;
  t.parts = std::move(parts);
  return t;
}

// A valid declaration: one source "base" whose component "unet" is copied
// with one key dropped and one tensor added, plus one created component
// with a grafted part, and one config of each kind.
d::Declaration valid() {
  // Tests change this value by index: components[0] is the copied "unet", components[1] the
  // created "extra", configs[0] the added "zeta" and configs[1] the copied "alpha". Reordering
  // anything here shifts what those changes hit.
  d::Declaration x;
  x.sources = {{"base", ObjectRef{std::string(64, 'a'), 120}}};
  d::ComponentDeclaration unet;
  unet.name = "unet";
  unet.source = "base";
  unet.source_component = "unet";
  // Out of order here, as are the configs below, so that a passing validation can be seen to sort
  // them.
  unet.drop = {"w.z", "w.a"};
  unet.add = {tensor("w.new", {part("data", {4})})};
  d::ComponentDeclaration extra;
  extra.name = "extra";
  auto grafted = part("data", {4});
  // A graft takes its data from a source, so it costs nothing against the grant. Its role must
  // equal the source part's role, here "data" on both sides.
  grafted.source = d::PartSource{"base", "unet", "w.a", "data"};
  extra.add = {tensor("g", {grafted})};
  x.components = {unet, extra};
  x.configs = {{"zeta", d::ConfigDeclaration::Kind::Add, {}, {}},
               {"alpha", d::ConfigDeclaration::Kind::Copy, "base", "config"}};
  // One row for each added tensor, as component then key. "unet" comes before "extra", which is
  // not sorted order, and the round-trip test relies on that.
  x.order = {{"unet", "w.new"}, {"extra", "g"}};
  x.work_fingerprint = kFp;
  // Ample for this declaration: only w.new's 4 bytes are new, which is why the "grant" case below
  // is refused at 3.
  x.max_new_bytes = 1000;
  return x;
}

// Each case starts from a fresh valid declaration and makes one change. Where that change breaks
// several rules, the expected detail pins which check answers first.
TEST(DerivedDeclaration, ValidationRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(d::Declaration&)> change;
    Code code;
    std::string detail;
  };
  // Clearing the components, for example, also leaves order rows that name nothing, yet the count
  // is what is refused. Likewise the oversized companion files far exceed the grant of 1000, but
  // the size cap is reported, not the quota.
  const std::vector<Case> cases = {
      {"fingerprint", [](auto& x) { x.work_fingerprint = "sha1:x"; }, Code::MALFORMED_DIGEST,
       "producer work fingerprint: \"sha1:x\" lacks the lowercase `sha256:` prefix"},
      {"no components", [](auto& x) { x.components.clear(); }, Code::EMPTY_COMPONENTS,
       "target components count 0 out of bounds"},
      {"257 components",
       [](auto& x) {
         // Copied by value because push_back may reallocate the vector and would leave a reference
         // dangling. Two existing components plus 255 copies make 257, and the names c0 to c254
         // keep the duplicate check out of the way.
         auto c = x.components[1];
         for (int i = 0; i < 255; ++i) {
           c.name = fmt::format("c{}", i);
           x.components.push_back(c);
         }
       },
       Code::EMPTY_COMPONENTS, "target components count 257 out of bounds"},
      {"grant range", [](auto& x) { x.max_new_bytes = 9'007'199'254'740'992ull; }, Code::NUMBER_RANGE,
       "max_new_bytes is outside the canonical integer range"},
      {"17 files",
       [](auto& x) {
         // One byte each, so the count of 17 is over its cap while the sizes stay far below
         // theirs.
         for (int i = 0; i < 17; ++i) x.files.emplace_back(fmt::format("f{}", i), std::vector<std::uint8_t>{1});
       },
       Code::COUNT_CAP, "at most 16 companion files may be declared"},
      {"512 KiB + 1",
       [](auto& x) {
         // 16 files of 32,768 bytes are exactly 524,288, the total cap. The extra byte goes into
         // one file, which at 32,769 is still under the 64 KiB limit for a single file, so only
         // the total can refuse.
         for (int i = 0; i < 16; ++i) x.files.emplace_back(fmt::format("f{}", i), std::vector<std::uint8_t>(32768));
         x.files[3].second.push_back(0);
       },
       Code::SIZE_CAP, "companion files exceed 512 KiB in total"},
      {"file 64 KiB + 1", [](auto& x) { x.files.emplace_back("big", std::vector<std::uint8_t>(65537)); },
       Code::SIZE_CAP, "companion file exceeds 64 KiB"},
      {"file named like the header", [](auto& x) { x.files.emplace_back("model.vasktensors", std::vector<std::uint8_t>{}); },
       Code::PATH_ILLEGAL, "companion paths collide with checkpoint or other files"},
      {"object traverses file",
       [](auto& x) {
         // "x" would have to be both a file and a directory. The pair spans `files` and `objects`,
         // so the path check has to look at both lists together.
         x.files.emplace_back("x", std::vector<std::uint8_t>{1});
         x.objects.emplace_back("x/y", ObjectRef{std::string(64, 'b'), 3});
       },
       Code::PATH_ILLEGAL, "companion path traverses another file"},
      {"alias grammar", [](auto& x) { x.sources[0].alias = "a b"; }, Code::KEY_GRAMMAR,
       "source alias: \"a b\" leaves the ASCII name grammar"},
      {"zero manifest", [](auto& x) { x.sources[0].manifest.length = 0; }, Code::ZERO_ELEMENT,
       "source manifest length is zero"},
      {"alias twice", [](auto& x) { x.sources.push_back(x.sources[0]); }, Code::DUPLICATE_KEY,
       "source alias \"base\" appears twice"},
      {"half source", [](auto& x) { x.components[0].source_component.reset(); }, Code::MISSING_FIELD,
       "target \"unet\" must declare source and source_component together"},
      {"created with drops", [](auto& x) { x.components[1].drop = {"k"}; }, Code::MISSING_COMPONENT,
       "created target \"extra\" has drop keys but no source component"},
      {"created empty", [](auto& x) { x.components[1].add.clear(); }, Code::EMPTY_COMPONENTS,
       "created target \"extra\" declares no tensors"},
      {"undeclared alias", [](auto& x) { x.components[0].source = "other"; }, Code::ROOT_ABSENT,
       "target \"unet\" selects undeclared source alias \"other\""},
      {"drop twice", [](auto& x) { x.components[0].drop.push_back("w.a"); }, Code::DUPLICATE_KEY,
       "target \"unet\" drops \"w.a\" twice"},
      {"17 parts",
       [](auto& x) {
         // The tensor already has its "data" part, so 16 more make 17. The roles r0 to r15 differ,
         // which leaves the count as the only fault.
         for (int i = 0; i < 16; ++i) x.components[0].add[0].parts.push_back(part(fmt::format("r{}", i), {1}));
       },
       Code::COUNT_CAP, "unet/w.new declares 17 parts out of bounds"},
      {"graft role", [](auto& x) { x.components[1].add[0].parts[0].source->role = "scale"; },
       Code::TRANSACTION_CONFLICT, "grafted part must preserve its encoding role"},
      {"graft alias", [](auto& x) { x.components[1].add[0].parts[0].source->source = "nope"; }, Code::ROOT_ABSENT,
       "part selects undeclared source alias"},
      {"zero extent", [](auto& x) { x.components[0].add[0].parts[0].shape = {0}; }, Code::ZERO_ELEMENT,
       "unet/w.new#data: zero-element shape [0]"},
      {"role twice", [](auto& x) { x.components[0].add[0].parts.push_back(part("data", {2})); }, Code::DUPLICATE_KEY,
       "unet/w.new declares role \"data\" twice"},
      {"key twice", [](auto& x) { x.components[0].add.push_back(x.components[0].add[0]); }, Code::DUPLICATE_KEY,
       "target \"unet\" adds key \"w.new\" twice"},
      {"component twice",
       [](auto& x) {
         x.components.push_back(x.components[1]);
       },
       Code::DUPLICATE_KEY, "target component \"extra\" appears twice"},
      {"config alias", [](auto& x) { x.configs[1].source = "x"; }, Code::ROOT_ABSENT,
       "config selects undeclared source alias \"x\""},
      {"config twice", [](auto& x) { x.configs.push_back(x.configs[0]); }, Code::DUPLICATE_KEY,
       "target config \"zeta\" appears twice"},
      {"unused alias", [](auto& x) { x.sources.push_back({"spare", ObjectRef{std::string(64, 'c'), 9}}); },
       Code::UNKNOWN_FIELD, "source alias \"spare\" is unused; the exact source set is closed and minimal"},
      {"grant", [](auto& x) { x.max_new_bytes = 3; }, Code::QUOTA_EXHAUSTED,
       "closed additions require 4 bytes, output grant admits 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = valid();
    c.change(x);
    // The whole detail text is compared along with the code, so rewording a message in the
    // validator means changing its row here.
    expect_refusal(x.normalize_and_validate(), c.code, c.detail);
  }
  auto x = valid();
  // Validation normalises `x` in place, and the checks below read the sorted result from the same
  // object. The second call runs only if the assertion fails, since gtest evaluates the streamed
  // message only then.
  ASSERT_TRUE(x.normalize_and_validate()) << x.normalize_and_validate().error().text();
  EXPECT_EQ(x.components[0].drop, (std::vector<std::string>{"w.a", "w.z"}));
  EXPECT_EQ(x.configs[0].name, "alpha");
}

// The pairs are new bytes, then segments. Up to 256 bytes a part stays inline and needs no
// segment; 257 bytes need one. A segment holds at most 64 MiB, so 67,108,864 bytes fit in one and
// a single byte more needs two.
TEST(DerivedDeclaration, PlannedAdditionsCountInlineAndSegments) {
  struct Case {
    std::vector<std::uint64_t> shape;
    d::Planned planned;
  };
  const std::vector<Case> cases = {
      {{256}, {256, 0}},
      {{257}, {257, 1}},
      {{67'108'864}, {67'108'864, 1}},
      {{67'108'865}, {67'108'865, 2}},
  };
  for (const auto& c : cases) {
    auto x = valid();
    x.components[0].add[0].parts[0].shape = c.shape;
    // Raised from 1000 so that the 64 MiB shapes are not refused for exceeding the grant.
    x.max_new_bytes = 1ull << 40;
    EXPECT_EQ(*x.planned_additions(), c.planned) << c.shape[0];
  }
  // Only grafted parts and companion objects: nothing new, a grant of 0 passes.
  auto x = valid();
  // Dropping "unet" removes the only part with new bytes. The order list keeps its row for
  // unet/w.new, and validation is still expected to pass. "base" remains in use through the graft
  // and the copied config, so it does not count as an unused alias.
  x.components.erase(x.components.begin());
  x.configs.erase(x.configs.begin());
  x.objects.emplace_back("readme", ObjectRef{std::string(64, 'b'), 3});
  x.max_new_bytes = 0;
  EXPECT_TRUE(x.normalize_and_validate());
  // 16 files of 32 KiB: exactly the total cap.
  auto y = valid();
  for (int i = 0; i < 16; ++i) y.files.emplace_back(fmt::format("f{:02}", i), std::vector<std::uint8_t>(32768, 7));
  // The 1000 byte grant would not cover these files; 1,048,576 does.
  y.max_new_bytes = 1 << 20;
  ASSERT_TRUE(y.normalize_and_validate());
  // The 4 bytes are w.new, stored inline. Each file is above 256 bytes and takes one segment,
  // giving 16. The files all hold the same bytes, yet each is counted: the plan does not merge
  // equal content.
  EXPECT_EQ(*y.planned_additions(), (d::Planned{524'288 + 4, 16}));
}

TEST(DerivedDeclaration, WorkBytesRoundTripThroughStoredText) {
  auto x = valid();
  x.files.emplace_back("notes/readme.md", std::vector<std::uint8_t>{'h', 'i'});
  auto bytes = x.canonical_work_bytes();
  ASSERT_TRUE(bytes) << bytes.error().text();
  auto back = d::Declaration::parse_text(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the re-encoded bytes covers whatever the encoding holds, without comparing the two
  // declarations member by member.
  auto again = back->canonical_work_bytes();
  EXPECT_EQ(*again, *bytes);
  // The order rows are kept, never sorted: another order is other work.
  auto swapped = valid();
  // Both declarations carry the same companion file, so the swapped order rows are the only
  // difference between the two encodings.
  swapped.files = x.files;
  std::swap(swapped.order[0], swapped.order[1]);
  EXPECT_NE(*swapped.canonical_work_bytes(), *bytes);
  EXPECT_NE(bytes->find("[[\"unet\",\"w.new\"],[\"extra\",\"g\"]]"), std::string::npos);

  // Stored text that is not exactly the normalised form.
  const std::string plain = *valid().canonical_work_bytes();
  // Both texts describe the same work as `plain` but spell it differently. Accepting them would
  // give one piece of work two byte forms, so the reader must refuse text that normalising would
  // change.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"empty files", [&] {
         auto s = plain;
         // The member goes before "max_new_bytes" to keep the keys sorted, so the refusal comes
         // from the needless empty member and not from key order.
         s.insert(s.find("\"max_new_bytes\""), "\"files\":{},");
         return s;
       }()},
      {"unsorted drop", [&] {
         auto s = plain;
         // 13 is the length of the matched array text, so exactly the two keys swap places.
         s.replace(s.find("[\"w.a\",\"w.z\"]"), 13, "[\"w.z\",\"w.a\"]");
         return s;
       }()},
  };
  for (const auto& [name, text] : stored) {
    SCOPED_TRACE(name);
    expect_refusal(d::Declaration::parse_text(text), Code::NONCANONICAL_ENCODING,
                   "derived declaration is not in normalized canonical order");
  }
}

// These rules are checked through canonical_work_bytes: encoding work needs a fingerprint and a
// non-empty construction order whose names fit the grammar and whose rows do not repeat.
TEST(DerivedDeclaration, WorkRules) {
  struct Case {
    const char* name;
    std::function<void(d::Declaration&)> change;
    Code code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no fingerprint", [](auto& x) { x.work_fingerprint.reset(); }, Code::MISSING_FIELD,
       "derived work requires an explicit producer fingerprint"},
      {"no order", [](auto& x) { x.order.clear(); }, Code::CONSTRUCTION_ORDER_REQUIRED,
       "derived artifact declaration has no construction traversal"},
      {"order grammar", [](auto& x) { x.order[0].first = "a b"; }, Code::KEY_GRAMMAR,
       "construction-order component: \"a b\" leaves the ASCII name grammar"},
      {"order repeat", [](auto& x) { x.order.push_back(x.order[0]); }, Code::DUPLICATE_KEY,
       "construction order repeats unet/w.new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = valid();
    c.change(x);
    ASSERT_TRUE(valid().normalize_and_validate());
    expect_refusal(x.canonical_work_bytes(), c.code, c.detail);
  }
}

TEST(DerivedDeclaration, ReaderRefusesWrongDocuments) {
  auto base = *valid().canonical_work_bytes();
  // Replaces the first match only. If valid() changes and the text is no longer found, EXPECT_NE
  // names it, and then replace throws std::out_of_range because `at` is npos.
  auto with = [&](std::string_view from, std::string_view to) {
    auto s = base;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // The shape edits include the following "parts" key so that they hit a tensor's logical shape
  // and not the shape of a part. In the last row "zz" stands before "max_new_bytes", which breaks
  // the key order, so the text is refused as noncanonical before the name matters.
  const std::vector<std::tuple<std::string, Code, std::string>> cases = {
      {with("[\"extra\",\"g\"]]", "[\"extra\",\"g\",\"x\"]]"), Code::WRONG_TYPE,
       "DerivedDeclaration.order[1] arity 3, expected 2"},
      {with("[\"extra\",\"g\"]]", "[\"extra\",7]]"), Code::WRONG_TYPE,
       "DerivedDeclaration.order.key: expected string, got int"},
      {with("\"kind\":\"add\"", "\"kind\":\"move\""), Code::MISSING_FIELD,
       "config \"zeta\" has an invalid kind/source combination"},
      {with("\"drop\":[\"w.a\",\"w.z\"]", "\"drop\":7"), Code::WRONG_TYPE, "component.drop: expected array, got int"},
      {with("\"shape\":[4]},\"parts\"", "\"shape\":[4,-1]},\"parts\""), Code::WRONG_TYPE,
       "DerivedDeclaration.logical.shape: expected non-negative integer, got int"},
      {with("\"shape\":[4]},\"parts\"",
            "\"shape\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]},\"parts\""),
       Code::RANK_CAP, "DerivedDeclaration.logical: rank 33 over cap"},
      {with("\"max_new_bytes\"", "\"zz\":1,\"max_new_bytes\""), Code::NONCANONICAL_ENCODING, ""},
  };
  for (const auto& [text, code, detail] : cases) {
    SCOPED_TRACE(text);
    auto r = d::Declaration::parse_text(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code) << r.error().text();
    // An empty detail means that only the code is pinned.
    if (!detail.empty()) {
      EXPECT_EQ(r.error().detail, detail);
    }
  }
  // An unknown member in canonical position is refused by name.
  auto unknown = with("\"work_fingerprint\"", "\"sourcez\":1,\"work_fingerprint\"");
  // Parsed on its own first to show that the text is canonical: "sourcez" sorts before
  // "work_fingerprint". The refusal that follows must then come from from_value.
  auto v = morvelin_core::canon::parse_canonical(unknown, d::kDocumentCap);
  ASSERT_TRUE(v) << v.error().text();
  expect_refusal(d::Declaration::from_value(*v), Code::UNKNOWN_FIELD, "DerivedDeclaration: unknown field \"sourcez\"");
  // Base64 text too long to hold a 64 KiB file is refused before decoding.
  expect_refusal(d::decode_file(std::string(87'385, 'A')), Code::SIZE_CAP, "companion file exceeds 64 KiB");
  // Four characters carry three bytes, so 87,380 of them give 65,535, and "AA==" adds one more:
  // exactly 64 KiB, which is accepted.
  EXPECT_EQ(d::decode_file(std::string(87'380, 'A') + "AA==")->size(), 65'536u);
  // The text is as long as the accepted one, 87,384 characters, but "AAA=" carries two bytes and
  // makes 65,537. The length check cannot tell them apart, so the decoded size has to be checked
  // too.
  expect_refusal(d::decode_file(std::string(87'380, 'A') + "AAA="), Code::SIZE_CAP, "companion file exceeds 64 KiB");
}

}  // namespace
