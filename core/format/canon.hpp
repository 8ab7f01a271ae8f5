// Canonical JSON: the one byte form of every document the store writes,
// stores or hashes, so that equal content always has equal bytes and
// therefore one SHA-256 identity.
//
// The subset: booleans, integers within plus or minus 2^53-1, strings and
// keys of printable ASCII (0x20..0x7E) in which only the double quote and
// the backslash are escaped, arrays, and objects whose keys are unique,
// at most 4096 bytes and sorted bytewise. No null, no fractions, no
// whitespace in the written form.
//
// `parse_with_depth` reads the subset (tolerating whitespace and unsorted
// keys); `parse_canonical` is the reader for stored documents and also
// demands that the input is exactly the encoding of its own content.
// `Fields` takes a document apart strictly; `Extra` keeps the members a
// forward-compatible reader did not take so they can be written back.
//
// Everything here is a plain value: no shared state, safe on any thread as
// long as one value is not mutated while another thread reads it. Readers
// never throw; they return a Refusal at the first failing byte and keep
// nothing of a failed parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::ids {
struct ObjectRef;
}

namespace morvelin_core::canon {

struct Member;
struct Pair;
struct Extra;

// Integers outside this range are refused by the reader: they would not
// survive a reader that holds numbers as IEEE doubles.
inline constexpr std::int64_t kMaxInt = 9'007'199'254'740'991;  // 2^53 - 1
// The longest key the reader accepts, in bytes.
inline constexpr std::size_t kKeyCap = 4096;
// The depth cap of every stored-document reader.
inline constexpr std::size_t kStoredDepth = 8;

// One canonical JSON value. Values the reader returns satisfy every rule of
// the subset; values built by code are expected to (the writer does not
// check them). `obj` sorts its members but does not remove duplicates.
class Value {
 public:
  using Arr = std::vector<Value>;
  using Obj = std::vector<Member>;
  enum class Kind : std::uint8_t { Bool, Int, Str, Arr, Obj };

  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value str(std::string_view text);
  static Value str(std::string&& text);
  static Value str(const char* text);
  static Value arr(Arr items);
  // The object of the given pairs, keys copied, sorted stably by key
  // (ascending bytewise). The pairs' values are moved out of the list.
  static Value obj(std::initializer_list<Pair> pairs);
  static Value obj(std::vector<Pair> pairs);
  // As `obj`, followed by copies of the kept members, all sorted together.
  // Nothing is deduplicated: kept members are keys the reader did not take.
  static Value obj_with(std::initializer_list<Pair> pairs, const Extra& extra);
  static Value obj_with(std::vector<Pair> pairs, const Extra& extra);
  // The object of these members (keys owned), sorted stably by key.
  static Value from_members(Obj members);
  // The same for (key, value) pairs, as a caller assembling a document
  // from computed keys holds them. Duplicate keys are not detected.
  static Value map(std::vector<std::pair<std::string, Value>> pairs);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // "bool", "int", "string", "array" or "object": the word refusals use.
  std::string_view kind_name() const noexcept;

  // The payload when the value is of that kind, else null.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::string* if_str() const noexcept { return std::get_if<std::string>(&v_); }
  const Arr* if_arr() const noexcept { return std::get_if<Arr>(&v_); }
  const Obj* if_obj() const noexcept { return std::get_if<Obj>(&v_); }
  std::string* if_str() noexcept { return std::get_if<std::string>(&v_); }
  Arr* if_arr() noexcept { return std::get_if<Arr>(&v_); }
  Obj* if_obj() noexcept { return std::get_if<Obj>(&v_); }

  // Structural: same kind, equal payloads, lists element by element,
  // object members in list order.
  bool operator==(const Value& other) const;

 private:
  static Value obj_with(std::span<const Pair> pairs, const Extra* extra);

  template <class T, class A>
  Value(std::in_place_type_t<T> t, A&& a) : v_(t, std::forward<A>(a)) {}

  // Alternative order matches Kind.
  std::variant<bool, std::int64_t, std::string, Arr, Obj> v_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// A member handed to `Value::obj`: the key is borrowed (and copied into the
// object), the value is moved out. `value` is mutable so that it can be
// moved out of an initializer list without a deep copy.
struct Pair {
  std::string_view key;
  mutable Value value;
};

// The members of an object that its reader did not take, in key order. A
// document that must survive a newer writer keeps them and hands them back
// to `Value::obj_with` when it is written.
struct Extra {
  std::vector<Member> members;

