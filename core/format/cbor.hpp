// Restricted deterministic CBOR: the item codec, the capped sink and the
// field readers and writers the binary document codecs are built from.
//
// Documents use four item kinds only (unsigned integers, byte strings, text
// strings, definite arrays), every head in its shortest form, and positional
// arrays instead of maps. The field readers below accept any head width; a
// document reader proves canonical form by re-encoding what it decoded and
// comparing bytes, which is the one place non-shortest heads are refused.
//
// Bounds: a Decoder never reads past its input, never allocates, and checks
// every string length against the bytes that remain before borrowing it.
// `list_len` holds a declared count to the caller's cap and to the remaining
// input before the caller reserves storage for it. No reader recurses: the
// nesting of a document is that of its codec's code, so hostile input cannot
// drive the stack. Every encoder writes into a `Bounded` sink, which refuses
// any append that would take a document past 64 MiB before copying a byte.
//
// Labels: every reader and writer takes a label that opens its refusal.
// Readers are given field paths built while descending
// ("header.components[2].tensors[7].parts[1].body"); writers fixed item
// names ("ObjectRef.length").
//
// All of it is reentrant: one Decoder per input and one sink per document,
// no shared state. A Decoder borrows its input, which must outlive it and
// every string view or span it returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/format/dtype.hpp"
#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::cbor {

// ---------------------------------------------------------------------------
// The sink.

// The sink's refusal of an append that would pass its cap.
struct CapError {
  static constexpr std::string_view kText = "header byte cap exceeded";
  std::string_view text() const noexcept { return kText; }
  bool operator==(const CapError&) const = default;
};

// An encoder failure of its own (text that is not UTF-8, memory exhausted
// while growing the sink), described in one line.
struct EncoderFault {
  std::string description;
  bool operator==(const EncoderFault&) const = default;
};

using EncodeError = std::variant<CapError, EncoderFault>;
// What every item write returns.
using Written = std::expected<void, EncodeError>;

// A growable byte buffer that holds at most kCap bytes. An append is all or
// nothing: one whose end would pass the cap is refused with CapError and
// leaves the buffer as it was. Capacity grows geometrically but never past
// the cap, so a sink never holds more than 64 MiB.
class Bounded {
 public:
  static constexpr std::size_t kCap = 67'108'864;

  Bounded() = default;
  // Reserves `hint` bytes (at most the cap) up front, for a writer that
  // knows about how large its document will be; a failed reservation is
  // ignored, the sink then grows as usual.
  explicit Bounded(std::size_t hint);
  // A sink that keeps no byte, only the count, under the same cap: the size
  // of a document measured by the very writer that makes it, without
  // holding it. Its `bytes()` is empty and `take()` gives nothing.
  static Bounded counting() noexcept;

  // Appends `head` then `body` as one write.
  Written write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body = {});

  std::span<const std::uint8_t> bytes() const noexcept { return buf_; }
  std::size_t size() const noexcept { return counting_ ? counted_ : buf_.size(); }
  // Hands the document to the caller; the sink is empty afterwards.
  std::vector<std::uint8_t> take() && noexcept { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t counted_ = 0;
  bool counting_ = false;
};

// The bytes of the shortest head the encoder writes for `arg` (a length
// or an unsigned value): 1 below 24, then 2, 3, 5 or 9. For writers that
// price a document from what will fill it without writing it.
constexpr std::size_t head_size(std::uint64_t arg) noexcept {
  return arg < 24 ? 1 : arg <= 0xFF ? 2 : arg <= 0xFFFF ? 3 : arg <= 0xFFFFFFFF ? 5 : 9;
}

// Item-level writer over a sink, every head in its shortest form. Borrows
// the sink, which must outlive it.
class Encoder {
 public:
  explicit Encoder(Bounded& sink) noexcept : sink_(&sink) {}

  Written array(std::uint64_t len);
  Written bytes_head(std::uint64_t len);
  Written text_head(std::uint64_t len);
  Written uint(std::uint64_t value);
  // A text string; text that is not valid UTF-8 is an EncoderFault, so the
  // encoder never writes an item the decoder would refuse.
  Written text(std::string_view value);
  Written bytes(std::span<const std::uint8_t> value);
  Written raw(std::span<const std::uint8_t> value);

 private:
  Written head(std::uint8_t major, std::uint64_t arg, std::span<const std::uint8_t> body = {});
  Bounded* sink_;
};

// ---------------------------------------------------------------------------
// The decoder.

// The kind of the next item, as its initial byte tells it. Integers are
// named by their head width.
enum class Type : std::uint8_t {
  U8, U16, U32, U64,
  I8, I16, I32, I64,
  Bytes, BytesIndef,
  String, StringIndef,
  Array, ArrayIndef,
  Map, MapIndef,
  Tag,
  Simple, Bool, Null, Undefined,
  F16, F32, F64,
  Break,
};

// Lower-case name: "u8", "string", "indefinite array", "map", ...
std::string_view type_name(Type type) noexcept;

// A decoder failure: one line that ends with the byte position it concerns.
struct DecodeError {
  std::string description;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Item-level reader over one input slice with a current position. A failed
// read leaves the position where it was; lengths are compared with the
// remaining input before anything is borrowed.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> input) noexcept : in_(input) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }

