// Test helpers: byte sizes that fixtures and expectations are written in.
#pragma once

#include <cstdint>

namespace mvtest {

inline constexpr std::uint64_t kMiB = 1'048'576;

}  // namespace mvtest
