#include "core/format/cbor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/hex.hpp"

namespace morvelin_core::cbor {
namespace {

using err::Code;
using Bytes = std::vector<std::uint8_t>;
using mvtest::hx;
using mvtest::to_hex;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::string kDigest = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const Bytes kDigestItem = hx("5820 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// ---------------------------------------------------------------------------
// Heads in shortest form, and the decoder reading any width back.

TEST(CborEncoder, EveryHeadTakesItsShortestForm) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295ULL, "1affffffff"},
      {4294967296ULL, "1b0000000100000000"},
      {18446744073709551615ULL, "1bffffffffffffffff"},
  };
  for (const auto& [value, expected] : cases) {
    Bounded sink;
    Encoder e(sink);
    ASSERT_TRUE(e.uint(value).has_value());
    EXPECT_EQ(to_hex(sink.bytes()), expected) << value;
    Decoder d(sink.bytes());
    EXPECT_EQ(d.u64(), value);
    EXPECT_EQ(d.remaining(), 0u);

    // Lengths of arrays and strings follow the same rule under their major type.
    for (auto [major, write] :
         {std::pair<std::uint8_t, Written (Encoder::*)(std::uint64_t)>{4, &Encoder::array},
          {2, &Encoder::bytes_head},
          {3, &Encoder::text_head}}) {
      Bounded heads;
      Encoder eh(heads);
      ASSERT_TRUE((eh.*write)(value).has_value());
      Bytes want = hx(expected);
      want[0] = static_cast<std::uint8_t>(want[0] | major << 5);
      EXPECT_EQ(to_hex(heads.bytes()), to_hex(want)) << value << " major " << int(major);
    }
  }
}

TEST(CborEncoder, StringsAndRawBytes) {
  Bounded sink;
  Encoder e(sink);
  ASSERT_TRUE(e.text("vasktensors/1").has_value());
  ASSERT_TRUE(e.bytes(hx("0102")).has_value());
  ASSERT_TRUE(e.bytes({}).has_value());
  ASSERT_TRUE(e.text(std::string(24, 'a')).has_value());
  ASSERT_TRUE(e.raw(hx("ff")).has_value());
  std::string a24;
  for (int i = 0; i < 24; ++i) a24 += "61";
  EXPECT_EQ(to_hex(sink.bytes()),
            "6d7661736b74656e736f72732f31" "420102" "40" "7818" + a24 + "ff");
}

TEST(CborEncoder, TextThatIsNotUtf8IsAnEncoderFault) {
  Bounded sink;
  Encoder e(sink);
  auto w = e.text("ok\xC3(");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(std::get<EncoderFault>(w.error()).description, "text is not valid UTF-8 at its byte 2");
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(emit("config.name", w).error(),
            (err::Refusal{Code::MALFORMED_CBOR,
                          "config.name: text is not valid UTF-8 at its byte 2"}));
  EXPECT_TRUE(e.text("caf\xC3\xA9").has_value());
}

TEST(CborDecoder, AcceptsEveryHeadWidth) {
  const std::pair<const char*, std::uint64_t> ints[] = {
      {"05", 5}, {"1805", 5}, {"190005", 5}, {"1a00000005", 5}, {"1b0000000000000005", 5},
      {"1b8000000000000000", 9223372036854775808ULL},
  };
  for (const auto& [input, value] : ints) {
    Bytes in = hx(input);
    Decoder d(in);
    EXPECT_EQ(d.u64(), value) << input;
    EXPECT_EQ(d.position(), in.size());
  }
  Bytes arr = hx("9802 01 02");
  Decoder d(arr);
  EXPECT_EQ(d.array().value(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(d.position(), 2u);

  Bytes txt = hx("780161 5900026869");
  Decoder dt(txt);
  EXPECT_EQ(dt.str(), "a");
  auto b = dt.bytes();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(to_hex(*b), "6869");
  EXPECT_EQ(dt.remaining(), 0u);

  Bytes indef = hx("9f ff");
  Decoder di(indef);
  EXPECT_EQ(di.array().value(), std::optional<std::uint64_t>());
  EXPECT_EQ(di.position(), 1u);
}

TEST(CborDecoder, TypeNamesFollowTheInitialByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"00", "u8"},     {"17", "u8"},         {"18", "u8"},     {"19", "u16"},
      {"1a", "u32"},    {"1b", "u64"},        {"20", "i8"},     {"38", "i8"},
      {"39", "i16"},    {"3a", "i32"},        {"3b", "i64"},    {"40", "bytes"},
      {"5f", "indefinite bytes"}, {"60", "string"}, {"7f", "indefinite string"},
      {"80", "array"},  {"9f", "indefinite array"}, {"a0", "map"},
      {"bf", "indefinite map"},   {"c0", "tag"},   {"d8", "tag"},   {"e0", "simple"},
      {"f4", "bool"},   {"f5", "bool"},       {"f6", "null"},   {"f7", "undefined"},
      {"f8", "simple"}, {"f9", "f16"},        {"fa", "f32"},    {"fb", "f64"},
      {"ff", "break"},
  };
  for (const auto& [input, name] : cases) {
    Bytes in = hx(input);
    Decoder d(in);
    auto t = d.datatype();
    ASSERT_TRUE(t.has_value()) << input;
    EXPECT_EQ(type_name(*t), name) << input;
    EXPECT_EQ(d.position(), 0u);  // a peek consumes nothing
  }
}

