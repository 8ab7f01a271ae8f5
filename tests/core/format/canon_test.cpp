#include "core/format/canon.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/format/ids.hpp"

namespace morvelin_core::canon {
namespace {

using err::Code;

constexpr std::size_t kBig = 1 << 20;

std::string nest(std::size_t n, std::string_view open, std::string_view inner,
                 std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < n; ++i) s += close;
  return s;
}

// ------------------------------------------------------------------ reader

struct Refused {
  std::string in;
  Code code;
  std::string detail;
};

TEST(CanonParse, RefusalsCarryCodeAndOffset) {
  const std::string key4097(4097, 'k');
  const std::vector<Refused> cases = {
      {"", Code::MALFORMED_JSON, "unexpected end at offset 0"},
      {"  \n", Code::MALFORMED_JSON, "unexpected end at offset 3"},
      {"[1,2,3,", Code::MALFORMED_JSON, "unexpected end at offset 7"},
      {"{\"a\":", Code::MALFORMED_JSON, "unexpected end at offset 5"},
      {"null", Code::WRONG_TYPE, "null is not admitted at offset 0"},
      {"[ null]", Code::WRONG_TYPE, "null is not admitted at offset 2"},
      {"+1", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"[1,]", Code::MALFORMED_JSON, "unexpected byte at offset 3"},
      {"{\"a\":}", Code::MALFORMED_JSON, "unexpected byte at offset 5"},
      {"x", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"'a'", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"tru", Code::MALFORMED_JSON, "bad literal at offset 0"},
      {"[fals]", Code::MALFORMED_JSON, "bad literal at offset 1"},
      {"[ trUe]", Code::MALFORMED_JSON, "bad literal at offset 2"},
      {"f", Code::MALFORMED_JSON, "bad literal at offset 0"},
      {"truex", Code::TRAILING_BYTES, "at offset 4"},
      {"[truex]", Code::MALFORMED_JSON, "expected , or ] at offset 5"},
      {"-", Code::MALFORMED_JSON, "number without digits at offset 1"},
      {"[-a]", Code::MALFORMED_JSON, "number without digits at offset 2"},
      {"1.0", Code::NON_INTEGER_NUMBER,
       "fraction/exponent: the header codec is integer-only at offset 1"},
      {"1e3", Code::NON_INTEGER_NUMBER,
       "fraction/exponent: the header codec is integer-only at offset 1"},
      {"[-12E3]", Code::NON_INTEGER_NUMBER,
       "fraction/exponent: the header codec is integer-only at offset 4"},
      {"01.5", Code::NON_INTEGER_NUMBER,
       "fraction/exponent: the header codec is integer-only at offset 2"},
      {"-0", Code::NON_INTEGER_NUMBER, "non-canonical integer spelling at offset 2"},
      {"007", Code::NON_INTEGER_NUMBER, "non-canonical integer spelling at offset 3"},
      {"[-01]", Code::NON_INTEGER_NUMBER, "non-canonical integer spelling at offset 4"},
      {"9007199254740992", Code::NUMBER_RANGE,
       "outside the interoperable integer range at offset 16"},
      {"-9007199254740992", Code::NUMBER_RANGE,
       "outside the interoperable integer range at offset 17"},
      {"-9223372036854775808", Code::NUMBER_RANGE,
       "outside the interoperable integer range at offset 20"},
      {"9223372036854775808", Code::NUMBER_RANGE, "9223372036854775808 is out of i64 range"},
      {"[-99999999999999999999]", Code::NUMBER_RANGE,
       "-99999999999999999999 is out of i64 range"},
      {"\"abc", Code::MALFORMED_JSON, "unterminated string at offset 4"},
      {"\"ab\\", Code::MALFORMED_JSON, "unterminated escape at offset 4"},
      {"\"a\\n\"", Code::NONCANONICAL_ENCODING,
       "only \\\" and \\\\ escapes are canonical here at offset 4"},
      {"\"\\/\"", Code::NONCANONICAL_ENCODING,
       "only \\\" and \\\\ escapes are canonical here at offset 3"},
      {"\"\\u0041\"", Code::NONCANONICAL_ENCODING,
       "only \\\" and \\\\ escapes are canonical here at offset 3"},
      {"\"a\xc3\xa9\"", Code::NON_ASCII_FIELD,
       "fields are printable ASCII (see canon divergence note) at offset 3"},
      {"\"a\tb\"", Code::NON_ASCII_FIELD,
       "fields are printable ASCII (see canon divergence note) at offset 3"},
      {"\"\x7f\"", Code::NON_ASCII_FIELD,
       "fields are printable ASCII (see canon divergence note) at offset 2"},
      {std::string("\"\0\"", 3), Code::NON_ASCII_FIELD,
       "fields are printable ASCII (see canon divergence note) at offset 2"},
      {"{\"k\xff\":1}", Code::NON_ASCII_FIELD,
       "fields are printable ASCII (see canon divergence note) at offset 4"},
      {"[1 2]", Code::MALFORMED_JSON, "expected , or ] at offset 3"},
      {"[1", Code::MALFORMED_JSON, "expected , or ] at offset 2"},
      {"{1:2}", Code::MALFORMED_JSON, "expected a key at offset 1"},
      {"{\"a\":1,}", Code::MALFORMED_JSON, "expected a key at offset 7"},
      {"{\"a\":1, ", Code::MALFORMED_JSON, "expected a key at offset 8"},
      {"{\"a\"", Code::MALFORMED_JSON, "expected : at offset 4"},
      {"{\"a\" 1}", Code::MALFORMED_JSON, "expected : at offset 5"},
      {"{\"a\":1", Code::MALFORMED_JSON, "expected , or } at offset 6"},
      {"{\"a\":1 \"b\":2}", Code::MALFORMED_JSON, "expected , or } at offset 7"},
      {"{\"" + key4097 + "\":1}", Code::KEY_GRAMMAR, "key over the byte cap at offset 4100"},
      {"{\"a\":1,\"a\":2}", Code::DUPLICATE_KEY, "key \"a\" appears twice"},
      {"{\"b\":1,\"a\":2,\"b\":3}", Code::DUPLICATE_KEY, "key \"b\" appears twice"},
      {"{\"q\\\"\":1,\"q\\\"\":2}", Code::DUPLICATE_KEY, "key \"q\\\"\" appears twice"},
      {"[{\"a\":1,\"a\":2},x]", Code::DUPLICATE_KEY, "key \"a\" appears twice"},
      // A duplicate is found when its object closes, so an earlier syntax
      // fault in the same object wins.
      {"{\"a\":1,\"a\":x}", Code::MALFORMED_JSON, "unexpected byte at offset 11"},
      {"[1] x", Code::TRAILING_BYTES, "at offset 4"},
      {"{\"a\":1}}", Code::TRAILING_BYTES, "at offset 7"},
      {nest(10, "[", "", "]"), Code::DEPTH_CAP,
       "nesting deeper than the fixed schema depth at offset 9"},
      // The depth position is where the value was expected, before the
      // whitespace after ":" (an array skips its own leading whitespace).
      {"[[[[[[[[{\"a\": 1}]]]]]]]]", Code::DEPTH_CAP,
       "nesting deeper than the fixed schema depth at offset 13"},
      {"[[[[[[[[[ []]]]]]]]]]", Code::DEPTH_CAP,
       "nesting deeper than the fixed schema depth at offset 10"},
      {nest(9, "{\"a\":", "1", "}"), Code::DEPTH_CAP,
       "nesting deeper than the fixed schema depth at offset 45"},
  };
  for (const auto& c : cases) {
    auto r = parse_with_depth(c.in, kBig, kStoredDepth);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().code, c.code) << c.in;
    EXPECT_EQ(r.error().detail, c.detail) << c.in;
    // The stored-document reader returns the same refusal unchanged.
    EXPECT_EQ(parse_canonical(c.in, kBig).error(), r.error()) << c.in;
  }
}

