// Canonical JSON throughput on a document shaped like a large manifest:
// 65,536 entries, each a path and an object reference (about 8 MiB).
// Reading it strictly, writing it, and taking it apart with the field
// reader are the costs every manifest open and seal pays.
#include "core/format/canon.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "core/format/ids.hpp"

using namespace morvelin_core;

namespace {

// One generated manifest document feeds all the benchmarks here. The parsing ones share a single
// canonical string, encoded once per process, while the writing ones build their own value tree
// before the timed loop. Each reports throughput in bytes of that same canonical text, so the
// rates can be compared directly. Building the input stays off the clock throughout.
constexpr std::size_t kEntries = 65536;
constexpr std::size_t kCap = 64 << 20;

canon::Value manifest_value() {
  canon::Value::Arr entries;
  entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) {
    // Five digits hold the highest index, 65535, so every path is 18 characters long and the
    // entries come out in ascending path order.
    std::string path = fmt::format("dir/file-{:05}.bin", i);
    ids::ObjectRef blob = ids::ObjectRef::of(path);
    // Replaces the length with one that grows by entry, from 1000003 at i = 0 to 65536196608 at i
    // = 65535, so the numbers parsed and written run from 7 to 11 digits.
    blob.length = 1000003 * (i + 1);
    entries.push_back(canon::Value::obj({{"blob", blob.to_value()}, {"path", canon::Value::str(std::move(path))}}));
  }
  return canon::Value::obj({{"entries", canon::Value::arr(std::move(entries))},
                            {"format", canon::Value::str("morvelin.manifest/1")}});
}

// The callers fetch this reference before their loops, so the one-time build and encoding on the
// first call are not timed.
const std::string& manifest_bytes() {
  static const std::string bytes = canon::write(manifest_value());
  return bytes;
}

void BM_ParseCanonical(benchmark::State& state) {
  const std::string& bytes = manifest_bytes();
  for (auto _ : state) {
    auto v = canon::parse_canonical(bytes, kCap);
    if (!v) state.SkipWithError(v.error().text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseCanonical)->Unit(benchmark::kMillisecond);

void BM_ParseTolerant(benchmark::State& state) {
  const std::string& bytes = manifest_bytes();
  for (auto _ : state) {
    auto v = canon::parse_with_depth(bytes, kCap, canon::kStoredDepth);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseTolerant)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const canon::Value v = manifest_value();
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = canon::write(v);
    // The string dies with each round, so its size is kept here for the byte count after the loop.
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_EmitReused(benchmark::State& state) {
  const canon::Value v = manifest_value();
  std::string out;
  for (auto _ : state) {
    // Clearing empties the string but leaves its capacity, so rounds after the first need not grow
    // it again; BM_Write starts from a new string each time.
    out.clear();
    canon::emit(v, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EmitReused)->Unit(benchmark::kMillisecond);

// Strict parse followed by a strict typed read of every entry.
void BM_ParseAndRead(benchmark::State& state) {
  const std::string& bytes = manifest_bytes();
  for (auto _ : state) {
    auto v = canon::parse_canonical(bytes, kCap);
    auto top = canon::Fields::open("Manifest", *v).value();
    auto entries = canon::as_arr("Manifest", "entries", *top.req("entries").value()).value();
    std::uint64_t total = 0;
    for (const canon::Value& e : entries) {
      auto f = canon::Fields::open("Manifest.entry", e).value();
      auto ref = ids::ObjectRef::from_value("Manifest.entry.blob", *f.req("blob").value()).value();
      auto path = f.req_str("path").value();
      // Folding both fields into one sum gives the typed reads a result that the optimiser has to
      // keep.
      total += ref.length + path.size();
      // An entry holds just blob and path, so this check must come after both have been read.
      if (!f.done()) state.SkipWithError("left-over field");
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseAndRead)->Unit(benchmark::kMillisecond);

}  // namespace
