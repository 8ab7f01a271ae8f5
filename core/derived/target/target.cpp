/*
 * Assembles a target header from a declaration, the loaded sources and whatever parts and configs
 * have been accepted so far. Components are built one by one, then rearranged into construction
 * order; configs follow, then the encodings the tensors cite, then companion files as assets, and
 * the finished header is validated as a whole. The same path serves planning and commit, and the
 * planning flag decides whether a missing addition is filled in or refused. Results hold copies of
 * source data, so they do not depend on the sources staying alive.
 */
#include "core/derived/target/target.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "core/derived/target/companions.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"

namespace morvelin_core::derived {

namespace {

using err::Code;
using err::quote;

// The digest placeholder segments carry: no stored object has it.
const std::string kPlaceholderDigest(64, '0');

// Yields a pointer into the caller's span, or null for an unknown alias; it is valid only while
// the sources stay in place.
const SourceData* find_source(std::span<const SourceData> sources, std::string_view alias) {
  for (const auto& s : sources) {
    if (s.alias == alias) return &s;
  }
  return nullptr;
}

err::Result<const SourceData*> source_of(std::span<const SourceData> sources, std::string_view alias) {
  if (const auto* s = find_source(sources, alias)) return s;
  return err::refusef(Code::ROOT_ABSENT, "no source alias {} in the locked declaration", quote(alias));
}

const header::Component* find_component(const header::Header& h, std::string_view name) {
  for (const auto& c : h.components) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Builds a part with the declared dtype, shape and byte count but no real content. Both the
// element count and its product with the dtype size are checked, since a wrapped total would plan
// the wrong body. A total up to and including kInlineMax, zero included, becomes an inline body;
// above that it becomes segments.
err::Result<header::Part> placeholder(const PartDeclaration& p) {
  const std::uint64_t elements = MV_TRY(dtype::checked_elements("planned derived part", p.shape));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, p.dtype.size(), &bytes)) {
    return err::refuse(Code::ARITH_OVERFLOW, "planned derived part: byte count overflow");
  }
  header::Part part{p.dtype, p.shape, {}};
  if (bytes <= kInlineMax) {
    part.body.v = header::Body::Inline{std::vector<std::uint8_t>(static_cast<std::size_t>(bytes))};
    return part;
  }
  header::Body::Segments segs;
  // Full segments come first and the last takes the remainder: a total of 2 * kSegmentBytes + 5
  // gives three references, the last of length 5.
  for (std::uint64_t left = bytes; left > 0;) {
    const std::uint64_t n = std::min(left, kSegmentBytes);
    segs.refs.push_back(ids::ObjectRef{kPlaceholderDigest, n});
    left -= n;
  }
  part.body.v = std::move(segs);
  return part;
}

// Copies one part out of a source tensor, following alias, component, tensor key and role in turn,
// with a separate refusal for a miss at each stage. The caller must have checked that `p.source`
// is set, because it is dereferenced at once.
err::Result<header::Part> graft_part(std::span<const SourceData> sources, const TensorDeclaration& t,
                                     const PartDeclaration& p) {
  const PartSource& g = *p.source;
  const SourceData* src = MV_TRY(source_of(sources, g.source));
  const header::Component* comp = find_component(src->header, g.component);
  if (!comp) return err::refuse(Code::MISSING_COMPONENT, "grafted source component is absent");
  auto kt = std::find_if(comp->tensors.begin(), comp->tensors.end(),
                         [&](const header::KeyedTensor& k) { return k.key == g.tensor; });
  if (kt == comp->tensors.end()) return err::refuse(Code::MISSING_TENSOR, "grafted source tensor is absent");
  // The part's bytes are reused unchanged, so the tensor around them must keep its logical dtype,
  // shape and encoding; otherwise the same bytes would be read as something else.
  if (kt->tensor.dtype != t.dtype || kt->tensor.shape != t.shape || kt->tensor.encoding != t.encoding) {
    return err::refuse(Code::TRANSACTION_CONFLICT, "grafted tensor changes logical dtype, shape or encoding");
  }
  auto rp = std::find_if(kt->tensor.parts.begin(), kt->tensor.parts.end(),
                         [&](const header::RolePart& r) { return r.role == g.role; });
  if (rp == kt->tensor.parts.end()) return err::refuse(Code::MISSING_FIELD, "grafted source role is absent");
  // The stored dtype and shape are compared apart from the logical ones above, as a part may be
  // stored in a form that differs from its tensor's.
  if (rp->part.dtype != p.dtype || rp->part.shape != p.shape) {
    return err::refuse(Code::TRANSACTION_CONFLICT, "grafted part changes stored dtype or shape");
  }
  return rp->part;
}

// Fills the parts in declaration order, choosing one origin for each: a graft if the declaration
// names a source, else a supplied part, else a placeholder while planning. A supplied part is
// found by component, tensor key and role together.
err::Result<header::Tensor> build_tensor(std::span<const SourceData> sources, std::string_view component,
                                         const TensorDeclaration& t, std::span<const AddedPart> added, bool planning) {
  header::Tensor out{t.dtype, t.shape, t.encoding, {}};
  for (const auto& p : t.parts) {
    auto supplied = std::find_if(added.begin(), added.end(), [&](const AddedPart& a) {
      return a.component == component && a.key == t.key && a.role == p.role;
    });
    header::Part part;
    if (p.source) {
      if (supplied != added.end()) {
        return err::refuse(Code::TRANSACTION_CONFLICT, "grafted part cannot contain supplied bytes");
      }
      part = MV_TRY(graft_part(sources, t, p));
    } else if (supplied != added.end()) {
      // Supplied parts are used while planning too, so a resumed transaction is checked with the
      // parts it has already accepted and placeholders for the rest.
      part = supplied->part;
    } else if (!planning) {
      return err::refusef(Code::ARTIFACT_INCOMPLETE, "missing added value {}/{}#{}", component, t.key, p.role);
    } else {
      part = MV_TRY(placeholder(p));
    }
    // Matters for supplied parts, whose dtype and shape come from outside the declaration; grafts
    // were compared already and placeholders are made from the declaration itself.
    if (part.dtype != p.dtype || part.shape != p.shape) {
      return err::refusef(Code::TRANSACTION_CONFLICT,
                          "added value {}/{}#{} does not match its locked dtype/shape declaration", component, t.key,
                          p.role);
    }
    out.parts.push_back(header::RolePart{p.role, std::move(part)});
  }
  return out;
}

// Starts from a copy of the selected source component, or from nothing when the declaration names
// none, then drops tensors and then adds. That order lets one declaration replace a tensor by
// listing its key under both drop and add.
err::Result<header::Component> build_component(std::span<const SourceData> sources, const ComponentDeclaration& c,
                                               std::span<const AddedPart> added, bool planning) {
  header::Component out{c.name, {}};
  if (c.source && c.source_component) {
    const SourceData* src = MV_TRY(source_of(sources, *c.source));
    const header::Component* from = find_component(src->header, *c.source_component);
    if (!from) {
      return err::refusef(Code::MISSING_COMPONENT, "source alias {} has no component {} selected for target {}",
                          quote(*c.source), quote(*c.source_component), quote(c.name));
    }
    out.tensors = from->tensors;
    for (const auto& k : c.drop) {
      const auto before = out.tensors.size();
      std::erase_if(out.tensors, [&](const header::KeyedTensor& t) { return t.key == k; });
      // An unchanged size means the key was not there. A key listed twice in `drop` is refused as
      // well, because its first pass already removed it.
      if (out.tensors.size() == before) {
        return err::refusef(Code::MISSING_TENSOR, "target {} drops {}, which does not exist in its selected source component",
                            quote(c.name), quote(k));
      }
    }
  }
  for (const auto& t : c.add) {
    // `out.tensors` also holds the tensors added so far, so this catches a key repeated within
    // `add` as well as one retained from the source.
    if (std::any_of(out.tensors.begin(), out.tensors.end(), [&](const header::KeyedTensor& k) { return k.key == t.key; })) {
      return err::refusef(Code::TRANSACTION_CONFLICT,
                          "target {} adds retained tensor {}; drop it explicitly before replacing it", quote(c.name),
                          quote(t.key));
    }
    out.tensors.push_back(header::KeyedTensor{t.key, MV_TRY(build_tensor(sources, c.name, t, added, planning))});
  }
  if (out.tensors.empty()) return err::refusef(Code::EMPTY_COMPONENTS, "target component {} is empty", quote(c.name));
  return out;
}

// The components in construction order: every declared tensor exactly
// once, the rows of one component contiguous.
err::Result<std::vector<header::Component>> in_order(const Declaration& d, std::vector<header::Component> built) {
  std::map<std::pair<std::string, std::string>, header::Tensor> index;
  for (auto& c : built) {
    for (auto& kt : c.tensors) {
      // Tensors are moved into the index, leaving `built` hollow; a repeated (component, key) pair
      // refuses instead of silently losing one of the two.
      if (!index.emplace(std::make_pair(c.name, kt.key), std::move(kt.tensor)).second) {
        return err::refusef(Code::DUPLICATE_KEY, "derived target repeats {}/{}", c.name, kt.key);
      }
    }
  }
  std::vector<header::Component> out;
  std::set<std::string, std::less<>> started;
  for (const auto& [component, key] : d.order) {
    auto it = index.find({component, key});
    // Entries are erased once placed, so a second mention of a pair is missing here just like a
    // pair that was never built, and both get the same refusal.
    if (it == index.end()) {
      return err::refusef(Code::TRAVERSAL_INCOMPLETE, "construction order repeats or invents {}/{}", component, key);
    }
    // A change of name opens a new component, and `started` remembers the names already opened.
    // With the order a/x, b/y, a/z the third row differs from the last component b, finds a
    // already started and is refused.
    if (out.empty() || out.back().name != component) {
      if (!started.insert(component).second) {
        return err::refusef(Code::TRAVERSAL_ORDER_MISMATCH, "construction order interleaves component {}",
                            quote(component));
      }
      out.push_back(header::Component{component, {}});
    }
    out.back().tensors.push_back(header::KeyedTensor{key, std::move(it->second)});
    index.erase(it);
  }
  // Whatever is left was built but never ordered. The names are sorted again because joining
  // changes their order: the pair order puts component "a" before "a-b", yet "a-b/x" sorts before
  // "a/x". The message gives the full count but at most three names.
  if (!index.empty()) {
    std::vector<std::string> names;
    for (const auto& [k, t] : index) names.push_back(k.first + "/" + k.second);
    std::sort(names.begin(), names.end());
    names.resize(std::min<std::size_t>(names.size(), 3));
    return err::refusef(Code::TRAVERSAL_INCOMPLETE, "construction order omits {} derived tensor(s), first {}",
                        index.size(), err::debug_list(names));
  }
  return out;
}

// Resolves configs in declaration order and sorts them by name at the end. A copy takes its JSON
// from the source even while planning, so a missing source config is refused before any writing;
// its `source` and `source_config` must be set, as both are dereferenced unchecked.
err::Result<std::vector<header::Config>> build_configs(const Declaration& d, std::span<const SourceData> sources,
                                                       std::span<const AddedConfig> added, bool planning) {
  std::vector<header::Config> out;
  for (const auto& c : d.configs) {
    if (c.kind == ConfigDeclaration::Kind::Copy) {
      const SourceData* src = MV_TRY(source_of(sources, *c.source));
      auto it = std::find_if(src->header.configs.begin(), src->header.configs.end(),
                             [&](const header::Config& h) { return h.name == *c.source_config; });
      if (it == src->header.configs.end()) {
        return err::refusef(Code::MISSING_FIELD, "source alias {} has no config {} selected for {}", quote(*c.source),
                            quote(*c.source_config), quote(c.name));
      }
      out.push_back(header::Config{c.name, it->canonical_json});
      continue;
    }
    // Tested before the lookup, so a config that has been supplied is not looked at while
    // planning; its real JSON first enters the header in commit mode.
    if (planning) {
      out.push_back(header::Config{c.name, "{}"});
      continue;
    }
    auto it = std::find_if(added.begin(), added.end(), [&](const AddedConfig& a) { return a.name == c.name; });
    if (it == added.end()) {
      return err::refusef(Code::ARTIFACT_INCOMPLETE, "missing {} config {}",
                          c.kind == ConfigDeclaration::Kind::Add ? "added" : "derived", quote(c.name));
    }
    out.push_back(header::Config{c.name, it->canonical_json});
  }
  std::stable_sort(out.begin(), out.end(), [](const header::Config& a, const header::Config& b) { return a.name < b.name; });
  return out;
}

// The compiled-in seed for `id`, re-read the way a stored header would
// read it, with its vectors checked.
err::Result<RegistryAdoption> registry_adoption(const std::string& id) {
  std::vector<registry::Seed> matches;
  for (auto& seed : registry::seeds()) {
    if (seed.spec.object_id() == id) matches.push_back(std::move(seed));
  }
  // Exactly one seed must match: none means the encoding is unknown, and several are refused
  // rather than one being picked by position.
  if (matches.empty()) {
    return err::refusef(Code::UNKNOWN_ENCODING,
                        "target cites {}, absent from every exact source closure and the compiled platform registry", id);
  }
  if (matches.size() > 1) {
    return err::refusef(Code::TRANSACTION_CONFLICT, "target encoding {} resolves to {} compiled registry entries", id,
                        matches.size());
  }
  // From here the decoded spec is the one checked and returned, so the adoption carries what the
  // encoded bytes say, not the in-memory seed.
  const registry::Seed& seed = matches.front();
  const auto bytes = MV_TRY(cbor::encode_encoding(seed.spec));
  spec::EncodingSpec decoded = MV_TRY(cbor::decode_encoding(bytes));
  if (!seed.vectors) {
    return err::refusef(Code::VECTORS_REQUIRED,
                        "compiled registry spec {} has no conformance-vector document and cannot be introduced into a "
                        "derived manifest",
                        id);
  }
  auto parsed = MV_TRY(vectors::EncodingVectors::parse_fixture(seed.vectors->fixture_bytes()));
  if (!decoded.vectors) {
    return err::refusef(Code::VECTOR_MISMATCH, "compiled registry spec {} does not reference its vectors", id);
  }
  // The reference is computed from the parsed vectors and compared with the one inside the spec,
  // which ties the two together before the vectors are run against the spec.
  const ids::ObjectRef fixture = parsed.fixture_ref();
  if (!(fixture == *decoded.vectors)) {
    return err::refusef(Code::VECTOR_MISMATCH, "compiled registry spec {} references {}, canonical vectors are {}", id,
                        decoded.vectors->id(), fixture.id());
  }
  MV_TRY(parsed.check(decoded));
  return RegistryAdoption{std::move(decoded), std::move(parsed)};
}

}  // namespace

