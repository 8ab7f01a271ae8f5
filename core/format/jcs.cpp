/*
 * Turns JSON text into a `Json` tree and a tree back into canonical bytes. `parse` checks size and
 * UTF-8 over the whole input first, then a recursive-descent `Parser` moves one cursor, `pos_`,
 * through the bytes, and each failure returns at once through `MV_TRY`. Objects from the parser
 * and from code meet in `object_from_utf8`, which sorts by `utf16_less` and refuses duplicates.
 * `find` searches by that same order and `emit` writes members as stored, so a change to the
 * comparison affects all three. Number output goes through `shortest`, which picks the digits, and
 * `emit_number`, which places the point or exponent.
 */
#include "core/format/jcs.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/base/values/utf8.hpp"

namespace morvelin_core::jcs {

using err::Code;

namespace {

// Turns the first fault the scanner reports into a refusal. `parse` runs it once over the input;
// the factories run it on text that comes from code.
err::Result<void> check_utf8(std::string_view s) {
  const auto fault = utf8::first_fault(s);
  if (!fault) return {};
  return err::refusef(Code::MALFORMED_JSON, "not UTF-8: {}", utf8::describe(*fault));
}

// Member order: UTF-16 code units of the keys. UTF-8 byte order already is
// code point order, and code point order differs from UTF-16 order only
// between U+E000..U+FFFF and the supplementary planes, whose surrogate pairs
// (D800..DFFF) sort below E000. Those two ranges are told apart by their
// UTF-8 lead bytes (EE/EF against F0..F4), so one bytewise scan suffices.
bool utf16_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t m = 0;
  while (m < common && a[m] == b[m]) ++m;
  // With no differing byte the shorter key sorts first. Equal keys give false, as a strict
  // ordering for `std::sort` must.
  if (m == common) return a.size() < b.size();
  // The first difference may fall on a continuation byte, so step back to the lead byte of that
  // character. If a step was taken, both keys share that lead byte and the plain byte comparison
  // at the end decides.
  std::size_t start = m;
  while (start > 0 && utf8::is_continuation(static_cast<unsigned char>(a[start]))) --start;
  const auto la = static_cast<unsigned char>(a[start]);
  const auto lb = static_cast<unsigned char>(b[start]);
  const bool a_high_bmp = la == 0xEE || la == 0xEF;
  const bool b_high_bmp = lb == 0xEE || lb == 0xEF;
  // U+FF61 (EF BD A1) against U+1F600 (F0 9F 98 80): bytewise the first is smaller, but in UTF-16
  // FF61 is above D83D, so it must sort second.
  if (a_high_bmp && lb >= 0xF0) return false;
  if (b_high_bmp && la >= 0xF0) return true;
  // Compared as unsigned, because a signed `char` would put bytes from 0x80 up below ASCII.
  return static_cast<unsigned char>(a[m]) < static_cast<unsigned char>(b[m]);
}


// Returns -1 for a non-digit, which `hex4` turns into a refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr double kMaxExact = 9007199254740991.0;  // 2^53 - 1
// The top value is depth 0 and each array element or member value is one deeper than its
// container. Scalars count too, so a value of any kind at depth 33 is refused.
constexpr unsigned kMaxDepth = 32;

}  // namespace

// ---------------------------------------------------------------------------
// Json

err::Result<Json> Json::number(double x) {
  // NaN and the infinities stop here, so `emit_number` only has to deal with finite values.
  if (!std::isfinite(x))
    return err::refusef(Code::NUMBER_RANGE, "{} is outside the interoperable numeric range", x);
  // The index picks the variant alternative and must match the position in `Kind`, since `kind()`
  // is a plain cast of the index.
  return Json(Value(std::in_place_index<2>, x));
}

err::Result<Json> Json::string(std::string text) {
  MV_TRY(check_utf8(text));
  return Json(Value(std::in_place_index<3>, std::move(text)));
}

err::Result<Json> Json::object(Object pairs) {
  // Keys are checked before sorting because `utf16_less` relies on well-formed lead and
  // continuation bytes.
  for (const auto& m : pairs) MV_TRY(check_utf8(m.first));
  return object_from_utf8(std::move(pairs));
}

err::Result<Json> Json::object_from_utf8(Object pairs) {
  // The sort is not stable, which does no harm: equal keys are refused just below, so their
  // relative order never shows.
  std::sort(pairs.begin(), pairs.end(),
            [](const Member& a, const Member& b) { return utf16_less(a.first, b.first); });
  auto dup = std::adjacent_find(pairs.begin(), pairs.end(),
                                [](const Member& a, const Member& b) { return a.first == b.first; });
  if (dup != pairs.end())
    return err::refusef(Code::DUPLICATE_KEY, "key {} appears twice", err::quote(dup->first));
  return Json(Value(std::in_place_index<5>, std::move(pairs)));
}

