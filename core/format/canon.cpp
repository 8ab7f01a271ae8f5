/*
 * Reads and writes a restricted JSON of booleans, integers, printable-ASCII strings, arrays and
 * objects, in which a value has one canonical spelling. The parser tolerates whitespace and any
 * key order but sorts members as it builds objects; `parse_canonical` then re-emits the value
 * against the input to refuse any other spelling. A single emitter serves writing, measuring and
 * comparing, so the three cannot disagree. `Fields` reads an object strictly by marking each
 * member as it is taken, which lets the leftovers be refused or carried along as an `Extra`.
 */
#include "core/format/canon.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include "core/format/ids.hpp"
#include "core/format/sink.hpp"
#include "core/base/values/version.hpp"

namespace morvelin_core::canon {

using err::Code;
using err::Result;

namespace {

// ---------------------------------------------------------------- writing
//
// One walk of the value appends its bytes, counts them or compares them
// with stored bytes, through the sinks of core/format/sink.hpp.

template <class Sink>
void emit_str_to(std::string_view s, Sink& sink) {
  sink.put('"');
  // `run` marks the first byte not yet written, so stretches without escapes go out in one append.
  // For a"b the sink receives a, then the escaped quote, then b. Other bytes pass through
  // unchecked.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\\') {
      sink.append(s.substr(run, i - run));
      sink.put('\\');
      sink.put(c);
      run = i + 1;
    }
  }
  sink.append(s.substr(run));
  sink.put('"');
}

template <class Sink>
void emit_to(const Value& v, Sink& sink) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      sink.append(*v.if_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Value::Kind::Int: {
      // The longest 64-bit integer, with its sign, takes 20 characters, so the conversion cannot
      // run out of room. `to_chars` adds no terminator, hence the explicit length.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *v.if_int());
      sink.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      return;
    }
    case Value::Kind::Str:
      emit_str_to(*v.if_str(), sink);
      return;
    case Value::Kind::Arr: {
      sink.put('[');
      bool first = true;
      for (const Value& item : *v.if_arr()) {
        if (!first) sink.put(',');
        first = false;
        emit_to(item, sink);
        // Lets a sink that has given up end the walk early, so a comparison need not visit the
        // rest of a large value. The closing bracket is then left out, which is why output from a
        // stopped sink is not a whole document.
        if (!sink.ok()) return;
      }
      sink.put(']');
      return;
    }
    case Value::Kind::Obj: {
      sink.put('{');
      bool first = true;
      for (const Member& m : *v.if_obj()) {
        if (!first) sink.put(',');
        first = false;
        emit_str_to(m.key, sink);
        sink.put(':');
        emit_to(m.value, sink);
        if (!sink.ok()) return;
      }
      sink.put('}');
      return;
    }
  }
}

// Stable sort by key. Canonical input is already in order, so the common
// case is one comparison per member. Otherwise the order is computed on
// indices, with the index breaking ties so that equal keys keep their given
// order, and the members are moved once into place.
void sort_members(Value::Obj& members) {
  auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  if (std::is_sorted(members.begin(), members.end(), by_key)) return;
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Compares once and reuses the result for both tests. The comparison is by bytes as unsigned
    // values, so "B" sorts before "a".
    int c = members[a].key.compare(members[b].key);
    return c < 0 || (c == 0 && a < b);
  });
  Value::Obj sorted;
  sorted.reserve(members.size());
  // Each index occurs once in `order`, so no member is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(members[i]));
  members = std::move(sorted);
}

// ---------------------------------------------------------------- reading

// Bytes that stand for themselves inside a string: printable ASCII other
// than the two that are escaped.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

constexpr bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the input, no backtracking. Elements and members of the
// containers being read wait on two shared stacks, so each finished
// container is allocated once at its exact size.
class Parser {
 public:
  Parser(std::string_view in, std::size_t depth_cap) : in_(in), depth_cap_(depth_cap) {}

  Result<Value> document() {
    // The root counts as depth 0. Whitespace after it is skipped, but a second value or a stray
    // byte is refused as trailing.
    Value v = MV_TRY(value(0));
    skip_ws();
    if (pos_ != in_.size()) return err::refusef(Code::TRAILING_BYTES, "at offset {}", pos_);
    return v;
  }

