/*
 * Compares the library's SHA-256 with libcrypto's on generated bytes, for each backend the
 * processor can run. The inputs vary in length and in how they are cut into updates, which
 * exercises padding and the carrying of partial blocks. Further tests cover the default backend,
 * its reported name and, under AddressSanitizer, the reporting of bad input ranges.
 */
#include "core/base/values/sha256.hpp"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace morvelin_core::sha256 {
namespace {

std::string oracle(const std::vector<std::uint8_t>& v) {
  unsigned char md[32];
  SHA256(v.data(), v.size(), md);
  return hex(std::span<const std::uint8_t>(md, 32));
}

std::vector<Backend> backends() {
  // Portable is listed unconditionally, so the loops over backends are never empty; ShaNi joins
  // when the processor has it.
  std::vector<Backend> out{Backend::Portable};
  if (backend_available(Backend::ShaNi)) out.push_back(Backend::ShaNi);
  return out;
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  // The output of mt19937 for a given seed is fixed by the standard, so a failing length or cut
  // can be reproduced.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_digest(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, BothBackendsMatchLibcryptoAcrossPaddingBoundaries) {
  for (Backend b : backends()) {
    // Padding adds one byte and an eight-byte length to a 64-byte block. 55 bytes just fit, 55 + 1
    // + 8 = 64, while 56 spill into a second block; 119 and 120 repeat that edge one block later.
    for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096 + 13}) {
      auto v = noise(n, static_cast<unsigned>(n));
      Sha256 h(b);
      h.update(std::span<const std::uint8_t>(v));
      EXPECT_EQ(hex(h.finish()), oracle(v)) << "backend " << int(b) << " n=" << n;
    }
  }
}

TEST(Sha256, SplitUpdatesAtEveryPositionAgree) {
  auto v = noise(300, 7);
  std::string want = oracle(v);
  for (Backend b : backends()) {
    // The bound is inclusive, so cuts 0 and 300 make the first or the last piece empty.
    for (std::size_t cut = 0; cut <= v.size(); ++cut) {
      Sha256 h(b);
      h.update(std::span<const std::uint8_t>(v.data(), cut));
      // An empty span with a null pointer between the pieces must leave the hash state unchanged.
      h.update(std::span<const std::uint8_t>());
      h.update(std::span<const std::uint8_t>(v.data() + cut, v.size() - cut));
      ASSERT_EQ(hex(h.finish()), want) << "cut " << cut;
    }
    // Many small ragged pieces.
    Sha256 h(b);
    // i advances by the step just hashed before step changes, so the pieces adjoin. Sizes cycle 1
    // to 7; at i = 295 the step is 6 and min trims it to the 5 bytes left.
    for (std::size_t i = 0, step = 1; i < v.size(); i += step, step = step % 7 + 1)
      h.update(std::span<const std::uint8_t>(v.data() + i, std::min(step, v.size() - i)));
    EXPECT_EQ(hex(h.finish()), want);
  }
}

TEST(Sha256, LargeInputOnProcessBackend) {
  auto v = noise(3 << 20, 11);
  EXPECT_EQ(hex_digest(std::span<const std::uint8_t>(v)), oracle(v));
}

// The name reports what the processor offers, judged here from the kernel's
// view of the CPU rather than from the library's own probe.
TEST(Sha256, BackendNameFollowsTheProcessorsShaExtensions) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  bool sha_ni = false, seen_flags = false;
  while (std::getline(in, line)) {
    if (!line.starts_with("flags")) continue;
    seen_flags = true;
    std::istringstream words(line);
    // Whole words are compared, so a flag that merely contains the name does not match.
    for (std::string w; words >> w;) sha_ni = sha_ni || w == "sha_ni";
    break;
  }
  if (!seen_flags) GTEST_SKIP() << "no /proc/cpuinfo flags line";
  EXPECT_EQ(backend_name(), sha_ni ? "x86-64 sha extensions" : "scalar");
  EXPECT_EQ(backend_name(), backend_name());
}

#if defined(__SANITIZE_ADDRESS__)
// The rounds run without the sanitizers' checks; the range they are given is
// checked whole before them, so a hash that reads past its buffer or from
// freed memory is still reported, on either backend.
TEST(Sha256DeathTest, ARangeThatIsNotTheCallersIsReportedBeforeTheRounds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (Backend b : {Backend::Portable, Backend::ShaNi}) {
    if (!backend_available(b)) continue;
    // The span starts 64 bytes in but keeps the full size of 640, so it runs 64 bytes past the
    // allocation.
    EXPECT_DEATH(
        {
          std::vector<std::uint8_t> v(640);
          Sha256 h(b);
          h.update(std::span<const std::uint8_t>(v.data() + 64, v.size()));
        },
        "heap-buffer-overflow");
    // compress_blocks is called directly, so the check must hold without Sha256 in front of it.
    // The free happens in the death test's child process.
    EXPECT_DEATH(
        {
          auto* p = new std::uint8_t[256]();
          delete[] p;
          std::uint32_t state[8] = {};
          compress_blocks(b, state, p, 256);
        },
        "heap-use-after-free");
  }
}
#endif

}  // namespace
}  // namespace morvelin_core::sha256