std::optional<bool> Json::as_bool() const noexcept {
  if (const bool* b = std::get_if<1>(&v_)) return *b;
  return std::nullopt;
}

std::optional<double> Json::as_number() const noexcept {
  if (const double* d = std::get_if<2>(&v_)) return *d;
  return std::nullopt;
}

const Json* Json::find(std::string_view key) const noexcept {
  const Object* obj = as_object();
  if (!obj) return nullptr;
  // Binary search is valid only because construction sorted the members with this same comparison.
  auto it = std::lower_bound(obj->begin(), obj->end(), key,
                             [](const Member& m, std::string_view k) { return utf16_less(m.first, k); });
  // `lower_bound` gives the first member not less than `key`, which may be a different key, hence
  // the equality test.
  if (it == obj->end() || it->first != key) return nullptr;
  return &it->second;
}

// Members are stored sorted, so two objects written in different member order compare equal. Array
// order does count.
bool Json::operator==(const Json& other) const { return v_ == other.v_; }

// ---------------------------------------------------------------------------
// Reader

class Parser {
 public:
  // Keeps only a view, so the input bytes must outlive the parser.
  explicit Parser(std::string_view s) : s_(s) {}

  err::Result<Json> value(unsigned depth);
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  std::size_t pos() const { return pos_; }

 private:
  // Returns the bare `unexpected`, which converts to a `Result` of any value type, so one helper
  // serves all the readers.
  static std::unexpected<err::Refusal> fail(Code code, std::string_view phrase, std::size_t at) {
    return err::refusef(code, "{} at offset {}", phrase, at);
  }
  static std::unexpected<err::Refusal> syntax(std::string_view phrase, std::size_t at) {
    return fail(Code::MALFORMED_JSON, phrase, at);
  }
  bool at_end() const { return pos_ >= s_.size(); }

  err::Result<Json> array(unsigned depth);
  err::Result<Json> object(unsigned depth);
  err::Result<std::string> string();
  err::Result<std::uint32_t> hex4();
  err::Result<Json> number();

  std::string_view s_;
  std::size_t pos_ = 0;  // next byte to read
};

err::Result<Json> Parser::value(unsigned depth) {
  // Checked before anything is read, which bounds the recursion through `array` and `object`.
  if (depth > kMaxDepth) return fail(Code::DEPTH_CAP, "nesting deeper than 32", pos_);
  skip_ws();
  if (at_end()) return syntax("unexpected end", s_.size());
  const char c = s_[pos_];
  if (c == '"') {
    // `string()` expects the opening quote to be consumed already, while `array`, `object` and
    // `number` start on their first byte.
    ++pos_;
    // Built without a second UTF-8 check: raw runs come from checked input, and `string()` refuses
    // escapes that would give lone surrogates.
    return Json(Json::Value(std::in_place_index<3>, MV_TRY(string())));
  }
  if (c == '[') return array(depth);
  if (c == '{') return object(depth);
  if (c == '-' || is_digit(c)) return number();
  const std::string_view rest = s_.substr(pos_);
  // Only the prefix is matched. In `truex` the literal is taken and the `x` is refused by the
  // caller, as a missing separator or as trailing bytes.
  if (rest.starts_with("true")) { pos_ += 4; return Json::boolean(true); }
  if (rest.starts_with("false")) { pos_ += 5; return Json::boolean(false); }
  if (rest.starts_with("null")) { pos_ += 4; return Json::null(); }
  return syntax("unexpected byte", pos_);
}

err::Result<Json> Parser::array(unsigned depth) {
  ++pos_;  // '['
  skip_ws();
  Array items;
  // The empty array is handled before the loop, so inside the loop a value must follow each comma
  // and `[1,]` is refused.
  if (!at_end() && s_[pos_] == ']') {
    ++pos_;
    return Json::array(std::move(items));
  }
  for (;;) {
    items.push_back(MV_TRY(value(depth + 1)));
    skip_ws();
    if (at_end()) return syntax("expected , or ]", s_.size());
    const char c = s_[pos_];
    if (c == ']') { ++pos_; return Json::array(std::move(items)); }
    if (c != ',') return syntax("expected , or ]", pos_);
    ++pos_;
  }
}

