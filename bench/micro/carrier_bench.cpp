// The border's two hot paths, each against the Python tool a conversion
// would otherwise lean on (bench/carrier.sh runs both and prints ratios):
//
// - read_header of a carrier of 100,000 tensors (a ~14 MiB header), every
//   check and sort included, against json.loads of the same JSON bytes;
// - Narrow f32 -> f16 over 1 GiB in memory against numpy's astype(float16).
//
// The carrier file is MV_CARRIER_FILE (bench/carrier.sh writes it); the
// narrowing input is made here by the same formula the script's numpy uses.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/execute/narrow.hpp"

using namespace morvelin_core;

namespace {

void BM_ReadHeader100k(benchmark::State& state) {
  const char* path = std::getenv("MV_CARRIER_FILE");
  if (!path) {
    state.SkipWithError("MV_CARRIER_FILE is not set (run bench/carrier.sh)");
    return;
  }
  std::size_t tensors = 0;
  for (auto _ : state) {
    auto h = ingest::carrier::read_header(path);
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      return;
    }
    tensors = h->tensors.size();
    benchmark::DoNotOptimize(h->tensors.data());
  }
  state.counters["tensors"] = static_cast<double>(tensors);
}
BENCHMARK(BM_ReadHeader100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Values cycling through 65,536 steps of 0.01 from -300: all inside the
// f16 range, with a mix of exponents and roundings.
std::vector<float> narrowing_input(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 65536) * 0.01f - 300.0f;
  return v;
}

void BM_NarrowF32_1GiB(benchmark::State& state) {
  static const std::vector<float> input = narrowing_input((std::size_t{1} << 30) / 4);
  const std::string_view bytes(reinterpret_cast<const char*>(input.data()), input.size() * 4);
  std::vector<std::byte> out(1 << 20);
  for (auto _ : state) {
    auto n = ingest::narrow::Narrow<store::BytesReader>::make(store::BytesReader(bytes), dtype::Dtype::F32);
    std::uint64_t total = 0;
    while (true) {
      auto got = n->read(out);
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        return;
      }
      if (*got == 0) break;
      total += *got;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_NarrowF32_1GiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
