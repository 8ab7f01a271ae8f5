// Reference decoders for encoding test vectors, correct and deliberately
// wrong, that `conform` holds to the registry's vectors.
//
// Each decoder turns one test case into the logical tensor's bytes
// (elements in row-major order, little-endian in the logical dtype), or
// nothing when the case lacks a role the decoder needs, has a logical rank
// below 2 where rows and columns matter, or holds a role too short for what
// the decoder would read: a decoder never reads past a role's bytes, so a
// case that skipped the geometry check cannot make it read out of bounds.
//
// The wrong variants each reproduce one realistic implementation error; a
// vector set is only worth its name when every one of them fails a case.
// Every value is computed in binary32 and then narrowed by `put_logical`.
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/encoding/vectors.hpp"
#include "core/format/dtype.hpp"

namespace qor::conform {

using Bytes = std::vector<std::uint8_t>;
using Decoded = std::optional<Bytes>;
using Decoder = Decoded (*)(const morvelin_core::vectors::Case&);

// Element formats. E4M3FN: sign, 4 exponent bits (bias 7), 3 mantissa bits,
// no infinities, 0x7F/0xFF a NaN carrying the byte's sign. E8M0: 2^(g-127),
// 255 a NaN. E2M1 nibble: sign bit 3, magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6.
float e4m3fn(std::uint8_t b);
float e8m0(std::uint8_t g);
float e2m1(std::uint8_t nibble);

// binary32 to binary16 bits, rounding to nearest even; overflow (including
// values that round past 65504) gives infinity, every NaN 0x7E00 with its
// sign.
std::uint16_t f16_bits(float x);
// The exact binary32 value of binary16 bits.
float f16_value(std::uint16_t h);
// binary32 to bfloat16 bits, rounding to nearest even; a NaN is truncated.
std::uint16_t bf16_bits(float x);

// Appends x in the logical dtype: 2 bytes for f16 and bf16, else the 4
// bytes of the binary32.
void put_logical(morvelin_core::dtype::Dtype logical, Bytes& out, float x);

// The shared bodies.
Decoded fp8_inner(const morvelin_core::vectors::Case& c, bool scale_by_column, bool ignore_scale);
Decoded fp8_scalar_inner(const morvelin_core::vectors::Case& c, bool fold_input_scale, bool ignore_scale,
                         bool round_scale);
Decoded mxfp8_inner(const morvelin_core::vectors::Case& c, std::uint64_t block);
Decoded nvfp4_inner(const morvelin_core::vectors::Case& c, bool swap_nibbles, bool ignore_global);

// plain/1: the "value" role unchanged.
Decoded plain(const morvelin_core::vectors::Case& c);
// fp8-rowwise/1: data × scale[row]; wrong: scale[column mod rows]; scale ignored.
Decoded fp8_rowwise(const morvelin_core::vectors::Case& c);
Decoded fp8_wrong_axis(const morvelin_core::vectors::Case& c);
Decoded fp8_no_scale(const morvelin_core::vectors::Case& c);
// fp8-scaled-scalar/1: data × weight scale rounded to the logical dtype;
// wrong: input scale multiplied in; scale ignored; scale kept in binary32.
Decoded fp8_scaled_scalar(const morvelin_core::vectors::Case& c);
Decoded fp8_scaled_input_folded(const morvelin_core::vectors::Case& c);
Decoded fp8_scaled_no_scale(const morvelin_core::vectors::Case& c);
Decoded fp8_scaled_f32_math(const morvelin_core::vectors::Case& c);
// mxfp8/1: one E8M0 scale per 32 columns; wrong: per 16.
Decoded mxfp8(const morvelin_core::vectors::Case& c);
Decoded mxfp8_wrong_block(const morvelin_core::vectors::Case& c);
// nvfp4-w4a4/1: E2M1 nibbles (even column low) × E4M3FN block scale per 16
// columns × global scale; wrong: nibbles swapped; global scale ignored.
Decoded nvfp4(const morvelin_core::vectors::Case& c);
Decoded nvfp4_swapped_nibble(const morvelin_core::vectors::Case& c);
Decoded nvfp4_no_global(const morvelin_core::vectors::Case& c);

}  // namespace qor::conform