err::Result<Json> Parser::object(unsigned depth) {
  ++pos_;  // '{'
  skip_ws();
  Object members;
  if (!at_end() && s_[pos_] == '}') {
    ++pos_;
    return Json::object_from_utf8(std::move(members));
  }
  for (;;) {
    if (at_end()) return syntax("expected string key", s_.size());
    if (s_[pos_] != '"') return syntax("expected string key", pos_);
    ++pos_;
    // The key arrives with its escapes decoded, which is the form sorting and duplicate detection
    // work on.
    std::string key = MV_TRY(string());
    skip_ws();
    if (at_end()) return syntax("expected :", s_.size());
    if (s_[pos_] != ':') return syntax("expected :", pos_);
    ++pos_;
    Json v = MV_TRY(value(depth + 1));
    members.emplace_back(std::move(key), std::move(v));
    skip_ws();
    if (at_end()) return syntax("expected , or }", s_.size());
    const char c = s_[pos_];
    // Duplicates are looked for only once the closing brace is reached, so a syntax error later in
    // the object is reported ahead of a repeated key.
    if (c == '}') { ++pos_; break; }
    if (c != ',') return syntax("expected , or }", pos_);
    ++pos_;
    // The key test at the top of the loop does not skip whitespace itself, unlike `value()`, so it
    // has to happen here.
    skip_ws();
  }
  // The whole input was checked as UTF-8 before parsing, so keys are too.
  return Json::object_from_utf8(std::move(members));
}

err::Result<std::uint32_t> Parser::hex4() {
  // `pos_` never passes the end, so the subtraction cannot wrap.
  if (s_.size() - pos_ < 4) return syntax("short \\u escape", pos_);
  std::uint32_t unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s_[pos_ + k]);
    if (h < 0) return syntax("bad \\u escape", pos_);
    // Each digit shifts the earlier ones up four bits: `00e9` goes 0, 0, 0xE, 0xE9.
    unit = unit << 4 | static_cast<std::uint32_t>(h);
  }
  pos_ += 4;
  return unit;
}

// Starts after the opening quote and consumes the closing one. Plain bytes are copied in runs, and
// the loop stops only at a quote, a backslash or a control byte.
err::Result<std::string> Parser::string() {
  std::string out;
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      // The unsigned cast keeps UTF-8 bytes from 0x80 up from looking like control characters
      // where `char` is signed.
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(s_.data() + start, pos_ - start);
    if (at_end()) return syntax("unterminated string", s_.size());
    const char c = s_[pos_];
    if (c == '"') { ++pos_; return out; }
    // The scan stops at three kinds of byte, and quote and backslash are ruled out by here, so
    // this one is below 0x20.
    if (c != '\\') return syntax("raw control character", pos_);
    ++pos_;
    if (at_end()) return syntax("unterminated escape", s_.size());
    const char e = s_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t unit = MV_TRY(hex4());
        // A surrogate on its own has no UTF-8 form, so refusing it keeps the text of a `Json`
        // valid.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return syntax("lone low surrogate", pos_);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
            return syntax("lone high surrogate", pos_);
          pos_ += 2;
          const std::uint32_t low = MV_TRY(hex4());
          if (low < 0xDC00 || low > 0xDFFF) return syntax("bad low surrogate", pos_);
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, unit);
        break;
      }
      default:
        return syntax("bad escape", pos_);
    }
  }
}

