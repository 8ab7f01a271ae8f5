// Verification-row insert throughput: rows written by the catalog code in
// one BEGIN IMMEDIATE transaction (cached prepared upsert, bound
// parameters), against the sqlite3 command-line tool inserting the same
// rows in one transaction of a WAL catalog. The batched benchmark reports
// its rate over the tool's as the counter "vs_sqlite3".
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvelin_core::catalog::Catalog;
using morvelin_core::catalog::connect;
using morvelin_core::catalog::Txn;
using morvelin_core::catalog::write_verification_on;
using morvelin_core::store::VRecord;

// A fresh store directory with an initialised catalog on /tmp (ext4 here).
struct Store {
  fs::path root;
  Store() {
    std::string tmpl = "/tmp/mvbench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    if (!Catalog::initialize(root)) std::abort();
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::vector<VRecord> records(std::int64_t n) {
  std::vector<VRecord> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    auto u = static_cast<std::uint64_t>(i);
    out.push_back(VRecord{fmt::format("{:064x}", u * 2654435761u + 1), u * 4096 + 17, 66305, 1000000 + u,
                          1700000000 + u, u % 1000000000});
  }
  return out;
}

// The same rows as one SQL script for the tool: the catalog's pragmas for a
// local disk, then one transaction of literal inserts.
fs::path script_for(std::int64_t n) {
  auto path = fs::path("/tmp") / fmt::format("mvbench-rows-{}-{}.sql", ::getpid(), n);
  std::ofstream f(path);
  f << "PRAGMA journal_mode=wal;\nPRAGMA synchronous=NORMAL;\nBEGIN IMMEDIATE;\n";
  for (const auto& r : records(n))
    f << fmt::format(
        "INSERT INTO morvelin_verified_blobs(sha256,length,dev,ino,mtime_s,mtime_ns) "
        "VALUES('{}',{},'{}','{}',{},{}) ON CONFLICT(sha256) DO UPDATE SET length=excluded.length,"
        "dev=excluded.dev,ino=excluded.ino,mtime_s=excluded.mtime_s,mtime_ns=excluded.mtime_ns;\n",
        r.sha256, r.length, r.device, r.inode, r.mtime_s, r.mtime_ns);
  f << "COMMIT;\n";
  return path;
}

// Rows per second of the tool, by row count, for the ratio.
std::map<std::int64_t, double>& tool_rate() {
  static std::map<std::int64_t, double> m;
  return m;
}

// Both benchmarks time the same span: from opening the catalog to the end
// of the process or connection (whose WAL checkpoint is part of the work);
// making and removing the store directory is left out.
void BM_Sqlite3ToolOneTransaction(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto script = script_for(n);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Store>();
    std::string db = (s->root / "morvelin.sqlite").string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-batch"), db.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawnp(&pid, "sqlite3", &fa, nullptr, argv, environ) == 0) ::waitpid(pid, &status, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    posix_spawn_file_actions_destroy(&fa);
    s.reset();
    state.ResumeTiming();
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the sqlite3 tool could not insert the rows");
      break;
    }
  }
  ::unlink(script.c_str());
  state.SetItemsProcessed(state.iterations() * n);
  if (seconds > 0) tool_rate()[n] = static_cast<double>(state.iterations() * n) / seconds;
}

void BM_CatalogBatchedInsert(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const auto rows = records(n);
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Store>();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    bool ok = [&] {
      auto conn = connect(s->root / "morvelin.sqlite");
      if (!conn) return false;
      auto txn = Txn::begin(*conn, "BEGIN IMMEDIATE", "begin blob admission");
      if (!txn) return false;
      for (const auto& r : rows)
        if (!write_verification_on(*conn, r)) return false;
      return txn->commit("commit blob admission").has_value();
    }();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the catalog could not insert the rows");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  if (seconds > 0) {
    const double rate = static_cast<double>(state.iterations() * n) / seconds;
    if (auto it = tool_rate().find(n); it != tool_rate().end()) state.counters["vs_sqlite3"] = rate / it->second;
  }
}

// The tool runs first so that its rate is known when the ratio is taken.
BENCHMARK(BM_Sqlite3ToolOneTransaction)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatalogBatchedInsert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
