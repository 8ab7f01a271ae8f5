// Pseudo-random blob bytes for the benchmarks: a byte reader (what the
// store's put reads from) yielding `left` bytes of a 64-bit Mersenne twister
// stream seeded by `seed`, so that blobs of different seeds never share a
// digest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>

#include "core/base/values/err.hpp"

namespace mvbench {

class Noise {
 public:
  Noise(std::uint64_t left, std::uint64_t seed) : gen_(seed), left_(left) {}
  morvelin_core::err::Result<std::size_t> read(std::span<std::byte> buf) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t w = gen_();
      std::memcpy(buf.data() + i, &w, std::min<std::size_t>(8, n - i));
    }
    left_ -= n;
    return n;
  }

 private:
  std::mt19937_64 gen_;
  std::uint64_t left_;
};

}  // namespace mvbench
