/*
 * Runs the JSON reader, the Json value type and the canonical writer against each other, mostly
 * through tables of cases. Accepted text goes through parse into a Json and out through emit, is
 * compared with an exact string and is then read again; refused text is compared by code and
 * detail, byte offset included. Number form has a second witness, a data file of doubles as
 * JavaScript prints them, which must stay in step with awkward_doubles. The reader takes a
 * narrower number range than Json::number, so large values are built directly instead of being
 * parsed.
 */
#include "core/format/jcs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/scratch.hpp"

namespace morvelin_core::jcs {
namespace {

using err::Code;

// 1,048,576 bytes, far above the length of the texts passed with it, so the size check stays out
// of the way. Tests of the cap itself pass their own limit.
constexpr std::size_t kCap = 1 << 20;

std::string emitted(const Json& v) {
  std::string out;
  emit(v, out);
  return out;
}

// A refusal comes back as ordinary text behind REFUSED, so a comparison of strings shows the
// reason when it fails and no caller dereferences a failed result. No expected output begins with
// that word, so a refusal cannot pass for a match.
std::string canonical(std::string_view text) {
  auto v = parse(text, kCap);
  if (!v) return "REFUSED " + v.error().text();
  return emitted(*v);
}

TEST(JcsParse, AcceptedTextsAreWrittenCanonically) {
  // The expected text follows the double, not the digits typed: 9007199254740991.4 becomes
  // 9007199254740991 because doubles of that size are 1 apart, and 3e-324 becomes 5e-324 because
  // it lies above half the smallest subnormal, about 2.47e-324. Values too small for a double
  // round to zero and are accepted, while values too large are refused in the table further down.
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({ "a" : { "d" : [ null ] , "c" : true } })", R"({"a":{"c":true,"d":[null]}})"},
      {"\"\"", "\"\""},
      // numbers
      {"0", "0"},
      {"-0", "0"},
      {"-0.0e5", "0"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"1E+2", "100"},
      {"0.1", "0.1"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"0.0000015", "0.0000015"},
      {"1.5e-7", "1.5e-7"},
      {"-1.5e-10", "-1.5e-10"},
      {"5e-324", "5e-324"},
      {"3e-324", "5e-324"},
      {"1e15", "1000000000000000"},
      {"123.456", "123.456"},
      {"0.5", "0.5"},
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740991.4", "9007199254740991"},
      {"333333333.33333329", "333333333.3333333"},
      {"4.50", "4.5"},
      {"2e-3", "0.002"},
      {"0.000000000000000000000000001", "1e-27"},
      // below the smallest subnormal: the nearest double is zero
      {"1e-400", "0"},
      {"-1e-400", "0"},
      {"10000e-330", "0"},
      {"0e999999999999", "0"},
      {"0.00000000000000000000000000000000000000001e-300", "0"},
      // strings: escapes read, written in the one canonical spelling
      {R"("\u00e9")", "\"\xc3\xa9\""},
      {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {R"("\t")", R"("\t")"},
      {R"("\u0009")", R"("\t")"},
      {R"("\u001f")", R"("\u001f")"},
      {R"("\u001F\u0001")", R"("\u001f\u0001")"},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\u007f")", "\"\x7f\""},
      {R"("\b\f\n\r\"\\\/")", R"("\b\f\n\r\"\\/")"},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u2028\u2029")", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {R"("\uffff")", "\"\xef\xbf\xbf\""},
      {"\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\""},
      {R"("a\u0041b")", R"("aAb")"},
      {R"({"literals":[null,true,false],"numbers":[333333333.33333329,4.50,2e-3,0.000000000000000000000000001],)"
       R"("string":"\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/"})",
       "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,4.5,0.002,1e-27],"
       "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}"},
  };
  // Running c.out through again also proves that the reader accepts what the writer produced,
  // since a REFUSED result would differ from c.out.
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.in), c.out) << c.in;
    // The canonical form is a fixed point.
    EXPECT_EQ(canonical(c.out), c.out) << c.out;
  }
}

