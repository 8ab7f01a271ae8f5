// Test helpers for VaskTensors headers: small encodings, part
// and header builders, and a byte-level CBOR writer for hand-made fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/canon.hpp"
#include "core/header/header.hpp"
#include "core/base/values/sha256.hpp"
#include "core/encoding/spec.hpp"

namespace mvtest {

namespace hdr = morvelin_core::header;
using morvelin_core::dtype::Dtype;
using morvelin_core::ids::ObjectRef;
using Bytes = std::vector<std::uint8_t>;

inline morvelin_core::spec::EncodingSpec spec_from_json(std::string_view json) {
  auto value = morvelin_core::canon::parse_with_depth(json, 1 << 20, 16);
  EXPECT_TRUE(value.has_value()) << json;
  auto spec = morvelin_core::spec::EncodingSpec::from_value(*value);
  EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().text());
  return *spec;
}

// One role "data", stored as the logical dtype in the logical shape.
inline const morvelin_core::spec::EncodingSpec& plain_spec() {
  static const auto spec = spec_from_json(
      R"({"logical_dtypes":["bf16","bool","f16","f32","u8"],)"
      R"("roles":{"data":{"carrier":{"t":"same_as_logical"},"shape":{"t":"same"}}}})");
  return spec;
}

// The smallest useful encoding: f32 only, one role "data" kept as it is. Its
// nested bytes are `kF32SpecBytes`.
inline const morvelin_core::spec::EncodingSpec& f32_spec() {
  static const auto spec = spec_from_json(
      R"({"logical_dtypes":["f32"],)"
      R"("roles":{"data":{"carrier":{"t":"same_as_logical"},"shape":{"t":"same"}}}})");
  return spec;
}
// [[f32], [], [["data", [0], [0]]], []]
inline const Bytes kF32SpecBytes = {0x84, 0x81, 0x01, 0x80, 0x81, 0x83, 0x64, 'd', 'a', 't',
                                    'a',  0x81, 0x00, 0x81, 0x00, 0x80};

// Rank-2 fp8 with a per-row block scale: "data" as f8_e4m3fn in the logical
// shape, "scale" as f32 of shape [rows, ceil(cols / 32)].
inline const morvelin_core::spec::EncodingSpec& fp8_spec() {
  static const auto spec = spec_from_json(
      R"({"logical_dtypes":["bf16","f16","f32"],"logical_rank":2,"roles":{)"
      R"("data":{"carrier":{"dtypes":["f8_e4m3fn"],"t":"set"},"shape":{"t":"same"}},)"
      R"("scale":{"carrier":{"dtypes":["f32"],"t":"set"},"shape":{"dims":[{"axis":0,"t":"axis"},)"
      R"({"axis":1,"by":32,"t":"ceil_div"}],"t":"dims"}}}})");
  return spec;
}

// A reference whose digest is the SHA-256 of `seed` (any valid digest does).
inline ObjectRef ref_of(std::string_view seed, std::uint64_t length) {
  return ObjectRef{morvelin_core::sha256::hex_digest(seed), length};
}

inline hdr::Part inline_part(Dtype dtype, std::vector<std::uint64_t> shape, Bytes bytes) {
  return hdr::Part{dtype, std::move(shape), hdr::Body{hdr::Body::Inline{std::move(bytes)}}};
}

inline hdr::Part segmented_part(Dtype dtype, std::vector<std::uint64_t> shape,
                                std::vector<ObjectRef> refs) {
  return hdr::Part{dtype, std::move(shape), hdr::Body{hdr::Body::Segments{std::move(refs)}}};
}

inline hdr::KeyedTensor plain_tensor(std::string key, Dtype dtype,
                                     std::vector<std::uint64_t> shape, hdr::Part part,
                                     const morvelin_core::spec::EncodingSpec& spec = plain_spec()) {
  hdr::KeyedTensor kt;
  kt.key = std::move(key);
  kt.tensor.dtype = dtype;
  kt.tensor.shape = std::move(shape);
  kt.tensor.encoding = spec.object_id();
  kt.tensor.parts.push_back(hdr::RolePart{"data", std::move(part)});
  return kt;
}

// A small valid header: one config, one asset, the plain encoding, component
// "unet" with an inline f32 [2, 2] tensor "w" and a segmented f32 [65]
// tensor "big/b" (260 bytes in segments of 200 and 60).
inline hdr::Header small_header() {
  hdr::Header h;
  h.configs.push_back(hdr::Config{"config.json", R"({"a":[1,"x"],"b":true})"});
  hdr::NamedAsset tok;
  tok.name = "tokenizer/vocab.json";
  tok.asset.logical_digest = morvelin_core::sha256::hex_digest(std::string_view("vocab"));
  tok.asset.logical_length = 7;
  tok.asset.media_type = "application/json";
  tok.asset.segments = {ref_of("v0", 3), ref_of("v1", 4)};
  h.assets.push_back(std::move(tok));
  h.encodings.push_back(plain_spec());
  hdr::Component unet;
  unet.name = "unet";
  Bytes sixteen(16);
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<std::uint8_t>(i);
  unet.tensors.push_back(plain_tensor("w", Dtype::F32, {2, 2}, inline_part(Dtype::F32, {2, 2}, sixteen)));
  unet.tensors.push_back(plain_tensor(
      "big/b", Dtype::F32, {65},
      segmented_part(Dtype::F32, {65}, {ref_of("b0", 200), ref_of("b1", 60)})));
  h.components.push_back(std::move(unet));
  return h;
}

// Byte-level CBOR for fixtures, every head in its shortest form unless a
// width is forced.
inline void put_head(Bytes& out, std::uint8_t major, std::uint64_t arg, int width = -1) {
  std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  if (width < 0) width = arg < 24 ? 0 : arg <= 0xFF ? 1 : arg <= 0xFFFF ? 2 : arg <= 0xFFFFFFFF ? 4 : 8;
  if (width == 0) {
    out.push_back(static_cast<std::uint8_t>(m | arg));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(m | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27)));
  for (int k = width - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(arg >> (8 * k)));
}

class Cbor {
 public:
  Cbor& arr(std::uint64_t n) { return head(4, n); }
  Cbor& u(std::uint64_t v) { return head(0, v); }
  Cbor& txt(std::string_view s) {
    head(3, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Cbor& bs(const Bytes& b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Cbor& raw(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  Cbor& head(std::uint8_t major, std::uint64_t arg, int width = -1) {
    put_head(out_, major, arg, width);
    return *this;
  }
  // [digest of `seed`, length]
  Cbor& ref(std::string_view seed, std::uint64_t length) {
    auto d = morvelin_core::sha256::digest(
        {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
    arr(2);
    bs(Bytes(d.begin(), d.end()));
    return u(length);
  }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace mvtest
