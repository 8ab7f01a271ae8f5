// Carrier inspection: what the ingest border sees, before banking or a run.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/ingest/fingerprint/evidence.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/ingest/carrier/region.hpp"
#include "core/ingest/source/source.hpp"
#include "core/ingest/convert/summary.hpp"
#include "qor/ingest/bank.hpp"
#include "qor/ingest/converters.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace carrier = morvelin_core::ingest::carrier;
namespace source = morvelin_core::ingest::source;
namespace fpr = morvelin_core::ingest::fingerprint;
using err::Code;

constexpr std::string_view kMarker = ".comfy_quant";
// The order of this table fixes the order of each marker's role list. The lists are later compared
// element by element, so one fixed order makes equal sets of roles equal lists.
constexpr std::string_view kRoleSuffixes[] = {".weight_scale", ".weight_scale_2", ".weight_scale_inv",
                                              ".scale_weight", ".scale_inv",      ".input_scale",
                                              ".scale_input",  ".pre_quant_scale"};

// Markers with the same decoded settings and the same sibling roles share one group, so a carrier
// with many like markers prints one line with a count.
struct MarkerGroup {
  fpr::ComfyQuant quant;
  std::vector<std::string> roles;
  std::uint64_t count = 0;
};

// A marker's payload, read whole after its length is checked against the
// cap: a declared length is never trusted with an allocation.
err::Result<std::vector<std::uint8_t>> marker_payload(const std::filesystem::path& path,
                                                      const carrier::SourceHeader& header,
                                                      const carrier::SourceTensor& t) {
  // The range is half open, so the length is end less begin: 100 to 164 is 64 bytes.
  const std::uint64_t length = t.end - t.begin;
  if (length > fpr::kMarkerCap)
    return err::refusef(Code::SIZE_CAP, "{}: marker payload declares {} B, over the {} B text cap \u2014 refused before it is read, not after",
                        t.key, length, fpr::kMarkerCap);
  // The file to open is the one resolve returns, not assumed to be `path`, and the region is
  // limited to the payload's own offset and length.
  const auto [file, offset] = MV_TRY(carrier::resolve(path, header, t));
  carrier::Region region = MV_TRY(carrier::Region::open(file, offset, length));
  std::vector<std::uint8_t> out(length);
  std::size_t at = 0;
  // A read may return fewer bytes than asked for, so the loop goes on from where the last one
  // stopped. A read of 0 means the file has ended; without that check the loop would not end. An
  // empty payload skips the loop and returns an empty vector.
  while (at < out.size()) {
    auto n = region.read(std::as_writable_bytes(std::span(out)).subspan(at));
    if (!n) return err::refusef(Code::IO_FAILED, "{}: read marker payload: {}", t.key, n.error().detail);
    if (*n == 0) return err::refusef(Code::IO_FAILED, "{}: read marker payload: file ends early", t.key);
    at += *n;
  }
  return out;
}

// The marker lines of one carrier; the payload bytes read.
err::Result<std::uint64_t> print_markers(const std::filesystem::path& path, const carrier::SourceHeader& header) {
  const std::string name = path.filename().string();
  // A plain .json carrier holds a header and no tensor data, so there are no payload bytes to
  // read. A name ending in .index.json is let through to the marker scan.
  if (name.ends_with(".json") && !name.ends_with(".index.json")) {
    fmt::print("  markers      (a header-only evidence file has no data region to read)\n");
    return 0;
  }
  // Built at the first marker: a carrier without markers never needs it.
  std::optional<std::unordered_map<std::string_view, const carrier::SourceTensor*>> index;
  std::vector<MarkerGroup> groups;
  std::uint64_t markers = 0, bytes = 0, diverging = 0;
  for (const carrier::SourceTensor& t : header.tensors) {
    if (!t.key.ends_with(kMarker)) continue;
    const std::vector<std::uint8_t> payload = MV_TRY(marker_payload(path, header, t));
    const fpr::ComfyQuant quant = MV_TRY(fpr::decode_comfy_quant(t.key, payload));
    if (!index) index = header.index();
    // The siblings of a marker share its base name: for "a.b.comfy_quant" the base is "a.b", and
    // "a.b.input_scale" is one of the keys looked up. Roles are found by the presence of the key
    // alone; no tensor data is read for them.
    const std::string_view base = std::string_view(t.key).substr(0, t.key.size() - kMarker.size());
    std::vector<std::string> roles;
    for (std::string_view suffix : kRoleSuffixes)
      if (index->contains(std::string(base) + std::string(suffix))) roles.emplace_back(suffix);
    const bool has_input = std::find(roles.begin(), roles.end(), ".input_scale") != roles.end();
    // The two signs should be opposite: a marker asking for full precision multiplication goes
    // with no .input_scale, and one that does not ask goes with one. Equal values therefore count
    // as a divergence, as with the flag true and .input_scale present. It is reported and refuses
    // nothing.
    diverging += quant.full_precision_matrix_mult == has_input;
    ++markers;
    bytes += payload.size();
    // The search is linear over the distinct groups seen so far, and new groups go to the end, so
    // the list starts out in order of first appearance.
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const MarkerGroup& m) { return m.quant == quant && m.roles == roles; });
    if (g == groups.end()) groups.push_back({quant, std::move(roles), 1});
    else ++g->count;
  }
  if (markers == 0) {
    fmt::print("  markers      none\n");
    return 0;
  }
  fmt::print("  markers      {} .comfy_quant payloads decoded, {} tensor B read\n", markers, bytes);
  // The largest groups come first. The sort is stable, so groups of equal count keep their order
  // of first appearance and the output stays the same from run to run.
  std::stable_sort(groups.begin(), groups.end(), [](const MarkerGroup& a, const MarkerGroup& b) { return a.count > b.count; });
  for (const MarkerGroup& g : groups)
    fmt::print("    {:>6}     format {} \u00b7 full_precision_matrix_mult {} \u00b7 roles {}\n", g.count, g.quant.format,
               g.quant.full_precision_matrix_mult, err::debug_list(g.roles));
  fmt::print("    cross-check  {} of {} agree with the carrier's own roles ({} diverge) \u2014 the border selects on the ROLES either way\n",
             markers - diverging, markers, diverging);
  return bytes;
}