// Walks the JSON number grammar by hand before converting, because `from_chars` also takes forms
// JSON forbids, such as `01`, `1.` and `inf`.
err::Result<Json> Parser::number() {
  const std::size_t start = pos_;
  if (s_[pos_] == '-') ++pos_;
  if (at_end() || !is_digit(s_[pos_])) return syntax("number without digits", pos_);
  // A leading zero ends the integer part. For `01` the number read is 0, and the caller then
  // refuses the leftover `1`.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && s_[pos_] == '.') {
    ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return syntax("fraction without digits", pos_);
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(s_[pos_])) return syntax("exponent without digits", pos_);
    while (!at_end() && is_digit(s_[pos_])) ++pos_;
  }
  const std::string_view text = s_.substr(start, pos_ - start);
  auto out_of_range = [&] {
    return fail(Code::NUMBER_RANGE, fmt::format("{} is outside the interoperable numeric range", text), pos_);
  };

  double x = 0;
  // On a range error `from_chars` leaves `x` untouched, so the branch below must set it.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec == std::errc::result_out_of_range) {
    // The conversion reports overflow and underflow alike. Underflow rounds
    // to zero, an ordinary value; overflow is out of range. The two are told
    // apart by the decimal power of the first significant digit.
    std::string_view t = text;
    const bool negative = t.front() == '-';
    if (negative) t.remove_prefix(1);
    const std::size_t e_at = t.find_first_of("eE");
    const std::string_view mant = t.substr(0, e_at);
    std::int64_t exp10 = 0;
    if (e_at != std::string_view::npos) {
      std::string_view e = t.substr(e_at + 1);
      bool e_neg = false;
      if (e.front() == '+' || e.front() == '-') {
        e_neg = e.front() == '-';
        e.remove_prefix(1);
      }
      // Saturate: any exponent beyond a few thousand decides the outcome.
      for (char d : e) {
        exp10 = exp10 * 10 + (d - '0');
        if (exp10 > 1'000'000'000) { exp10 = 1'000'000'000; break; }
      }
      if (e_neg) exp10 = -exp10;
    }
    const std::size_t dot = mant.find('.');
    const std::string_view int_part = mant.substr(0, dot);
    const std::size_t first_nz = mant.find_first_not_of("0.");
    std::int64_t power;
    if (first_nz == std::string_view::npos)
      power = std::numeric_limits<std::int64_t>::min() / 2;  // zero
    else if (first_nz < int_part.size())
      power = static_cast<std::int64_t>(int_part.size() - 1 - first_nz);
    else
      power = -static_cast<std::int64_t>(first_nz - dot);
    // The sign alone decides: a double overflows only from about 1.8e308 and underflows only far
    // below 1. `1500e400` gives 403 and is refused; `1e-400` gives -400 and becomes zero.
    if (power + exp10 >= 0) return out_of_range();
    x = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return fail(Code::MALFORMED_JSON, fmt::format("number {}", text), pos_);
  }
  // The bound is inclusive: 9007199254740991 is accepted and 9007199254740992 refused, with either
  // sign.
  if (!std::isfinite(x) || std::fabs(x) > kMaxExact) return out_of_range();
  return Json(Json::Value(std::in_place_index<2>, x));
}

