// Outside JSON: text this system does not author (model configs, carrier
// headers, provider and hub answers), read strictly and written back in the
// JSON Canonicalization Scheme (RFC 8785) form, so that one content has one
// byte form and therefore one identity however it was written.
//
// The reader accepts only UTF-8, at most `cap` bytes, nesting of at most 32
// containers inside the top value, unique object keys, and numbers whose
// nearest double is finite and within +-(2^53 - 1). It refuses at the first
// failing byte; a syntax refusal ends with " at offset N" (0-based byte
// index) and no partial value survives.
//
// Every `Json` holds these invariants by construction: text is valid UTF-8,
// numbers are finite, object members are sorted by the UTF-16 code units of
// their keys with no key twice. That is what makes `emit` infallible. The
// magnitude bound is the reader's alone: a value built in code may hold any
// finite double and is written in the ECMAScript form.
//
// Values are plain data: copyable, movable, no sharing; concurrent reads of
// one value are safe. The canonical JSON of the system's own documents is a
// separate, stricter format and shares nothing with this module.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::jcs {

class Json;
using Array = std::vector<Json>;
using Member = std::pair<std::string, Json>;
using Object = std::vector<Member>;

class Json {
 public:
  // In the order of the alternatives of the stored variant.
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  // null.
  Json() = default;

  static Json null() { return Json(); }
  static Json boolean(bool b) { return Json(Value(std::in_place_index<1>, b)); }
  // Refuses NaN and the infinities (NUMBER_RANGE): no JSON text can hold them.
  static err::Result<Json> number(double x);
  // Refuses text that is not UTF-8 (MALFORMED_JSON "not UTF-8: ...").
  static err::Result<Json> string(std::string text);
  static Json array(Array items) { return Json(Value(std::in_place_index<4>, std::move(items))); }
  // Sorts the pairs by the UTF-16 code units of their keys. Refuses a key
  // that is not UTF-8 (MALFORMED_JSON "not UTF-8: ...") and a key given
  // twice (DUPLICATE_KEY "key {key:?} appears twice").
  static err::Result<Json> object(Object pairs);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  std::optional<bool> as_bool() const noexcept;
  std::optional<double> as_number() const noexcept;
  // Null unless the value has that kind; the pointer lives as long as *this.
  const std::string* as_string() const noexcept { return std::get_if<3>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<4>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<5>(&v_); }
  // The value of member `key` of an object; null for other kinds or when absent.
  const Json* find(std::string_view key) const noexcept;

  // Structural equality; numbers compare as doubles (so -0 equals 0).
  bool operator==(const Json& other) const;

 private:
  using Value = std::variant<std::monostate, bool, double, std::string, Array, Object>;
  explicit Json(Value v) : v_(std::move(v)) {}
  // Sorts and refuses duplicates; keys must already be known UTF-8.
  static err::Result<Json> object_from_utf8(Object pairs);

  Value v_;

  friend class Parser;
};

// Reads one JSON text of at most `cap` bytes. Refusals: SIZE_CAP,
// MALFORMED_JSON, DEPTH_CAP, NUMBER_RANGE, DUPLICATE_KEY, TRAILING_BYTES.
err::Result<Json> parse(std::string_view bytes, std::size_t cap);

// Appends the RFC 8785 form of `value` to `out`, without any whitespace.
void emit(const Json& value, std::string& out);

// Appends the RFC 8785 string form of `text` (UTF-8) to `out`: quoted, with
// \b \t \n \f \r \" \\ and \u00xx for the other control characters; every
// other character, DEL and non-ASCII included, as its own bytes.
void emit_str(std::string_view text, std::string& out);

}  // namespace morvelin_core::jcs