TEST(CanonParse, AcceptedInputsWriteTheirCanonicalForm) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"0", "0"},
      {"-1", "-1"},
      {"true", "true"},
      {" false ", "false"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"\"\"", "\"\""},
      {"\" ~q\\\"b\\\\\"", "\" ~q\\\"b\\\\\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{\t}", "{}"},
      {"[[],{}]", "[[],{}]"},
      {"\r\n {\"b\" : 1 ,\n\"a\":[true,false, -5]}\t", "{\"a\":[true,false,-5],\"b\":1}"},
      // Bytewise key order: "" < "A" < "a" < "ab" < "b".
      {"{\"b\":1,\"ab\":2,\"a\":3,\"A\":4,\"\":5}", "{\"\":5,\"A\":4,\"a\":3,\"ab\":2,\"b\":1}"},
      {"{\"z\":{\"y\":1,\"x\":2},\"a\":[{\"d\":0,\"c\":0}]}",
       "{\"a\":[{\"c\":0,\"d\":0}],\"z\":{\"x\":2,\"y\":1}}"},
  };
  for (const auto& c : cases) {
    auto v = parse_with_depth(c.in, kBig, kStoredDepth);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text();
    EXPECT_EQ(write(*v), c.out) << c.in;
    // The canonical form is a fixed point: it passes the stored-document
    // reader and yields the same value.
    auto again = parse_canonical(c.out, kBig);
    ASSERT_TRUE(again.has_value()) << c.out << ": " << again.error().text();
    EXPECT_EQ(*again, *v);
  }
}

