// Streaming a large checkpoint through a read plan.
//
// A tensor of MV_BENCH_BYTES (default 1 GiB) is stored in a fresh store on
// ext4 (/tmp) as 64 MiB segments, leased, and planned into whole-segment
// windows. `pump` streams the plan into four caller slots of 64 MiB with
// 1, 2 and 4 readers while the consumer releases each slot as soon as it
// sees it; the reference is a plain single-threaded pread loop over the
// same segment files into the same caller buffers in turn, and, as a line
// of its own, `cat` of the files to /dev/null. Everything is read from a warm page
// cache. The counter "vs_pread" is a stream's rate over the pread loop's,
// both measured in alternation so that a busy machine slows both alike.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/header/header.hpp"
#include "core/store/handle/meta.hpp"
#include "core/read/ring.hpp"
#include "core/store/handle/store.hpp"
#include "bench/noise.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace read = morvelin_core::read;
namespace store = morvelin_core::store;
using morvelin_core::err::Result;

constexpr std::size_t kSegment = 64u << 20;
constexpr std::size_t kSlots = 4;

std::uint64_t bench_bytes() {
  if (const char* v = std::getenv("MV_BENCH_BYTES")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && *end == '\0' && n > 256) return n;
  }
  return 1ull << 30;
}

// Each segment gets a stream of its own.
std::uint64_t next_seed() {
  static std::uint64_t c = 7;
  return c++;
}

// The stored checkpoint, made once per process and never torn down (the
// benchmark library runs the cases from static registrations).
struct Checkpoint {
  fs::path dir;
  std::optional<store::Store> store;
  std::optional<morvelin_core::meta::Meta> meta;
  morvelin_core::header::Header header;
  std::vector<morvelin_core::ids::ObjectRef> segments;
  std::vector<fs::path> files;
  std::optional<read::ReadLease> lease;
  read::ReadPlan plan;
  std::string error;

  Checkpoint() {
    std::string tmpl = "/tmp/mvbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    if (!build()) std::fprintf(stderr, "read bench setup: %s\n", error.c_str());
  }

  bool build() {
    auto s = store::Store::init(dir / "store");
    if (!s) return fail(s.error().text());
    store.emplace(std::move(*s));
    auto m = morvelin_core::meta::Meta::open(*store);
    if (!m) return fail(m.error().text());
    meta.emplace(std::move(*m));
    const std::uint64_t n = bench_bytes();
    // Segments of 64 MiB, the last shorter, as checkpoint writers cut them.
    for (std::uint64_t at = 0; at < n; at += kSegment) {
      const std::uint64_t len = std::min<std::uint64_t>(kSegment, n - at);
      mvbench::Noise noise(len, len ^ next_seed());
      auto put = store->put_stream(noise, std::nullopt, store::Fault{});
      if (!put) return fail(put.error().text());
      segments.push_back({put->sha256, put->length});
    }
    const std::vector<std::uint64_t> shape = {n};
    const morvelin_core::header::Body body{morvelin_core::header::Body::Segments{segments}};
    for (const auto& ref : segments) files.push_back(store->object_path(ref.sha256));
    morvelin_core::header::Tensor t{morvelin_core::dtype::Dtype::U8, shape, "", {}};
    t.parts.push_back({"data", morvelin_core::header::Part{morvelin_core::dtype::Dtype::U8, shape, body}});
    header.components.push_back({"model", {{"weights", std::move(t)}}});
    auto p = read::plan_for_traversal(header, std::vector<read::TensorName>{{"model", "weights"}},
                                      std::vector<std::string>{"model"}, 0);
    if (!p) return fail(p.error().text());
    plan = std::move(*p);
    auto l = read::acquire(*store, *meta, std::string(64, '0'), segments);
    if (!l) return fail(l.error().text());
    lease.emplace(std::move(*l));
    return true;
  }
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
};

// Built once and never torn down (benchmarks run from static
// registrations); its directory, about a gigabyte, goes when the process
// exits.
fs::path& checkpoint_dir() {
  static fs::path dir;
  return dir;
}