err::Result<Json> parse(std::string_view bytes, std::size_t cap) {
  // Tested before any byte is read, so oversized input costs no scanning.
  if (bytes.size() > cap)
    return std::unexpected(err::over_cap(bytes.size(), cap));
  // Must come before parsing: `string()` copies raw runs unchecked, and objects go straight to
  // `object_from_utf8`.
  MV_TRY(check_utf8(bytes));
  Parser p(bytes);
  Json v = MV_TRY(p.value(0));
  // Whitespace after the value is allowed; any other byte left over is refused with its offset.
  p.skip_ws();
  if (p.pos() != bytes.size()) return err::refusef(Code::TRAILING_BYTES, "at offset {}", p.pos());
  return v;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// The caller keeps `e` within 0 to 36, and 10^36 fits in 128 bits.
unsigned __int128 pow10_u128(int e) {
  unsigned __int128 r = 1;
  for (int i = 0; i < e; ++i) r *= 10;
  return r;
}

// Whether digits `s` at decimal exponent `e` read back as exactly `x`.
bool reads_back(std::uint64_t s, int e, double x) {
  char buf[48];
  const char* end = fmt::format_to(buf, "{}e{}", s, e);
  double y = 0;
  const auto back = std::from_chars(buf, end, y);
  return back.ec == std::errc() && y == x;
}

// Shortest digits of a positive finite double, as an integer `s` and a
// decimal exponent `e` (value about s * 10^e), with ECMAScript's preference
// for the even digit string when the double lies exactly halfway between two
// shortest candidates.
void shortest(double x, std::uint64_t& s, int& e) {
  // `to_chars` without a precision gives the fewest digits that read back as `x`. For 1234.5 it
  // writes `1.2345e+03`, so `s` = 12345, `k` = 5 and `e` = 3 - 4 = -1.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t epos = t.find('e');
  s = 0;
  int k = 0;
  for (std::size_t i = 0; i < epos; ++i) {
    if (t[i] == '.') continue;
    s = s * 10 + static_cast<std::uint64_t>(t[i] - '0');
    ++k;
  }
  int exp10 = 0;
  // `from_chars` accepts a minus sign but not a plus, so a plus has to be stepped over.
  std::from_chars(t.data() + epos + (t[epos + 1] == '+' ? 2 : 1), t.data() + t.size(), exp10);
  e = exp10 - (k - 1);

  // The halfway test, in exact integer arithmetic, for doubles with 1 to 20
  // fraction bits: x = M / 2^f = (M * 5^f) / 10^f.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((1ULL << 52) - 1);
  // A biased exponent of 0 marks a subnormal: no implicit leading bit and a fixed exponent of
  // -1074. Otherwise the bias 1023 and the 52 fraction bits together give 1075.
  int bexp = biased ? biased - 1075 : -1074;
  if (biased) mant |= 1ULL << 52;
  // Dropping trailing zero bits makes `mant` odd, so `f` is the true count of fraction bits. This
  // needs `x` above zero, as a zero mantissa would give a shift of 64.
  const int tz = std::countr_zero(mant);
  mant >>= tz;
  bexp += tz;
  const int f = -bexp;
  // Only an odd `s` can lose a tie to an even neighbour. With `mant` below 2^53 and 5^20 below
  // 2^47, the products here stay well inside 128 bits.
  if (f >= 1 && f <= 20 && (s & 1) && e + f >= 0 && e + f <= 36) {
    unsigned __int128 five_f = 1;
    for (int i = 0; i < f; ++i) five_f *= 5;
    const unsigned __int128 twice_x = 2 * (static_cast<unsigned __int128>(mant) * five_f);
    const unsigned __int128 unit = pow10_u128(e + f);
    const unsigned __int128 twice_s = 2 * (static_cast<unsigned __int128>(s) * unit);
    std::uint64_t neighbour = 0;
    // A tie means `x` is half a unit away from `s`. Take 2^50 + 0.25 = 1125899906842624.25 with
    // `s` ending in 243 and `e` = -1: `f` is 2, `unit` is 10, and twice 112589990684262425 plus 10
    // equals twice 112589990684262430, so the neighbour ends in 242.
    if (twice_x + unit == twice_s) neighbour = s - 1;
    else if (twice_x == twice_s + unit) neighbour = s + 1;
    // The neighbour is used only if it still converts back to `x`; 0 means there is none.
    if (neighbour != 0 && reads_back(neighbour, e, x)) s = neighbour;
  }
  // Strips zeros so that `emit_number` counts significant digits only; 100 becomes 1 with `e` = 2.
  // `s` must be nonzero here or the loop would not end.
  while (s % 10 == 0) {
    s /= 10;
    ++e;
  }
}

void emit_number(double x, std::string& out) {
  // Negative zero also compares equal to 0, so it is written without a sign.
  if (x == 0) {
    out.push_back('0');
    return;
  }
  if (x < 0) {
    out.push_back('-');
    // `shortest` works on positive values, so the sign is written first and removed.
    x = -x;
  }
  std::uint64_t s;
  int e;
  shortest(x, s, e);
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, s);
  const int k = static_cast<int>(r.ptr - digits);
  const int n = e + k;  // value = 0.d1..dk * 10^n
  const std::string_view d(digits, static_cast<std::size_t>(k));
  // Integers of up to 21 digits are written out in full: 1e20 has `k` = 1 and `n` = 21, so 20
  // zeros follow the digit.
  if (k <= n && n <= 21) {
    out.append(d);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 1234.5 has digits 12345 and `n` = 4, giving `1234`, the
    // point, then `5`.
    out.append(d.substr(0, static_cast<std::size_t>(n)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    // Small fractions down to 0.000001, where `n` = -5 puts five zeros before the 1. For 1e-7 `n`
    // is -6, which goes to the exponent form.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(d);
  } else {
    out.push_back(d[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    out.push_back('e');
    // Here `n` is at least 22 or at most -6, so the exponent `n - 1` is never zero. 1e21 has `n` =
    // 22 and gets `e+21`; 1.5e-7 has `n` = -6 and gets `e-7`.
    out.push_back(n - 1 > 0 ? '+' : '-');
    fmt::format_to(std::back_inserter(out), "{}", n - 1 > 0 ? n - 1 : 1 - n);
  }
}

}  // namespace

// Copies unescaped bytes in runs and does not check UTF-8 itself, so the caller must pass valid
// text.
void emit_str(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++i;
    }
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
  }
  out.push_back('"');
}

// Appends without clearing `out` and recurses once per nesting level. Dereferencing the accessors
// is sound because `kind()` has already named the alternative held.
void emit(const Json& value, std::string& out) {
  switch (value.kind()) {
    case Json::Kind::Null: out.append("null"); return;
    case Json::Kind::Boolean: out.append(*value.as_bool() ? "true" : "false"); return;
    case Json::Kind::Number: emit_number(*value.as_number(), out); return;
    case Json::Kind::String: emit_str(*value.as_string(), out); return;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : *value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        emit(item, out);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // No sorting is needed: members were ordered at construction and the accessors hand out only
      // const views.
      for (const auto& [key, v] : *value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        emit_str(key, out);
        out.push_back(':');
        emit(v, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace morvelin_core::jcs