TEST(CanonParse, StoredReaderRefusesNonCanonicalBytes) {
  const std::string msg = "stored bytes are not the canonical encoding of their own content";
  for (std::string in : {"{\"b\":1,\"a\":2}", "[1, 2]", "1 ", "\n1", "{\"a\" :1}", "{ }",
                         "{\"a\":{\"c\":1,\"b\":2}}"}) {
    EXPECT_TRUE(parse_with_depth(in, kBig, kStoredDepth).has_value()) << in;
    auto r = parse_canonical(in, kBig);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().code, Code::NONCANONICAL_ENCODING);
    EXPECT_EQ(r.error().detail, msg);
  }
  EXPECT_TRUE(parse_canonical("{\"a\":2,\"b\":1}", kBig).has_value());
  EXPECT_EQ(parse_canonical("1x", kBig).error().code, Code::TRAILING_BYTES);
}

// `parse` is the tolerant reader at the stored documents' depth: it takes
// what `parse_canonical` refuses only for its form, and nothing deeper.
TEST(CanonParse, ParseToleratesFormButKeepsTheStoredDepth) {
  struct Case {
    std::string in;
    std::size_t cap;
    std::optional<Code> refused;
  } cases[] = {
      {"{\"b\":1, \"a\":[2]}\n", kBig, std::nullopt},
      {nest(9, "[", "", "]"), kBig, std::nullopt},
      {nest(9, "[", "1", "]"), kBig, Code::DEPTH_CAP},
      {"1 x", kBig, Code::TRAILING_BYTES},
      {"[1,2]", 4, Code::SIZE_CAP},
  };
  for (const Case& c : cases) {
    auto r = parse(c.in, c.cap);
    EXPECT_EQ(r, parse_with_depth(c.in, c.cap, kStoredDepth)) << c.in;
    EXPECT_EQ(r ? std::nullopt : std::optional<Code>(r.error().code), c.refused) << c.in;
  }
  EXPECT_EQ(write(*parse("{\"b\":1, \"a\":[2]}\n", kBig)), "{\"a\":[2],\"b\":1}");
}

TEST(CanonParse, DepthCap) {
  // The top value is depth 0: nine nested containers reach depth 8.
  EXPECT_TRUE(parse_canonical(nest(9, "[", "", "]"), kBig).has_value());
  EXPECT_TRUE(parse_canonical(nest(8, "{\"a\":", "[]", "}"), kBig).has_value());
  EXPECT_TRUE(parse_canonical(nest(8, "[", "1", "]"), kBig).has_value());
  EXPECT_EQ(parse_canonical(nest(9, "[", "1", "]"), kBig).error().code, Code::DEPTH_CAP);
  // A caller's larger cap admits deeper values.
  EXPECT_TRUE(parse_with_depth(nest(17, "[", "", "]"), kBig, 16).has_value());
  EXPECT_EQ(parse_with_depth(nest(18, "[", "", "]"), kBig, 16).error().detail,
            "nesting deeper than the fixed schema depth at offset 17");
  // Depth counts values: an empty container adds none below itself.
  EXPECT_TRUE(parse_with_depth("[]", kBig, 0).has_value());
  EXPECT_TRUE(parse_with_depth("7", kBig, 0).has_value());
  EXPECT_EQ(parse_with_depth("[7]", kBig, 0).error().detail,
            "nesting deeper than the fixed schema depth at offset 1");
}