// Builds components first because the encodings to resolve are known only from the finished
// tensors. Stops at the first refusal, so no partial header gets out.
err::Result<BuiltHeader> build_header(const Declaration& declaration, std::span<const SourceData> sources,
                                      std::span<const AddedPart> added_parts,
                                      std::span<const AddedConfig> added_configs, bool planning) {
  std::vector<header::Component> built;
  for (const auto& c : declaration.components) {
    built.push_back(MV_TRY(build_component(sources, c, added_parts, planning)));
  }
  BuiltHeader out;
  out.header.components = MV_TRY(in_order(declaration, std::move(built)));
  out.header.configs = MV_TRY(build_configs(declaration, sources, added_configs, planning));

  // Resolved in id order, so the encodings come out sorted by id.
  std::set<std::string> cited;
  for (const auto& c : out.header.components) {
    for (const auto& kt : c.tensors) cited.insert(kt.tensor.encoding);
  }
  // All sources are searched even after a match, so two sources that define one id differently are
  // refused instead of the earlier one winning. The registry is consulted only if no source has
  // the id, and that adoption is recorded for the later check.
  for (const auto& id : cited) {
    std::optional<spec::EncodingSpec> found;
    for (const auto& s : sources) {
      auto it = std::find_if(s.header.encodings.begin(), s.header.encodings.end(),
                             [&](const spec::EncodingSpec& e) { return e.object_id() == id; });
      if (it == s.header.encodings.end()) continue;
      if (!found) {
        found = *it;
      } else if (!(*found == *it)) {
        return err::refusef(Code::TRANSACTION_CONFLICT, "encoding {} has conflicting definitions across sources", id);
      }
    }
    if (!found) {
      RegistryAdoption adoption = MV_TRY(registry_adoption(id));
      found = adoption.spec;
      out.adoptions.push_back(std::move(adoption));
    }
    // The header gets a copy and the closure takes the original; swapping these two lines would
    // push a moved-from spec into the header.
    out.header.encodings.push_back(*found);
    out.closure.insert(std::move(*found));
  }

  // Companions arrive ordered by path, and the assets keep that order. An empty file is left out
  // of the assets and stays a companion only. For the others the whole blob is the single segment,
  // so the logical digest and length equal the blob's own.
  for (const auto& [path, entry] : MV_TRY(companion_files(declaration, sources))) {
    const auto* file = std::get_if<manifest::Entry::File>(&entry.v);
    if (!file || file->blob.length == 0) continue;
    header::NamedAsset asset;
    asset.name = path;
    asset.asset.logical_digest = file->blob.sha256;
    asset.asset.logical_length = file->blob.length;
    asset.asset.media_type = "application/octet-stream";
    asset.asset.segments = {file->blob};
    out.header.assets.push_back(std::move(asset));
  }
  // Runs last, over components, configs, encodings and assets together, and so covers placeholders
  // as well while planning.
  MV_TRY(out.header.validate());
  return out;
}

err::Result<void> admit_registry(std::span<const RegistryAdoption> adoptions) {
  for (const auto& a : adoptions) MV_TRY(a.vectors.check(a.spec));
  return {};
}

}  // namespace morvelin_core::derived