enum class Op { Peek, U64, Array, Str, Bytes };

TEST(CborDecoder, FailuresDescribeThemselvesAndConsumeNothing) {
  struct Case {
    const char* input;
    Op op;
    std::string description;
  };
  const Case cases[] = {
      {"", Op::U64, "end of input at byte 0"},
      {"", Op::Peek, "end of input at byte 0"},
      {"a0", Op::U64, "expected unsigned integer, found map at byte 0"},
      {"20", Op::U64, "expected unsigned integer, found i8 at byte 0"},
      {"f97e00", Op::U64, "expected unsigned integer, found f16 at byte 0"},
      {"1901", Op::U64, "truncated head at byte 0"},
      {"1b00000000000000", Op::U64, "truncated head at byte 0"},
      {"1c", Op::U64, "reserved additional information 28 at byte 0"},
      {"5e", Op::Peek, "reserved additional information 30 at byte 0"},
      {"1f", Op::U64, "invalid initial byte 0x1f at byte 0"},
      {"3f", Op::Peek, "invalid initial byte 0x3f at byte 0"},
      {"df", Op::Peek, "invalid initial byte 0xdf at byte 0"},
      {"61", Op::Array, "expected array, found string at byte 0"},
      {"98", Op::Array, "truncated head at byte 0"},
      {"6261", Op::Str, "text string at byte 0 declares 2 bytes, input ends at byte 2"},
      {"7b ffffffffffffffff 61", Op::Str,
       "text string at byte 0 declares 18446744073709551615 bytes, input ends at byte 10"},
      {"5a 00010000 00", Op::Bytes,
       "byte string at byte 0 declares 65536 bytes, input ends at byte 6"},
      {"7f6161ff", Op::Str, "expected text string, found indefinite string at byte 0"},
      {"5f4161ff", Op::Bytes, "expected byte string, found indefinite bytes at byte 0"},
      {"4161", Op::Str, "expected text string, found bytes at byte 0"},
      {"6161", Op::Bytes, "expected byte string, found string at byte 0"},
      {"6261c328", Op::Str, "invalid UTF-8 at byte 2"},   // truncated sequence in the string
      {"62c328", Op::Str, "invalid UTF-8 at byte 1"},     // bad continuation
      {"62c080", Op::Str, "invalid UTF-8 at byte 1"},     // overlong
      {"63eda080", Op::Str, "invalid UTF-8 at byte 1"},   // surrogate
      {"64f4908080", Op::Str, "invalid UTF-8 at byte 1"}, // above U+10FFFF
      {"61ff", Op::Str, "invalid UTF-8 at byte 1"},
  };
  for (const Case& c : cases) {
    Bytes in = hx(c.input);
    Decoder d(in);
    std::optional<DecodeError> e;
    switch (c.op) {
      case Op::Peek: if (auto r = d.datatype(); !r) e = r.error(); break;
      case Op::U64: if (auto r = d.u64(); !r) e = r.error(); break;
      case Op::Array: if (auto r = d.array(); !r) e = r.error(); break;
      case Op::Str: if (auto r = d.str(); !r) e = r.error(); break;
      case Op::Bytes: if (auto r = d.bytes(); !r) e = r.error(); break;
    }
    ASSERT_TRUE(e.has_value()) << c.input;
    EXPECT_EQ(e->description, c.description) << c.input;
    EXPECT_EQ(d.position(), 0u) << c.input;
  }
  // Positions are absolute within the input.
  Bytes in = hx("01 02 a0");
  Decoder d(in);
  ASSERT_TRUE(d.u64() && d.u64());
  EXPECT_EQ(d.u64().error().description, "expected unsigned integer, found map at byte 2");
  Bytes multi = hx("6163 6261c328");
  Decoder dm(multi);
  EXPECT_EQ(dm.str(), "c");
  EXPECT_EQ(dm.str().error().description, "invalid UTF-8 at byte 4");
  EXPECT_TRUE(dm.str().error().description.ends_with("at byte 4"));
}

