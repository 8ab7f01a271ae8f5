// The nested CBOR form of an encoding: what a VaskTensors
// header embeds in its list of encodings and what an encoding id hashes.
//
// Layout (restricted deterministic CBOR, positional arrays only):
//   encoding [logical_dtypes: [dtype code]{1..32},
//             logical_rank: [] or [uint],
//             roles: [role]{1..16},
//             vectors: [] or [[32-byte digest, length]]]
//   role     [name: text 1..128, carrier, shape]
//   carrier  [0] same_as_logical | [1, [dtype code]{1..32}] set
//   relation [0] same | [1, [dim]{0..32}] dims
//   dim      [code, operands...]: code is the Dim variant index (0 axis,
//            1 div, 2 ceil_div, 3 ceil_block, 4 elements_div, 5 lit) and
//            fixes the operand count.
//
// Every encoding read here passes exactly the checks of
// EncodingSpec::from_value, and a stand-alone encoding is accepted only
// when it is the exact encoding of its content, so its bytes (and its encoding
// id) are a function of the content alone. Pure functions; reentrant.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/format/cbor.hpp"
#include "core/base/values/err.hpp"
#include "core/encoding/relation.hpp"
#include "core/encoding/spec.hpp"

namespace morvelin_core::cbor {

// The largest stand-alone nested encoding, in bytes.
inline constexpr std::size_t kEncodingCap = 65'536;

// A stand-alone nested encoding. SIZE_CAP "nested encoding exceeds its
// cap" above 64 KiB (before decoding), the refusals of
// `decode_encoding_from` under the label "encoding", and
// NONCANONICAL_ENCODING "encoding bytes are not the exact nested
// deterministic CBOR value" for trailing bytes or bytes that are not the
// re-encoding of the encoding read.
err::Result<spec::EncodingSpec> decode_encoding(std::span<const std::uint8_t> bytes);

// Its nested bytes. The encoding is validated first (through its
// canonical value and EncodingSpec::from_value, whose refusal is returned)
// and the validated form is written, so the bytes are canonical whatever
// order the caller's roles are in.
err::Result<std::vector<std::uint8_t>> encode_encoding(const spec::EncodingSpec& spec);

// Reads one encoding from an open decoder, every refusal opened by a
// field path below `label` ("header.encodings[3].roles[1].carrier"). The
// field readers' refusals, UNKNOWN_RELATION for a carrier, relation or dim
// whose tag and arity are not in the layout, then the refusal of
// EncodingSpec::from_value on the decoded content.
err::Result<spec::EncodingSpec> decode_encoding_from(Decoder& d, std::string_view label);

// Writes one encoding into an open sink as it stands, without
// validation; failures are labelled "encoding...", with SIZE_CAP when the
// sink's cap is passed.
err::Result<void> encode_encoding_into(Bounded& sink, const spec::EncodingSpec& spec);

// Reads one dim: [code, operands], code and arity as in the layout, else
// UNKNOWN_RELATION "{label}: dimension tag/arity ({c},{n}) is unknown".
// The operands' positivity is checked by EncodingSpec::from_value.
err::Result<relation::Dim> decode_dim(Decoder& d, std::string_view label);

}  // namespace morvelin_core::cbor
