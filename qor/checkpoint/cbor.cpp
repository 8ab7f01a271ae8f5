/*
 * Reads one capped file into memory and then inspects it as a header, converts it between CBOR and
 * diagnostic JSON, alters one field of it, or rewrites a config as canonical JSON. The `cbor`
 * commands load through `read_or_report`, which prints its own refusal, while the conversion
 * helpers return a result that the command turns into a refusal line and status. Encoding parses
 * its own output again before releasing it, and planting starts from a header that parsed, so that
 * the altered field is the one thing changed. `cbor_routes` ties the command words and operand
 * counts to these functions.
 */
#include "qor/checkpoint/cbor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/format/canon.hpp"
#include "core/header/header.hpp"
#include "core/header/header_cbor.hpp"
#include "core/format/ids.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/store.hpp"

namespace qor {

namespace {

namespace err = morvelin_core::err;
using morvelin_core::header::Header;

// The largest diagnostic document `cbor encode` reads, and how deep.
constexpr std::size_t kDiagnosticCap = 67'108'864;
constexpr std::size_t kDiagnosticDepth = 16;

// The view borrows the vector's storage without copying, so the vector has to outlive it and must
// not be resized meanwhile.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's bytes, a header or its diagnostic document, or the refusal
// already printed: "read {path}: {error}", the SIZE_CAP of a file longer
// than either can be (CAPACITY_EXHAUSTED when it cannot be held).
std::optional<std::vector<std::uint8_t>> read_or_report(const std::string& path) {
  // The mode is not known here, so the larger of the two caps applies. `encode` passes
  // `kDiagnosticCap` to its own parse again.
  auto bytes = morvelin_core::sys::read_capped<std::vector<std::uint8_t>>(
      path, std::max(morvelin_core::cbor::kHeaderCap, kDiagnosticCap));
  if (!bytes) {
    // The status from `bail` is dropped because the empty optional already tells the caller to
    // return 1.
    bail(bytes.error().classified(fmt::format("read {}", path)));
    return std::nullopt;
  }
  return std::move(*bytes);
}

int check(const std::vector<std::uint8_t>& bytes) {
  auto header = Header::parse(bytes);
  if (!header) return bail(header.error());
  // The digest is taken over the file's bytes as read, not over a fresh encoding of the parsed
  // header.
  fmt::print("header_digest {}\nbytes {}\ncomponents {}\ntensors {}\n", morvelin_core::ids::object_id(bytes),
             bytes.size(), header->components.size(), header->tensor_count());
  for (const auto& c : header->components) {
    fmt::print("component {} {}\n", c.name, c.tensors.size());
    // The index restarts at 0 for each component, so an "order" line gives a tensor's place within
    // its component, not within the whole header.
    for (std::size_t i = 0; i < c.tensors.size(); ++i) fmt::print("order {} {} {}\n", c.name, i, c.tensors[i].key);
  }
  return 0;
}

// Goes from JSON text to a value, to a `Header`, to canonical CBOR. `MV_TRY` leaves at the first
// step that fails, so no partial bytes come back.
err::Result<std::vector<std::uint8_t>> encode(const std::vector<std::uint8_t>& bytes) {
  auto value = MV_TRY(morvelin_core::canon::parse_with_depth(as_text(bytes), kDiagnosticCap, kDiagnosticDepth));
  auto header = MV_TRY(Header::from_diagnostic_value(value));
  // Structure is checked before encoding, so a document that is good JSON but not a well-formed
  // header is refused here and never turned into bytes.
  MV_TRY(header.validate_structure());
  auto cbor = MV_TRY(header.canonical_bytes());
  // The bytes must read back as a header before anyone is handed them.
  MV_TRY(Header::parse(cbor));
  return cbor;
}

err::Result<std::string> decode(const std::vector<std::uint8_t>& bytes) {
  auto header = MV_TRY(Header::parse(bytes));
  auto value = MV_TRY(header.diagnostic_value());
  // The newline is added here because the document is written out as it stands.
  return morvelin_core::canon::pretty(value) + "\n";
}

// The first segment of the first segmented part, in header order.
morvelin_core::ids::ObjectRef* first_segment(Header& header) {
  // The search ends at the first part whose body is segmented, even if its list is empty; that
  // case gives null and later parts are not tried. The pointer reaches into `header`, so it lasts
  // only while those vectors are left alone.
  for (auto& c : header.components)
    for (auto& t : c.tensors)
      for (auto& rp : t.tensor.parts)
        if (auto* segs = std::get_if<morvelin_core::header::Body::Segments>(&rp.part.body.v))
          return segs->refs.empty() ? nullptr : &segs->refs.front();
  return nullptr;
}

}  // namespace

int cmd_cbor(const std::string& mode, const std::string& path, const Flags& flags) {
  auto bytes = read_or_report(path);
  if (!bytes) return 1;
  if (mode == "check") return check(*bytes);
  if (mode == "encode") {
    auto cbor = encode(*bytes);
    if (!cbor) return bail(cbor.error());
    return write_cli(as_text(*cbor), flags);
  }
  // Any mode other than "check" and "encode" lands here; the route table passes just the three
  // known words.
  auto text = decode(*bytes);
  if (!text) return bail(text.error());
  return write_cli(*text, flags);
}

int cmd_cbor_plant(const std::string& path, const std::string& falsification, const Flags& flags) {
  auto bytes = read_or_report(path);
  if (!bytes) return 1;
  auto header = Header::parse(*bytes);
  if (!header) return bail(header.error());
  if (falsification == "asset-logical-digest") {
    if (header->assets.empty()) return bail({err::Code::MISSING_FIELD, "header has no model asset"});
    // The asset's stored digest is replaced by that of an unrelated text, while its length and
    // references stay as they were. The header still has its form but no longer agrees with its
    // asset.
    header->assets.front().asset.logical_digest = morvelin_core::sha256::hex_digest(std::string_view("wrong asset bytes"));
  } else if (falsification == "anchor-length") {
    auto* segment = first_segment(*header);
    // A length below 2 is refused because taking one away would leave 0 or wrap around. A segment
    // of 1024 becomes 1023, still a plausible length but out of step with the shape.
    if (segment == nullptr || segment->length < 2)
      return bail({err::Code::MISSING_TENSOR, "header has no plantable segment"});
    segment->length -= 1;
  } else {
    return bail({err::Code::UNKNOWN_FIELD, fmt::format("unknown CBOR plant {}", err::quote(falsification))});
  }
  // The altered header goes through `conformance_bytes`, not the `canonical_bytes` that `encode`
  // uses, and is not parsed again: it is meant to be wrong.
  auto planted = header->conformance_bytes();
  if (!planted) return bail(planted.error());
  return write_cli(as_text(std::span<const std::uint8_t>(*planted)), flags);
}

int cmd_config_canonicalize(const std::string& path, const Flags& flags) {
  // Checked before the input is read, so a missing option costs no work and gives status 2, apart
  // from the refusals below.
  auto out = flag(flags, "out");
  if (!out) {
    std::fputs("--out <canonical.json> is required\n", stderr);
    return 2;
  }
  auto canonical = morvelin_core::header::read_config(path);
  if (!canonical) return bail(canonical.error());
  // Canonical numbers may be longer than their source ("1e20" is 21 digits),
  // and what is written must read back under the same cap.
  if (auto fits = morvelin_core::sys::fits_reader(*out, canonical->size(), morvelin_core::header::kConfigTextCap);
      !fits)
    return bail(fits.error());
  if (auto written = morvelin_core::sys::write_output(*out, *canonical); !written)
    return bail(output_refusal(fmt::format("write {}", *out), written.error()));
  return 0;
}

Routes cbor_routes() {
  Routes out;
  // The lambda copies `mode`, a view of a string literal, so it stays valid after the loop and
  // after this function returns. The operand count of 1 is what makes `w[0]` present.
  for (std::string_view mode : {"check", "encode", "decode"})
    out.push_back({{"cbor", mode}, 1,
                   [mode](Operands w, const Flags& f) { return cmd_cbor(std::string(mode), w[0], f); },
                   "cbor check|encode|decode <file>"});
  out.push_back({{"cbor", "plant"}, 2, [](Operands w, const Flags& f) { return cmd_cbor_plant(w[0], w[1], f); },
                 "cbor plant <file> asset-logical-digest|anchor-length"});
  out.push_back({{"config", "canonicalize"}, 1,
                 [](Operands w, const Flags& f) { return cmd_config_canonicalize(w[0], f); },
                 "config canonicalize <file>"});
  return out;
}

}  // namespace qor