 private:
  static std::unexpected<err::Refusal> fail(Code code, std::string_view phrase, std::size_t at) {
    return err::refusef(code, "{} at offset {}", phrase, at);
  }

  bool at_end() const { return pos_ == in_.size(); }
  char peek() const { return in_[pos_]; }
  void skip_ws() {
    while (!at_end() && is_ws(peek())) ++pos_;
  }

  Result<Value> value(std::size_t depth) {
    // Checked on entry, so the recursion is bounded before anything deeper is read. With a cap of
    // 2, [[[]]] is accepted, since its innermost array sits at depth 2, but [[[1]]] is refused at
    // the number.
    if (depth > depth_cap_)
      return fail(Code::DEPTH_CAP, "nesting deeper than the fixed schema depth", pos_);
    skip_ws();
    if (at_end()) return fail(Code::MALFORMED_JSON, "unexpected end", in_.size());
    char c = peek();
    switch (c) {
      case '"': {
        ++pos_;
        std::string s;
        // Values have no length limit of their own here; the document's byte cap bounds them. Only
        // keys pass a smaller limit.
        MV_TRY(string_body(s, SIZE_MAX));
        return Value::str(std::move(s));
      }
      case '[':
        return array(depth);
      case '{':
        return object(depth);
      case 't':
      case 'f':
        return literal();
      case 'n':
        // `Value` has no null kind, so null gets its own refusal rather than being reported as a
        // malformed byte.
        return fail(Code::WRONG_TYPE, "null is not admitted", pos_);
      default:
        if (c == '-' || is_digit(c)) return number();
        return fail(Code::MALFORMED_JSON, "unexpected byte", pos_);
    }
  }

  Result<Value> literal() {
    std::string_view rest = in_.substr(pos_);
    // Only the prefix is tested; what follows is left to the caller. A document of "truex" reads
    // as true and then fails as trailing bytes at offset 4.
    if (rest.starts_with("true")) {
      pos_ += 4;
      return Value::boolean(true);
    }
    if (rest.starts_with("false")) {
      pos_ += 5;
      return Value::boolean(false);
    }
    return fail(Code::MALFORMED_JSON, "bad literal", pos_);
  }

