// Manifest throughput on generated manifests of 4,096 to 65,536 entries:
// the strict read (canonical parse, typed read and re-encoding check) and
// the canonical write, in MB/s, which should not fall with size beyond
// cache effects. The value-tree write is measured beside the direct one
// that `canonical_bytes` uses, for comparison.
#include "core/format/manifest.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/format/canon.hpp"

using namespace morvelin_core;

namespace {

manifest::Manifest generated(std::size_t n) {
  std::vector<std::pair<std::string, ids::ObjectRef>> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string path = fmt::format("transformer/layers.{:05}/weights.safetensors", i);
    ids::ObjectRef blob = ids::ObjectRef::of(path);
    blob.length = 1000003 * (i + 1);
    files.emplace_back(std::move(path), std::move(blob));
  }
  return manifest::Manifest::from_files(std::move(files)).value();
}

void report(benchmark::State& state, std::size_t bytes) {
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ManifestParse(benchmark::State& state) {
  const std::string bytes = generated(static_cast<std::size_t>(state.range(0))).canonical_bytes();
  for (auto _ : state) {
    auto m = manifest::Manifest::parse(bytes);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m);
  }
  report(state, bytes.size());
}
BENCHMARK(BM_ManifestParse)->RangeMultiplier(4)->Range(4096, 65536)->Unit(benchmark::kMillisecond);

void BM_ManifestEmit(benchmark::State& state) {
  const manifest::Manifest m = generated(static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = m.canonical_bytes();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, n);
}
BENCHMARK(BM_ManifestEmit)->RangeMultiplier(4)->Range(4096, 65536)->Unit(benchmark::kMillisecond);

void BM_ManifestEmitViaValue(benchmark::State& state) {
  const manifest::Manifest m = generated(static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = canon::write(m.to_value());
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  report(state, n);
}
BENCHMARK(BM_ManifestEmitViaValue)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
