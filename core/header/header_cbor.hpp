// The stored form of a VaskTensors header: one restricted deterministic
// CBOR document whose SHA-256 and length are the header's identity.
//
// Layout (positional arrays only; texts are printable ASCII):
//   header    [format: "vasktensors/1", configs: [config]{0..256},
//              assets: [asset]{0..65536}, encodings: [encoding]{1..65536},
//              components: [component]{0..256}]
//   config    [name: text 1..128, canonical_json: bytes]
//   asset     [name: text 1..4096, logical_digest: 32 bytes,
//              logical_length: uint, media_type: text 1..128,
//              segments: [ref]{1..65536}]
//   encoding  the nested encoding, in place
//   component [name: text 1..128, tensors: [tensor]{1..100000}]
//   tensor    [key: text 1..4096, dtype, shape, encoding: index into
//              the header's encodings, parts: [part]{1..16}]
//   part      [role: text 1..128, dtype, shape,
//              body: bytes 0..256 (inline) | [ref]{1..65536} (segments)]
// At most 100,000 tensors over all components.
//
// Reading is bounded: the 64 MiB input cap is tested before anything is
// decoded, every list's count is held to its cap (and the whole-header
// tensor total to 100,000) before any element is read or storage reserved,
// and each refusal names the field path it was reading
// ("header.components[2].tensors[7].parts[1].body"). A decoded header has
// passed structural validation and its bytes are exactly the re-encoding of
// its content, so one header has one byte form.
//
// Pure functions; reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/format/cbor.hpp"
#include "core/base/values/err.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::cbor {

// The largest stored header, in bytes.
inline constexpr std::size_t kHeaderCap = 67'108'864;

// Decodes stored header bytes. Refusals besides those of the field readers
// (labelled by field path): SIZE_CAP above 64 MiB, UNKNOWN_FORMAT, COUNT_CAP
// "whole-header tensor count over cap", ENCODING_MISMATCH for a tensor's
// encoding index outside the list, INLINE_THRESHOLD for an inline body above
// 256 bytes, WRONG_TYPE for a body neither bytes nor array, TRAILING_BYTES,
// then the structural validation's refusal, then NONCANONICAL_ENCODING when
// the bytes are not the re-encoding of what they decoded to.
err::Result<header::Header> decode_header(std::span<const std::uint8_t> bytes);

// Encodes a header as it stands, without validating it: lists in the
// header's order, each tensor's encoding id turned into its position in
// `encodings` (ENCODING_MISMATCH "{key}: encoding {id} is not listed" when
// absent). SIZE_CAP when the document would pass 64 MiB, MALFORMED_DIGEST
// for a digest that is not 64 lowercase hex.
// `size_hint` reserves the sink up front (the decoder passes the size of the
// bytes it is about to compare with).
err::Result<std::vector<std::uint8_t>> encode_header_unvalidated(const header::Header& header,
                                                                 std::size_t size_hint = 0);

// The length `encode_header_unvalidated` gives the header, with its
// refusals, measured by the same writer without holding the bytes.
err::Result<std::size_t> encoded_header_size(const header::Header& header);

// Writes one part as the header does: [role, dtype, shape, body].
err::Result<void> encode_part(Bounded& sink, std::string_view role, const header::Part& part);

// What the writer above gives the pieces of a header's components, byte
// for byte, for pricing a header from what will fill it without building
// it (ingest planning prices the header its run would write). Texts are
// taken as the writer takes valid ones; nothing is checked.
// [name, [tensors]] without its tensors.
std::uint64_t component_size(std::string_view name, std::uint64_t tensors) noexcept;
// [key, dtype, shape, encoding index, [parts]] without its parts.
std::uint64_t tensor_size(std::string_view key, dtype::Dtype dtype, std::span<const std::uint64_t> shape,
                          std::uint64_t encoding, std::uint64_t parts) noexcept;
// [role, dtype, shape, body] without its body.
std::uint64_t part_size(std::string_view role, dtype::Dtype dtype, std::span<const std::uint64_t> shape) noexcept;
// An inline body of `bytes` bytes.
std::uint64_t inline_body_size(std::uint64_t bytes) noexcept;
// A segmented body: the list head, then a [digest, length] per segment.
std::uint64_t segments_head_size(std::uint64_t segments) noexcept;
std::uint64_t ref_size(std::uint64_t length) noexcept;
// A stored body as it stands.
std::uint64_t body_size(const header::Body& body) noexcept;

// The identity of one tensor's encoded content, independent of its key and
// place: "sha256:" + hex SHA-256 of ["morvelin.encoded-tensor/1", dtype code,
// shape, encoding id text, [parts as the header writes them]].
err::Result<std::string> encoded_tensor_identity(const header::Tensor& tensor);

}  // namespace morvelin_core::cbor
