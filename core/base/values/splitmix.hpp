// SplitMix64: the small deterministic generator behind golden bytes and
// test noise. Each call advances the state by the generator's increment and
// returns its mixed output; the stream is a pure function of the seed.
#pragma once

#include <cstdint>

namespace morvelin_core::splitmix {

inline std::uint64_t next(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace morvelin_core::splitmix