TEST(CanonParse, KeyCap) {
  const std::string k4096(4096, 'k');
  auto v = parse_canonical("{\"" + k4096 + "\":1}", kBig);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->if_obj()->front().key, k4096);
  // Escapes count once: 4095 plain bytes and one escaped quote are 4096.
  std::string escaped = "{\"" + std::string(4095, 'k') + "\\\"\":1}";
  EXPECT_TRUE(parse_canonical(escaped, kBig).has_value());
  // A string value is not a key and has no such cap.
  EXPECT_TRUE(parse_canonical("\"" + std::string(10000, 'v') + "\"", kBig).has_value());
  // An over-long key that is also malformed reports the first failing byte.
  auto bad = parse_canonical("{\"" + std::string(5000, 'k') + "\x01\":1}", kBig);
  EXPECT_EQ(bad.error().detail,
            "fields are printable ASCII (see canon divergence note) at offset 5003");
}

TEST(CanonParse, ByteCapIsCheckedBeforeParsing) {
  EXPECT_TRUE(parse_with_depth("[1]", 3, kStoredDepth).has_value());
  EXPECT_TRUE(parse_canonical("[1]", 3).has_value());
  auto r = parse_with_depth("[1]", 2, kStoredDepth);
  EXPECT_EQ(r.error().code, Code::SIZE_CAP);
  EXPECT_EQ(r.error().detail, "3 bytes exceeds cap 2");
  // Garbage over the cap is refused for its size, not its syntax.
  EXPECT_EQ(parse_canonical("nope", 3).error().detail, "4 bytes exceeds cap 3");
  EXPECT_EQ(parse_canonical("", 0).error().code, Code::MALFORMED_JSON);
}

TEST(CanonParse, IntegerRangeRoundTrips) {
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{10},
                         std::int64_t{1} << 32, kMaxInt, -kMaxInt}) {
    std::string text = write(Value::integer(n));
    EXPECT_EQ(text, std::to_string(n));
    auto v = parse_canonical(text, kBig);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v->if_int(), n);
  }
}

// ------------------------------------------------------------------ writer

