// The storage census against `find`.
//
// A store on ext4 (/tmp) holds 100,000 blobs (MV_BENCH_BLOBS) of 64 bytes at
// their fan-out paths, 1,000 manifests of 100 files each, and 10
// repositories of 100 checkpoints, written directly into the tree once per
// process. Each round, page cache warm, runs `find blobs manifests -type f |
// wc -l` in the root, opens the full census (which stats every blob and
// reads, hashes and parses every manifest and document), and plans a
// collection of the store from that census, back to back.
//
// Counters: "vs_find" is the census's speed over find's (find's time over
// the census's; 0.5 or more is the aim), "plan_vs_census" the collection
// plan's time over the census's (2 or less is the aim), and
// "bytes_per_object" the heap the census keeps per blob and manifest.
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/values/sha256.hpp"
#include "core/format/manifest.hpp"
#include "core/repository/census/census.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/store/handle/store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace morvelin_core;

std::size_t blob_count() {
  if (const char* v = std::getenv("MV_BENCH_BLOBS")) {
    const long n = std::strtol(v, nullptr, 10);
    if (n >= 100'000 / 100) return static_cast<std::size_t>(n);
  }
  return 100'000;
}

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The tree, built once per process and removed at exit.
struct Tree {
  fs::path root;
  std::size_t objects = 0;
  Tree() {
    std::string tmpl = "/tmp/mvbench-census-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = fs::path(tmpl) / "store";
    if (!store::Store::init(root)) std::abort();
    const std::size_t blobs = blob_count();
    std::vector<ids::ObjectRef> refs;
    refs.reserve(blobs);
    for (std::size_t i = 0; i < blobs; ++i) {
      const std::string bytes = fmt::format("{:064}", i);
      const std::string hex = sha256::hex_digest(bytes);
      write(root / "blobs" / hex.substr(0, 2) / hex.substr(2, 2) / hex, bytes);
      refs.push_back({hex, bytes.size()});
    }
    const std::size_t manifests = 1000, per = blobs / manifests;
    std::vector<ids::ObjectRef> made;
    for (std::size_t m = 0; m < manifests; ++m) {
      std::vector<std::pair<std::string, ids::ObjectRef>> files;
      for (std::size_t k = 0; k < per; ++k) files.emplace_back(fmt::format("f{:05}.bin", k), refs[m * per + k]);
      const std::string bytes = manifest::Manifest::from_files(std::move(files))->canonical_bytes();
      const std::string hex = sha256::hex_digest(bytes);
      write(root / "manifests" / hex.substr(0, 2) / hex.substr(2, 2) / (hex + ".json"), bytes);
      made.push_back({hex, bytes.size()});
    }
    std::sort(made.begin(), made.end());
    for (std::size_t r = 0; r < 10; ++r) {
      repository::Repository doc(*repository::RepositoryName::make("bench", fmt::format("r{}", r)));
      for (std::size_t c = r; c < made.size(); c += 10) doc.checkpoints.push_back({made[c], false, std::nullopt, {}});
      write(root / "repos" / "bench" / fmt::format("r{}.json", r), doc.canonical_bytes());
    }
    objects = blobs + manifests;
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
};

const Tree& tree() {
  static Tree* t = new Tree;
  return *t;
}

double seconds_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_find(const fs::path& root) {
  const std::string cmd = fmt::format("cd '{}' && find blobs manifests -type f | wc -l > /dev/null", root.string());
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void BM_CensusVsFind(benchmark::State& state) {
  const Tree& t = tree();
  run_find(t.root);  // warm the page cache
  double find_s = 0, census_s = 0, plan_s = 0, heap = 0;
  for (auto _ : state) {
    find_s += seconds_of([&] { run_find(t.root); });
    const std::size_t before = ::mallinfo2().uordblks;
    std::optional<storage::Census> census;
    census_s += seconds_of([&] {
      auto c = storage::Census::open(t.root);
      if (!c) state.SkipWithError(c.error().text().c_str());
      else census.emplace(std::move(*c));
    });
    if (!census) break;
    heap = static_cast<double>(::mallinfo2().uordblks - before);
    plan_s += seconds_of([&] {
      auto plan = census->gc_plan({});
      if (!plan || !plan->empty()) state.SkipWithError("the collection plan failed or deletes something");
    });
  }
  state.counters["vs_find"] = find_s / census_s;
  state.counters["plan_vs_census"] = plan_s / census_s;
  state.counters["bytes_per_object"] = heap / static_cast<double>(t.objects);
}
BENCHMARK(BM_CensusVsFind)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
