// One derived part streamed into a store through a derived writer
// (`add_indexed_part` over a writer store, then the writer's epoch
// finished, so every byte is hashed twice, written and synced), timed
// whole. bench/derived_part.sh runs it beside `openssl dgst -sha256` and
// `dd bs=1M conv=fsync` over the same byte count.
//
// The reader serves a block of random bytes made before the clock starts,
// with each 64 MiB segment's first eight bytes set to its index, so that no
// segment repeats another: reading costs a copy, as the tools' reads of
// their cached input do, rather than generating every byte on the clock.
//
// Environment: MV_DERIVED_BYTES (default 4 GiB), MV_BENCH_DIR (default /tmp).
// Counter peak_rss_mib: how far the peak resident memory (VmHWM) rose over
// the resident size when the clock started, the block already made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/noise.hpp"
#include "core/collect/gc.hpp"
#include "core/derived/writing/begin.hpp"
#include "core/derived/writing/stream.hpp"
#include "core/encoding/registry.hpp"

namespace {

namespace dv = morvelin_core::derived;
namespace fs = std::filesystem;

std::uint64_t part_bytes() {
  const char* v = std::getenv("MV_DERIVED_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : (std::uint64_t{4} << 30);
}

constexpr std::uint64_t kSegment = std::uint64_t{64} << 20;

// A field of /proc/self/status in MiB; 0 where it cannot be read.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// Starts the peak resident size afresh from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class BlockReader {
 public:
  BlockReader(const std::vector<std::byte>& block, std::uint64_t left) : block_(block), left_(left) {}
  morvelin_core::err::Result<std::size_t> read(std::span<std::byte> buf) {
    const std::uint64_t in_block = at_ % block_.size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), left_, block_.size() - in_block}));
    std::memcpy(buf.data(), block_.data() + in_block, n);
    if (in_block == 0 && n >= 8) {
      const std::uint64_t index = at_ / block_.size();
      std::memcpy(buf.data(), &index, 8);
    }
    at_ += n;
    left_ -= n;
    return n;
  }

 private:
  const std::vector<std::byte>& block_;
  std::uint64_t at_ = 0;
  std::uint64_t left_;
};

dv::Declaration declaration(std::uint64_t bytes) {
  dv::TensorDeclaration t;
  t.key = "w";
  t.shape = {bytes};
  t.dtype = morvelin_core::dtype::Dtype::U8;
  t.encoding = morvelin_core::registry::seeds().front().spec.object_id();
  dv::PartDeclaration p;
  p.role = "value";
  p.shape = {bytes};
  p.dtype = t.dtype;
  t.parts = {p};
  dv::ComponentDeclaration c;
  c.name = "out";
  c.add = {t};
  dv::Declaration d;
  d.components = {c};
  d.order = {{"out", "w"}};
  d.work_fingerprint = "sha256:" + std::string(64, 'b');
  d.max_new_bytes = bytes;
  return d;
}

void BM_AddIndexedPart(benchmark::State& state) {
  const std::uint64_t bytes = part_bytes();
  const char* base = std::getenv("MV_BENCH_DIR");
  for (auto _ : state) {
    const fs::path root = fs::path(base ? base : "/tmp") / fmt::format("derived-bench-{}", ::getpid());
    fs::remove_all(root);
    auto store = morvelin_core::store::Store::init(root);
    auto meta = morvelin_core::meta::Meta::open(*store);
    if (!store || !meta) {
      state.SkipWithError("store");
      return;
    }
    const std::string id = "sha256:" + std::string(64, 'a');
    auto begun = dv::begin(*store, *meta, id, 1, declaration(bytes), morvelin_core::gc::unretained_manifests);
    auto writer = dv::writer_store(*store);
    if (!begun || !writer) {
      state.SkipWithError(begun ? writer.error().text().c_str() : begun.error().text().c_str());
      return;
    }
    std::vector<std::byte> block(kSegment);
    mvbench::Noise(kSegment, 42).read(block).value();
    BlockReader reader(block, bytes);
    reset_peak();
    const double resident = status_mib("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    // As the Python writer stores a long part: its segments side by side.
    morvelin_core::checkpoint::SegmentLanes lanes;
    auto written =
        dv::add_indexed_part(*writer, *meta, id, 1, begun->additions, "out", "w", "value", reader, &lanes);
    auto finished = dv::finish_writer(*writer);
    const auto t1 = std::chrono::steady_clock::now();
    if (!written || !finished) {
      state.SkipWithError(written ? finished.error().text().c_str() : written.error().text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.counters["peak_rss_mib"] = status_mib("VmHWM") - resident;
    dv::release_guards(*meta, std::move(begun->hold), std::move(begun->leases));
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::error_code ec;
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_AddIndexedPart)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