  bool empty() const noexcept { return members.empty(); }
  // Every object reference found inside the kept values, in walk order,
  // duplicates kept, so that collection keeps alive what a newer writer
  // referenced. An object counts as a reference when it has a "sha256"
  // string of 64 lowercase hex digits and a non-negative integer "length";
  // the walk also descends into it.
  std::vector<ids::ObjectRef> refs() const;
  bool operator==(const Extra&) const = default;
};

// Appends the canonical bytes of `value` to `out`.
void emit(const Value& value, std::string& out);
// The canonical bytes of `value`.
std::string write(const Value& value);
// Appends the string encoding of `text` (quotes, `"` and `\` escaped).
void emit_str(std::string_view text, std::string& out);

// Reads one value of the subset from `bytes`. Whitespace is tolerated and
// object keys in any order are sorted, so the result is canonical but the
// input need not be its encoding. Refusals: SIZE_CAP (input longer than
// `byte_cap`, checked before anything else), DEPTH_CAP, MALFORMED_JSON,
// WRONG_TYPE (null), NON_INTEGER_NUMBER, NUMBER_RANGE, NONCANONICAL_ENCODING
// (escapes other than \" and \\), NON_ASCII_FIELD, KEY_GRAMMAR (key over
// 4096 bytes), DUPLICATE_KEY, TRAILING_BYTES. Syntax refusals end with
// " at offset N" (0-based byte index).
// Recursion is bounded by `depth_cap`; callers use small fixed caps.
err::Result<Value> parse_with_depth(std::string_view bytes, std::size_t byte_cap,
                                    std::size_t depth_cap);

// The reader of stored documents: `parse_with_depth` with depth cap 8, then
// NONCANONICAL_ENCODING unless `bytes` is exactly the canonical encoding of
// the value read (refuses whitespace and unsorted keys).
err::Result<Value> parse_canonical(std::string_view bytes, std::size_t byte_cap);
// `parse_with_depth` at the stored documents' depth cap, for files people
// write by hand: whitespace and unsorted keys are tolerated.
err::Result<Value> parse(std::string_view bytes, std::size_t byte_cap);

// Whether `bytes` is exactly the canonical encoding of `value`, compared
// as it is written, without building the encoding.
bool encodes_to(const Value& value, std::string_view bytes);

// An indented rendering for people, never parsed back. Non-empty containers
// put one item per line, indented two spaces per level beyond `level`;
// keys are written between quotes unescaped; everything else, empty
// containers included, is written canonically.
std::string pretty(const Value& value, std::size_t level = 0);

// A strict, consuming reader of one object's members. It borrows the value
// and the owner name: both must outlive the reader. Every refusal names the
// owner (a type name or dotted field path) first. Taking a member removes
// it, also when its kind turns out to be wrong.
class Fields {
 public:
  // WRONG_TYPE "{ctx}: expected object, got {kind}" for any other kind.
  static err::Result<Fields> open(std::string_view ctx, const Value& value);
  static err::Result<Fields> open(std::string_view ctx, Value&& value) = delete;

  // The member's value; MISSING_FIELD "{ctx}: missing {key:?}" when absent.
  err::Result<const Value*> req(std::string_view key);
  // The member's value, or null when absent; no kind check.
  const Value* opt(std::string_view key);
  // The member's text; MISSING_FIELD as `req`, WRONG_TYPE
  // "{ctx}.{key}: expected string, got {kind}".
  err::Result<std::string_view> req_str(std::string_view key);
  // The member's integer; MISSING_FIELD as `req`, WRONG_TYPE
  // "{ctx}.{key}: expected non-negative integer, got {kind}" (also for a
  // negative integer, whose kind is int).
  err::Result<std::uint64_t> req_uint(std::string_view key);

  // Ends the read: UNKNOWN_FIELD "{ctx}: unknown field {key:?}" naming the
  // first member left, in key order.
  err::Result<void> done() const;
  // Ends the read of a document that records its writer's version: a member
  // left is refused naming both versions, because a field of a newer writer
  // may reference objects that dropping it would let collection delete.
  err::Result<void> done_written_by(std::optional<std::string_view> writer) const;
  // Ends the read by copying the members left, in key order. Never refuses.
  Extra rest() const;

  std::string_view ctx() const noexcept { return ctx_; }

 private:
  Fields(std::string_view ctx, std::span<const Member> members);
  // Index of the first member left with this key, marked taken.
  std::optional<std::size_t> take(std::string_view key);
  bool taken(std::size_t i) const noexcept;
  const Member* first_left() const noexcept;

  std::string_view ctx_;
  std::span<const Member> members_;
  // Every member before this index has been taken.
  std::size_t first_ = 0;
  // Taken flags, one bit per member: inline for objects of up to 64
  // members, so reading a small record allocates nothing.
  std::uint64_t taken_small_ = 0;
  std::vector<std::uint64_t> taken_big_;
};

// Single values read under an owner name and a field name. Each refuses
// another kind with WRONG_TYPE "{ctx}.{field}: expected <kind>, got {kind}".
err::Result<std::span<const Value>> as_arr(std::string_view ctx, std::string_view field,
                                           const Value& value);
err::Result<std::span<const Member>> as_obj(std::string_view ctx, std::string_view field,
                                            const Value& value);
err::Result<std::string_view> as_str(std::string_view ctx, std::string_view field,
                                     const Value& value);
// The borrowed results must not outlive the value.
std::span<const Value> as_arr(std::string_view, std::string_view, Value&&) = delete;
std::span<const Member> as_obj(std::string_view, std::string_view, Value&&) = delete;
std::string_view as_str(std::string_view, std::string_view, Value&&) = delete;
// A negative integer is refused like any other kind ("non-negative integer").
err::Result<std::uint64_t> as_uint(std::string_view ctx, std::string_view field,
                                   const Value& value);
// A count, length or stamp the code built, as an integer: such figures stay
// far below 2^53 (the writer does not check them, like every built value).
inline Value uint_value(std::uint64_t v) { return Value::integer(static_cast<std::int64_t>(v)); }

}  // namespace morvelin_core::canon
