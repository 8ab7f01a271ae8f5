/*
 * Writes and reads a small part of CBOR: unsigned integers, byte strings, text strings and arrays.
 * On the way out, Encoder builds heads and passes them to a Bounded sink, which stores the bytes
 * or merely counts them under one size cap. On the way in, Decoder classifies the item at its
 * position, reads the head, and moves on only once the item is accepted. The free functions at the
 * end join the two to labelled fields, turning low-level errors into refusals that callers can
 * pass up.
 */
#include "core/format/cbor.hpp"

#include <algorithm>
#include <new>

#include "core/base/values/sha256.hpp"
#include "core/base/values/utf8.hpp"

namespace morvelin_core::cbor {

namespace {

// CBOR major types, which sit in the top three bits of an item's initial byte; head() shifts them
// into place.
constexpr std::uint8_t kMajorUint = 0;
constexpr std::uint8_t kMajorBytes = 2;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorArray = 4;
// The low five bits of an initial byte that mark an indefinite length, or a break under major type
// 7.
constexpr std::uint8_t kIndefinite = 31;

// Offset of the first ill-formed UTF-8 sequence, or npos when the whole
// text is well formed.
std::size_t invalid_utf8_at(std::span<const std::uint8_t> s) {
  const auto fault = utf8::first_fault(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
  return fault ? fault->at : std::string::npos;
}

DecodeError failure(std::string description) { return DecodeError{std::move(description)}; }

}  // namespace

// ---------------------------------------------------------------------------
// Bounded and Encoder

Bounded::Bounded(std::size_t hint) {
  // The hint only saves later growth, so a failed reservation is ignored here; write() reserves
  // again when it needs room and reports the failure then.
  try {
    buf_.reserve(std::min(hint, kCap));
  } catch (const std::bad_alloc&) {
  }
}

// A counting sink goes through the same overflow and cap checks as a storing one, so a document
// can be measured without holding its bytes.
Bounded Bounded::counting() noexcept {
  Bounded sink;
  sink.counting_ = true;
  return sink;
}

// Head and body are checked as one unit before either is stored, so a refused write adds nothing,
// not even the head.
Written Bounded::write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  std::size_t len = 0, end = 0;
  if (__builtin_add_overflow(head.size(), body.size(), &len) ||
      __builtin_add_overflow(size(), len, &end) || end > kCap)
    return std::unexpected(EncodeError(CapError{}));
  // Counting stops here, ahead of the buffer code, so this mode allocates nothing for the bytes it
  // is given.
  if (counting_) {
    counted_ = end;
    return {};
  }
  if (end > buf_.capacity()) {
    // Geometric growth, clipped at the cap: a document never costs more
    // than 64 MiB of buffer however it was written.
    std::size_t grown = std::max<std::size_t>(buf_.capacity() * 2, 256);
    // With capacity 256, an end of 300 reserves 512, while an end of 1000 reserves exactly 1000.
    // Since end is already within kCap, the result is too.
    std::size_t want = std::max(end, std::min(grown, kCap));
    try {
      buf_.reserve(want);
    } catch (const std::bad_alloc&) {
      return std::unexpected(EncodeError(
          EncoderFault{fmt::format("out of memory growing the sink to {} bytes", want)}));
    }
  }
  // Capacity now covers end, so neither insert reallocates and running out of memory cannot leave
  // a head without its body.
  buf_.insert(buf_.end(), head.begin(), head.end());
  buf_.insert(buf_.end(), body.begin(), body.end());
  return {};
}

// Builds the initial byte and up to eight argument bytes, then sends them with the body in a
// single write. For major type 4 and argument 500 the head is 99 01 F4: 4 shifted left by five
// gives 80, info 25 announces two bytes, and 01 F4 is 500.
Written Encoder::head(std::uint8_t major, std::uint64_t arg, std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, 9> h{};
  // The one measure of a head's width, so what head_size prices is what
  // is written.
  const std::size_t n = head_size(arg);
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (n == 1) {
    h[0] = static_cast<std::uint8_t>(m | arg);
  } else {
    std::size_t width = n - 1;
    std::uint8_t info = width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27;
    h[0] = static_cast<std::uint8_t>(m | info);
    // CBOR arguments are big-endian: for width 2 the shifts are 8 and then 0.
    for (std::size_t k = 0; k < width; ++k)
      h[1 + k] = static_cast<std::uint8_t>(arg >> (8 * (width - 1 - k)));
  }
  return sink_->write(std::span<const std::uint8_t>(h.data(), n), body);
}

// Writes the head alone. The caller must follow it with exactly len items, as nothing here counts
// them.
Written Encoder::array(std::uint64_t len) { return head(kMajorArray, len); }
// For a body that arrives separately, through raw(); the caller must supply exactly len bytes.
Written Encoder::bytes_head(std::uint64_t len) { return head(kMajorBytes, len); }
// As bytes_head, but the UTF-8 check in text() is not run, so the caller answers for the body's
// form as well as its length.
Written Encoder::text_head(std::uint64_t len) { return head(kMajorText, len); }
Written Encoder::uint(std::uint64_t value) { return head(kMajorUint, value); }

// Validation comes before the head is written, so ill-formed text leaves the sink unchanged. The
// reported offset counts from the start of value, not of the document.
Written Encoder::text(std::string_view value) {
  std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(value.data()),
                                     value.size());
  if (std::size_t at = invalid_utf8_at(body); at != std::string::npos)
    return std::unexpected(
        EncodeError(EncoderFault{fmt::format("text is not valid UTF-8 at its byte {}", at)}));
  return head(kMajorText, value.size(), body);
}

