// The mined test-vector fixtures as compiled into the library: the exact
// bytes of vectors/mined/<name>.json in the source tree, embedded by the
// build (cmake/mined_fixtures.cmake writes the defining source). The
// registry reads them by name; nothing else should.
#pragma once

#include <cstddef>

namespace morvelin_core::registry::detail {

struct MinedFixture {
  const char* name;
  const unsigned char* bytes;
  std::size_t size;
};

// In the order the build lists them; names unique.
extern const MinedFixture kMinedFixtures[];
extern const std::size_t kMinedFixtureCount;

}  // namespace morvelin_core::registry::detail