TEST(CanonWrite, EncodingTable) {
  EXPECT_EQ(write(Value::boolean(true)), "true");
  EXPECT_EQ(write(Value::boolean(false)), "false");
  EXPECT_EQ(write(Value::integer(-42)), "-42");
  EXPECT_EQ(write(Value::str("a\"b\\c/d")), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(write(Value::arr({})), "[]");
  EXPECT_EQ(write(Value::obj({})), "{}");
  EXPECT_EQ(write(Value::arr({Value::integer(1), Value::str("x"), Value::arr({})})),
            "[1,\"x\",[]]");
  EXPECT_EQ(write(Value::obj({{"k\"", Value::integer(1)}})), "{\"k\\\"\":1}");

  std::string out = "prefix:";
  emit_str("q\"\\", out);
  EXPECT_EQ(out, "prefix:\"q\\\"\\\\\"");
  emit(Value::arr({Value::boolean(true)}), out);
  EXPECT_EQ(out, "prefix:\"q\\\"\\\\\"[true]");
}

TEST(CanonWrite, ObjSortsStablyWithoutDeduplicating) {
  Value v = Value::obj({{"b", Value::integer(1)},
                        {"a", Value::integer(2)},
                        {"b", Value::integer(3)},
                        {"B", Value::integer(4)}});
  EXPECT_EQ(write(v), "{\"B\":4,\"a\":2,\"b\":1,\"b\":3}");
  std::vector<Pair> pairs;
  std::string key = "z";
  pairs.push_back({key, Value::str("s")});
  pairs.push_back({"m", Value::arr({Value::integer(0)})});
  EXPECT_EQ(write(Value::obj(std::move(pairs))), "{\"m\":[0],\"z\":\"s\"}");

  Value::Obj members;
  members.push_back({"y", Value::integer(1)});
  members.push_back({"x", Value::integer(2)});
  members.push_back({"y", Value::integer(3)});
  EXPECT_EQ(write(Value::from_members(std::move(members))), "{\"x\":2,\"y\":1,\"y\":3}");

  std::vector<std::pair<std::string, Value>> computed;
  for (const char* k : {"y", "x", "y", "Y"}) computed.emplace_back(k, Value::integer(static_cast<int>(computed.size())));
  EXPECT_EQ(write(Value::map(std::move(computed))), "{\"Y\":3,\"x\":1,\"y\":0,\"y\":2}");
  EXPECT_EQ(write(Value::map({})), "{}");
}

TEST(CanonWrite, EncodesToMatchesWrite) {
  Value v = Value::obj({{"a", Value::arr({Value::integer(1), Value::str("x\"")})}});
  const std::string bytes = write(v);
  EXPECT_TRUE(encodes_to(v, bytes));
  EXPECT_FALSE(encodes_to(v, bytes + " "));
  EXPECT_FALSE(encodes_to(v, bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(encodes_to(v, ""));
  std::string flipped = bytes;
  flipped[5] = '2';
  EXPECT_FALSE(encodes_to(v, flipped));
}

TEST(CanonValue, KindsAndEquality) {
  const std::vector<std::pair<Value, std::string_view>> kinds = {
      {Value::boolean(true), "bool"}, {Value::integer(1), "int"}, {Value::str("1"), "string"},
      {Value::arr({}), "array"},      {Value::obj({}), "object"},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i].first.kind_name(), kinds[i].second);
    for (std::size_t j = 0; j < kinds.size(); ++j)
      EXPECT_EQ(kinds[i].first == kinds[j].first, i == j) << i << " " << j;
  }
  EXPECT_NE(Value::integer(0), Value::boolean(false));
  EXPECT_NE(Value::arr({Value::integer(1)}), Value::arr({Value::integer(1), Value::integer(1)}));
  EXPECT_NE(Value::obj({{"a", Value::integer(1)}}), Value::obj({{"b", Value::integer(1)}}));
  EXPECT_NE(Value::obj({{"a", Value::integer(1)}}), Value::obj({{"a", Value::integer(2)}}));
  EXPECT_EQ(Value::obj({{"a", Value::integer(1)}, {"b", Value::str("")}}),
            Value::obj({{"b", Value::str("")}, {"a", Value::integer(1)}}));
}

// ------------------------------------------------------------------ pretty

TEST(CanonPretty, ExactRendering) {
  Value v = *parse_canonical("{\"a\":[1,2],\"b\":{}}", kBig);
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"b\": {}\n"
            "}");
  Value deep = *parse_canonical("[{\"k\":[[]],\"q\\\"\":\"x\\\"y\"},3]", kBig);
  EXPECT_EQ(pretty(deep),
            "[\n"
            "  {\n"
            "    \"k\": [\n"
            "      []\n"
            "    ],\n"
            "    \"q\"\": \"x\\\"y\"\n"
            "  },\n"
            "  3\n"
            "]");
  EXPECT_EQ(pretty(Value::arr({Value::integer(1)}), 1), "[\n    1\n  ]");
  EXPECT_EQ(pretty(Value::str("s\\"), 3), "\"s\\\\\"");
  EXPECT_EQ(pretty(Value::obj({}), 2), "{}");
}

// ------------------------------------------------------------------ Fields

Value doc(std::string_view text) {
  auto v = parse_with_depth(text, kBig, 16);
  EXPECT_TRUE(v.has_value()) << text;
  return std::move(*v);
}

TEST(CanonFields, TakesRequiredAndOptionalMembers) {
  Value v = doc("{\"n\":7,\"name\":\"x\",\"o\":[1],\"neg\":-1}");
  auto f = Fields::open("Thing", v).value();
  EXPECT_EQ(f.ctx(), "Thing");
  EXPECT_EQ(f.req_uint("n").value(), 7u);
  EXPECT_EQ(f.req_str("name").value(), "x");
  EXPECT_EQ(f.opt("absent"), nullptr);
  const Value* o = f.opt("o");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(*o, Value::arr({Value::integer(1)}));
  // Taken members are gone: asking again is a missing field.
  EXPECT_EQ(f.req("n").error().detail, "Thing: missing \"n\"");
  EXPECT_EQ(f.opt("o"), nullptr);
  EXPECT_EQ(f.done().error().detail, "Thing: unknown field \"neg\"");
  EXPECT_EQ(f.req("neg").value()->if_int() != nullptr, true);
  EXPECT_TRUE(f.done().has_value());
  EXPECT_TRUE(f.rest().empty());
}

