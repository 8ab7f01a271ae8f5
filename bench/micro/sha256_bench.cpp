// SHA-256 throughput of each backend, against libcrypto's as the reference
// for what the processor can do.
#include "core/base/values/sha256.hpp"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace morvelin_core::sha256;

// A fresh hasher is built, fed the whole buffer in one update and finished inside the timed loop,
// so setup and padding weigh on the 64-byte case: its padding spills into a second 64-byte block,
// while 1 MiB takes 16,385 blocks.
static void BM_Sha256(benchmark::State& state, Backend b) {
  if (!backend_available(b)) {
    state.SkipWithError("backend not available on this processor");
    return;
  }
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    Sha256 h(b);
    h.update(std::span<const std::uint8_t>(buf));
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Sha256, portable, Backend::Portable)->Arg(64)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Sha256, shani, Backend::ShaNi)->Arg(64)->Arg(1 << 20);

static void BM_Libcrypto(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5a);
  unsigned char md[32];
  for (auto _ : state) {
    // The one-shot call covers setup, hashing and finish, matching what the loop above times. The
    // length pointer may be null because SHA-256 yields exactly the 32 bytes of `md`.
    EVP_Digest(buf.data(), buf.size(), md, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Libcrypto)->Arg(64)->Arg(1 << 20);