// Checks the parsed double itself. Canonical text cannot show the sign of zero, as -0 is written
// as 0, yet the reader keeps it: both -0 and the underflowing -1e-400 must arrive as -0.0.
TEST(JcsParse, NumbersKeepTheirValue) {
  struct Case { std::string in; double value; };
  const Case cases[] = {
      {"-0", -0.0},
      {"-1e-400", -0.0},
      {"0.1", 0.1},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"-9007199254740991", -9007199254740991.0},
      {"1e15", 1e15},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in, kCap);
    ASSERT_TRUE(v) << c.in << ": " << v.error().text();
    ASSERT_EQ(v->kind(), Json::Kind::Number);
    // Compares the 64 bits, because == treats -0.0 and 0.0 as equal and would let a lost sign
    // through.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v->as_number()), std::bit_cast<std::uint64_t>(c.value)) << c.in;
  }
}

TEST(JcsParse, RefusalsNameTheCodeAndOffset) {
  // The input is a std::string so that a row can hold a NUL byte, built with an explicit length of
  // 3; a plain char pointer would end at it.
  struct Case { std::string in; Code code; std::string detail; };
  // Offsets count bytes from zero, and where they point depends on the fault. A bad literal is
  // reported at its first byte, a number out of range just past its last one: "[9007199254740993]"
  // gives 1 + 16 = 17. An array cut off after an element still asks for its , or ], whereas one
  // cut off after a comma is an unexpected end. Since 0 is a complete number, 01 is not a bad
  // number but leaves a trailing byte at offset 1.
  const Case cases[] = {
      {"", Code::MALFORMED_JSON, "unexpected end at offset 0"},
      {"  \n", Code::MALFORMED_JSON, "unexpected end at offset 3"},
      {"x", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"  tru", Code::MALFORMED_JSON, "unexpected byte at offset 2"},
      {"nul", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"True", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"+1", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {".5", Code::MALFORMED_JSON, "unexpected byte at offset 0"},
      {"truex", Code::TRAILING_BYTES, "at offset 4"},
      {"nullnull", Code::TRAILING_BYTES, "at offset 4"},
      {"1 2", Code::TRAILING_BYTES, "at offset 2"},
      {"\"a\" x", Code::TRAILING_BYTES, "at offset 4"},
      {"01", Code::TRAILING_BYTES, "at offset 1"},
      {"-01", Code::TRAILING_BYTES, "at offset 2"},
      {"[1,]", Code::MALFORMED_JSON, "unexpected byte at offset 3"},
      {"[,1]", Code::MALFORMED_JSON, "unexpected byte at offset 1"},
      {"[1 2]", Code::MALFORMED_JSON, "expected , or ] at offset 3"},
      {"[1", Code::MALFORMED_JSON, "expected , or ] at offset 2"},
      {"[1,", Code::MALFORMED_JSON, "unexpected end at offset 3"},
      {"[", Code::MALFORMED_JSON, "unexpected end at offset 1"},
      {"[01]", Code::MALFORMED_JSON, "expected , or ] at offset 2"},
      {"{", Code::MALFORMED_JSON, "expected string key at offset 1"},
      {"{1:2}", Code::MALFORMED_JSON, "expected string key at offset 1"},
      {R"({"a":1,})", Code::MALFORMED_JSON, "expected string key at offset 7"},
      {R"({"a":1, )", Code::MALFORMED_JSON, "expected string key at offset 8"},
      {R"({'a':1})", Code::MALFORMED_JSON, "expected string key at offset 1"},
      {R"({"a" 1})", Code::MALFORMED_JSON, "expected : at offset 5"},
      {R"({"a")", Code::MALFORMED_JSON, "expected : at offset 4"},
      {R"({"a":1 "b":2})", Code::MALFORMED_JSON, "expected , or } at offset 7"},
      {R"({"a":1)", Code::MALFORMED_JSON, "expected , or } at offset 6"},
      {R"({"a":})", Code::MALFORMED_JSON, "unexpected byte at offset 5"},
      {R"({"a":1]})", Code::MALFORMED_JSON, "expected , or } at offset 6"},
      {"[1}", Code::MALFORMED_JSON, "expected , or ] at offset 2"},
      // numbers
      {"-", Code::MALFORMED_JSON, "number without digits at offset 1"},
      {"-a", Code::MALFORMED_JSON, "number without digits at offset 1"},
      {"[-]", Code::MALFORMED_JSON, "number without digits at offset 2"},
      {"1.", Code::MALFORMED_JSON, "fraction without digits at offset 2"},
      {"1.e5", Code::MALFORMED_JSON, "fraction without digits at offset 2"},
      {"1e", Code::MALFORMED_JSON, "exponent without digits at offset 2"},
      {"1e+", Code::MALFORMED_JSON, "exponent without digits at offset 3"},
      {"1E-x", Code::MALFORMED_JSON, "exponent without digits at offset 3"},
      {"1e300", Code::NUMBER_RANGE, "1e300 is outside the interoperable numeric range at offset 5"},
      {"1e16", Code::NUMBER_RANGE, "1e16 is outside the interoperable numeric range at offset 4"},
      {"9007199254740992", Code::NUMBER_RANGE,
       "9007199254740992 is outside the interoperable numeric range at offset 16"},
      {"[9007199254740993]", Code::NUMBER_RANGE,
       "9007199254740993 is outside the interoperable numeric range at offset 17"},
      {"-9007199254740992.0", Code::NUMBER_RANGE,
       "-9007199254740992.0 is outside the interoperable numeric range at offset 19"},
      {"1e400", Code::NUMBER_RANGE, "1e400 is outside the interoperable numeric range at offset 5"},
      {"-1E+999999999999999999999", Code::NUMBER_RANGE,
       "-1E+999999999999999999999 is outside the interoperable numeric range at offset 25"},
      {"0.0001e400", Code::NUMBER_RANGE, "0.0001e400 is outside the interoperable numeric range at offset 10"},
      // strings
      {"\"a", Code::MALFORMED_JSON, "unterminated string at offset 2"},
      {"\"", Code::MALFORMED_JSON, "unterminated string at offset 1"},
      {"\"\\", Code::MALFORMED_JSON, "unterminated escape at offset 2"},
      {R"("\x")", Code::MALFORMED_JSON, "bad escape at offset 3"},
      {R"("ab\'")", Code::MALFORMED_JSON, "bad escape at offset 5"},
      {R"("\U0041")", Code::MALFORMED_JSON, "bad escape at offset 3"},
      {R"("\u12")", Code::MALFORMED_JSON, "short \\u escape at offset 3"},
      {R"("\u")", Code::MALFORMED_JSON, "short \\u escape at offset 3"},
      {R"("\u12G4")", Code::MALFORMED_JSON, "bad \\u escape at offset 3"},
      {R"("\u 123")", Code::MALFORMED_JSON, "bad \\u escape at offset 3"},
      {R"("\ud800")", Code::MALFORMED_JSON, "lone high surrogate at offset 7"},
      {R"("\ud800x")", Code::MALFORMED_JSON, "lone high surrogate at offset 7"},
      {R"("\udbff\n")", Code::MALFORMED_JSON, "lone high surrogate at offset 7"},
      {R"("\ud800\u0041")", Code::MALFORMED_JSON, "bad low surrogate at offset 13"},
      {R"("\ud800\ud800")", Code::MALFORMED_JSON, "bad low surrogate at offset 13"},
      {R"("\ud800\u12")", Code::MALFORMED_JSON, "short \\u escape at offset 9"},
      {R"("\udc00")", Code::MALFORMED_JSON, "lone low surrogate at offset 7"},
      {R"("x\uDFFF\ud800")", Code::MALFORMED_JSON, "lone low surrogate at offset 8"},
      {"\"a\x01\"", Code::MALFORMED_JSON, "raw control character at offset 2"},
      {std::string("\"\0\"", 3), Code::MALFORMED_JSON, "raw control character at offset 1"},
      {"\"a\nb\"", Code::MALFORMED_JSON, "raw control character at offset 2"},
      {"{\"a\x1f\":1}", Code::MALFORMED_JSON, "raw control character at offset 3"},
      // duplicates are found when the object closes, whatever their spelling
      {R"({"a":1,"a":2})", Code::DUPLICATE_KEY, "key \"a\" appears twice"},
      {R"({"a":1,"b":0,"\u0061":2})", Code::DUPLICATE_KEY, "key \"a\" appears twice"},
      {R"({"q\"":1,"q\u0022":2})", Code::DUPLICATE_KEY, "key \"q\\\"\" appears twice"},
      {R"([{"x":{"t\t":1,"t\t":1}}])", Code::DUPLICATE_KEY, "key \"t\\t\" appears twice"},
      // not UTF-8
      {"\xff", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"[\xff", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\x80\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xc0\x80\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xe0\x80\x80\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xed\xa0\x80\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xf4\x90\x80\x80\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xf5\x80\x80\x80\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"\"\xe2\x82x\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 2 bytes from index 1"},
      {"\"\xf0\x9f\x98x\"", Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 3 bytes from index 1"},
      {"\"\xe2\x82", Code::MALFORMED_JSON, "not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"\"\xf0\x9f\x98", Code::MALFORMED_JSON, "not UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"0123456789abcdef\xc3", Code::MALFORMED_JSON, "not UTF-8: incomplete utf-8 byte sequence from index 16"},
      {"0123456789abcdef\xc3\xa9\xff", Code::MALFORMED_JSON,
       "not UTF-8: invalid utf-8 sequence of 1 bytes from index 18"},
  };
  // In the UTF-8 rows the byte count is the length of the prefix that could still have begun a
  // character: e2 82 x gives 2 and f0 9f 98 x gives 3, while e0 80 gives 1 because 80 may not
  // follow e0. Text that merely stops inside a character is called incomplete. Indexes are byte
  // positions, so 16 ASCII bytes and a two-byte character put the next fault at 18.
  for (const auto& c : cases) {
    auto v = parse(c.in, kCap);
    // The streamed message is evaluated only when the assertion fails, which is when v holds a
    // value, so *v is valid there.
    ASSERT_FALSE(v) << c.in << " parsed as " << emitted(*v);
    EXPECT_EQ(v.error(), (err::Refusal{c.code, c.detail})) << c.in << "\n  got: " << v.error().text();
  }
}

// The checks run in a fixed order: length against the cap, then UTF-8 over the whole input, then
// grammar. Another order would change which refusal a text with several faults gets.
TEST(JcsParse, CapIsCheckedFirstThenUtf8) {
  EXPECT_EQ(parse("[1,2]", 4).error(), (err::Refusal{Code::SIZE_CAP, "5 bytes exceeds cap 4"}));
  EXPECT_EQ(parse("[\xff,2]", 4).error(), (err::Refusal{Code::SIZE_CAP, "5 bytes exceeds cap 4"}));
  // The cap is inclusive, so 5 bytes fit a cap of 5. An empty text passes even a cap of 0 and
  // fails later, in the grammar.
  EXPECT_TRUE(parse("[1,2]", 5));
  EXPECT_EQ(parse("", 0).error().detail, "unexpected end at offset 0");
  // A bad byte behind an earlier syntax fault is still what is reported.
  EXPECT_EQ(parse("}\xff", 10).error().detail,
            "not UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
}

// A value may sit inside at most 32 containers. The outermost container sits inside none, so 33
// arrays nested in one another are accepted and the 34th is refused.
TEST(JcsParse, NestingIsCappedAt32Containers) {
  // Builds n openers, the inner text and n closers. A brace can only nest through a member, so
  // each object level is written {"k": and takes 5 bytes, against 1 for an array level.
  auto nested = [](char open, int n, std::string_view inner, char close) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s.push_back(open);
      if (open == '{') s += "\"k\":";
    }
    s += inner;
    for (int i = 0; i < n; ++i) s.push_back(close);
    return s;
  };
  // The top array holding 32 nested arrays.
  EXPECT_TRUE(parse(nested('[', 33, "", ']'), kCap));
  EXPECT_EQ(canonical(nested('[', 33, "", ']')), nested('[', 33, "", ']'));
  // The brackets start at offset 0, so the 34th one, the first that is too deep, is at offset 33.
  EXPECT_EQ(parse(nested('[', 34, "", ']'), kCap).error(),
            (err::Refusal{Code::DEPTH_CAP, "nesting deeper than 32 at offset 33"}));
  // Scalars count too: a value inside 33 containers is too deep.
  EXPECT_TRUE(parse(nested('[', 32, "1", ']'), kCap));
  EXPECT_EQ(parse(nested('[', 33, "1", ']'), kCap).error(),
            (err::Refusal{Code::DEPTH_CAP, "nesting deeper than 32 at offset 33"}));
  // The position is where the value was expected: an array skips the
  // whitespace after "[" itself, a member value is expected right after ":".
  EXPECT_EQ(parse(nested('[', 33, "\n 1", ']'), kCap).error(),
            (err::Refusal{Code::DEPTH_CAP, "nesting deeper than 32 at offset 35"}));
  // 33 levels of 5 bytes end at offset 165, and the whitespace after the last colon is not added.
  // The array case above does add its 2 whitespace bytes: 33 + 2 = 35.
  EXPECT_EQ(parse(nested('{', 33, " \n 1", '}'), kCap).error(),
            (err::Refusal{Code::DEPTH_CAP, "nesting deeper than 32 at offset 165"}));
  EXPECT_TRUE(parse(nested('{', 32, "{}", '}'), kCap));
  EXPECT_EQ(parse(nested('{', 33, "{}", '}'), kCap).error().code, Code::DEPTH_CAP);
  EXPECT_EQ(parse(nested('{', 33, "{}", '}'), kCap).error().detail, "nesting deeper than 32 at offset 165");
  // A hostile million-deep text is refused at the cap, not by exhausting the stack.
  const std::string deep(1'000'000, '[');
  // The cap equals the length of the text, so the size check passes and the depth check has to
  // give the answer, at the same offset as for 34 brackets.
  EXPECT_EQ(parse(deep, deep.size()).error(),
            (err::Refusal{Code::DEPTH_CAP, "nesting deeper than 32 at offset 33"}));
}

// Comparing UTF-8 bytes gives code point order, which agrees with UTF-16 order until a
// supplementary character meets one from U+E000 to U+FFFF. The keys here include such pairs, so a
// byte-wise sort would fail.
TEST(JcsObject, MembersSortByUtf16CodeUnits) {
  // U+FB01 sorts after U+1F600, whose UTF-16 form begins with D83D, though
  // its UTF-8 bytes (EF ...) sort before those of U+1F600 (F0 ...).
  EXPECT_EQ(canonical(R"({"\ufb01":1,"\ud83d\ude00":2})"),
            "{\"\xf0\x9f\x98\x80\":2,\"\xef\xac\x81\":1}");
  // The example set of the canonicalization scheme, in its expected order.
  EXPECT_EQ(canonical(R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Dalet","1":"One",)"
                      R"("\ud83d\ude00":"Grinning Face","\u0080":"Control","\u00f6":"o Diaeresis"})"),
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"o Diaeresis\","
            "\"\xe2\x82\xac\":\"Euro Sign\",\"\xf0\x9f\x98\x80\":\"Grinning Face\",\"\xef\xac\xb3\":\"Dalet\"}");
  // Prefixes first; the empty key before all.
  EXPECT_EQ(canonical(R"({"ab":1,"a":2,"":3,"b":4,"aB":5})"), R"({"":3,"a":2,"aB":5,"ab":1,"b":4})");
  // Within one plane the order is code point order; across supplementary
  // characters it follows the surrogate pairs.
  EXPECT_EQ(canonical(R"({"\ud83d\ude01":1,"\ud83d\ude00":2,"\ud800\udc00":3,"\uffff":4,"\ue000":5,"\ud7ff":6})"),
            "{\"\xed\x9f\xbf\":6,\"\xf0\x90\x80\x80\":3,\"\xf0\x9f\x98\x80\":2,\"\xf0\x9f\x98\x81\":1,"
            "\"\xee\x80\x80\":5,\"\xef\xbf\xbf\":4}");

  // Json::object applies the same order and refuses repeats.
  Object pairs;
  // The pairs go in as the reverse of the expected order, so keeping insertion order would fail.
  pairs.emplace_back("\xef\xac\x81", Json::null());
  pairs.emplace_back("\xf0\x9f\x98\x80", Json::boolean(true));
  pairs.emplace_back("a", Json::array({}));
  auto obj = Json::object(pairs);
  ASSERT_TRUE(obj);
  EXPECT_EQ(emitted(*obj), "{\"a\":[],\"\xf0\x9f\x98\x80\":true,\"\xef\xac\x81\":null}");
  ASSERT_NE(obj->find("\xef\xac\x81"), nullptr);
  EXPECT_TRUE(obj->find("\xef\xac\x81")->is_null());
  EXPECT_EQ(obj->find("\xf0\x9f\x98\x80")->as_bool(), true);
  EXPECT_EQ(obj->find("b"), nullptr);
  // Asking a value that is not an object is a plain miss, so find alone cannot tell a wrong kind
  // from an absent key.
  EXPECT_EQ(Json::null().find("a"), nullptr);

  // The two "a" members carry different values, [] and null; the key alone decides that this is a
  // repeat.
  pairs.emplace_back("a", Json::null());
  EXPECT_EQ(Json::object(pairs).error(), (err::Refusal{Code::DUPLICATE_KEY, "key \"a\" appears twice"}));
  Object bad;
  bad.emplace_back("ok", Json::null());
  // The index counts within the key: x is byte 0 and the cut-off c3 is byte 1.
  bad.emplace_back("x\xc3", Json::null());
  EXPECT_EQ(Json::object(bad).error(),
            (err::Refusal{Code::MALFORMED_JSON, "not UTF-8: incomplete utf-8 byte sequence from index 1"}));
}

TEST(JcsObject, FindLooksUpEveryMemberOfAParsedObject) {
  std::string text = "{";
  std::vector<std::string> keys;
  std::mt19937 rng(7);
  // Each fragment is one complete character that needs no escape, so pieces can be joined and
  // quoted as they are. U+FB01 and U+E000 against U+1F600 give pairs on which byte order and
  // UTF-16 order disagree.
  const char* fragments[] = {"a", "Z", "\xc3\xa9", "\xef\xac\x81", "\xf0\x9f\x98\x80", "\xee\x80\x80", "0"};
  for (int i = 0; i < 300; ++i) {
    std::string k;
    for (int j = 0, n = 1 + static_cast<int>(rng() % 4); j < n; ++j) k += fragments[rng() % 7];
    // A repeated key has to be dropped because the parser refuses duplicates. Doing so before the
    // comma is written keeps the text well formed.
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
    if (!keys.empty()) text += ",";
    // The value is the index the key is about to get in keys, so this must come before push_back:
    // the first key gets 0. The lookup loop below relies on it.
    text += "\"" + k + "\":" + std::to_string(keys.size());
    keys.push_back(k);
  }
  text += "}";
  auto v = parse(text, kCap);
  ASSERT_TRUE(v) << v.error().text();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* m = v->find(keys[i]);
    ASSERT_NE(m, nullptr) << keys[i];
    // as_number gives an optional, so a member of another kind simply compares unequal to the
    // index.
    EXPECT_EQ(m->as_number(), static_cast<double>(i));
  }
  // Stored order is strictly increasing in UTF-16 code units.
  auto utf16 = [](const std::string& s) {
    // Goes by the lead byte alone and validates nothing, so s must be valid UTF-8; a truncated
    // character would make the loop below read past its end. The keys qualify because they come
    // from a parsed object.
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      std::uint32_t cp;
      int n;
      if (c < 0x80) { cp = c; n = 1; }
      else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
      else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
      else { cp = c & 0x07; n = 4; }
      for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += n;
      // For example, f0 9f 98 80 decodes to 0x1F600. Less 0x10000 that is 0xF600, whose upper ten
      // bits, 0x3D, give D83D and whose lower ten, 0x200, give DE00.
      if (cp >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
    }
    return out;
  };
  const Object& members = *v->as_object();
  // The order check says nothing about members that are absent, so the count is compared first.
  // Because the comparison below is strict, it also rules out equal neighbours.
  ASSERT_EQ(members.size(), keys.size());
  for (std::size_t i = 1; i < members.size(); ++i)
    EXPECT_LT(utf16(members[i - 1].first), utf16(members[i].first)) << i;
}

