// Tree roots over many members: `create` and `import_tree` of trees of
// 1,000 and 10,000 stored members side by side, and a repeated `retain` of
// the large tree.
//
// A store on ext4 (/tmp) holds every member already (8 KiB each, so the
// 10,000-member root is near its 1 MiB bound). Each round creates a root
// over the stored members for a new owner, imports the same tree from local
// files for another, and retains the large tree again for a recipient that
// already holds it.
//
// Counters: "create_ratio" and "import_ratio" are the time per member at
// 10,000 members over the time per member at 1,000 (1.3 or less is the
// aim: a root write per member would make them grow with the tree);
// "root_writes" is the most root files any one call synced (the sync
// recorder's file syncs under `roots/trees`; a constant, whatever the tree
// size); "retain_read_share" is the bytes the repeated retain read
// (rchar of /proc/self/io) over the tree's bytes (far below 1: nothing is
// rehashed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/noise.hpp"
#include "core/base/os/sys.hpp"
#include "core/format/manifest.hpp"
#include "core/roots/source_artifact.hpp"
#include "core/store/handle/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvelin_core;
namespace sa = source_artifact;

constexpr std::uint64_t kMember = 8192;

struct Tree {
  manifest::Manifest manifest;
  sa::ImportFiles files;
};

// `n` members stored in `s` and written under `dir`.
Tree stored_tree(const store::Store& s, const fs::path& dir, std::size_t n, std::uint64_t seed) {
  std::vector<std::pair<std::string, ids::ObjectRef>> refs;
  sa::ImportFiles files;
  std::string bytes(kMember, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    mvbench::Noise noise(kMember, seed + i);
    (void)noise.read(std::as_writable_bytes(std::span(bytes)));
    const std::string member = fmt::format("m/{:05}.bin", i);
    const fs::path local = dir / member;
    fs::create_directories(local.parent_path());
    std::ofstream(local, std::ios::binary) << bytes;
    store::BytesReader r(bytes);
    auto put = s.put_stream(r, std::nullopt, store::Fault{});
    if (!put) std::abort();
    refs.emplace_back(member, ids::ObjectRef{put->sha256, put->length});
    files.emplace_back(member, local);
  }
  auto m = manifest::Manifest::from_files(std::move(refs));
  if (!m) std::abort();
  return {std::move(*m), std::move(files)};
}

std::string owner(std::uint64_t n) { return "sha256:" + fmt::format("{:064x}", n); }

std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::size_t root_file_syncs(const sys::testing::SyncRecorder& rec) {
  std::size_t n = 0;
  for (const auto& e : rec.events())
    n += e.kind == sys::testing::SyncKind::File && e.path.string().find("roots/trees") != std::string::npos;
  return n;
}

struct Timed {
  double seconds = 0;
  std::size_t syncs = 0;
};

template <class F>
Timed timed(F&& f) {
  sys::testing::SyncRecorder rec;
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) std::abort();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), root_file_syncs(rec)};
}

void BM_TreeRoots(benchmark::State& state) {
  const fs::path base = fs::temp_directory_path() / fmt::format("mv-roots-bench-{}", ::getpid());
  fs::remove_all(base);
  auto s = store::Store::init(base / "store");
  if (!s) {
    state.SkipWithError(s.error().text().c_str());
    return;
  }
  const Tree small = stored_tree(*s, base / "small", 1000, 1);
  const Tree large = stored_tree(*s, base / "large", 10000, 100000);
  const std::string large_owner = owner(1), recipient = owner(2);
  if (!sa::import_tree(*s, large_owner, large.manifest, large.files, {})) std::abort();
  if (!sa::retain(*s, large_owner, recipient)) std::abort();

  std::uint64_t next = 10;
  double create_ratio = 0, import_ratio = 0, read_share = 0;
  std::size_t writes = 0;
  for (auto _ : state) {
    auto create = [&](const Tree& t) {
      const std::string o = owner(next++);
      return timed([&] { return sa::create(*s, o, t.manifest).has_value(); });
    };
    auto import = [&](const Tree& t) {
      const std::string o = owner(next++);
      return timed([&] { return sa::import_tree(*s, o, t.manifest, t.files, {}).has_value(); });
    };
    const Timed c1 = create(small), c10 = create(large), i1 = import(small), i10 = import(large);
    create_ratio = (c10.seconds / 10000) / (c1.seconds / 1000);
    import_ratio = (i10.seconds / 10000) / (i1.seconds / 1000);
    writes = std::max({c1.syncs, c10.syncs, i1.syncs, i10.syncs});
    const std::uint64_t before = rchar();
    if (!sa::retain(*s, large_owner, recipient)) std::abort();
    read_share = static_cast<double>(rchar() - before) / static_cast<double>(10000 * kMember);
  }
  state.counters["create_ratio"] = create_ratio;
  state.counters["import_ratio"] = import_ratio;
  state.counters["root_writes"] = static_cast<double>(writes);
  state.counters["retain_read_share"] = read_share;
  fs::remove_all(base);
}
BENCHMARK(BM_TreeRoots)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