Written Encoder::bytes(std::span<const std::uint8_t> value) {
  return head(kMajorBytes, value.size(), value);
}

// Adds no head: the bytes must be a body already announced, or items already encoded.
Written Encoder::raw(std::span<const std::uint8_t> value) { return sink_->write(value); }

// ---------------------------------------------------------------------------
// Decoder

std::string_view type_name(Type type) noexcept {
  switch (type) {
    case Type::U8: return "u8";
    case Type::U16: return "u16";
    case Type::U32: return "u32";
    case Type::U64: return "u64";
    case Type::I8: return "i8";
    case Type::I16: return "i16";
    case Type::I32: return "i32";
    case Type::I64: return "i64";
    case Type::Bytes: return "bytes";
    case Type::BytesIndef: return "indefinite bytes";
    case Type::String: return "string";
    case Type::StringIndef: return "indefinite string";
    case Type::Array: return "array";
    case Type::ArrayIndef: return "indefinite array";
    case Type::Map: return "map";
    case Type::MapIndef: return "indefinite map";
    case Type::Tag: return "tag";
    case Type::Simple: return "simple";
    case Type::Bool: return "bool";
    case Type::Null: return "null";
    case Type::Undefined: return "undefined";
    case Type::F16: return "f16";
    case Type::F32: return "f32";
    case Type::F64: return "f64";
    case Type::Break: return "break";
  }
  return "unknown";
}