// A null registry means that none could be loaded. The carrier's facts are still printed, and the
// verdict line says that nothing was judged.
void print_verdict(const fpr::FingerprintRegistry* registry, std::string_view component, const fpr::Fingerprint& fp) {
  if (registry == nullptr) {
    fmt::print("  verdict      (no registry loaded)\n");
    return;
  }
  // Of these outcomes Matched alone prints as authorized. The last branch takes whatever the three
  // tests above did not, so an outcome added to Classification would be shown as unregistered
  // until it gets a branch of its own.
  const fpr::Classification c = registry->classify(fp);
  if (const auto* m = std::get_if<fpr::Matched>(&c))
    fmt::print("  verdict      AUTHORIZED {} via {} -> {}\n", m->entry.component, m->entry.dialect, m->entry.converter);
  else if (const auto* o = std::get_if<fpr::OtherComponents>(&c))
    fmt::print("  verdict      AMBIGUOUS \u2014 this key set is reviewed, but not as {}; banked as {} \u2014 refuses\n",
               err::quote(component), err::debug_list(o->labels));
  else if (const auto* a = std::get_if<fpr::Ambiguous>(&c))
    fmt::print("  verdict      AMBIGUOUS {} \u2014 refuses\n", err::debug_list(a->labels));
  else
    fmt::print("  verdict      UNREGISTERED \u2014 refuses (a filename never authorizes)\n");
}

// The lines of one carrier; the marker payload bytes read.
err::Result<std::uint64_t> inspect_one(const SourcePair& pair, const fpr::FingerprintRegistry* registry, bool markers,
                                       std::uint64_t& header_bytes) {
  const auto& [component, path] = pair;
  fmt::print("{}  {}\n", component, path);
  const carrier::Read read = MV_TRY(source::read_carrier_at(path));
  const carrier::SourceHeader& h = read.header;
  // The total is added to the caller's counter, since the return value is already used for the
  // marker payload bytes.
  header_bytes += h.header_len;
  const fpr::Fingerprint fp = MV_TRY(fpr::fingerprint(component, h));
  // The fingerprint and the stamps are both made before the first detail line, so a carrier that
  // fails either one prints its heading and nothing else.
  const auto stamps = MV_TRY(fpr::evidence_stamps(h));
  fmt::print("  carrier      {} B header, data at {}, {} B file, {} B unclaimed\n", h.header_len, h.data_start,
             h.data_end, h.unclaimed);
  fmt::print("  keys         {} logical + {} role + {} marker = {}\n", fp.logical_keys, fp.role_keys, fp.markers,
             h.tensors.size());
  std::vector<std::string> dtypes;
  for (const auto& [d, n] : fp.dtypes) dtypes.push_back(fmt::format("{} {}", d, n));
  fmt::print("  dtypes       {}\n", fmt::join(dtypes, " \u00b7 "));
  fmt::print("  declared     {} B of tensor bytes\n", carrier::declared_bytes(h));
  fmt::print("  keyset       {}\n", fp.keyset_digest);
  fmt::print("  tensor schema {}\n", fp.tensor_schema_digest);
  fmt::print("  source       {}\n", source::source_digest(h, read.raw));
  for (const auto& [name, value] : stamps) fmt::print("  stamp        {} = {}\n", name, err::quote(value));
  std::uint64_t read_bytes = 0;
  // Without --markers no payload is read and the count stays 0. A marker that cannot be read or
  // decoded ends the carrier here, before its verdict is printed.
  if (markers) read_bytes = MV_TRY(print_markers(path, h));
  print_verdict(registry, component, fp);
  return read_bytes;
}

}  // namespace

int cmd_inspect(const Flags& flags) {
  auto listed = sources(flags);
  if (auto* st = std::get_if<int>(&listed)) return *st;
  // Inspection goes on without a registry: the verdict lines say so.
  auto loaded = load_registry(flags);
  // When loading failed, `loaded` holds the status and get_if gives null; the refusal was already
  // printed and its status is dropped. Otherwise the pointer leads into `loaded`, which must live
  // as long as the loop below.
  const fpr::FingerprintRegistry* registry = std::get_if<fpr::FingerprintRegistry>(&loaded);
  const auto start = std::chrono::steady_clock::now();
  const bool markers = flag_on(flags, "markers");
  std::uint64_t header_bytes = 0, payload_bytes = 0;
  for (const SourcePair& pair : std::get<std::vector<SourcePair>>(listed)) {
    auto read = inspect_one(pair, registry, markers, header_bytes);
    // The first carrier that fails ends the run, and later ones are not looked at. The flush puts
    // the lines already printed ahead of the refusal.
    if (!read) {
      std::fflush(stdout);
      return bail(read.error());
    }
    payload_bytes += *read;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The resident size comes in kB and is divided by 1024 for MiB, so 2048 kB prints as 2.0. The
  // word "zero" stands in the line when no marker payload was read.
  fmt::print("read {} B of headers in {:.1f} ms, {} tensor bytes, peak RSS {:.1f} MiB\n", header_bytes, ms,
             payload_bytes == 0 ? std::string("zero") : fmt::format("{} marker", payload_bytes),
             static_cast<double>(rss_kb("VmHWM")) / 1024.0);
  return 0;
}

}  // namespace qor::ingest