TEST(CborDecoder, ValidMultibyteTextIsBorrowed) {
  Bytes in = hx("6a 63 61 66 c3 a9 f0 9f 98 80 7a");
  Decoder d(in);
  auto s = d.str();
  ASSERT_TRUE(s.has_value()) << s.error().description;
  EXPECT_EQ(*s, "caf\xC3\xA9\xF0\x9F\x98\x80z");
  EXPECT_EQ(static_cast<const void*>(s->data()), static_cast<const void*>(in.data() + 1));
}

// ---------------------------------------------------------------------------
// Field readers: every refusal with its code and exact message.

struct ReaderCase {
  const char* name;
  Bytes input;
  std::function<err::Result<std::string>(Decoder&)> read;
  std::optional<std::string> value;  // rendered result on success
  Code code = Code::MALFORMED_CBOR;
  std::string message;
  std::size_t consumed = 0;  // on success; 0 means the whole input
};

auto read_uint() {
  return [](Decoder& d) -> err::Result<std::string> {
    return fmt::format("{}", MV_TRY(uint(d, "L")));
  };
}
auto read_text(std::size_t max) {
  return [max](Decoder& d) -> err::Result<std::string> { return text(d, "L", max); };
}
auto read_list(std::uint64_t max, bool nonempty) {
  return [max, nonempty](Decoder& d) -> err::Result<std::string> {
    return fmt::format("{}", MV_TRY(list_len(d, "L", max, nonempty)));
  };
}
auto read_exact(std::uint64_t arity) {
  return [arity](Decoder& d) -> err::Result<std::string> {
    MV_TRY(exact_array(d, "L", arity));
    return std::string("ok");
  };
}
auto read_digest() {
  return [](Decoder& d) -> err::Result<std::string> { return digest_hex(d, "L"); };
}
std::string show(const ids::ObjectRef& r) { return fmt::format("{}/{}", r.sha256, r.length); }
auto read_ref() {
  return [](Decoder& d) -> err::Result<std::string> { return show(MV_TRY(decode_ref(d, "L"))); };
}
auto read_optional_ref() {
  return [](Decoder& d) -> err::Result<std::string> {
    auto v = MV_TRY(decode_optional(d, "L", decode_ref));
    return v ? show(*v) : std::string("absent");
  };
}
auto read_shape() {
  return [](Decoder& d) -> err::Result<std::string> {
    return fmt::format("[{}]", fmt::join(MV_TRY(decode_shape(d, "L")), ", "));
  };
}
auto read_dtype() {
  return [](Decoder& d) -> err::Result<std::string> {
    return std::string(MV_TRY(decode_dtype(d, "L")).name());
  };
}

Bytes text_item(const std::string& s) {
  Bounded sink;
  EXPECT_TRUE(Encoder(sink).text(s).has_value());
  return Bytes(sink.bytes().begin(), sink.bytes().end());
}

