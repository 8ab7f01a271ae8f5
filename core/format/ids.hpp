// Object identities: every stored object is named by the SHA-256 of its
// bytes and its length; a canonical document is identified by the digest of
// its canonical bytes ("sha256:" + 64 lowercase hex). The grammar checks here
// are pure and keep no state.
//
// The document interfaces `Doc` and `Plain` give every canonical JSON
// document its canonical bytes, strict parser, object id and object
// reference from two conversions the document supplies.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/format/canon.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::ids {

struct ObjectRef {
  std::string sha256;     // 64 lowercase hex digits
  std::uint64_t length = 0;

  // The reference of `bytes`: digest and length, in one pass.
  static ObjectRef of(std::span<const std::uint8_t> bytes);
  static ObjectRef of(std::string_view bytes) {
    return of({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  // "sha256:" + digest.
  std::string id() const { return "sha256:" + sha256; }

  // {"length":N,"sha256":"<hex>"}. A length above 2^53-1 is written as it
  // is and then refused by any reader (NUMBER_RANGE).
  canon::Value to_value() const;
  // Reads the object above; `ctx` is the dotted name of the field being
  // read and begins every message. Checks in order: an object (WRONG_TYPE),
  // "length" a non-negative integer (MISSING_FIELD / WRONG_TYPE), "sha256"
  // a string (MISSING_FIELD / WRONG_TYPE) of 64 lowercase hex
  // (MALFORMED_DIGEST), no other member (UNKNOWN_FIELD).
  static err::Result<ObjectRef> from_value(std::string_view ctx, const canon::Value& value);

  bool operator==(const ObjectRef&) const = default;
  auto operator<=>(const ObjectRef&) const = default;
};

// KEY_GRAMMAR unless `text` is 1..max bytes of A-Z a-z 0-9 - . / _
err::Result<void> ascii_name(std::string_view ctx, std::string_view text, std::size_t max);
// MALFORMED_DIGEST unless `text` is exactly 64 lowercase hex digits.
err::Result<std::string> hex64(std::string_view ctx, std::string_view text);
// MALFORMED_DIGEST unless `text` is "sha256:" + 64 lowercase hex; returns the whole text.
err::Result<std::string> prefixed(std::string_view ctx, std::string_view text);
// "sha256:" + hex SHA-256 of `bytes`.
std::string object_id(std::span<const std::uint8_t> bytes);
inline std::string object_id(std::string_view bytes) {
  return object_id({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// True when `text` is 64 lowercase hex digits (no refusal built).
bool is_hex64(std::string_view text) noexcept;

// What a canonical document supplies: its typed form from a canonical
// value (refusing by its own rules), its canonical value (infallible), and
// the largest stored encoding it accepts, in bytes.
template <class D>
concept Document = requires(const D& doc, const canon::Value& value) {
  { D::from_value(value) } -> std::same_as<err::Result<D>>;
  { doc.to_value() } -> std::same_as<canon::Value>;
  { D::kByteCap } -> std::convertible_to<std::size_t>;
};

enum class DocKind : std::uint8_t { Stored, Plain };

// The operations every document gets from its two conversions; a document
// type derives from `Doc<Self>` or `Plain<Self>`. The two differ only in
// the refusal of a stored form that the typed document would not write
// back byte for byte.
template <class D, DocKind K>
class DocInterface {
 public:
  // The canonical bytes of the document's value.
  std::string canonical_bytes() const { return canon::write(self().to_value()); }
  // "sha256:" + digest of the canonical bytes.
  std::string object_id() const { return ids::object_id(canonical_bytes()); }
  // Digest and length of the canonical bytes.
  ObjectRef object_ref() const { return ObjectRef::of(canonical_bytes()); }

  // Strict parse of stored bytes: SIZE_CAP over the type's byte cap (before
  // anything is read), the syntax refusals, NONCANONICAL_ENCODING unless
  // the bytes are the canonical encoding of their value, the document's own
  // refusals, and NONCANONICAL_ENCODING when the typed document re-encodes
  // to other bytes (content the typed form does not keep or writes back
  // differently would otherwise change the object's identity).
  static err::Result<D> parse(std::string_view bytes) {
    static_assert(Document<D>);
    canon::Value value = MV_TRY(canon::parse_canonical(bytes, D::kByteCap));
    D doc = MV_TRY(D::from_value(value));
    if (!canon::encodes_to(doc.to_value(), bytes))
      return err::refuse(err::Code::NONCANONICAL_ENCODING,
                         K == DocKind::Stored ? "re-emitted bytes differ from stored bytes"
                                              : "plain value is not canonical");
    return doc;
  }

 private:
  const D& self() const {
    static_assert(Document<D>);
    return static_cast<const D&>(*this);
  }
};

// Content-addressed stored documents (manifests, journal links, repositories).
template <class D>
using Doc = DocInterface<D, DocKind::Stored>;
// Other canonical records (roots, ingest documents, sessions, stamps).
template <class D>
using Plain = DocInterface<D, DocKind::Plain>;

}  // namespace morvelin_core::ids
