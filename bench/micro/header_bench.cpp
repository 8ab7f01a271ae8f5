// The cost of opening the largest header the format allows: 100,000 tensors
// (100 components of 1,000), most of them inline, one in a hundred in
// segments. Every checkpoint read starts by decoding its header (which
// validates the structure and re-encodes it to prove canonical form), and
// every read plan validates it against its encodings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/header/header.hpp"
#include "core/header/header_cbor.hpp"
#include "core/base/values/sha256.hpp"

using namespace morvelin_core;

namespace {

// A synthetic header is built in memory and put through decoding, validation and encoding,
// together and apart. The single encoding made here is listed in that header, and its object id is
// stamped on each tensor, so the two must come from the same spec. The decoding benchmarks share
// one encoded copy made once per process; the others build their own header before timing starts.
const spec::EncodingSpec& plain() {
  static const spec::EncodingSpec spec = [] {
    spec::EncodingSpec s;
    s.logical_dtypes = {dtype::Dtype::BF16, dtype::Dtype::F16, dtype::Dtype::F32};
    s.roles.push_back({"data", spec::Role{relation::Carrier::same_as_logical(), relation::Relation::same()}});
    return s;
  }();
  return spec;
}

header::Header big_header() {
  header::Header h;
  h.encodings.push_back(plain());
  const std::string id = plain().object_id();
  for (int c = 0; c < 100; ++c) {
    header::Component comp;
    comp.name = fmt::format("component.{:03}", c);
    comp.tensors.reserve(1000);
    for (int t = 0; t < 1000; ++t) {
      header::KeyedTensor kt;
      kt.key = fmt::format("model.layers.{}.mlp.weight", t);
      kt.tensor.dtype = dtype::Dtype::BF16;
      header::Part part;
      part.dtype = dtype::Dtype::BF16;
      // Ten of each component's 1,000 tensors take this branch, 1,000 in the whole header.
      if (t % 100 == 0) {
        // 4096 x 4096 BF16 values at two bytes each are 33554432 bytes, exactly the 1 << 25 given
        // as the segment's length; change the two together.
        kt.tensor.shape = {4096, 4096};
        // Keys repeat from one component to the next, so the component name is hashed in as well
        // to give each segment its own digest.
        part.body.v = header::Body::Segments{
            {ids::ObjectRef{sha256::hex_digest(kt.key + comp.name), 1u << 25}}};
      } else {
        kt.tensor.shape = {static_cast<std::uint64_t>(t % 64 + 1)};
        // Two bytes per element, matching the shape above: t = 1 gives 2 elements and 4 bytes, t =
        // 63 gives 64 and 128, and t = 64 wraps round to 1 and 2.
        part.body.v = header::Body::Inline{std::vector<std::uint8_t>(2 * (t % 64 + 1), 0x3c)};
      }
      // The part repeats the tensor's dtype and shape because the encoding declares its carrier
      // the same as the logical tensor. This has to be set before the part is moved away below.
      part.shape = kt.tensor.shape;
      kt.tensor.encoding = id;
      kt.tensor.parts.push_back({"data", std::move(part)});
      comp.tensors.push_back(std::move(kt));
    }
    h.components.push_back(std::move(comp));
  }
  return h;
}

const std::vector<std::uint8_t>& big_bytes() {
  static const std::vector<std::uint8_t> bytes = *big_header().canonical_bytes();
  return bytes;
}

void BM_DecodeValidateReencode(benchmark::State& state) {
  const auto& bytes = big_bytes();
  for (auto _ : state) {
    auto h = cbor::decode_header(bytes);
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      break;
    }
    auto ok = h->validate();
    auto again = cbor::encode_header_unvalidated(*h);
    // The result is tested before it is dereferenced. The byte comparison falls inside the timed
    // loop, so it counts towards the measured time.
    if (!ok || !again || *again != bytes) {
      state.SkipWithError("header did not validate or re-encode");
      break;
    }
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  // Written out by hand, so it must follow the loop bounds in big_header: 100 components times
  // 1,000 tensors.
  state.counters["tensors"] = 100'000;
}
BENCHMARK(BM_DecodeValidateReencode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const auto& bytes = big_bytes();
  for (auto _ : state) {
    auto h = cbor::decode_header(bytes);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// Works on the header as built in memory, so no decoding cost is mixed in.
void BM_ValidateStructure(benchmark::State& state) {
  const header::Header h = big_header();
  for (auto _ : state) {
    auto ok = h.validate_structure();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ValidateStructure)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const header::Header h = big_header();
  for (auto _ : state) {
    auto bytes = cbor::encode_header_unvalidated(h);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

}  // namespace