  Result<Value> number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    std::size_t digits = pos_;
    while (!at_end() && is_digit(peek())) ++pos_;
    // Catches a lone minus sign, which is the one way to arrive here without a digit.
    if (pos_ == digits) return fail(Code::MALFORMED_JSON, "number without digits", digits);
    if (!at_end() && (peek() == '.' || peek() == 'e' || peek() == 'E'))
      return fail(Code::NON_INTEGER_NUMBER,
                  "fraction/exponent: the header codec is integer-only", pos_);
    std::string_view text = in_.substr(start, pos_ - start);
    // Refuses leading zeros and negative zero: "007", "-0" and "-05" fail, while "0" has size 1
    // and passes. Without this, several spellings would give the same integer.
    if (text.size() >= 2 && (text[0] == '0' || (text[0] == '-' && text[1] == '0')))
      return fail(Code::NON_INTEGER_NUMBER, "non-canonical integer spelling", pos_);
    std::int64_t n = 0;
    // The text is already known to be an optional minus and digits, so the only failure left is a
    // number too large for 64 bits.
    auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc()) return err::refusef(Code::NUMBER_RANGE, "{} is out of i64 range", text);
    // A second, symmetric limit tighter than the 64-bit one; it is applied after conversion
    // because it needs the numeric value.
    if (n > kMaxInt || n < -kMaxInt)
      return fail(Code::NUMBER_RANGE, "outside the interoperable integer range", pos_);
    return Value::integer(n);
  }

  // Reads a string after its opening quote into `out`, appending at most
  // `limit` bytes but validating to the closing quote; returns the decoded
  // length, so an over-long key is measured without being held.
  Result<std::size_t> string_body(std::string& out, std::size_t limit) {
    std::size_t len = 0;
    auto keep = [&](std::string_view s) {
      // Bytes beyond the limit are dropped but still counted in `len`, and scanning goes on, so a
      // fault later in the string is still found.
      if (out.size() < limit) out.append(s.substr(0, limit - out.size()));
      len += s.size();
    };
    for (;;) {
      std::size_t run = pos_;
      while (!at_end() && kPlain[static_cast<unsigned char>(peek())]) ++pos_;
      keep(in_.substr(run, pos_ - run));
      if (at_end()) return fail(Code::MALFORMED_JSON, "unterminated string", in_.size());
      char c = peek();
      if (c == '"') {
        ++pos_;
        return len;
      }
      if (c == '\\') {
        // Guards the read of the byte after the backslash when the backslash is the last byte of
        // the input.
        if (pos_ + 1 == in_.size())
          return fail(Code::MALFORMED_JSON, "unterminated escape", in_.size());
        char e = in_[pos_ + 1];
        if (e != '"' && e != '\\')
          return fail(Code::NONCANONICAL_ENCODING,
                      "only \\\" and \\\\ escapes are canonical here", pos_ + 2);
        // Keeps the escaped character without its backslash. The next run starts after the pair,
        // so an escaped quote cannot end the string.
        keep(in_.substr(pos_ + 1, 1));
        pos_ += 2;
        continue;
      }
      return fail(Code::NON_ASCII_FIELD,
                  "fields are printable ASCII (see canon divergence note)", pos_ + 1);
    }
  }

  Result<Value> array(std::size_t depth) {
    ++pos_;
    skip_ws();
    // The empty array is settled here, so the loop can insist on a value at each turn. That also
    // refuses [1,], where a value is expected but a bracket is found.
    if (!at_end() && peek() == ']') {
      ++pos_;
      return Value::arr({});
    }
    // Marks where this array's elements begin on the shared stack. A nested array pushes above
    // this mark and removes its own elements before returning, so from here to the top there are
    // only this array's finished elements.
    const std::size_t base = items_.size();
    for (;;) {
      items_.push_back(MV_TRY(value(depth + 1)));
      skip_ws();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && peek() == ']') {
        ++pos_;
        break;
      }
      return fail(Code::MALFORMED_JSON, "expected , or ]", pos_);
    }
    auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
    Value::Arr out(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
    // Removes the moved-out elements so that an enclosing array finds the stack as it left it,
    // apart from the finished value it pushes next.
    items_.erase(first, items_.end());
    return Value::arr(std::move(out));
  }

  Result<Value> object(std::size_t depth) {
    ++pos_;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return Value::from_members({});
    }
    const std::size_t base = members_.size();
    for (;;) {
      skip_ws();
      if (at_end() || peek() != '"') return fail(Code::MALFORMED_JSON, "expected a key", pos_);
      ++pos_;
      std::string key;
      // The limit is one more than the longest permitted key, so a key that passes the next test
      // was held in full, while a huge one costs little memory.
      std::size_t len = MV_TRY(string_body(key, kKeyCap + 1));
      if (len > kKeyCap) return fail(Code::KEY_GRAMMAR, "key over the byte cap", pos_);
      skip_ws();
      if (at_end() || peek() != ':') return fail(Code::MALFORMED_JSON, "expected :", pos_);
      ++pos_;
      Value v = MV_TRY(value(depth + 1));
      // Pushed only after the value is complete. By then nested objects have taken their members
      // off the stack, so members of different objects never interleave.
      members_.push_back(Member{std::move(key), std::move(v)});
      skip_ws();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      if (!at_end() && peek() == '}') {
        ++pos_;
        break;
      }
      return fail(Code::MALFORMED_JSON, "expected , or }", pos_);
    }
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    Value::Obj out(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    // Sorting must come before the duplicate search, which looks only at neighbours. For keys b,
    // a, b the order becomes a, b, b and the repeat is found.
    sort_members(out);
    auto dup = std::adjacent_find(out.begin(), out.end(), [](const Member& a, const Member& b) {
      return a.key == b.key;
    });
    if (dup != out.end())
      return err::refusef(Code::DUPLICATE_KEY, "key {} appears twice", err::quote(dup->key));
    return Value::from_members(std::move(out));
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_cap_;
  // Both stacks stay non-empty after a failure, so a parser serves one document and is then
  // discarded.
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// ---------------------------------------------------------------- pretty

void pretty_to(const Value& v, std::size_t level, std::string& out) {
  const Value::Arr* arr = v.if_arr();
  const Value::Obj* obj = v.if_obj();
  // Scalars and empty containers take the compact form, so an empty array stays [] on one line.
  if ((arr == nullptr || arr->empty()) && (obj == nullptr || obj->empty())) {
    emit(v, out);
    return;
  }
  // `level` is the depth of the line on which the value starts; the caller has already indented
  // that line. At level 1 the items are indented by four spaces and the closing bracket by two.
  const std::size_t pad = 2 * level;
  if (arr != nullptr) {
    out += "[\n";
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (i) out += ",\n";
      out.append(pad + 2, ' ');
      pretty_to((*arr)[i], level + 1, out);
    }
    out += '\n';
    out.append(pad, ' ');
    out += ']';
    return;
  }
  out += "{\n";
  for (std::size_t i = 0; i < obj->size(); ++i) {
    if (i) out += ",\n";
    out.append(pad + 2, ' ');
    out += '"';
    out += (*obj)[i].key;
    out += "\": ";
    pretty_to((*obj)[i].value, level + 1, out);
  }
  out += '\n';
  out.append(pad, ' ');
  out += '}';
}

}  // namespace

