/*
 * Derives a new checkpoint manifest from a stored one by changing only the header's asset list.
 * `update` and `inherit` share one path: take the writer guard, read manifest and header, turn the
 * asset list into a map by name, change that map, and pass it to `write`. Each asset brought in
 * has its verification records checked before it enters the map. A refusal on the way therefore
 * comes before a new header or manifest is stored.
 */
#include "core/derived/results/asset_update.hpp"

#include <algorithm>
#include <map>

#include "core/base/values/version.hpp"
#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/header/header.hpp"

namespace morvelin_core::asset_update {

namespace {

using err::Code;
using Assets = std::map<std::string, header::Asset, std::less<>>;

struct Read {
  manifest::Manifest manifest;
  header::Header header;
};

// Gives the first header entry found. An empty result is not an error here, so that each caller
// can refuse in its own words.
err::Result<std::optional<ids::ObjectRef>> header_entry(const manifest::Manifest& m) {
  for (const auto& [path, entry] : m.entries())
    if (std::holds_alternative<manifest::Entry::VaskTensors>(entry.v)) return entry.blob();
  return std::nullopt;
}

// `missing` is the refusal text for a manifest without a header. `header` is assigned only on
// success.
err::Result<manifest::Manifest> read_manifest(const store::Store& store, const ids::ObjectRef& ref,
                                              std::string_view missing, ids::ObjectRef& header) {
  manifest::Manifest m = MV_TRY(store.read_manifest(ref));
  const auto h = MV_TRY(header_entry(m));
  if (!h) return err::refuse(Code::ATTACHMENT_CARDINALITY, missing);
  header = *h;
  return m;
}

// The object must be present with a current record of its length.
err::Result<void> recorded(const store::Store& store, const ids::ObjectRef& object, std::string_view what) {
  auto record = store.record_valid(object.sha256);
  if (!record) {
    // Tells an object that is gone from one that is there without a valid record, since only the
    // second can be cured by verifying it.
    if (!store.contains(object.sha256))
      return err::refusef(Code::OBJECT_ABSENT, "{} {} is absent", what, object.id());
    return err::refusef(Code::OBJECT_CORRUPT, "{} {} is not verified: {}; {}", what, object.id(), record.error(),
                        store::Store::kRecordRemedy);
  }
  // The lookup used the digest alone, so a reference with the right digest and a wrong length is
  // caught here.
  if (record->length != object.length)
    return err::refusef(Code::LENGTH_MISMATCH, "{} {} record length differs", what, object.id());
  return {};
}

// An asset taken over from a header, by an inherit edit or by `inherit`:
// the header may name segments this store does not hold (or no longer
// verifies), and a new manifest must never name absent objects.
err::Result<header::Asset> inherited(const store::Store& store, const header::Asset& asset) {
  for (const auto& seg : asset.segments) MV_TRY(recorded(store, seg, "inherited asset segment"));
  return asset;
}

// Works on its own copy of the header. The map puts the assets in name order, whatever order the
// edits came in, and validation runs on the finished list before anything is stored.
err::Result<ResultSnapshot> write(const store::Store& store, header::Header header, const Assets& assets) {
  header.assets.clear();
  for (const auto& [name, asset] : assets) header.assets.push_back(header::NamedAsset{name, asset});
  MV_TRY(header.validate());
  // The header is stored first because the manifest is built from its digest and length.
  const store::Put h = MV_TRY(checkpoint::put_doc(store, header));
  const ids::ObjectRef href{h.sha256, h.length};
  const manifest::Manifest m = MV_TRY(checkpoint::build_manifest(href));
  const store::Put put = MV_TRY(store.put_manifest_held(m, std::nullopt));
  return ResultSnapshot{href, ids::ObjectRef{put.sha256, put.length}};
}

Assets by_name(const header::Header& h) {
  Assets out;
  // `emplace` keeps the first asset if a name occurs twice.
  for (const auto& a : h.assets) out.emplace(a.name, a.asset);
  return out;
}

}  // namespace

err::Result<ResultSnapshot> update(const store::Store& store, const ids::ObjectRef& manifest,
                                   const std::vector<Edit>& edits) {
  // Registered as a writer until the new manifest names what was checked.
  const auto guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  ids::ObjectRef header_ref;
  const manifest::Manifest m =
      MV_TRY(read_manifest(store, manifest, "asset update source has no VaskTensors header", header_ref));
  const header::Header header = MV_TRY(checkpoint::load_header(store, header_ref));
  // Inherit edits read from this untouched copy. Dropping "a" and then inheriting "b" from "a"
  // still works, and the result has "b" but not "a".
  const Assets before = by_name(header);
  Assets assets = before;
  for (const Edit& edit : edits) {
    if (const auto* c = std::get_if<Copy>(&edit)) {
      if (c->name.empty() || c->media_type.empty())
        return err::refuse(Code::MISSING_FIELD, "asset name and media_type are required");
      auto entry = std::find_if(m.entries().begin(), m.entries().end(),
                                [&](const auto& e) { return e.first == c->source_path; });
      if (entry == m.entries().end())
        return err::refusef(Code::OBJECT_ABSENT, "asset source {} is absent from the source manifest",
                            err::quote(c->source_path));
      // Refuses an entry that is not an ordinary file, such as the header itself.
      const ids::ObjectRef file = MV_TRY(entry->second.materializable(c->source_path));
      auto record = store.record_valid(file.sha256);
      if (!record)
        return err::refusef(Code::OBJECT_CORRUPT, "asset source {} is not verified: {}; {}", file.id(), record.error(),
                            store::Store::kRecordRemedy);
      if (record->length != file.length)
        return err::refusef(Code::LENGTH_MISMATCH, "asset source {} record length differs", file.id());
      // The file becomes the asset's single segment, so both share one digest and length: a
      // 500-byte file gives a 500-byte asset with one 500-byte segment. An asset already under
      // this name is replaced.
      assets[c->name] = header::Asset{file.sha256, file.length, c->media_type, {file}};
    } else if (const auto* i = std::get_if<Inherit>(&edit)) {
      auto from = before.find(i->source_name);
      if (from == before.end())
        return err::refusef(Code::OBJECT_ABSENT, "source asset {} is absent", err::quote(i->source_name));
      assets[i->name] = MV_TRY(inherited(store, from->second));
    } else {
      // Only a drop can reach this branch, so `std::get` cannot throw. Erasing a name that is not
      // there does nothing.
      assets.erase(std::get<Drop>(edit).name);
    }
  }
  return write(store, header, assets);
}

err::Result<ResultSnapshot> inherit(const store::Store& store, const ids::ObjectRef& target,
                                    const ids::ObjectRef& source, const std::vector<std::string>& names) {
  const auto guard = MV_TRY(catalog::WriterGuard::acquire(store.root()));
  ids::ObjectRef target_header, source_header;
  // Only the header reference is kept. Other entries of the target's manifest do not carry over,
  // since `write` builds a manifest from the header alone.
  MV_TRY(read_manifest(store, target, "asset inheritance target has no VaskTensors header", target_header));
  MV_TRY(read_manifest(store, source, "asset inheritance source has no VaskTensors header", source_header));
  const header::Header header = MV_TRY(checkpoint::load_header(store, target_header));
  const Assets from = by_name(MV_TRY(checkpoint::load_header(store, source_header)));
  Assets assets = by_name(header);
  for (const std::string& name : names) {
    auto a = from.find(name);
    if (a == from.end()) return err::refusef(Code::OBJECT_ABSENT, "source asset {} is absent", err::quote(name));
    // Replaces a target asset of the same name. A name listed twice just repeats the same
    // assignment.
    assets[name] = MV_TRY(inherited(store, a->second));
  }
  return write(store, header, assets);
}

}  // namespace morvelin_core::asset_update