// Looks at the initial byte only and does not move the position, so readers can call it first and
// still report or read the same item.
Decoded<Type> Decoder::datatype() const {
  if (pos_ >= in_.size()) return std::unexpected(failure(fmt::format("end of input at byte {}", pos_)));
  std::uint8_t ib = in_[pos_];
  std::uint8_t major = ib >> 5, info = ib & 0x1F;
  if (info >= 28 && info <= 30)
    return std::unexpected(failure(
        fmt::format("reserved additional information {} at byte {}", info, pos_)));
  // The type reflects how the argument is stored, not how large it is: info up to 23 holds the
  // value itself and 24 puts it in one following byte, both reported as 8-bit. The byte 19 has
  // info 25 and so gives U16.
  auto width = [&](Type t8, Type t16, Type t32, Type t64) {
    return info <= 24 ? t8 : info == 25 ? t16 : info == 26 ? t32 : t64;
  };
  bool indef = info == kIndefinite;
  // Integers and tags have no indefinite form, so 1F, 3F and DF are refused. Under major type 7
  // the same info is a break, handled below.
  if (indef && (major == 0 || major == 1 || major == 6))
    return std::unexpected(
        failure(fmt::format("invalid initial byte 0x{:02x} at byte {}", ib, pos_)));
  switch (major) {
    case 0: return width(Type::U8, Type::U16, Type::U32, Type::U64);
    case 1: return width(Type::I8, Type::I16, Type::I32, Type::I64);
    case 2: return indef ? Type::BytesIndef : Type::Bytes;
    case 3: return indef ? Type::StringIndef : Type::String;
    case 4: return indef ? Type::ArrayIndef : Type::Array;
    case 5: return indef ? Type::MapIndef : Type::Map;
    case 6: return Type::Tag;
    default: break;
  }
  // Major type 7: info 0 to 19 holds a simple value inline and 24 puts it in the next byte; both
  // reach the default.
  switch (info) {
    case 20:
    case 21: return Type::Bool;
    case 22: return Type::Null;
    case 23: return Type::Undefined;
    case 25: return Type::F16;
    case 26: return Type::F32;
    case 27: return Type::F64;
    case 31: return Type::Break;
    default: return Type::Simple;
  }
}

Decoded<Decoder::Head> Decoder::head() const {
  // Callers have checked the initial byte with datatype(); only the
  // argument bytes remain to be bounded.
  std::uint8_t ib = in_[pos_];
  // Starts as a one-byte head with argument 0, which is also what an indefinite item keeps.
  Head h{static_cast<std::uint8_t>(ib >> 5), static_cast<std::uint8_t>(ib & 0x1F), 0, 1};
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 give widths of 1, 2, 4 and 8 bytes.
    std::size_t width = std::size_t{1} << (h.info - 24);
    // The subtraction leaves out the initial byte. It cannot wrap, because datatype() has already
    // found at least one byte left.
    if (remaining() - 1 < width)
      return std::unexpected(failure(fmt::format("truncated head at byte {}", pos_)));
    // For 19 01 F4 the argument goes from 0 to 1 to 500.
    for (std::size_t k = 0; k < width; ++k) h.arg = (h.arg << 8) | in_[pos_ + 1 + k];
    h.size = 1 + width;
  }
  return h;
}

DecodeError Decoder::mismatch(std::string_view wanted, std::size_t at) const {
  // Only called once datatype() succeeded at `at` == pos_.
  return failure(fmt::format("expected {}, found {} at byte {}", wanted,
                             type_name(*datatype()), at));
}

// Consumes the head only, leaving the position at the first element. An empty optional means an
// indefinite array, which callers must tell apart from a count of zero. On error the position
// stays put.
Decoded<std::optional<std::uint64_t>> Decoder::array() {
  auto t = datatype();
  if (!t) return std::unexpected(std::move(t).error());
  if (*t == Type::ArrayIndef) {
    ++pos_;
    return std::optional<std::uint64_t>();
  }
  if (*t != Type::Array) return std::unexpected(mismatch("array", pos_));
  auto h = head();
  if (!h) return std::unexpected(std::move(h).error());
  pos_ += h->size;
  return std::optional<std::uint64_t>(h->arg);
}

// Accepts each of the four argument widths; a negative integer is a mismatch, not a converted
// value.
Decoded<std::uint64_t> Decoder::u64() {
  auto t = datatype();
  if (!t) return std::unexpected(std::move(t).error());
  if (*t != Type::U8 && *t != Type::U16 && *t != Type::U32 && *t != Type::U64)
    return std::unexpected(mismatch("unsigned integer", pos_));
  auto h = head();
  if (!h) return std::unexpected(std::move(h).error());
  pos_ += h->size;
  return h->arg;
}