// ---------------------------------------------------------------- Value

Value Value::boolean(bool b) { return Value(std::in_place_type<bool>, b); }
Value Value::integer(std::int64_t i) { return Value(std::in_place_type<std::int64_t>, i); }
Value Value::str(std::string_view text) { return Value(std::in_place_type<std::string>, text); }
// Needed for string literals: a `const char*` converts equally well to a `string_view` and to a
// `string`, so the other two overloads alone would be ambiguous.
Value Value::str(const char* text) { return str(std::string_view(text)); }
Value Value::str(std::string&& text) {
  return Value(std::in_place_type<std::string>, std::move(text));
}
Value Value::arr(Arr items) { return Value(std::in_place_type<Arr>, std::move(items)); }

// The way in for object members, and what keeps them sorted by key, which the emitter relies on as
// it writes them in stored order. Equal keys are kept in their given order, not merged; the parser
// refuses them before calling this.
Value Value::from_members(Obj members) {
  sort_members(members);
  return Value(std::in_place_type<Obj>, std::move(members));
}

Value Value::map(std::vector<std::pair<std::string, Value>> pairs) {
  Obj members;
  members.reserve(pairs.size());
  for (auto& [key, value] : pairs) members.push_back(Member{std::move(key), std::move(value)});
  return from_members(std::move(members));
}

Value Value::obj_with(std::span<const Pair> pairs, const Extra* extra) {
  Obj members;
  members.reserve(pairs.size() + (extra ? extra->members.size() : 0));
  for (const Pair& p : pairs) members.push_back(Member{std::string(p.key), std::move(p.value)});
  // The extra members are copied in after the named ones and then sorted among them, so fields
  // carried over from a document return to their canonical places. A key present in both sets
  // would appear twice, the named one first.
  if (extra) members.insert(members.end(), extra->members.begin(), extra->members.end());
  return from_members(std::move(members));
}

Value Value::obj(std::initializer_list<Pair> pairs) {
  return obj_with(std::span<const Pair>(pairs.begin(), pairs.size()), nullptr);
}
Value Value::obj(std::vector<Pair> pairs) { return obj_with(std::span<const Pair>(pairs), nullptr); }
Value Value::obj_with(std::initializer_list<Pair> pairs, const Extra& extra) {
  return obj_with(std::span<const Pair>(pairs.begin(), pairs.size()), &extra);
}
Value Value::obj_with(std::vector<Pair> pairs, const Extra& extra) {
  return obj_with(std::span<const Pair>(pairs), &extra);
}

std::string_view Value::kind_name() const noexcept {
  switch (kind()) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Str: return "string";
    case Kind::Arr: return "array";
    case Kind::Obj: return "object";
  }
  return "unknown";
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// ---------------------------------------------------------------- writer

void emit(const Value& value, std::string& out) {
  AppendSink sink{out};
  emit_to(value, sink);
}

std::string write(const Value& value) {
  // Measuring first costs one more walk but no reallocation of a buffer
  // that may hold tens of megabytes.
  CountSink count;
  emit_to(value, count);
  std::string out;
  out.reserve(count.n);
  emit(value, out);
  return out;
}

void emit_str(std::string_view text, std::string& out) {
  AppendSink sink{out};
  emit_str_to(text, sink);
}

// ---------------------------------------------------------------- reader

