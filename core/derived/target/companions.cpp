/*
 * Works out two separate things about a target: the map of files it carries beside its tensors,
 * and how much payload it cites but did not write. The file map is built by filtering source
 * manifest entries by content reference, not by name, and then laying the declaration's own files
 * and objects over the result. The path rule runs last, on the merged map. The payload tally
 * subtracts the transaction's own objects from the segments the given components cite.
 */
#include "core/derived/target/companions.hpp"

#include <algorithm>
#include <set>

namespace morvelin_core::derived {

namespace {

using err::Code;

// The (id, length) of every segment of the source's tensors, and of its
// header object.
std::set<ids::ObjectRef> payload_of(const SourceData& source) {
  std::set<ids::ObjectRef> out{source.header_ref};
  for (const auto& c : source.header.components) {
    for (const auto& t : c.tensors) {
      for (const auto& rp : t.tensor.parts) {
        // A part with an inline body has no segment objects, so it adds nothing here; its bytes
        // lie in the header object, which the set already starts with.
        if (const auto* segs = rp.part.body.if_segments()) out.insert(segs->refs.begin(), segs->refs.end());
      }
    }
  }
  return out;
}

// Name, digest and length must all match, so another path that merely shares the bytes does not
// count as this asset.
bool is_asset(const SourceData& source, std::string_view path, const ids::ObjectRef& ref) {
  return std::any_of(source.header.assets.begin(), source.header.assets.end(), [&](const header::NamedAsset& a) {
    return a.name == path && a.asset.logical_digest == ref.sha256 && a.asset.logical_length == ref.length;
  });
}

}  // namespace

err::Result<Companions> companion_files(const Declaration& declaration, std::span<const SourceData> sources) {
  std::set<std::string, std::less<>> declared;
  for (const auto& f : declaration.files) declared.insert(f.first);
  for (const auto& o : declaration.objects) declared.insert(o.first);
  Companions out;
  for (const auto& source : sources) {
    const auto payload = payload_of(source);
    for (const auto& [path, entry] : source.manifest.entries()) {
      if (std::holds_alternative<manifest::Entry::VaskTensors>(entry.v)) continue;
      const ids::ObjectRef& ref = entry.blob();
      // Payload is recognised by content alone, so an ordinary file whose bytes equal some tensor
      // segment would vanish from the target. The asset check keeps it when the source header
      // lists that very path and content.
      if (payload.contains(ref) && !is_asset(source, path, ref)) continue;
      // Skipping declared paths before the merge is what lets a declaration settle a dispute: two
      // sources with different bytes for one path are not compared once the declaration names that
      // path.
      if (declared.contains(path)) continue;
      // The first source to name a path supplies the entry; a later equal entry is harmless, an
      // unequal one refuses.
      auto [at, fresh] = out.emplace(path, entry);
      if (!fresh && !(at->second == entry)) {
        return err::refusef(Code::TRANSACTION_CONFLICT,
                            "sources disagree on companion {}; explicitly declare replacement bytes", err::quote(path));
      }
    }
  }
  for (const auto& [path, data] : declaration.files) {
    out.insert_or_assign(path, manifest::Entry(manifest::Entry::File{ids::ObjectRef::of(data)}));
  }
  // Objects come after files, so a path named in both ends up with the object's reference.
  for (const auto& [path, ref] : declaration.objects) {
    out.insert_or_assign(path, manifest::Entry(manifest::Entry::File{ref}));
  }
  std::vector<std::string> paths{std::string(kHeaderPath)};
  for (const auto& [path, entry] : out) paths.push_back(path);
  MV_TRY(validate_companion_paths(paths));
  return out;
}

// Sets on both sides make the count distinct: a 100-byte segment cited by two tensors gives (1,
// 100), and (0, 0) if the transaction added it itself.
err::Result<std::pair<std::uint64_t, std::uint64_t>> inherit_observation(
    std::span<const header::Component> components, const TransactionRow& additions) {
  const auto own_list = added_objects(additions);
  const std::set<ids::ObjectRef> own(own_list.begin(), own_list.end());
  std::set<ids::ObjectRef> inherited;
  for (const auto& c : components) {
    for (const auto& t : c.tensors) {
      for (const auto& rp : t.tensor.parts) {
        const auto* segs = rp.part.body.if_segments();
        if (!segs) continue;
        for (const auto& s : segs->refs) {
          if (!own.contains(s)) inherited.insert(s);
        }
      }
    }
  }
  std::uint64_t bytes = 0;
  for (const auto& s : inherited) {
    if (__builtin_add_overflow(bytes, s.length, &bytes)) {
      return err::refuse(Code::ARITH_OVERFLOW, "inherited payload byte total overflows");
    }
  }
  return std::pair<std::uint64_t, std::uint64_t>{inherited.size(), bytes};
}

}  // namespace morvelin_core::derived
