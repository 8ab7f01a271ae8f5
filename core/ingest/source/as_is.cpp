// The as-is profile.
#include "core/ingest/source/as_is.hpp"

#include <algorithm>
#include <tuple>

#include "core/base/values/err.hpp"
#include "core/base/values/utf8.hpp"
#include "core/format/ids.hpp"

namespace morvelin_core::ingest::source {

using err::Code;
using err::Result;

namespace {

// Builds a profile from carrier names and headers when no registry profile is used. Each carrier's
// member or file name is split by candidate() into a label and a tail; sorting by Candidate::key
// puts the preferred file of each label first, and the duplicate pass keeps just that one. Each
// survivor becomes a component and an assignment at the same position. Carriers are referred to by
// index, so `carriers` and `headers` must be in the same order.
struct Candidate {
  std::size_t index = 0;
  std::string name;
  std::string label;
  bool has_tail = false;
  // Stays 4 when the tail holds none of the digits tested for. The first test that hits decides,
  // so a tail of "fp16-int8" gets 0.
  unsigned rank = 4;
  std::string tail;

  // Label comes first so that files of one label are neighbours. False sorts before true, so a
  // file without a tail leads; index comes last and leaves no ties. The tuple refers to the
  // members and must not outlive the Candidate.
  auto key() const { return std::tie(label, has_tail, rank, tail, name, index); }
};

Candidate candidate(std::size_t index, std::string name) {
  Candidate c;
  c.index = index;
  c.name = std::move(name);
  const std::size_t slash = c.name.rfind('/');
  std::string_view file = slash == std::string::npos ? std::string_view(c.name) : std::string_view(c.name).substr(slash + 1);
  std::string_view stem = file;
  // The longest suffix must be tried first: with ".json" ahead, "model.safetensors.index.json"
  // would keep "safetensors.index" as its tail.
  for (std::string_view suffix : {".safetensors.index.json", ".safetensors", ".json"})
    if (file.ends_with(suffix)) {
      stem = file.substr(0, file.size() - suffix.size());
      break;
    }
  // "unet/model.fp16.safetensors" has the stem "model.fp16", so its tail is "fp16", its rank 1 and
  // its label "unet".
  const std::size_t dot = stem.find('.');
  const std::string_view base = stem.substr(0, dot);
  c.tail = dot == std::string_view::npos ? std::string() : std::string(stem.substr(dot + 1));
  c.has_tail = !c.tail.empty();
  // Lower precision first: of two exports of one part, the smaller one is
  // what a repository publishing several means as its default.
  if (c.tail.find('8') != std::string::npos) c.rank = 0;
  else if (c.tail.find("16") != std::string::npos) c.rank = 1;
  else if (c.tail.find("32") != std::string::npos) c.rank = 2;
  else if (c.tail.find("64") != std::string::npos) c.rank = 3;
  const std::size_t first_slash = c.name.find('/');
  c.label = first_slash == std::string::npos ? std::string(base) : c.name.substr(0, first_slash);
  return c;
}

std::string component_name(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char ch : label) {
    // The label is UTF-8: one "_" stands for a whole character.
    if (utf8::is_continuation(static_cast<unsigned char>(ch))) continue;
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                      ch == '-' || ch == '.' || ch == '_';
    out.push_back(keep ? ch : '_');
  }
  return out;
}

}  // namespace

Result<std::pair<fingerprint::SourceProfile, std::vector<SourceAssignment>>> as_is_profile(
    std::span<const CarrierInput> carriers, std::span<const carrier::SourceHeader> headers) {
  std::vector<std::filesystem::path> shards;
  for (const carrier::SourceHeader& h : headers)
    for (const carrier::Shard& s : h.shards) shards.push_back(s.path);
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < carriers.size() && i < headers.size(); ++i) {
    // path == compares element by element, so "a//b" names "a/b".
    if (std::find(shards.begin(), shards.end(), carriers[i].path) != shards.end()) continue;
    std::string name = carriers[i].member ? *carriers[i].member : err::lossy(carriers[i].path.filename().string());
    candidates.push_back(candidate(i, std::move(name)));
  }
  if (std::any_of(candidates.begin(), candidates.end(),
                  [](const Candidate& c) { return c.name.find('/') != std::string::npos; }))
    std::erase_if(candidates, [](const Candidate& c) { return c.name.find('/') == std::string::npos; });
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });
  // unique drops only neighbours and keeps the first of each run, so it needs the sort above. Of
  // "unet" files with tails "fp32" and "fp16", the "fp16" one stays.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.label == b.label; }),
                   candidates.end());
  if (candidates.empty()) return err::refuse(Code::MISSING_FIELD, "the source has no tensor carrier");

  fingerprint::SourceProfile profile;
  profile.name = std::string(kAsIsProfile);
  profile.auto_select = true;
  std::vector<SourceAssignment> assignments;
  for (const Candidate& c : candidates) {
    std::string name = candidates.size() == 1 ? std::string("model") : component_name(c.label);
    // Different labels can come out alike: "a b" and "a+b" both give "a_b", and the second becomes
    // "a_b_".
    while (std::any_of(profile.components.begin(), profile.components.end(),
                       [&](const fingerprint::SourceProfileComponent& x) { return x.component == name; }))
      name += '_';
    // Runs after the underscores are added, so it judges the name as it will be stored.
    MV_TRY(ids::ascii_name("as-is component", name, 128));
    fingerprint::SourceProfileVariant variant;
    for (const carrier::SourceTensor& t : headers[c.index].tensors) variant.construction_order.push_back(t.key);
    fingerprint::SourceProfileComponent component;
    component.component = name;
    component.target_encoding = "plain/1";
    component.variants.push_back(std::move(variant));
    component.source_member = carriers[c.index].member;
    profile.components.push_back(std::move(component));
    // Variant 0 is the single variant pushed above. `name` is moved here, after its last other
    // use.
    assignments.push_back(SourceAssignment{std::move(name), c.index, 0, false});
  }
  return std::pair{std::move(profile), std::move(assignments)};
}

}  // namespace morvelin_core::ingest::source