// Values built in code obey the same UTF-8 rule as parsed ones but not the same number range: NaN
// and both infinities are refused, yet 1e21, which is beyond what the reader takes, is accepted
// and written.
TEST(JcsValue, ConstructorsKeepTheInvariants) {
  EXPECT_EQ(Json::number(std::nan("")).error().code, Code::NUMBER_RANGE);
  EXPECT_EQ(Json::number(std::numeric_limits<double>::infinity()).error().code, Code::NUMBER_RANGE);
  EXPECT_EQ(Json::number(-std::numeric_limits<double>::infinity()).error().code, Code::NUMBER_RANGE);
  EXPECT_EQ(Json::string("ok\xff").error(),
            (err::Refusal{Code::MALFORMED_JSON, "not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"}));
  auto s = Json::string("tab\there \xe2\x82\xac \x7f \x1f");
  ASSERT_TRUE(s);
  EXPECT_EQ(emitted(*s), "\"tab\\there \xe2\x82\xac \x7f \\u001f\"");
  EXPECT_EQ(emitted(*Json::number(1e21)), "1e+21");
  Array items;
  items.push_back(*Json::number(-0.0));
  items.push_back(Json::boolean(false));
  // s is moved from here and must not be read afterwards.
  items.push_back(std::move(*s));
  const Json arr = Json::array(std::move(items));
  EXPECT_EQ(emitted(arr), "[0,false,\"tab\\there \xe2\x82\xac \x7f \\u001f\"]");
  EXPECT_EQ(arr.kind(), Json::Kind::Array);
  EXPECT_EQ(arr.as_object(), nullptr);
  EXPECT_EQ(arr.as_number(), std::nullopt);
  // The emitted text says 0 where arr holds -0.0, so this also needs Json equality to treat the
  // two zeros as the same.
  EXPECT_EQ(*parse(emitted(arr), kCap), arr);

  std::string out = "prefix:";
  // The explicit length of 11 keeps the leading NUL, at which a scan for the terminator would stop
  // with nothing. The text already in out has to survive, as emit_str appends.
  emit_str(std::string("\0\x01\b\f\n\r\t\"\\/\x7f", 11), out);
  EXPECT_EQ(out, "prefix:\"\\u0000\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\x7f\"");
}

