// The VaskTensors header reader on arbitrary bytes. Whatever it accepts must
// be exactly the encoding of what it decoded: writing the header again gives
// the input byte for byte, and so does its identity path. An accepted header
// must also survive the diagnostic form both ways, and locating ranges in
// its parts must stay inside their bodies. Refusals must carry a message.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/header/header.hpp"
#include "core/header/header_cbor.hpp"

namespace cbor = morvelin_core::cbor;
namespace header = morvelin_core::header;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void probe_part(const header::Part& part) {
  auto size = part.nbytes("p");
  check(size.has_value());
  for (std::uint64_t offset : {std::uint64_t{0}, *size / 3, *size - 1}) {
    auto located = part.locate("p", offset, *size - offset);
    check(located.has_value());
    if (const auto* spans = std::get_if<header::Located::Spans>(&located->v)) {
      const auto& refs = part.body.if_segments()->refs;
      std::uint64_t sum = 0;
      for (const header::Span& s : spans->spans) {
        check(s.index < refs.size() && s.segment == refs[s.index]);
        check(s.offset + s.length <= refs[s.index].length);
        sum += s.length;
      }
      check(sum == *size - offset);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto h = cbor::decode_header(in);
  if (!h) {
    check(!h.error().detail.empty());
    return 0;
  }
  auto again = cbor::encode_header_unvalidated(*h);
  check(again.has_value() && std::equal(again->begin(), again->end(), in.begin(), in.end()));
  auto canonical = h->canonical_bytes();
  check(canonical.has_value() && *canonical == *again);

  auto diag = h->diagnostic_value();
  check(diag.has_value());
  auto back = header::Header::from_diagnostic_value(*diag);
  check(back.has_value() && *back == *h);

  (void)h->validate();
  for (header::TensorEntry e : h->tensors())
    for (const header::RolePart& rp : e.tensor.parts) probe_part(rp.part);
  return 0;
}
