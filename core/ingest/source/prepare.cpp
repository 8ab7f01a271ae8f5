// Component preparation and encoding spec selection.
#include "core/ingest/source/prepare.hpp"

#include <algorithm>

namespace morvelin_core::ingest::source {

using err::Code;
using err::Result;

// Collects the family in seed order first, so variant counts within the family and not within the
// whole seed list. An unknown alias is refused before variant is looked at.
Result<std::vector<registry::Seed>> specs_of(std::string_view alias, std::optional<std::size_t> variant) {
  std::vector<registry::Seed> family;
  for (registry::Seed& s : registry::seeds())
    if (s.alias == alias) family.push_back(std::move(s));
  if (family.empty()) return err::refusef(Code::UNKNOWN_ENCODING, "{} is not a platform alias", err::quote(alias));
  if (!variant) return family;
  // variant is zero-based: in a family of 3, variant 1 gives the second spec and 3 is refused.
  if (*variant >= family.size())
    return err::refusef(Code::UNKNOWN_ENCODING, "{} groups {} specs; variant {} names none", err::quote(alias),
                        family.size(), *variant);
  return std::vector<registry::Seed>{std::move(family[*variant])};
}

Result<std::vector<std::pair<std::string, registry::Seed>>> specs_for(const convert::Target& target,
                                                                      std::optional<std::size_t> variant) {
  std::vector<std::pair<std::string, registry::Seed>> out;
  // Unencoded tensors of every component are plain storage, whatever
  // variant the caller picked for the named encodings.
  for (registry::Seed& s : MV_TRY(specs_of("plain/1", std::nullopt))) out.emplace_back("plain/1", std::move(s));
  for (const auto& [component, alias] : target.pairs) {
    // Tested once per target pair, before the family is added, so all seeds of a new alias go in
    // together. A target of a=plain/1, b=x, c=x yields the plain/1 seeds and then the x seeds
    // once; plain/1 named as a target is skipped here and so is not narrowed by variant.
    if (std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == alias; })) continue;
    for (registry::Seed& s : MV_TRY(specs_of(alias, variant))) out.emplace_back(alias, std::move(s));
  }
  return out;
}

std::vector<convert::Encoding> plain_specs(std::span<const std::pair<std::string, registry::Seed>> specs) {
  std::vector<convert::Encoding> out;
  out.reserve(specs.size());
  for (const auto& [alias, seed] : specs) out.push_back(convert::Encoding{alias, seed.spec});
  return out;
}

namespace {

// The first reviewed single-file converter that cuts `component` out of
// the carrier and whose cut the registry banks under that converter.
struct Cut {
  // Holds only the component's part of the carrier. The fingerprint below is computed from this
  // cut, not from the whole file.
  carrier::SourceHeader header;
  fingerprint::Banked entry;
  fingerprint::Fingerprint fp;
};
// Tries the converter rows in table order and stops at the first that passes every test. An empty
// result is not an error: prepare then fingerprints the carrier as a whole.
std::optional<Cut> single_file_cut(const std::string& component, const carrier::SourceHeader& header,
                                   const fingerprint::FingerprintRegistry& registry) {
  for (const convert::Converter& row : convert::converters()) {
    if (row.source_dialect != "safetensors.single_file") continue;
    // A row that cannot cut, fingerprint or authorise this carrier is no
    // verdict on it: the next row, then the whole carrier, are tried.
    auto cut = convert::single_file_component(row, component, header);
    if (!cut) continue;
    auto fp = fingerprint::fingerprint(component, *cut);
    if (!fp) continue;
    auto entry = registry.authorize(component, *fp);
    // An entry found under another converter does not count, because the header returned was cut
    // by this row and prepare plans with the converter the entry names.
    if (!entry || entry->converter != row.name) continue;
    return Cut{std::move(*cut), std::move(*entry), std::move(*fp)};
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: the loop reads and identifies the carriers, then one converter is settled
// for all of them and the plan is built. The first refusal ends the call, and no partial result is
// returned.
Result<Prepared> prepare(std::string_view target_text, std::span<const std::pair<std::string, CarrierInput>> carriers,
                         const CarrierSet& set, const fingerprint::FingerprintRegistry* registry,
                         std::optional<std::size_t> variant) {
  Prepared out;
  out.target = MV_TRY(convert::Target::parse(target_text));
  out.specs = MV_TRY(specs_for(out.target, variant));
  const std::vector<convert::Encoding> platform = plain_specs(out.specs);
  std::vector<std::string> components;
  for (const auto& [component, input] : carriers) {
    carrier::Read read = MV_TRY(read_carrier(input, set));
    carrier::SourceHeader header;
    if (registry) {
      if (std::optional<Cut> cut = single_file_cut(component, read.header, *registry)) {
        header = std::move(cut->header);
        out.banked.push_back(std::move(cut->entry));
        out.fingerprints.push_back(std::move(cut->fp));
      } else {
        // Unlike in single_file_cut, a failure here is final: no further reading of the carrier is
        // left to try, so the refusal goes to the caller.
        fingerprint::Fingerprint fp = MV_TRY(fingerprint::fingerprint(component, read.header));
        // authorize needs the fingerprint, so it must run before fp is moved into the result.
        out.banked.push_back(MV_TRY(registry->authorize(component, fp)));
        out.fingerprints.push_back(std::move(fp));
        header = std::move(read.header);
      }
    } else {
      header = std::move(read.header);
    }
    out.files.push_back(transaction::SourceFile{input.path, std::move(header)});
    // The raw bytes stay whole even after a cut. Two components cut from one file carry equal raw
    // headers, and their source digests can differ only through the geometry and tensor count of
    // the cut headers.
    out.raw_headers.push_back(std::move(read.raw));
    components.push_back(component);
  }
  // Stays in force without a registry, and also when carriers is empty. name is a view, so
  // out.banked must not change until the converter lookup below.
  std::string_view name = "identity/1";
  if (!out.banked.empty()) {
    name = out.banked.front().converter;
    // Comparing each entry with the first is enough to prove them all equal. Entries a, a, b are
    // refused, and the message lists all three names in carrier order.
    if (std::any_of(out.banked.begin(), out.banked.end(), [&](const auto& b) { return b.converter != name; })) {
      std::vector<std::string> names;
      for (const auto& b : out.banked) names.push_back(b.converter);
      return err::refusef(Code::AMBIGUOUS_CLASSIFICATION, "reviewed components name different converters {}",
                          err::debug_list(names));
    }
  }
  out.converter = MV_TRY(convert::converter(name));
  std::vector<convert::Source> sources;
  sources.reserve(out.files.size());
  // Each source points at a header inside out.files, so this must wait until that vector is
  // complete: a later push_back could reallocate it and leave the pointers dangling.
  for (std::size_t i = 0; i < out.files.size(); ++i)
    sources.push_back(convert::CarrierSource{components[i], &out.files[i].header, i});
  out.plan = MV_TRY(convert::plan(*out.converter, sources, out.target, platform, {}));
  return out;
}

}  // namespace morvelin_core::ingest::source