// ---------------------------------------------------------------------------
// Number form, checked against a JavaScript engine's Number-to-String.

std::string js_number(double x) { return emitted(*Json::number(x)); }

// Goes through Json::number and not the reader, whose range several of these values exceed.
// js_number dereferences the result unchecked, so its argument must be finite.
TEST(JcsNumber, EcmaScriptForm) {
  struct Case { double x; const char* out; };
  // Plain digits run from 1e-6 up to, but not including, 1e21, with exponent form outside. In the
  // halfway rows neighbouring doubles are 0.25 apart and one decimal is enough to tell them apart:
  // .25 lies 0.05 from both .2 and .3 and takes the even 2, and .75 likewise takes 8.
  const Case cases[] = {
      {0.0, "0"}, {-0.0, "0"}, {1.0, "1"}, {-1.0, "-1"}, {100.0, "100"},
      {1e21, "1e+21"}, {9.999999999999999e20, "999999999999999900000"}, {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"}, {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"}, {1.234e-6, "0.000001234"}, {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"}, {5e-324, "5e-324"}, {-5e-324, "-5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1e30, "1e+30"}, {1.5e300, "1.5e+300"}, {-1.25e-10, "-1.25e-10"}, {123.456, "123.456"},
      {0.5, "0.5"}, {4294967296.5, "4294967296.5"},
      // Exactly halfway between two shortest candidates: the even one wins.
      {1125899906842624.25, "1125899906842624.2"}, {1125899906842624.75, "1125899906842624.8"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_number(c.x), c.out) << c.out;
}

// Supplies the values for the round-trip test, while the JavaScript comparison takes its doubles
// from the data file and uses only the size of this vector. Adding or dropping a value therefore
// means making that file again. All the loops draw from one generator with a fixed seed, so
// changing the draws in one also changes the values of those after it.
std::vector<double> awkward_doubles() {
  std::vector<double> v = {
      0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 100.0, 1e21, -1e21, 1e-7, -1e-7,
      1e-6, 9.999999999999999e20, 9.999999999999999e-7, 1e20, 123456789012345680000.0, 1.7976931348623157e308,
      -1.7976931348623157e308, 5e-324, -5e-324, 1e-323, 2.2250738585072014e-308, 2.225073858507201e-308,
      4.9406564584124654e-324, 9007199254740992.0, 9007199254740991.0, 9007199254740993.0, 18014398509481984.0,
      1e23, 8.41e21, 5.0e-7, 1.0e-6 + 1e-22, 4.35, 0.3, 1e15, 1e16, 1e17, 2.5, 0.000001234, 1.5e-7, 1e300,
      std::nextafter(1e21, 0.0), std::nextafter(1e21, 2e21), std::nextafter(1e-7, 0.0), std::nextafter(1e-7, 1.0),
      std::nextafter(1e-6, 0.0), std::nextafter(1e-6, 1.0), 0.5, 4294967296.5, 333333333.33333329,
      295147905179352830000.0, 1.2e-6,
  };
  // 2^-1074 is the smallest subnormal and 2^1023 the largest power of two a double holds. Steps of
  // 7 give 300 values, the last being 2^1019.
  for (int p = -1074; p <= 1023; p += 7) v.push_back(std::ldexp(1.0, p));
  for (int p = -30; p <= 30; ++p) {
    v.push_back(std::pow(10.0, p));
    v.push_back(1.5 * std::pow(10.0, p));
  }
  std::mt19937_64 rng(0x5eed'1234'abcdULL);
  // Raw bit patterns cover every exponent and subnormals.
  for (int i = 0; i < 3000; ++i) {
    // An exponent field of all ones means infinity or NaN, which Json::number refuses and
    // js_number cannot take, so those draws are dropped.
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) v.push_back(d);
  }
  // Values near the boundaries of the plain and exponent forms.
  for (int i = 0; i < 1000; ++i) {
    // e10 runs from -9 to 24, on both sides of the switches near 1e-7 and 1e21. The next line
    // keeps 53 random bits and divides by 2^53, which gives a factor from 1 to about 10.
    const int e10 = -9 + static_cast<int>(rng() % 34);
    const double m = 1.0 + static_cast<double>(rng() >> 11) / 9007199254740992.0 * 9.0;
    v.push_back(m * std::pow(10.0, e10));
  }
  // Doubles with few fraction bits, where halfway cases between short
  // decimal strings could arise.
  for (int i = 0; i < 1000; ++i) {
    const int f = 1 + static_cast<int>(rng() % 20);
    // The shift of 11 to 50 leaves at most 53 bits, so the cast to double is exact.
    const auto m = static_cast<double>(rng() >> (11 + rng() % 40));
    v.push_back(std::ldexp(m, -f));
  }
  // Full 53-bit mantissas with exactly f fraction bits: their spacing lets
  // two shortest decimal candidates lie at the same distance.
  for (int i = 0; i < 1000; ++i) {
    const int f = 1 + static_cast<int>(rng() % 20);
    // Setting bit 52 fixes the width at 53 bits, and setting the lowest makes m odd, so none of
    // the f fraction bits drops out. With f = 2 the value lies between 2^50 and 2^51 and ends in
    // .25 or .75, the halfway shape of the table above.
    const std::uint64_t m = (1ULL << 52) | (rng() & ((1ULL << 52) - 1)) | 1;
    v.push_back(std::ldexp(static_cast<double>(m), -f));
  }
  // Integers of 15 to 22 digits.
  for (int i = 0; i < 500; ++i) v.push_back(static_cast<double>(rng() >> (rng() % 16)) * (rng() % 2 ? 1.0 : 1e4));
  return v;
}

