// Golden checks: deterministic bytes and the proof that every byte
// reordering a converter performs reassembles its input exactly, so a
// converter whose transform loses or duplicates a byte is caught before it
// touches a real tensor. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest::source {

// `n` bytes of the SplitMix64 stream seeded with the first 8 bytes (little
// endian) of SHA-256 of `seed`, each output as 8 little-endian bytes. The
// bytes for n are a prefix of the bytes for any larger n.
std::vector<std::uint8_t> golden_bytes(std::string_view seed, std::uint64_t n);

// Runs the converter's golden cases over golden bytes of their names: the
// number run, GOLDEN_MISMATCH at the first that does not reassemble, or the
// transform's own refusal.
err::Result<std::uint64_t> golden_suite(const convert::Converter& converter);

// Whether a case's transform gives its golden bytes back; for the suite
// above, the transform's own check (fill::Xform::reassembles).
using Reassembles = std::function<err::Result<bool>(const convert::GoldenCase&, std::span<const std::uint8_t>)>;
// The same suite over `cases`, each judged by `reassembles` on the golden
// bytes of its name; a mismatch names `converter`. The seam through which
// a check that fails can be shown to stop the suite.
err::Result<std::uint64_t> golden_suite(std::string_view converter, std::span<const convert::GoldenCase> cases,
                                        const Reassembles& reassembles);

}  // namespace morvelin_core::ingest::source