Checkpoint& checkpoint() {
  static Checkpoint* c = [] {
    auto* made = new Checkpoint();
    checkpoint_dir() = made->dir;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(checkpoint_dir(), ec);
    });
    return made;
  }();
  return *c;
}

// Caller memory for the slots, touched once so that no page fault is timed.
std::vector<std::byte>& slot_memory() {
  static std::vector<std::byte>* m = new std::vector<std::byte>(kSlots * kSegment, std::byte{1});
  return *m;
}

double& pread_rate() {
  static double r = 0;
  return r;
}

// One pass of the plain loop: every segment file opened and read whole
// with positioned reads into the caller's slot buffers in turn (the same
// memory the streams fill). Returns the bytes read.
std::uint64_t pread_pass(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path& f = files[i];
    const std::span<std::byte> buf = std::span(slot_memory()).subspan((i % kSlots) * kSegment, kSegment);
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
      if (n < 0) {
        ::close(fd);
        return 0;
      }
      if (n == 0) break;
      at += n;
      total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  return total;
}

void BM_PreadLoop(benchmark::State& state) {
  Checkpoint& c = checkpoint();
  if (!c.lease) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  pread_pass(c.files);  // warms the page cache
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t got = pread_pass(c.files);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (got != bench_bytes()) {
      state.SkipWithError("short pread pass");
      return;
    }
    benchmark::DoNotOptimize(slot_memory().data());
    seconds += took;
    state.SetIterationTime(took);
  }
  pread_rate() = static_cast<double>(bench_bytes()) * static_cast<double>(state.iterations()) / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes()) * state.iterations());
}

void BM_Pump(benchmark::State& state) {
  Checkpoint& c = checkpoint();
  if (!c.lease) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const std::size_t readers = static_cast<std::size_t>(state.range(0));
  std::vector<std::span<std::byte>> slots;
  for (std::size_t i = 0; i < kSlots; ++i) slots.push_back(std::span(slot_memory()).subspan(i * kSegment, kSegment));
  const read::Consumer release = [](std::size_t, const read::ReadPlan&, std::size_t, std::span<std::byte> filled,
                                    const std::shared_ptr<read::Slot>& handle, read::Millis) -> Result<void> {
    benchmark::DoNotOptimize(filled.data());
    handle->release();
    return {};
  };
  // Each timed stream is paired with an untimed pread pass right before
  // it, so the ratio compares runs under the same machine load.
  double seconds = 0, pread_seconds = 0;
  for (auto _ : state) {
    const auto p0 = std::chrono::steady_clock::now();
    if (pread_pass(c.files) != bench_bytes()) {
      state.SkipWithError("short pread pass");
      return;
    }
    pread_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
    const auto t0 = std::chrono::steady_clock::now();
    auto stats = read::pump(*c.lease, c.plan, slots, readers, release);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!stats || stats->bytes != bench_bytes()) {
      state.SkipWithError(stats ? "short stream" : stats.error().text().c_str());
      return;
    }
    seconds += took;
    state.SetIterationTime(took);
  }
  state.counters["vs_pread"] = pread_seconds / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes()) * state.iterations());
}

// `cat` of the segment files with its output on /dev/null: a reference
// line only.
void BM_CatToDevNull(benchmark::State& state) {
  Checkpoint& c = checkpoint();
  if (!c.lease) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::vector<std::string> args = {"cat"};
  for (const auto& f : c.files) args.push_back(f.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double seconds = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    posix_spawn_file_actions_destroy(&fa);
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
    seconds += took;
    state.SetIterationTime(took);
  }
  const double rate = static_cast<double>(bench_bytes()) * static_cast<double>(state.iterations()) / seconds;
  if (pread_rate() > 0) state.counters["vs_pread"] = rate / pread_rate();
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_bytes()) * state.iterations());
}

// The pread loop runs first so that its rate is known to the others.
BENCHMARK(BM_PreadLoop)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pump)->ArgName("readers")->Arg(1)->Arg(2)->Arg(4)->Iterations(20)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_CatToDevNull)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