template <class T>
err::Result<void> drop(err::Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

TEST(CanonFields, Refusals) {
  struct Case {
    std::string in;
    std::function<err::Result<void>(Fields&)> read;
    Code code;
    std::string detail;
  };
  auto take_b_done = [](Fields& f) -> err::Result<void> {
    MV_TRY(f.req("b"));
    return f.done();
  };
  const std::vector<Case> cases = {
      {"{\"b\":1,\"c\":2}", take_b_done, Code::UNKNOWN_FIELD, "Ctx: unknown field \"c\""},
      // The first member left in key order is named, whatever was taken.
      {"{\"a\":1,\"b\":2,\"c\":3}", take_b_done, Code::UNKNOWN_FIELD, "Ctx: unknown field \"a\""},
      {"{\"a\\\"\":1,\"b\":2}", take_b_done, Code::UNKNOWN_FIELD, "Ctx: unknown field \"a\\\"\""},
      {"{\"B\":1}", take_b_done, Code::MISSING_FIELD, "Ctx: missing \"b\""},
      {"{}", [](Fields& f) { return drop(f.req_str("q\"")); },
       Code::MISSING_FIELD, "Ctx: missing \"q\\\"\""},
      {"{\"n\":-1}", [](Fields& f) { return drop(f.req_uint("n")); },
       Code::WRONG_TYPE, "Ctx.n: expected non-negative integer, got int"},
      {"{\"n\":\"1\"}", [](Fields& f) { return drop(f.req_uint("n")); },
       Code::WRONG_TYPE, "Ctx.n: expected non-negative integer, got string"},
      {"{\"n\":true}", [](Fields& f) { return drop(f.req_uint("n")); },
       Code::WRONG_TYPE, "Ctx.n: expected non-negative integer, got bool"},
      {"{\"s\":5}", [](Fields& f) { return drop(f.req_str("s")); },
       Code::WRONG_TYPE, "Ctx.s: expected string, got int"},
      {"{\"s\":{}}", [](Fields& f) { return drop(f.req_str("s")); },
       Code::WRONG_TYPE, "Ctx.s: expected string, got object"},
      {"{\"s\":[]}", [](Fields& f) { return drop(f.req_str("s")); },
       Code::WRONG_TYPE, "Ctx.s: expected string, got array"},
  };
  for (const auto& c : cases) {
    Value v = doc(c.in);
    auto f = Fields::open("Ctx", v).value();
    auto r = c.read(f);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().code, c.code) << c.in;
    EXPECT_EQ(r.error().detail, c.detail) << c.in;
  }
  Value lane = doc("{\"name\":\"x\"}");
  auto f = Fields::open("Repository.release.lane", lane).value();
  EXPECT_EQ(f.req("lane").error().detail, "Repository.release.lane: missing \"lane\"");

  Value empty_arr = doc("[]");
  auto arr = Fields::open("Manifest.entry", empty_arr);
  EXPECT_EQ(arr.error().code, Code::WRONG_TYPE);
  EXPECT_EQ(arr.error().detail, "Manifest.entry: expected object, got array");
  Value three = Value::integer(3);
  EXPECT_EQ(Fields::open("M", three).error().detail, "M: expected object, got int");
}

TEST(CanonFields, WrongKindStillRemovesTheMember) {
  Value v = doc("{\"s\":1}");
  auto f = Fields::open("Ctx", v).value();
  EXPECT_FALSE(f.req_str("s").has_value());
  EXPECT_TRUE(f.done().has_value());
}