// Shared by str() and bytes(). An indefinite string has a different type and so is refused as a
// mismatch. The returned span points into the input, and the position moves only after the last
// check.
Decoded<std::span<const std::uint8_t>> Decoder::string_body(Type definite,
                                                            std::string_view wanted) {
  auto t = datatype();
  if (!t) return std::unexpected(std::move(t).error());
  if (*t != definite) return std::unexpected(mismatch(wanted, pos_));
  auto h = head();
  if (!h) return std::unexpected(std::move(h).error());
  std::size_t left = remaining() - h->size;
  // Comparing against what is left, rather than adding the declared length to the position, keeps
  // a length near 2^64 from overflowing.
  if (h->arg > left)
    return std::unexpected(failure(fmt::format("{} at byte {} declares {} bytes, input ends at byte {}",
                                               wanted, pos_, h->arg, in_.size())));
  auto body = in_.subspan(pos_ + h->size, static_cast<std::size_t>(h->arg));
  if (definite == Type::String) {
    // The offset found is relative to the body, so the message adds the position and head size to
    // name a byte of the whole input.
    if (std::size_t at = invalid_utf8_at(body); at != std::string::npos)
      return std::unexpected(
          failure(fmt::format("invalid UTF-8 at byte {}", pos_ + h->size + at)));
  }
  pos_ += h->size + body.size();
  return body;
}

Decoded<std::string_view> Decoder::str() {
  auto body = string_body(Type::String, "text string");
  if (!body) return std::unexpected(std::move(body).error());
  return std::string_view(reinterpret_cast<const char*>(body->data()), body->size());
}

Decoded<std::span<const std::uint8_t>> Decoder::bytes() {
  return string_body(Type::Bytes, "byte string");
}

// ---------------------------------------------------------------------------
// Field readers

std::unexpected<err::Refusal> malformed(std::string_view label, const DecodeError& e) {
  return err::refusef(err::Code::MALFORMED_CBOR, "{}: {}", label, e.description);
}

err::Result<std::uint64_t> uint(Decoder& d, std::string_view label) {
  auto v = d.u64();
  if (!v) return malformed(label, v.error());
  return *v;
}

// Copies the text, so the result does not depend on the input buffer. Empty text is refused, and
// max itself is allowed. A string refused for its content or size has already been consumed.
err::Result<std::string> text(Decoder& d, std::string_view label, std::size_t max) {
  auto s = d.str();
  if (!s) return malformed(label, s.error());
  bool printable = !s->empty() && s->size() <= max &&
                   std::all_of(s->begin(), s->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (!printable)
    return err::refusef(err::Code::NON_ASCII_FIELD, "{}: expected 1..={} printable-ASCII bytes",
                        label, max);
  return std::string(*s);
}

err::Result<std::uint64_t> list_len(Decoder& d, std::string_view label, std::uint64_t max,
                                    bool nonempty) {
  // Saved before array() moves past the head, so the message below names where the array began.
  std::size_t at = d.position();
  auto n = d.array();
  if (!n) return malformed(label, n.error());
  if (!n->has_value())
    return err::refusef(err::Code::NONCANONICAL_ENCODING, "{}: indefinite arrays are forbidden",
                        label);
  std::uint64_t count = **n;
  if (count > max || (nonempty && count == 0))
    return err::refusef(err::Code::COUNT_CAP, "{}: count {} outside {}..={}", label, count,
                        nonempty ? 1 : 0, max);
  // Every element takes at least one byte: a count the input cannot hold is
  // refused here, before any caller reserves storage for it.
  if (count > d.remaining())
    return malformed(label, failure(fmt::format("array at byte {} declares {} elements, input ends at byte {}",
                                                at, count, d.position() + d.remaining())));
  return count;
}

// For records with a fixed number of fields; the fields themselves are left for the caller to read
// in order.
err::Result<void> exact_array(Decoder& d, std::string_view label, std::uint64_t arity) {
  auto n = d.array();
  if (!n) return malformed(label, n.error());
  if (!n->has_value())
    return err::refusef(err::Code::NONCANONICAL_ENCODING, "{}: indefinite arrays are forbidden",
                        label);
  if (**n != arity)
    return err::refusef(err::Code::WRONG_TYPE, "{}: array arity {}, expected {}", label, **n,
                        arity);
  return {};
}

err::Result<std::string> digest_hex(Decoder& d, std::string_view label) {
  auto b = d.bytes();
  if (!b) return malformed(label, b.error());
  if (b->size() != kDigestSize)
    return err::refusef(err::Code::MALFORMED_DIGEST, "{}: digest is {} bytes, expected 32", label,
                        b->size());
  return sha256::hex(*b);
}

// Reads the layout encode_ref writes: an array of two, the digest bytes and then the length.
err::Result<ids::ObjectRef> decode_ref(Decoder& d, std::string_view label) {
  MV_TRY(exact_array(d, label, 2));
  ids::ObjectRef ref;
  ref.sha256 = MV_TRY(digest_hex(d, label));
  ref.length = MV_TRY(uint(d, label));
  return ref;
}

// Rank 0 is accepted and gives an empty vector. The reservation is bounded by both kRankCap and
// the bytes left in the input.
err::Result<std::vector<std::uint64_t>> decode_shape(Decoder& d, std::string_view label) {
  std::uint64_t n = MV_TRY(list_len(d, label, dtype::kRankCap, false));
  std::vector<std::uint64_t> dims;
  dims.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) dims.push_back(MV_TRY(uint(d, label)));
  return dims;
}