std::vector<ReaderCase> reader_cases() {
  const std::string r = kDigest + "/5";
  Bytes ref_item = cat({hx("82"), kDigestItem, hx("05")});
  Bytes shape33 = hx("9821");
  for (int i = 0; i < 33; ++i) shape33.push_back(1);
  Bytes seventeen = hx("91");
  for (int i = 0; i < 17; ++i) seventeen.push_back(0);
  return {
      // uint
      {"uint shortest", hx("05"), read_uint(), "5"},
      {"uint long head", hx("1805"), read_uint(), "5"},
      {"uint u64", hx("1bffffffffffffffff"), read_uint(), "18446744073709551615"},
      {"uint map", hx("a0"), read_uint(), {}, Code::MALFORMED_CBOR,
       "L: expected unsigned integer, found map at byte 0"},
      {"uint negative", hx("20"), read_uint(), {}, Code::MALFORMED_CBOR,
       "L: expected unsigned integer, found i8 at byte 0"},
      {"uint empty", hx(""), read_uint(), {}, Code::MALFORMED_CBOR, "L: end of input at byte 0"},
      // text
      {"text 128", text_item(std::string(128, 'x')), read_text(128), std::string(128, 'x')},
      {"text edges", text_item(" ~"), read_text(128), " ~"},
      {"text long head", hx("780161"), read_text(128), "a"},
      {"text 129", text_item(std::string(129, 'x')), read_text(128), {}, Code::NON_ASCII_FIELD,
       "L: expected 1..=128 printable-ASCII bytes"},
      {"text empty", hx("60"), read_text(128), {}, Code::NON_ASCII_FIELD,
       "L: expected 1..=128 printable-ASCII bytes"},
      {"text del", hx("62617f"), read_text(128), {}, Code::NON_ASCII_FIELD,
       "L: expected 1..=128 printable-ASCII bytes"},
      {"text tab", hx("620961"), read_text(64), {}, Code::NON_ASCII_FIELD,
       "L: expected 1..=64 printable-ASCII bytes"},
      {"text e-acute", hx("62c3a9"), read_text(128), {}, Code::NON_ASCII_FIELD,
       "L: expected 1..=128 printable-ASCII bytes"},
      {"text indefinite", hx("7f6161ff"), read_text(128), {}, Code::MALFORMED_CBOR,
       "L: expected text string, found indefinite string at byte 0"},
      {"text bytes", hx("4161"), read_text(128), {}, Code::MALFORMED_CBOR,
       "L: expected text string, found bytes at byte 0"},
      {"text bad utf8", hx("62c328"), read_text(128), {}, Code::MALFORMED_CBOR,
       "L: invalid UTF-8 at byte 1"},
      // list_len: only the head is consumed
      {"list 3", hx("83010203"), read_list(16, true), "3", Code::MALFORMED_CBOR, "", 1},
      {"list empty allowed", hx("80"), read_list(16, false), "0"},
      {"list long head", hx("9803010203"), read_list(16, true), "3", Code::MALFORMED_CBOR, "", 2},
      {"list indefinite", hx("9f01ff"), read_list(16, true), {}, Code::NONCANONICAL_ENCODING,
       "L: indefinite arrays are forbidden"},
      {"list map", hx("a0"), read_list(16, true), {}, Code::MALFORMED_CBOR,
       "L: expected array, found map at byte 0"},
      {"list empty refused", hx("80"), read_list(16, true), {}, Code::COUNT_CAP,
       "L: count 0 outside 1..=16"},
      {"list over max", seventeen, read_list(16, true), {}, Code::COUNT_CAP,
       "L: count 17 outside 1..=16"},
      {"list over max maybe-empty", seventeen, read_list(16, false), {}, Code::COUNT_CAP,
       "L: count 17 outside 0..=16"},
      {"list hostile count", hx("9bffffffffffffffff"), read_list(65536, false), {},
       Code::COUNT_CAP, "L: count 18446744073709551615 outside 0..=65536"},
      // Within the cap but more elements than bytes left: refused before a
      // caller could reserve for it.
      {"list count beyond input", hx("9a00010000 00"), read_list(65536, true), {},
       Code::MALFORMED_CBOR, "L: array at byte 0 declares 65536 elements, input ends at byte 6"},
      // exact_array
      {"exact 2", hx("820102"), read_exact(2), "ok", Code::MALFORMED_CBOR, "", 1},
      {"exact other", hx("83010203"), read_exact(2), {}, Code::WRONG_TYPE,
       "L: array arity 3, expected 2"},
      {"exact empty", hx("80"), read_exact(5), {}, Code::WRONG_TYPE,
       "L: array arity 0, expected 5"},
      {"exact indefinite", hx("9f0102ff"), read_exact(2), {}, Code::NONCANONICAL_ENCODING,
       "L: indefinite arrays are forbidden"},
      {"exact bytes", hx("40"), read_exact(2), {}, Code::MALFORMED_CBOR,
       "L: expected array, found bytes at byte 0"},
      // digest_hex
      {"digest", kDigestItem, read_digest(), kDigest},
      {"digest 31", cat({hx("581f"), Bytes(31, 0)}), read_digest(), {}, Code::MALFORMED_DIGEST,
       "L: digest is 31 bytes, expected 32"},
      {"digest 33", cat({hx("5821"), Bytes(33, 0)}), read_digest(), {}, Code::MALFORMED_DIGEST,
       "L: digest is 33 bytes, expected 32"},
      {"digest empty", hx("40"), read_digest(), {}, Code::MALFORMED_DIGEST,
       "L: digest is 0 bytes, expected 32"},
      {"digest as text", text_item(std::string(32, 'a')), read_digest(), {}, Code::MALFORMED_CBOR,
       "L: expected byte string, found string at byte 0"},
      {"digest truncated", cat({hx("5820"), Bytes(31, 0)}), read_digest(), {},
       Code::MALFORMED_CBOR, "L: byte string at byte 0 declares 32 bytes, input ends at byte 33"},
      // decode_ref
      {"ref", ref_item, read_ref(), r},
      {"ref arity", cat({hx("81"), kDigestItem}), read_ref(), {}, Code::WRONG_TYPE,
       "L: array arity 1, expected 2"},
      {"ref short digest", cat({hx("82 5801 00 05")}), read_ref(), {}, Code::MALFORMED_DIGEST,
       "L: digest is 1 bytes, expected 32"},
      {"ref negative length", cat({hx("82"), kDigestItem, hx("20")}), read_ref(), {},
       Code::MALFORMED_CBOR, "L: expected unsigned integer, found i8 at byte 35"},
      // decode_optional
      {"optional absent", hx("80"), read_optional_ref(), "absent"},
      {"optional present", cat({hx("81"), ref_item}), read_optional_ref(), r},
      {"optional two", cat({hx("82"), ref_item, ref_item}), read_optional_ref(), {},
       Code::COUNT_CAP, "L: count 2 outside 0..=1"},
      {"optional inner label", hx("81 82 5801 00 05"), read_optional_ref(), {},
       Code::MALFORMED_DIGEST, "L.value: digest is 1 bytes, expected 32"},
      {"optional indefinite", hx("9fff"), read_optional_ref(), {}, Code::NONCANONICAL_ENCODING,
       "L: indefinite arrays are forbidden"},
      // decode_shape
      {"shape rank 0", hx("80"), read_shape(), "[]"},
      {"shape", hx("83 01 1818 1a00010000"), read_shape(), "[1, 24, 65536]"},
      {"shape long heads", hx("82 1801 190002"), read_shape(), "[1, 2]"},
      {"shape 33", shape33, read_shape(), {}, Code::COUNT_CAP, "L: count 33 outside 0..=32"},
      {"shape extent", hx("82 01 61 61"), read_shape(), {}, Code::MALFORMED_CBOR,
       "L: expected unsigned integer, found string at byte 2"},
      // element type
      {"dtype f64", hx("00"), read_dtype(), "f64"},
      {"dtype bool", hx("0b"), read_dtype(), "bool"},
      {"dtype long head", hx("1803"), read_dtype(), "bf16"},
      {"dtype 12", hx("0c"), read_dtype(), {}, Code::DTYPE_UNKNOWN,
       "dtype code 12 is outside 0..12"},
      {"dtype huge", hx("1bffffffffffffffff"), read_dtype(), {}, Code::DTYPE_UNKNOWN,
       "dtype code 18446744073709551615 is outside 0..12"},
      {"dtype text", hx("6166"), read_dtype(), {}, Code::MALFORMED_CBOR,
       "L: expected unsigned integer, found string at byte 0"},
  };
}

