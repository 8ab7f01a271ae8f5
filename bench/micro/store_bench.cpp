// Put throughput of the store.
//
// One large file (MV_BENCH_BYTES, default 1 GiB, read from the page cache)
// is put into a fresh store on ext4 (/tmp) and on tmpfs (/dev/shm), and the
// same file is hashed by `openssl dgst -sha256` and copied by
// `dd bs=1M conv=fsync` onto the same filesystem. A put must hash and write
// (and sync where the filesystem class asks), so its rate is compared with
// the slower of the two tools: the counter "vs_slower" is the put's rate
// over that tool's rate. Each round runs the tools and the put back to
// back on the same filesystem.
//
// Small objects: 10,000 distinct 4 KiB objects put by 16 threads into a
// fresh store; items_per_second is admissions per second and the counter
// "batches_per_object" the group commit's batches per admitted object; once
// with a sync per object and once under a deferred-sync epoch.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/values/stats.hpp"
#include "core/store/handle/store.hpp"
#include "core/store/handle/unsynced.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvelin_core::store::BytesReader;
using morvelin_core::store::Fault;
using morvelin_core::store::Store;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("MV_BENCH_BYTES")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return n;
  }
  return 1ull << 30;
}

const char* const kBases[] = {"/tmp", "/dev/shm"};

// A directory removed with everything in it when the value goes.
struct Dir {
  fs::path path;
  explicit Dir(const fs::path& base) {
    std::string tmpl = (base / "mvbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The large source file, written once per process (and so in the page
// cache for every reader).
const fs::path& source() {
  static Dir* dir = new Dir("/tmp");
  static fs::path path = [] {
    fs::path p = dir->path / "source.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block((1u << 20) / 8);
    for (std::uint64_t left = bench_bytes(); left > 0;) {
      for (auto& w : block) w = gen();
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 20));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
      left -= n;
    }
    ::close(fd);
    return p;
  }();
  return path;
}

// Runs a program with standard output and error discarded; its run time in
// seconds, or a negative number when it failed.
double run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int status = -1;
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1.0;
}

// One round per iteration on one filesystem: the two tools and the put run
// back to back, so that all three meet the same machine load; the rates
// are taken over all rounds.
void BM_PutLargeFile(benchmark::State& state) {
  const int base = static_cast<int>(state.range(0));
  const auto& src = source();
  double put_s = 0, openssl_s = 0, dd_s = 0;
  for (auto _ : state) {
    const double o = run_tool({"openssl", "dgst", "-sha256", src.string()});
    Dir dir(kBases[base]);
    const fs::path out = dir.path / "dd.out";
    const double d = run_tool({"dd", "if=" + src.string(), "of=" + out.string(), "bs=1M", "conv=fsync"});
    fs::remove(out);
    if (o < 0 || d < 0) {
      state.SkipWithError("openssl dgst or dd failed");
      return;
    }
    auto s = Store::init(dir.path / "store");
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto put = s->put_file(src, std::nullopt, Fault{});
    const double p = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!put || put->length != bench_bytes()) {
      state.SkipWithError(put ? "short put" : put.error().text().c_str());
      return;
    }
    openssl_s += o;
    dd_s += d;
    put_s += p;
    state.SetIterationTime(p);
  }
  const double bytes = static_cast<double>(bench_bytes()) * static_cast<double>(state.iterations());
  const double mib = 1024.0 * 1024.0;
  state.counters["put_MiB_s"] = bytes / put_s / mib;
  state.counters["openssl_MiB_s"] = bytes / openssl_s / mib;
  state.counters["dd_MiB_s"] = bytes / dd_s / mib;
  state.counters["vs_slower"] = (bytes / put_s) / std::min(bytes / openssl_s, bytes / dd_s);
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes()) * state.iterations());
}

void small_objects(benchmark::State& state, bool epoch) {
  const int base = static_cast<int>(state.range(0));
  constexpr int kObjects = 10000, kThreads = 16, kSize = 4096;
  std::uint64_t batches = 0, objects = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dir dir(kBases[base]);
    auto s = Store::init(dir.path / "store");
    if (!s) {
      state.SkipWithError(s.error().text().c_str());
      return;
    }
    std::vector<std::string> bodies(kObjects);
    std::mt19937_64 gen(++round);
    for (auto& b : bodies) {
      b.resize(kSize);
      for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t w = gen();
        std::memcpy(b.data() + i, &w, 8);
      }
    }
    const auto before = morvelin_core::stats::snapshot();
    std::atomic<int> next{0}, failed{0};
    state.ResumeTiming();
    std::shared_ptr<morvelin_core::unsynced::Epoch> running;
    if (epoch) {
      auto begun = morvelin_core::unsynced::Epoch::begin_every(*s, 8ull << 30);
      if (!begun) {
        state.SkipWithError(begun.error().text().c_str());
        return;
      }
      running = *begun;
      s = s->syncing(running);
    }
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
          for (int i; (i = next++) < kObjects;) {
            BytesReader r(bodies[static_cast<std::size_t>(i)]);
            auto put = s->put_stream(r, std::nullopt, Fault{});
            if (!put || !put->admitted) ++failed;
          }
        });
    }
    if (running && !running->finish()) ++failed;
    state.PauseTiming();
    const auto after = morvelin_core::stats::snapshot();
    batches += after.admission_batches - before.admission_batches;
    objects += after.admitted_objects - before.admitted_objects;
    if (failed.load() != 0) {
      state.SkipWithError("a put failed");
      return;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
  if (objects > 0) state.counters["batches_per_object"] = static_cast<double>(batches) / static_cast<double>(objects);
}

void BM_SmallObjects16Threads(benchmark::State& state) { small_objects(state, false); }
// The same under a deferred-sync epoch (persistent filesystems only), its
// final flush included.
void BM_SmallObjects16ThreadsEpoch(benchmark::State& state) { small_objects(state, true); }

BENCHMARK(BM_PutLargeFile)->ArgName("fs")->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallObjects16Threads)->ArgName("fs")->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallObjects16ThreadsEpoch)->ArgName("fs")->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
