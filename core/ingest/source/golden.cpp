// Golden bytes and the golden suite.
#include "core/ingest/source/golden.hpp"

#include <cstring>

#include "core/base/values/sha256.hpp"
#include "core/base/values/splitmix.hpp"

namespace morvelin_core::ingest::source {

// Makes repeatable test bytes from a name and runs a converter's golden cases over them.
// golden_bytes hashes the seed, folds eight digest bytes into the generator's state and cuts each
// output into bytes. The converter overload of golden_suite fetches the cases and passes them to
// the general one, which stops at the first refusal or mismatch and otherwise returns the count.
std::vector<std::uint8_t> golden_bytes(std::string_view seed, std::uint64_t n) {
  const sha256::Digest d = sha256::digest({reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
  std::uint64_t state = 0;
  for (int i = 7; i >= 0; --i) state = (state << 8) | d[static_cast<std::size_t>(i)];
  std::vector<std::uint8_t> out(n);
  for (std::uint64_t at = 0; at < n; at += 8) {
    const std::uint64_t z = splitmix::next(state);
    // The second bound cuts the last output short: for n = 10, eight bytes come from the first and
    // two from the second.
    for (std::uint64_t b = 0; b < 8 && at + b < n; ++b) out[at + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

err::Result<std::uint64_t> golden_suite(const convert::Converter& converter) {
  const std::vector<convert::GoldenCase> cases = convert::golden_cases(converter);
  return golden_suite(converter.name, cases, [](const convert::GoldenCase& c, std::span<const std::uint8_t> bytes) {
    return c.xform.reassembles(bytes);
  });
}

err::Result<std::uint64_t> golden_suite(std::string_view converter, std::span<const convert::GoldenCase> cases,
                                        const Reassembles& reassembles) {
  std::uint64_t run = 0;
  for (const convert::GoldenCase& c : cases) {
    const std::vector<std::uint8_t> bytes = golden_bytes(c.name, convert::in_bytes(c.xform));
    if (!MV_TRY(reassembles(c, bytes)))
      return err::refusef(err::Code::GOLDEN_MISMATCH, "{}: golden case {} does not reassemble", converter, c.name);
    ++run;
  }
  return run;
}

}  // namespace morvelin_core::ingest::source
