// Source planning reads headers, never tensor data: a model of 64 shards of
// 4 GiB each (sparse files: only their headers hold blocks) behind a shard
// index is matched against a reviewed profile and prepared, then its member
// heads are preflighted. The figure is the bytes this process read (rchar
// of /proc/self/io) against the carrier header bytes: one read of each
// header is the floor, five the ceiling (bench/source_plan.sh prints both).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/must.hpp"
#include "core/base/os/sys.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/ingest/preparation/preflight.hpp"
#include "core/ingest/source/match.hpp"

using namespace morvelin_core;
namespace source = morvelin_core::ingest::source;
namespace preflight = morvelin_core::ingest::preflight;
namespace fpr = morvelin_core::ingest::fingerprint;
namespace carrier = morvelin_core::ingest::carrier;

namespace {

constexpr int kShards = 64;
// 64 shards of 256 tensors put 16,384 keys in the weight map and give the shard files 256 GiB of
// apparent size.
constexpr int kTensorsPerShard = 256;
constexpr std::uint64_t kTensorBytes = std::uint64_t{16} << 20;  // 4096 x 2048 f16: 256 of them make 4 GiB
constexpr const char* kProgram = "source_plan_bench";

// The kernel counts bytes returned by read calls here, page cache hits included, so a warm cache
// does not lower the figure. A difference of two calls also holds the first call's own small read
// of the proc file. Returns 0 when the file or the key cannot be read.
std::uint64_t rchar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Appends the length prefix of a safetensors file, lowest byte first whatever the host's byte
// order: 300 (0x12C) becomes 2C 01 followed by six zero bytes.
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The model, written once per process and removed at exit.
struct Model {
  std::filesystem::path dir;
  // Runs parallel to `heads`: the index is at the front of both, then the shards in order.
  std::vector<source::CarrierInput> carriers;
  std::vector<preflight::MemberHead> heads;
  std::uint64_t header_bytes = 0;  // every shard's prefix and header, and the index
  std::string registry;

  Model() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mv-source-plan-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) mvbench::die(kProgram, "mkdtemp");
    dir = tmpl;
    std::string weight_map;
    for (int s = 0; s < kShards; ++s) {
      const std::string name = fmt::format("diffusion_pytorch_model-{:05}-of-{:05}.safetensors", s + 1, kShards);
      std::string json = "{";
      for (int t = 0; t < kTensorsPerShard; ++t) {
        const std::string key = fmt::format("blocks.{}.proj_{}.weight", s, t);
        if (t) json += ',';
        // Offsets count from the end of the header, and each tensor starts where the last one
        // ended: t = 1 spans 16777216 to 33554432. The final end, 4294967296, no longer fits 32
        // bits; the product is 64-bit because `kTensorBytes` is.
        json += fmt::format(R"("{}":{{"dtype":"F16","shape":[4096,2048],"data_offsets":[{},{}]}})", key,
                            t * kTensorBytes, (t + 1) * kTensorBytes);
        // The map runs across all shards, so the comma depends on the map being empty; testing `t`
        // would drop the comma between one shard's last key and the next shard's first.
        weight_map += fmt::format(R"({}"{}":"{}")", weight_map.empty() ? "" : ",", key, name);
      }
      json += '}';
      std::string head;
      le64(head, json.size());
      head += json;
      const std::filesystem::path file = dir / name;
      sys::Fd fd = sys::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Only the prefix and header are written. ftruncate then extends the file by 4 GiB that
      // reads as zeros, so the data offsets stay within the file's length.
      if (!fd.valid() || !sys::write_all(fd.get(), std::string_view(head)) ||
          ::ftruncate(fd.get(), static_cast<off_t>(head.size() + kTensorsPerShard * kTensorBytes)) != 0)
        mvbench::die(kProgram, fmt::format("write {}", file.string()));
      const std::string member = "unet/" + name;
      carriers.push_back({file, member});
      // The head carries the prefix and JSON in memory, with the full file length beside it.
      heads.push_back({member, head, head.size() + kTensorsPerShard * kTensorBytes});
      header_bytes += head.size();
    }
    const std::string index = fmt::format(R"({{"metadata":{{}},"weight_map":{{{}}}}})", weight_map);
    const std::filesystem::path index_file = dir / "diffusion_pytorch_model.safetensors.index.json";
    // The stream is a temporary, closed at the end of this statement, so the index is complete on
    // disk before `read_carrier` opens it below.
    std::ofstream(index_file, std::ios::binary) << index;
    const std::string index_member = "unet/diffusion_pytorch_model.safetensors.index.json";
    // The index must go to the front: `carriers.front()` is read as the index below.
    carriers.insert(carriers.begin(), {index_file, index_member});
    heads.insert(heads.begin(), {index_member, index, index.size()});
    header_bytes += index.size();