TEST(CanonFields, DoneWrittenByNamesBothVersions) {
  Value v = doc("{\"morvelin\":\"0.4.0\",\"x\":1,\"y\":2}");
  auto f = Fields::open("CheckpointRoot", v).value();
  std::optional<std::string_view> writer;
  if (const Value* w = f.opt("morvelin")) writer = as_str("CheckpointRoot", "morvelin", *w).value();
  auto r = f.done_written_by(writer);
  EXPECT_EQ(r.error().code, Code::UNKNOWN_FIELD);
  EXPECT_EQ(r.error().detail,
            "CheckpointRoot: field \"x\" was written by Morvelin 0.4.0; this is Morvelin 0.3.84 "
            "\xE2\x80\x94 upgrade to morvelin>=0.4.0. It is refused rather than dropped because it "
            "may keep bytes alive");
  EXPECT_EQ(f.done_written_by(std::nullopt).error().detail,
            "CheckpointRoot: field \"x\" was written by a newer Morvelin; this is Morvelin 0.3.84 "
            "\xE2\x80\x94 upgrade Morvelin. It is refused rather than dropped because it may keep "
            "bytes alive");
  (void)f.req("x");
  (void)f.req("y");
  EXPECT_TRUE(f.done_written_by(std::string_view("9.9.9")).has_value());
}

TEST(CanonFields, ManyMembers) {
  // Past 64 members the taken flags leave their inline word.
  std::vector<Pair> pairs;
  std::vector<std::string> keys;
  for (int i = 0; i < 150; ++i) keys.push_back(fmt::format("k{:03}", i));
  for (int i = 0; i < 150; ++i) pairs.push_back({keys[static_cast<std::size_t>(i)], Value::integer(i)});
  Value v = Value::obj(std::move(pairs));
  auto f = Fields::open("Big", v).value();
  for (int i = 0; i < 150; i += 2) EXPECT_EQ(f.req_uint(fmt::format("k{:03}", i)).value(), static_cast<std::uint64_t>(i));
  EXPECT_EQ(f.done().error().detail, "Big: unknown field \"k001\"");
  Extra rest = f.rest();
  ASSERT_EQ(rest.members.size(), 75u);
  EXPECT_EQ(rest.members.front().key, "k001");
  EXPECT_EQ(rest.members.back().key, "k149");
  for (int i = 1; i < 150; i += 2) EXPECT_NE(f.opt(fmt::format("k{:03}", i)), nullptr);
  EXPECT_TRUE(f.done().has_value());
}

TEST(CanonFields, DuplicateKeysOfBuiltObjectsAreTakenInOrder) {
  Value v = Value::obj({{"a", Value::integer(1)}, {"a", Value::integer(2)}});
  auto f = Fields::open("Dup", v).value();
  EXPECT_EQ(f.req_uint("a").value(), 1u);
  EXPECT_EQ(f.done().error().detail, "Dup: unknown field \"a\"");
  EXPECT_EQ(f.req_uint("a").value(), 2u);
  EXPECT_TRUE(f.done().has_value());
}

