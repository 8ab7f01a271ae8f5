// The nested encoding decoder on arbitrary bytes. Whatever it
// accepts must be the exact encoding of what it returned: writing the
// encoding again gives the input byte for byte, its encoding id is the
// digest of the input, and its canonical value reads back to the same
// encoding. (Its canonical JSON text is readable only while every
// integer stays within 2^53 - 1, which nested CBOR does not demand.)
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/format/ids.hpp"
#include "core/encoding/spec.hpp"
#include "core/encoding/spec_cbor.hpp"

namespace cbor = morvelin_core::cbor;
namespace spec = morvelin_core::spec;
namespace ids = morvelin_core::ids;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto decoded = cbor::decode_encoding(in);
  if (!decoded) {
    check(!decoded.error().detail.empty());
    return 0;
  }
  auto again = cbor::encode_encoding(*decoded);
  check(again.has_value());
  check(std::equal(again->begin(), again->end(), in.begin(), in.end()));
  check(decoded->object_id() == ids::object_id(in));

  auto reread = spec::EncodingSpec::from_value(decoded->to_value());
  check(reread.has_value() && *reread == *decoded);
  return 0;
}