err::Result<dtype::Dtype> decode_dtype(Decoder& d, std::string_view label) {
  std::uint64_t code = MV_TRY(uint(d, label));
  auto dt = dtype::Dtype::from_code(code);
  if (!dt)
    return err::refusef(err::Code::DTYPE_UNKNOWN, "dtype code {} is outside 0..{}", code,
                        dtype::Dtype::kCount);
  return *dt;
}

// ---------------------------------------------------------------------------
// Field writers

std::unexpected<err::Refusal> emit(std::string_view label, const EncodeError& e) {
  // The cap gets its own code, so callers can tell an oversized document from an encoder fault. A
  // further alternative in EncodeError would need its own branch, or std::get below would throw.
  if (std::holds_alternative<CapError>(e))
    return err::refusef(err::Code::SIZE_CAP, "{}: encoded header exceeds {} bytes", label,
                        Bounded::kCap);
  return err::refusef(err::Code::MALFORMED_CBOR, "{}: {}", label,
                      std::get<EncoderFault>(e).description);
}

err::Result<void> emit(std::string_view label, const Written& w) {
  if (!w) return emit(label, w.error());
  return {};
}

err::Result<std::array<std::uint8_t, kDigestSize>> digest_bytes(std::string_view label,
                                                                std::string_view hex) {
  // Must come first: the loop reads 64 characters and nibble() assumes lowercase hex digits, and
  // neither checks.
  MV_TRY(ids::hex64(label, hex));
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::array<std::uint8_t, kDigestSize> out{};
  // Two characters make one byte: "a7" gives 10 and 7, hence A7.
  for (std::size_t i = 0; i < kDigestSize; ++i)
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

err::Result<void> encode_ref(Bounded& sink, const ids::ObjectRef& ref) {
  // Checked before the head goes out, so a bad digest leaves nothing behind.
  auto raw = MV_TRY(digest_bytes("ObjectRef", ref.sha256));
  Encoder e(sink);
  MV_TRY(emit("ObjectRef", e.array(2)));
  MV_TRY(emit("ObjectRef.digest", e.bytes(raw)));
  return emit("ObjectRef.length", e.uint(ref.length));
}

// A refusal partway leaves the head and earlier extents in the sink, since nothing here rolls
// back.
err::Result<void> encode_shape(Bounded& sink, std::span<const std::uint64_t> dims) {
  Encoder e(sink);
  MV_TRY(emit("shape", e.array(dims.size())));
  for (std::uint64_t extent : dims) MV_TRY(emit("shape.extent", e.uint(extent)));
  return {};
}

// Writes the bare code as an unsigned integer, the form decode_dtype reads.
err::Result<void> encode_dtype(Bounded& sink, dtype::Dtype dtype, std::string_view label) {
  return emit(label, Encoder(sink).uint(dtype.code()));
}

}  // namespace morvelin_core::cbor