// JavaScript's JSON.stringify of each double in awkward_doubles(), as node
// printed it once (tests/core/format/made_by_node/make.js says how to make the
// file again): the bit pattern and the text, a line each.
TEST(JcsNumber, MatchesJavaScriptEngine) {
  std::istringstream lines(
      mvtest::read_all(std::filesystem::path(MV_SOURCE_DIR) / "tests/core/format/made_by_node/doubles.txt"));
  std::size_t n = 0, mismatches = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // The first space separates the hex bit pattern from the expected text. Taking the bits means
    // that no decimal conversion stands between the file and the double.
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const double d = std::bit_cast<double>(std::stoull(line.substr(0, space), nullptr, 16));
    const std::string expected = line.substr(space + 1);
    const std::string mine = js_number(d);
    // The count goes up only on a difference, so all of them reach the final check while just the
    // first 20 are printed.
    if (mine != expected && ++mismatches <= 20) ADD_FAILURE() << fmt::format("{}: node {} jcs {}", line.substr(0, space), expected, mine);
  }
  // Every value the generator below makes has its line.
  EXPECT_EQ(n, awkward_doubles().size());
  // No mismatches would also be the result for an empty file, which is why the line count is
  // checked as well.
  EXPECT_EQ(mismatches, 0u);
}

TEST(JcsNumber, EmittedNumbersReadBackExactly) {
  // Every number the reader accepts reads back from its written form as the
  // same double (zero's sign aside), so a parsed document's identity is stable.
  for (double d : awkward_doubles()) {
    // Beyond 2^53 - 1 in size, parse answers NUMBER_RANGE, so only values up to and including that
    // bound can make the round trip.
    if (std::fabs(d) > 9007199254740991.0) continue;
    const std::string text = js_number(d);
    auto v = parse(text, kCap);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    EXPECT_EQ(*v->as_number(), d) << text;
  }
}

}  // namespace
}  // namespace morvelin_core::jcs