  // The type of the next item, without consuming it.
  Decoded<Type> datatype() const;
  // An array head: its length, or nullopt for an indefinite-length array.
  Decoded<std::optional<std::uint64_t>> array();
  // An unsigned integer of any head width.
  Decoded<std::uint64_t> u64();
  // A definite-length text string, UTF-8 checked, borrowed from the input.
  Decoded<std::string_view> str();
  // A definite-length byte string, borrowed from the input.
  Decoded<std::span<const std::uint8_t>> bytes();

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;     // additional information, 0..31
    std::uint64_t arg;     // meaningless when info is 31
    std::size_t size;      // bytes the head occupies
  };
  Decoded<Head> head() const;
  Decoded<std::span<const std::uint8_t>> string_body(Type definite, std::string_view wanted);
  DecodeError mismatch(std::string_view wanted, std::size_t at) const;

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Field readers. Each consumes exactly one item (an array head, for the
// list and array readers) and returns its value or a refusal opened by the
// label.

// The MALFORMED_CBOR refusal "{label}: {err}" for a decoder failure.
std::unexpected<err::Refusal> malformed(std::string_view label, const DecodeError& e);

// An unsigned 64-bit integer of any head width.
err::Result<std::uint64_t> uint(Decoder& d, std::string_view label);
// An owned text of 1..=max bytes, each 0x20..0x7e (NON_ASCII_FIELD
// otherwise); copied out only after the check.
err::Result<std::string> text(Decoder& d, std::string_view label, std::size_t max);
// The length n of a definite array with n <= max, and n >= 1 when
// `nonempty`; the caller reads the elements. Indefinite arrays are
// NONCANONICAL_ENCODING, counts out of bounds COUNT_CAP, and a count larger
// than the remaining input (each element takes a byte at least)
// MALFORMED_CBOR, so a caller may reserve n elements once this passed.
err::Result<std::uint64_t> list_len(Decoder& d, std::string_view label, std::uint64_t max,
                                    bool nonempty);
// The next item is a definite array of exactly `arity` elements
// (WRONG_TYPE for another length).
err::Result<void> exact_array(Decoder& d, std::string_view label, std::uint64_t arity);
// A 32-byte byte string as 64 lowercase hex digits (MALFORMED_DIGEST for
// another length).
err::Result<std::string> digest_hex(Decoder& d, std::string_view label);
// An object reference [digest, length], every failure under `label`.
err::Result<ids::ObjectRef> decode_ref(Decoder& d, std::string_view label);
// A shape: at most 32 extents (COUNT_CAP beyond; the rank cap proper is the
// validation's), the empty array being rank 0.
err::Result<std::vector<std::uint64_t>> decode_shape(Decoder& d, std::string_view label);
// An element type by its code; a code above 11 is DTYPE_UNKNOWN, with a
// message that carries no label.
err::Result<dtype::Dtype> decode_dtype(Decoder& d, std::string_view label);

// An optional value: an array of 0 (absent) or 1 element. `inner` is called
// as inner(d, "{label}.value") and returns err::Result<T>.
template <class Reader>
auto decode_optional(Decoder& d, std::string_view label, Reader&& inner)
    -> err::Result<std::optional<
        typename std::invoke_result_t<Reader&, Decoder&, std::string_view>::value_type>> {
  std::uint64_t n = MV_TRY(list_len(d, label, 1, false));
  if (n == 0) return std::nullopt;
  std::string inner_label = fmt::format("{}.value", label);
  return MV_TRY(inner(d, std::string_view(inner_label)));
}

// ---------------------------------------------------------------------------
// Field writers. Each takes the sink; a failure becomes a refusal through
// `emit` under the item's fixed label.

inline constexpr std::size_t kDigestSize = 32;

// The refusal for an encoder failure under `label`: SIZE_CAP "{label}:
// encoded header exceeds 67108864 bytes" for the cap, MALFORMED_CBOR
// "{label}: {err}" for any other.
std::unexpected<err::Refusal> emit(std::string_view label, const EncodeError& e);
// Passes a successful write through; turns a failed one into its refusal.
err::Result<void> emit(std::string_view label, const Written& w);

// 64 lowercase hex digits as the 32 raw bytes, high digit first;
// MALFORMED_DIGEST "{label}: {hex} is not 64 lowercase hex" otherwise.
err::Result<std::array<std::uint8_t, kDigestSize>> digest_bytes(std::string_view label,
                                                                std::string_view hex);
// [digest, length]; the digest text is checked before anything is written.
err::Result<void> encode_ref(Bounded& sink, const ids::ObjectRef& ref);
// Array head n ("shape"), then each extent ("shape.extent").
err::Result<void> encode_shape(Bounded& sink, std::span<const std::uint64_t> dims);
// The element type's code, one byte, under the field's label.
err::Result<void> encode_dtype(Bounded& sink, dtype::Dtype dtype, std::string_view label);

// Array head 1 ("optional") then `write(sink, *value)`, or array head 0.
template <class T, class Writer>
err::Result<void> encode_optional(Bounded& sink, const std::optional<T>& value, Writer&& write) {
  Encoder e(sink);
  if (!value) return emit("optional", e.array(0));
  MV_TRY(emit("optional", e.array(1)));
  return write(sink, *value);
}

}  // namespace morvelin_core::cbor
