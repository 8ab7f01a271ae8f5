// Test helpers for checkpoints: a deterministic noise reader, a counting
// sink, and a builder that writes a small real checkpoint (inline parts,
// segmented parts, an asset, a header and its manifest) into a store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/values/splitmix.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/format/manifest.hpp"
#include "core/store/handle/store.hpp"
#include "tests/support/header_fixtures.hpp"
#include "tests/support/objects.hpp"

namespace mvtest {

namespace ckpt = morvelin_core::checkpoint;
namespace mf = morvelin_core::manifest;

// SplitMix64 blocks in little-endian order; a block cut short by the end
// of a read is dropped, so the stream depends on the read sizes.
class Noise {
 public:
  Noise(std::uint64_t state, std::uint64_t remaining) : state_(state), left_(remaining) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t z = morvelin_core::splitmix::next(state_);
      for (std::size_t k = 0; k < 8 && i + k < n; ++k) buf[i + k] = static_cast<std::byte>(z >> (8 * k));
    }
    left_ -= n;
    return n;
  }

 private:
  std::uint64_t state_, left_;
};

// Drops every chunk and counts its bytes; never fails.
struct CountingSink {
  std::uint64_t total = 0;
  err::Result<void> write(std::span<const std::byte> chunk) {
    total += chunk.size();
    return {};
  }
};

// Yields `data` in reads of at most `step` bytes; fails on any read once
// `fail` is set.
class StepReader {
 public:
  explicit StepReader(std::string data, std::size_t step = 1u << 20) : data_(std::move(data)), step_(step) {}
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    ++reads;
    if (fail) return std::unexpected(err::Refusal{err::Code::IO_FAILED, "reader broke"});
    const std::size_t n = std::min({buf.size(), data_.size() - at_, step_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool fail = false;
  std::size_t reads = 0;

 private:
  std::string data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// A checkpoint written through the checkpoint layer. Tensors of component
// "unet": "tiny" f32 [2, 2] (16 B inline), "edge" u8 [256] (inline), "over"
// u8 [257] (one segment) and, when `big`, "big" u8 [64 MiB + 1] (two
// segments). One asset "tok/vocab.txt" of two segments (5 B + 6 B). The
// manifest holds the header and, as files, "readme.md" and the asset's
// first segment again as "tok/dup.bin".
struct Built {
  hdr::Header header;
  ObjectRef header_ref;
  std::optional<mf::Manifest> manifest;
  ObjectRef manifest_ref;
  std::map<std::string, std::string> tensor_bytes;  // key -> bytes
  std::string asset_bytes;
  std::string readme;
};

inline Built build_checkpoint(const store::Store& s, bool big) {
  Built b;
  hdr::Component unet;
  unet.name = "unet";
  struct Plan {
    std::string key;
    Dtype dtype;
    std::vector<std::uint64_t> shape;
    std::size_t size;
  };
  std::vector<Plan> plans = {{"edge", Dtype::U8, {256}, 256}, {"over", Dtype::U8, {257}, 257},
                             {"tiny", Dtype::F32, {2, 2}, 16}};
  if (big) plans.insert(plans.begin(), Plan{"big", Dtype::U8, {(64u << 20) + 1}, (64u << 20) + 1});
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    std::string bytes = payload(p.size, 100 + i);
    b.tensor_bytes[p.key] = bytes;
    store::BytesReader r(bytes);
    auto part = ckpt::store_part_held(s, p.key, p.dtype, p.shape, r, std::nullopt);
    EXPECT_TRUE(part) << (part ? "" : part.error().text());
    if (!part) return b;
    unet.tensors.push_back(
        plain_tensor(p.key, p.dtype, p.shape, hdr::Part{p.dtype, p.shape, std::move(part->body)}));
  }
  b.header.components.push_back(std::move(unet));
  b.header.encodings.push_back(plain_spec());

  b.asset_bytes = "hello world";
  hdr::NamedAsset a;
  a.name = "tok/vocab.txt";
  a.asset.logical_digest = oracle_hex(b.asset_bytes);
  a.asset.logical_length = b.asset_bytes.size();
  a.asset.media_type = "text/plain";
  for (std::string_view half : {std::string_view(b.asset_bytes).substr(0, 5), std::string_view(b.asset_bytes).substr(5)}) {
    store::BytesReader r(half);
    auto put = s.put_stream(r, std::nullopt, store::Fault{});
    EXPECT_TRUE(put);
    a.asset.segments.push_back(ObjectRef{put->sha256, put->length});
  }
  b.header.assets.push_back(a);

  auto head = ckpt::put_doc(s, b.header);
  EXPECT_TRUE(head) << (head ? "" : head.error().text());
  b.header_ref = ObjectRef{head->sha256, head->length};

  b.readme = "# model\n";
  store::BytesReader rr(b.readme);
  auto readme = s.put_stream(rr, std::nullopt, store::Fault{});
  EXPECT_TRUE(readme);
  mf::Draft d;
  d.entries.emplace_back("model.vasktensors", mf::Entry(mf::Entry::VaskTensors{b.header_ref}));
  d.entries.emplace_back("readme.md", mf::Entry(mf::Entry::File{ObjectRef{readme->sha256, readme->length}}));
  d.entries.emplace_back("tok/dup.bin", mf::Entry(mf::Entry::File{a.asset.segments[0]}));
  auto m = std::move(d).seal();
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  b.manifest = std::move(*m);
  auto mput = s.put_manifest(*b.manifest);
  EXPECT_TRUE(mput) << (mput ? "" : mput.error().text());
  b.manifest_ref = ObjectRef{mput->sha256, mput->length};
  return b;
}

// A blob of `n` payload bytes from `seed`, put into `s`; its reference.
inline morvelin_core::ids::ObjectRef put_blob(const morvelin_core::store::Store& s, std::size_t n,
                                              std::uint64_t seed) {
  const std::string bytes = payload(n, seed);
  morvelin_core::store::BytesReader r(bytes);
  auto p = s.put_stream(r, std::nullopt, morvelin_core::store::Fault{});
  EXPECT_TRUE(p);
  return {p->sha256, p->length};
}

// A manifest of ordinary files, put into `s`; its reference.
inline morvelin_core::ids::ObjectRef put_files(
    const morvelin_core::store::Store& s, std::vector<std::pair<std::string, morvelin_core::ids::ObjectRef>> files) {
  auto m = mf::Manifest::from_files(std::move(files));
  EXPECT_TRUE(m);
  auto p = s.put_manifest(*m);
  EXPECT_TRUE(p);
  return {p->sha256, p->length};
}

}  // namespace mvtest