Result<Value> parse_with_depth(std::string_view bytes, std::size_t byte_cap,
                               std::size_t depth_cap) {
  // Tested before the parser touches the input, so an oversized document costs no parsing or
  // allocation for its values.
  if (bytes.size() > byte_cap)
    return std::unexpected(err::over_cap(bytes.size(), byte_cap));
  Parser parser(bytes, depth_cap);
  return parser.document();
}

Result<Value> parse(std::string_view bytes, std::size_t byte_cap) {
  return parse_with_depth(bytes, byte_cap, kStoredDepth);
}

Result<Value> parse_canonical(std::string_view bytes, std::size_t byte_cap) {
  Value v = MV_TRY(parse(bytes, byte_cap));
  // Parsing alone accepts {"b":1, "a":2}, but the value is re-emitted as {"a":2,"b":1}, so the
  // comparison fails. Spaces between tokens are caught in the same way.
  if (!encodes_to(v, bytes))
    return err::refuse(Code::NONCANONICAL_ENCODING,
                       "stored bytes are not the canonical encoding of their own content");
  return v;
}

bool encodes_to(const Value& value, std::string_view bytes) {
  MatchSink match{bytes};
  emit_to(value, match);
  // The length test is needed as well: without it, bytes that begin with the right encoding and
  // then continue would count as equal.
  return match.same && match.pos == bytes.size();
}

std::string pretty(const Value& value, std::size_t level) {
  std::string out;
  pretty_to(value, level, out);
  return out;
}

// ---------------------------------------------------------------- Fields

Fields::Fields(std::string_view ctx, std::span<const Member> members)
    : ctx_(ctx), members_(members) {
  // Up to 64 members are tracked in one inline word; more need one word per 64, rounded up, so 65
  // members take two. An empty vector is also the sign that the inline word is in use.
  if (members.size() > 64) taken_big_.assign((members.size() + 63) / 64, 0);
}

Result<Fields> Fields::open(std::string_view ctx, const Value& value) {
  const Value::Obj* obj = value.if_obj();
  if (obj == nullptr)
    return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", ctx, value.kind_name());
  return Fields(ctx, *obj);
}

bool Fields::taken(std::size_t i) const noexcept {
  std::uint64_t word = taken_big_.empty() ? taken_small_ : taken_big_[i / 64];
  return (word >> (i % 64)) & 1u;
}

std::optional<std::size_t> Fields::take(std::string_view key) {
  // Starts at the first untaken member. Reading fields in sorted key order therefore finds each
  // one at once, while any other order still works but scans further.
  for (std::size_t i = first_; i < members_.size(); ++i) {
    if (taken(i) || members_[i].key != key) continue;
    // The bit's place within its word: member 70 is bit 6 of word 1.
    std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (taken_big_.empty())
      taken_small_ |= bit;
    else
      taken_big_[i / 64] |= bit;
    while (first_ < members_.size() && taken(first_)) ++first_;
    // A member is handed out once. Asking for the same key again finds nothing, unless the object
    // holds that key twice.
    return i;
  }
  return std::nullopt;
}

const Member* Fields::first_left() const noexcept {
  for (std::size_t i = first_; i < members_.size(); ++i)
    if (!taken(i)) return &members_[i];
  return nullptr;
}

Result<const Value*> Fields::req(std::string_view key) {
  auto i = take(key);
  if (!i) return err::refusef(Code::MISSING_FIELD, "{}: missing {}", ctx_, err::quote(key));
  // Points into the object being read rather than to a copy, so the result must not outlive that
  // object.
  return &members_[*i].value;
}

const Value* Fields::opt(std::string_view key) {
  auto i = take(key);
  // A null result means the key is absent; a present value of the wrong kind is still returned,
  // for the caller to judge. Taking it also keeps `done` from reporting it as unknown.
  return i ? &members_[*i].value : nullptr;
}

Result<std::string_view> Fields::req_str(std::string_view key) {
  const Value* v = MV_TRY(req(key));
  return canon::as_str(ctx_, key, *v);
}

Result<std::uint64_t> Fields::req_uint(std::string_view key) {
  const Value* v = MV_TRY(req(key));
  return canon::as_uint(ctx_, key, *v);
}

Result<void> Fields::done() const {
  // Meaningful only after all expected fields have been requested, since whatever is still untaken
  // counts as unknown. Only the first such key is named.
  if (const Member* m = first_left())
    return err::refusef(Code::UNKNOWN_FIELD, "{}: unknown field {}", ctx_, err::quote(m->key));
  return {};
}