    // A registry banking the sharded component, and a profile naming the index.
    const source::CarrierSet set = source::CarrierSet::of(carriers);
    carrier::Read index_read = mvbench::must(kProgram, source::read_carrier(carriers.front(), set), "read index");
    fpr::Fingerprint fp = mvbench::must(kProgram, fpr::fingerprint("unet", index_read.header), "fingerprint");
    // The banked digests come from the index just read, so the registry entry describes this very
    // model.
    fpr::FingerprintRegistry reg;
    reg.merge(fpr::Banked{"unet", "diffusers.identity/1", "safetensors.diffusers", fp.keyset_digest, fp.logical_keys,
                          fpr::Provenance{"synthetic", "bench", "bench", std::nullopt}, fp.tensor_schema_digest});
    // The variant is tied to the same keyset digest, and its construction order lists every key in
    // the order the index header gives them.
    fpr::SourceProfileVariant variant{fp.keyset_digest, {}};
    for (const carrier::SourceTensor& t : index_read.header.tensors) variant.construction_order.push_back(t.key);
    reg.merge_source_profile(fpr::SourceProfile{
        "sharded", {fpr::SourceProfileComponent{"unet", "plain/1", {variant}, index_member, std::nullopt}}, true});
    registry = reg.to_bytes();
  }
  ~Model() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The first caller builds the model. Both benchmarks call this ahead of their loops, so the writes
// and the index read of the setup fall outside the timing and the byte counts.
Model& model() {
  static Model m;
  return m;
}

void BM_MatchAndPrepare(benchmark::State& state) {
  Model& m = model();
  std::uint64_t read = 0;
  for (auto _ : state) {
    const std::uint64_t before = rchar();
    auto planned = source::plan_source_prepared("bench", m.registry, m.carriers, std::nullopt, std::nullopt);
    // The counter is read right after the call, before the result is checked. Each round
    // overwrites `read`, so the reported figure is the last round's and not a sum.
    read = rchar() - before;
    // A plan under another profile would make the byte count meaningless, so the name is checked
    // too.
    if (!planned || planned->first.profile != "sharded") mvbench::die(kProgram, "the sharded profile did not plan");
    benchmark::DoNotOptimize(planned);
  }
  state.counters["header_bytes"] = static_cast<double>(m.header_bytes);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["read_per_header"] = static_cast<double>(read) / static_cast<double>(m.header_bytes);
}
BENCHMARK(BM_MatchAndPrepare)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Preflight(benchmark::State& state) {
  Model& m = model();
  std::uint64_t read = 0;
  int round = 0;
  for (auto _ : state) {
    const std::uint64_t before = rchar();
    // The heads are passed from memory. Each round of a run names a new path, source-heads-0, then
    // 1, then 2, so none meets an earlier round's output; all lie under the model's directory and
    // go with it.
    auto p = preflight::plan("bench", m.registry, m.heads, std::vector<std::string>{"sharded"},
                             m.dir / fmt::format("source-heads-{}", round++));
    read = rchar() - before;
    if (!p) mvbench::die(kProgram, fmt::format("preflight: {}", p.error().text()));
    benchmark::DoNotOptimize(p);
  }
  state.counters["header_bytes"] = static_cast<double>(m.header_bytes);
  state.counters["read_bytes"] = static_cast<double>(read);
  state.counters["read_per_header"] = static_cast<double>(read) / static_cast<double>(m.header_bytes);
}
BENCHMARK(BM_Preflight)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