TEST(CanonAccessors, KindsAndMessages) {
  const Value arr = Value::arr({Value::integer(1)});
  const Value obj = Value::obj({{"k", Value::boolean(true)}});
  const Value t = Value::str("t");
  const Value f = Value::boolean(false);
  EXPECT_EQ(as_arr("C", "f", arr).value().size(), 1u);
  EXPECT_EQ(as_obj("C", "f", obj).value().front().key, "k");
  EXPECT_EQ(as_str("C", "f", t).value(), "t");
  EXPECT_EQ(as_uint("C", "f", Value::integer(kMaxInt)).value(), static_cast<std::uint64_t>(kMaxInt));
  EXPECT_EQ(as_uint("C", "f", Value::integer(0)).value(), 0u);

  struct Case {
    err::Refusal got;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {as_arr("C.d", "f", t).error(), "C.d.f: expected array, got string"},
      {as_obj("C", "f", arr).error(), "C.f: expected object, got array"},
      {as_str("C", "f", f).error(), "C.f: expected string, got bool"},
      {as_uint("C", "f", Value::integer(-5)).error(), "C.f: expected non-negative integer, got int"},
      {as_uint("C", "f", obj).error(), "C.f: expected non-negative integer, got object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.code, Code::WRONG_TYPE);
    EXPECT_EQ(c.got.detail, c.detail);
  }
}

// ------------------------------------------------------------------ Extra

const std::string kD1(64, 'a');
const std::string kD2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(CanonExtra, RestAndObjWithWriteKeptFieldsBack) {
  const std::string stored =
      "{\"a\":1,\"future\":{\"list\":[true]},\"z\":\"q\"}";
  Value v = *parse_canonical(stored, kBig);
  auto f = Fields::open("Doc", v).value();
  std::uint64_t a = f.req_uint("a").value();
  Extra extra = f.rest();
  ASSERT_EQ(extra.members.size(), 2u);
  EXPECT_EQ(extra.members[0].key, "future");
  EXPECT_EQ(extra.members[1].key, "z");
  Value back = Value::obj_with({{"a", Value::integer(static_cast<std::int64_t>(a))}}, extra);
  EXPECT_EQ(write(back), stored);

  // With nothing kept, obj_with is obj.
  Value v2 = doc("{\"a\":1}");
  auto f2 = Fields::open("Doc", v2).value();
  (void)f2.req("a");
  Extra none = f2.rest();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(Value::obj_with({{"b", Value::integer(2)}, {"a", Value::integer(1)}}, none),
            Value::obj({{"b", Value::integer(2)}, {"a", Value::integer(1)}}));
  std::vector<Pair> pairs;
  pairs.push_back({"m", Value::integer(0)});
  EXPECT_EQ(write(Value::obj_with(std::move(pairs), extra)),
            "{\"future\":{\"list\":[true]},\"m\":0,\"z\":\"q\"}");
}

std::vector<ids::ObjectRef> refs_of(const std::string& kept_object) {
  Value v = doc(kept_object);
  auto f = Fields::open("Doc", v).value();
  return f.rest().refs();
}

TEST(CanonExtra, ReferenceWalk) {
  using R = ids::ObjectRef;
  const std::string ref1 = "{\"length\":5,\"note\":\"n\",\"sha256\":\"" + kD1 + "\"}";
  const std::string ref2 = "{\"length\":0,\"sha256\":\"" + kD2 + "\"}";
  struct Case {
    std::string kept;
    std::vector<R> want;
  };
  const std::vector<Case> cases = {
      {"{\"x\":{\"inner\":" + ref1 + "}}", {R{kD1, 5}}},
      {"{\"x\":{\"length\":-1,\"sha256\":\"" + kD1 + "\"}}", {}},
      {"{\"x\":{\"length\":5,\"sha256\":\"" + std::string(64, 'A') + "\"}}", {}},
      {"{\"x\":{\"length\":5,\"sha256\":\"" + kD1.substr(1) + "\"}}", {}},
      {"{\"x\":{\"length\":\"5\",\"sha256\":\"" + kD1 + "\"}}", {}},
      {"{\"x\":{\"length\":5,\"sha256\":7}}", {}},
      {"{\"x\":{\"sha256\":\"" + kD1 + "\"}}", {}},
      {"{\"x\":[" + ref1 + "," + ref2 + "]}", {R{kD1, 5}, R{kD2, 0}}},
      // Members in key order, each walked in turn; duplicates kept.
      {"{\"b\":" + ref2 + ",\"a\":[[" + ref1 + "]],\"c\":" + ref2 + "}",
       {R{kD1, 5}, R{kD2, 0}, R{kD2, 0}}},
      // A reference-like object is itself walked: its own reference first.
      {"{\"x\":{\"length\":1,\"sha256\":\"" + kD2 + "\",\"z\":" + ref1 + "}}",
       {R{kD2, 1}, R{kD1, 5}}},
      // Kept keys play no part; scalars hold nothing.
      {"{\"length\":3,\"sha256\":\"" + kD1 + "\",\"s\":\"" + kD1 + "\"}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(refs_of(c.kept), c.want) << c.kept;

  // Objects built by code may repeat a key: the first member of the right
  // kind counts.
  Extra built;
  built.members.push_back(
      {"k", Value::obj({{"sha256", Value::integer(1)},
                        {"sha256", Value::str(kD1)},
                        {"length", Value::str("x")},
                        {"length", Value::integer(9)}})});
  EXPECT_EQ(built.refs(), (std::vector<R>{R{kD1, 9}}));
}

}  // namespace
}  // namespace morvelin_core::canon