TEST(CborReaders, TableOfResultsAndRefusals) {
  for (const ReaderCase& c : reader_cases()) {
    SCOPED_TRACE(c.name);
    Decoder d(c.input);
    auto r = c.read(d);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, *c.value);
      EXPECT_EQ(d.position(), c.consumed ? c.consumed : c.input.size());
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().code, c.code) << r.error().text();
      EXPECT_EQ(r.error().detail, c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Field writers

TEST(CborWriters, ReferenceOptionalShapeAndDtype) {
  ids::ObjectRef ref{kDigest, 300};
  Bounded sink;
  ASSERT_TRUE(encode_ref(sink, ref).has_value());
  EXPECT_EQ(to_hex(sink.bytes()), "82" + to_hex(kDigestItem) + "19012c");

  Bounded absent;
  ASSERT_TRUE(encode_optional(absent, std::optional<ids::ObjectRef>(), encode_ref).has_value());
  EXPECT_EQ(to_hex(absent.bytes()), "80");
  Bounded present;
  ASSERT_TRUE(encode_optional(present, std::optional(ref), encode_ref).has_value());
  EXPECT_EQ(to_hex(present.bytes()), "81" + to_hex(sink.bytes()));

  Bounded shapes;
  const std::uint64_t dims[] = {1, 24, 65536, 4294967296ULL};
  ASSERT_TRUE(encode_shape(shapes, {}).has_value());
  ASSERT_TRUE(encode_shape(shapes, dims).has_value());
  EXPECT_EQ(to_hex(shapes.bytes()), "80" "84" "01" "1818" "1a00010000" "1b0000000100000000");

  Bounded dt;
  ASSERT_TRUE(encode_dtype(dt, dtype::Dtype::Bool, "tensor.dtype").has_value());
  ASSERT_TRUE(encode_dtype(dt, dtype::Dtype::F64, "tensor.dtype").has_value());
  EXPECT_EQ(to_hex(dt.bytes()), "0b00");
}

TEST(CborWriters, WhatIsWrittenReadsBackAsItWas) {
  Bounded sink;
  ids::ObjectRef a{kDigest, 0}, b{std::string(64, 'f'), 18446744073709551615ULL};
  const std::uint64_t dims[] = {3, 1, 4096};
  ASSERT_TRUE(emit("doc", Encoder(sink).array(5)).has_value());
  ASSERT_TRUE(encode_ref(sink, a).has_value());
  ASSERT_TRUE(encode_optional(sink, std::optional(b), encode_ref).has_value());
  ASSERT_TRUE(encode_optional(sink, std::optional<ids::ObjectRef>(), encode_ref).has_value());
  ASSERT_TRUE(encode_shape(sink, dims).has_value());
  ASSERT_TRUE(encode_dtype(sink, dtype::Dtype::F8E4M3FN, "d").has_value());

  Decoder d(sink.bytes());
  ASSERT_TRUE(exact_array(d, "doc", 5).has_value());
  EXPECT_EQ(decode_ref(d, "a"), a);
  EXPECT_EQ(decode_optional(d, "b", decode_ref).value(), std::optional(b));
  EXPECT_EQ(decode_optional(d, "c", decode_ref).value(), std::optional<ids::ObjectRef>());
  EXPECT_EQ(decode_shape(d, "s"), (std::vector<std::uint64_t>{3, 1, 4096}));
  EXPECT_EQ(decode_dtype(d, "d"), dtype::Dtype::F8E4M3FN);
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(CborWriters, DigestConversionRefusesAnythingButLowercaseHex) {
  auto raw = digest_bytes("asset logical digest", kDigest);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(to_hex(*raw), kDigest);
  auto hi = digest_bytes("x", "f0" + std::string(62, '0'));
  ASSERT_TRUE(hi.has_value());
  EXPECT_EQ((*hi)[0], 0xF0);
  EXPECT_EQ((*hi)[31], 0x00);

  std::string upper = kDigest;
  upper[63] = 'F';
  EXPECT_EQ(digest_bytes("asset logical digest", upper).error(),
            (err::Refusal{Code::MALFORMED_DIGEST,
                          "asset logical digest: \"" + upper + "\" is not 64 lowercase hex"}));
  EXPECT_EQ(digest_bytes("x", kDigest.substr(1)).error().code, Code::MALFORMED_DIGEST);
  EXPECT_EQ(digest_bytes("x", kDigest + "0").error().code, Code::MALFORMED_DIGEST);
  EXPECT_EQ(digest_bytes("x", std::string(63, '0') + "g").error().code, Code::MALFORMED_DIGEST);

  // A reference with a bad digest is refused under "ObjectRef" and nothing
  // of it reaches the sink.
  Bounded sink;
  auto r = encode_ref(sink, ids::ObjectRef{upper, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (err::Refusal{Code::MALFORMED_DIGEST,
                                     "ObjectRef: \"" + upper + "\" is not 64 lowercase hex"}));
  EXPECT_EQ(sink.size(), 0u);
}

// ---------------------------------------------------------------------------
// The sink's cap

TEST(CborSink, DocumentOfExactlyTheCapIsWrittenOneByteMoreIsNot) {
  constexpr std::size_t cap = 67'108'864;
  static_assert(Bounded::kCap == cap);
  // A byte string of cap - 5 bytes has a 5-byte head: it ends exactly at the cap.
  Bytes payload(cap - 5, 0xAB);
  {
    Bounded sink;
    Encoder e(sink);
    ASSERT_TRUE(emit("part.inline", e.bytes(payload)).has_value());
    EXPECT_EQ(sink.size(), cap);
    auto w = e.uint(0);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(std::holds_alternative<CapError>(w.error()));
    EXPECT_EQ(std::get<CapError>(w.error()).text(), "header byte cap exceeded");
    EXPECT_EQ(emit("ObjectRef.length", w).error(),
              (err::Refusal{Code::SIZE_CAP,
                            "ObjectRef.length: encoded header exceeds 67108864 bytes"}));
    EXPECT_EQ(sink.size(), cap);
    auto doc = std::move(sink).take();
    EXPECT_EQ(doc.size(), cap);
    EXPECT_EQ(doc[5], 0xAB);
    EXPECT_EQ(doc.back(), 0xAB);
  }
  {
    // One byte longer: the item that would end at cap + 1 is refused whole,
    // head included, and the field writer reports its label.
    payload.push_back(0xAB);
    Bounded sink;
    ASSERT_TRUE(emit("x", Encoder(sink).uint(7)).has_value());
    payload.pop_back();
    auto w = Encoder(sink).bytes(payload);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(emit("config.canonical_json", w).error().detail,
              "config.canonical_json: encoded header exceeds 67108864 bytes");
    EXPECT_EQ(sink.size(), 1u);
  }
  {
    // Many small writes reach the cap; a reference that does not fit is
    // refused at the first of its items that would pass it, under that
    // item's label.
    Bounded sink;
    Encoder e(sink);
    ASSERT_TRUE(e.raw(Bytes(cap - 37, 0)).has_value());  // a reference is 36 bytes
    ASSERT_TRUE(encode_ref(sink, ids::ObjectRef{kDigest, 1}).has_value());
    EXPECT_EQ(sink.size(), cap - 1);
    EXPECT_EQ(encode_ref(sink, ids::ObjectRef{kDigest, 1}).error(),
              (err::Refusal{Code::SIZE_CAP,
                            "ObjectRef.digest: encoded header exceeds 67108864 bytes"}));
    EXPECT_EQ(sink.size(), cap);  // the head went out before the digest failed
    EXPECT_EQ(encode_ref(sink, ids::ObjectRef{kDigest, 1}).error().detail,
              "ObjectRef: encoded header exceeds 67108864 bytes");
    EXPECT_EQ(encode_shape(sink, {}).error().detail,
              "shape: encoded header exceeds 67108864 bytes");
    EXPECT_EQ(encode_optional(sink, std::optional<ids::ObjectRef>(), encode_ref).error().detail,
              "optional: encoded header exceeds 67108864 bytes");
  }
  {
    Bounded sink;
    ASSERT_TRUE(Encoder(sink).raw(Bytes(cap - 2, 0)).has_value());
    const std::uint64_t dims[] = {1, 2};
    EXPECT_EQ(encode_shape(sink, dims).error().detail,
              "shape.extent: encoded header exceeds 67108864 bytes");
    EXPECT_EQ(sink.size(), cap);
  }
}

TEST(CborSink, HugeDeclaredLengthsNeverReachTheBuffer) {
  Bounded sink;
  Encoder e(sink);
  // Heads alone are small and fine; the cap is on bytes, not on what a
  // head announces.
  ASSERT_TRUE(e.bytes_head(18446744073709551615ULL).has_value());
  EXPECT_EQ(sink.size(), 9u);
  Bytes big(Bounded::kCap, 0);
  EXPECT_FALSE(e.raw(big).has_value());
  EXPECT_EQ(sink.size(), 9u);
}

}  // namespace
}  // namespace morvelin_core::cbor