Result<void> Fields::done_written_by(std::optional<std::string_view> writer) const {
  const Member* m = first_left();
  if (m == nullptr) return {};
  // Without a known writer the message falls back to a general wording for both the origin and the
  // remedy.
  std::string who = writer ? fmt::format("Morvelin {}", *writer) : std::string("a newer Morvelin");
  std::string remedy =
      writer ? fmt::format("upgrade to morvelin>={}", *writer) : std::string("upgrade Morvelin");
  return err::refusef(Code::UNKNOWN_FIELD,
                      "{}: field {} was written by {}; this is Morvelin {} \u2014 {}. It is refused "
                      "rather than dropped because it may keep bytes alive",
                      ctx_, err::quote(m->key), who, kVersion, remedy);
}

Extra Fields::rest() const {
  Extra extra;
  for (std::size_t i = first_; i < members_.size(); ++i)
    if (!taken(i)) extra.members.push_back(members_[i]);
  return extra;
}

// ---------------------------------------------------------------- Extra

namespace {
// Pre-order: an object's own reference comes before those nested in it.
void walk_refs(const Value& v, std::vector<ids::ObjectRef>& out) {
  if (const Value::Arr* arr = v.if_arr()) {
    for (const Value& item : *arr) walk_refs(item, out);
    return;
  }
  const Value::Obj* obj = v.if_obj();
  if (obj == nullptr) return;
  const std::string* digest = nullptr;
  const std::int64_t* length = nullptr;
  for (const Member& m : *obj) {
    // A member of the wrong kind leaves the pointer null, so an object with a numeric "sha256" is
    // not a reference. Other members do not matter: an object with more keys than these two still
    // counts.
    if (digest == nullptr && m.key == "sha256") digest = m.value.if_str();
    if (length == nullptr && m.key == "length") length = m.value.if_int();
  }
  // The sign is tested before the cast, which would turn -1 into a huge length. A length of 0 is
  // accepted.
  if (digest != nullptr && length != nullptr && *length >= 0 && ids::is_hex64(*digest))
    out.push_back(ids::ObjectRef{*digest, static_cast<std::uint64_t>(*length)});
  // Members are searched even when the object was itself a reference, so references nested inside
  // one are collected too. Repeated references are kept.
  for (const Member& m : *obj) walk_refs(m.value, out);
}
}  // namespace

std::vector<ids::ObjectRef> Extra::refs() const {
  std::vector<ids::ObjectRef> out;
  // Each member is walked by its value alone, so a "sha256" and a "length" standing side by side
  // at the top of the extra fields do not form a reference.
  for (const Member& m : members) walk_refs(m.value, out);
  return out;
}

// ---------------------------------------------------------------- accessors

namespace {
std::unexpected<err::Refusal> wrong_kind(std::string_view ctx, std::string_view field,
                                         std::string_view want, const Value& got) {
  return err::refusef(Code::WRONG_TYPE, "{}.{}: expected {}, got {}", ctx, field, want,
                      got.kind_name());
}
}  // namespace

Result<std::span<const Value>> as_arr(std::string_view ctx, std::string_view field,
                                      const Value& value) {
  if (const Value::Arr* a = value.if_arr()) return std::span<const Value>(*a);
  return wrong_kind(ctx, field, "array", value);
}

Result<std::span<const Member>> as_obj(std::string_view ctx, std::string_view field,
                                       const Value& value) {
  if (const Value::Obj* o = value.if_obj()) return std::span<const Member>(*o);
  return wrong_kind(ctx, field, "object", value);
}

Result<std::string_view> as_str(std::string_view ctx, std::string_view field, const Value& value) {
  if (const std::string* s = value.if_str()) return std::string_view(*s);
  return wrong_kind(ctx, field, "string", value);
}

Result<std::uint64_t> as_uint(std::string_view ctx, std::string_view field, const Value& value) {
  const std::int64_t* i = value.if_int();
  // A negative integer falls through to the refusal below, which then reads "expected non-negative
  // integer, got int", because the kind name does not show the sign.
  if (i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return wrong_kind(ctx, field, "non-negative integer", value);
}

}  // namespace morvelin_core::canon
