// Conversion planning against reading the header it plans: a carrier of
// 100,000 tensors, 50,000 of them in weight/scale pairs under an
// fp8-rowwise target and the rest plain, planned with every sibling lookup,
// encoding fit and op built, beside `read_header` of the same file. Planning
// is hash lookups per tensor, so it must stay below the cost of reading the
// header it works from (bench/plan.sh prints the ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base/os/sys.hpp"
#include "core/encoding/registry.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/convert/convert.hpp"

using namespace morvelin_core;

namespace {

// The carrier file, written once per process beside the system's temp dir.
// Its name is never destroyed: exit handlers run after the destructors of
// statics made later, so a destroyed name left every run's file behind.
const std::filesystem::path& carrier_file() {
  static const std::filesystem::path* const path = [] {
    std::string json = "{";
    std::uint64_t at = 0;
    auto add = [&](const std::string& key, std::string_view dtype, std::string_view shape, std::uint64_t n) {
      if (json.size() > 1) json += ',';
      json += fmt::format(R"("{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", key, dtype, shape, at, at + n);
      at += n;
    };
    for (int i = 0; i < 25'000; ++i) {
      const std::string stem = fmt::format("blocks.{}.proj_{}", i / 100, i % 100);
      add(stem + ".weight", "F8_E4M3", "1,1", 1);
      add(stem + ".weight_scale", "F32", "1", 4);
    }
    for (int i = 0; i < 50'000; ++i) add(fmt::format("blocks.{}.norm_{}.weight", i / 100, i % 100), "BF16", "1", 2);
    json += '}';
    std::string file(8, '\0');
    for (int b = 0; b < 8; ++b) file[b] = static_cast<char>((json.size() >> (8 * b)) & 0xFF);
    file += json;
    file.append(at, '\0');
    const std::filesystem::path p = std::filesystem::temp_directory_path() / fmt::format("plan-bench-{}.safetensors", ::getpid());
    sys::Fd fd = sys::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.valid() || !sys::write_all(fd.get(), file)) std::abort();
    std::atexit([] { std::filesystem::remove(carrier_file()); });
    return new std::filesystem::path(p);
  }();
  return *path;
}

void BM_ReadHeader(benchmark::State& state) {
  for (auto _ : state) {
    auto h = ingest::carrier::read_header(carrier_file());
    if (!h) {
      state.SkipWithError(h.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(h->tensors.data());
  }
}
BENCHMARK(BM_ReadHeader)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Plan(benchmark::State& state) {
  auto h = ingest::carrier::read_header(carrier_file());
  if (!h) {
    state.SkipWithError(h.error().text().c_str());
    return;
  }
  std::vector<ingest::convert::Encoding> platform;
  for (auto& s : registry::seeds()) platform.push_back({std::string(s.alias), s.spec});
  const auto& conv = **ingest::convert::converter("diffusers.identity/1");
  const auto target = *ingest::convert::Target::parse("unet=fp8-rowwise/1");
  const std::vector<ingest::convert::Source> sources = {ingest::convert::CarrierSource{"unet", &*h, 0}};
  std::size_t ops = 0;
  for (auto _ : state) {
    auto p = ingest::convert::plan(conv, sources, target, platform, {});
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      return;
    }
    ops = p->ops.size();
    benchmark::DoNotOptimize(p->ops.data());
  }
  state.counters["ops"] = static_cast<double>(ops);
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
