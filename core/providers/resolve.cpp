/*
 * Turns a source's listing into members with exact digests and lengths, then names the resulting
 * list with one digest. Carriers and ordinary files take separate entry points, but both filter
 * the listing, fill in missing facts from the origin, and end in the same finishing step, which
 * expects members already in path order. For carriers, index bodies also yield shard lists, which
 * decide what may be selected alone. Narrowing a resolution and totalling its bytes work on the
 * stored facts and need no network.
 */
#include "core/providers/resolve.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/base/values/sha256.hpp"
#include "core/format/jcs.hpp"
#include "core/format/manifest.hpp"
#include "core/providers/api.hpp"
#include "core/providers/listing.hpp"
#include "core/providers/member.hpp"

namespace morvelin_core::providers {

namespace {

using err::Code;
namespace api = transport::api;
namespace ledger = transport::ledger;

ledger::Ledger operation_ledger() { return ledger::Ledger::with_resolution(ledger::Ledger::kDefaultResolution); }

// The shard paths an index's weight_map names, joined onto the index path
// and each one a member of `kept`; sorted and distinct.
err::Result<std::vector<std::string>> index_shards(std::string_view index, std::string_view body,
                                                   const std::set<std::string, std::less<>>& kept) {
  // The parse gets the same byte cap as the download, so a body that was allowed to arrive is not
  // refused here for its size.
  const jcs::Json doc = MV_TRY(jcs::parse(body, kIndexCap));
  // `find` is reached only when the document is an object; another top-level value and a missing
  // or non-object weight_map all end in the same refusal.
  const jcs::Json* map = doc.as_object() ? doc.find("weight_map") : nullptr;
  const jcs::Object* entries = map ? map->as_object() : nullptr;
  if (!entries) return err::refusef(Code::MISSING_FIELD, "{}: the tensor index declares no weight_map object", index);
  if (entries->empty() || entries->size() > kMostTensors)
    return err::refusef(Code::COUNT_CAP, "{}: the tensor index names {} tensors", index, entries->size());
  std::vector<std::string> shards;
  for (const auto& [tensor, value] : *entries) {
    const std::string* reference = value.as_string();
    if (!reference)
      return err::refusef(Code::WRONG_TYPE, "{}: weight_map entry {} does not name a file", index, err::quote(tensor));
    // References are relative to the index's folder: index "unet/m.safetensors.index.json" with
    // reference "a.safetensors" gives "unet/a.safetensors".
    std::optional<std::string> joined = join_member(index, *reference);
    if (!joined)
      return err::refusef(Code::PATH_ILLEGAL, "{}: weight_map names {}, which leaves the repository", index,
                          err::quote(*reference));
    // Joining does not check the path grammar, so it is tested here. Membership is tested against
    // the kept carriers, not the whole listing, so a shard name that points at an ordinary file is
    // refused as well.
    if (!member_path(*joined) || !kept.contains(*joined))
      return err::refusef(Code::MISSING_FIELD, "{}: weight_map names shard {}, which the revision does not contain",
                          index, err::quote(*joined));
    shards.push_back(std::move(*joined));
  }
  // Many tensors usually live in one shard, so the list holds a path once per tensor until this
  // sort and unique reduce it to distinct shards.
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  return shards;
}

// Builds a member whose digest and length both come from the bytes just read. `selectable` and
// `shards` keep their defaults; the carrier route sets them afterwards, while ordinary files stay
// unselectable.
ResolvedMember hashed_member(const SourceMember& m, std::string_view body) {
  ResolvedMember r;
  r.path = m.path;
  r.url = m.url;
  r.sha256 = sha256::hex_digest(body);
  r.length = body.size();
  r.hashed = true;
  return r;
}

// The digest is taken over the members in the order given, so callers must pass them in their
// final, path-sorted order.
Resolution finish(const SourceUri& source, std::vector<ResolvedMember> members) {
  Resolution out;
  out.source = source.text();
  out.members = std::move(members);
  out.selection_digest = selection_digest(out.source, out.members);
  return out;
}

}  // namespace

// The zero bytes keep neighbouring fields apart: without them, path "ab" followed by "c" would
// hash like "a" followed by "bc". Member order counts too, so the same members in another order
// give another digest. URLs, shard lists and flags are left out, so a changed download address
// alone does not change it.
std::string selection_digest(std::string_view source, const std::vector<ResolvedMember>& members) {
  sha256::Sha256 h;
  // The explicit length matters: built from the literal alone, the view would stop at the
  // terminator and be empty, and the separators would vanish.
  const std::string_view zero("\0", 1);
  h.update(source);
  h.update(zero);
  for (const ResolvedMember& m : members) {
    h.update(m.path);
    h.update(zero);
    h.update(m.sha256);
    h.update(zero);
    h.update(fmt::format("{}", m.length));
    h.update(zero);
  }
  return sha256::hex(h.finish());
}

err::Result<Resolution> Resolution::select(const std::vector<std::string>& names) const {
  if (names.empty()) return err::refuse(Code::MISSING_FIELD, "a selection names at least one carrier member");
  std::vector<std::string> chosen;
  for (const std::string& name : names) {
    const auto m = std::find_if(members.begin(), members.end(), [&](const ResolvedMember& r) { return r.path == name; });
    if (m == members.end())
      return err::refusef(Code::MISSING_FIELD, "the source does not contain carrier member {}", err::quote(name));
    // Checked before the name is added, so a shard enters a selection only through an index that
    // lists it.
    if (!m->selectable)
      return err::refusef(Code::AMBIGUOUS_CLASSIFICATION,
                          "{} is a shard reached through an index, not a carrier to                          select "
                          "on its own",
                          err::quote(name));
    chosen.push_back(name);
    // An index brings its shards along; for a plain carrier the list is empty and nothing is
    // added. Names given twice, or shards shared by two indexes, are collapsed by the unique step
    // below.
    chosen.insert(chosen.end(), m->shards.begin(), m->shards.end());
  }
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  Resolution out;
  out.source = source;
  // Walking this resolution's members rather than `chosen` keeps their order and copies each one
  // whole. `chosen` must be sorted by now for the binary search to work.
  for (const ResolvedMember& m : members)
    if (std::binary_search(chosen.begin(), chosen.end(), m.path)) out.members.push_back(m);
  // The qualification is needed: inside this method the bare name would find the data member, not
  // the function.
  out.selection_digest = providers::selection_digest(out.source, out.members);
  return out;
}

std::vector<ids::ObjectRef> Resolution::objects() const {
  std::vector<ids::ObjectRef> out;
  for (const ResolvedMember& m : members) out.push_back({m.sha256, m.length});
  // The stable sort keeps equal digests in member order, so the unique step, which keeps the first
  // of each run, retains the length of the first member by path.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sha256 < b.sha256; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.sha256 == b.sha256; }),
            out.end());
  return out;
}

namespace {

err::Result<std::uint64_t> sum(const std::vector<std::uint64_t>& lengths, std::string_view what) {
  std::uint64_t total = 0;
  for (std::uint64_t n : lengths)
    if (__builtin_add_overflow(total, n, &total)) return err::refusef(Code::ARITH_OVERFLOW, "{} overflow", what);
  return total;
}

}  // namespace

// Counts paths, not objects: two members sharing one 10-byte object give 20 here and 10 from
// `object_bytes`.
err::Result<std::uint64_t> Resolution::member_bytes() const {
  std::vector<std::uint64_t> lengths;
  for (const ResolvedMember& m : members) lengths.push_back(m.length);
  return sum(lengths, "member bytes");
}

err::Result<std::uint64_t> Resolution::object_bytes() const {
  std::vector<std::uint64_t> lengths;
  for (const ids::ObjectRef& o : objects()) lengths.push_back(o.length);
  return sum(lengths, "object bytes");
}

err::Result<Resolution> resolve(const SourceUri& source, const Endpoints& endpoints,
                                const transport::hub::CredentialProvider& credential,
                                const ledger::Deadline& deadline) {
  const ledger::Ledger ledger = operation_ledger();
  const transport::policy::SourcePolicy policy = endpoints.policy(source);
  const std::vector<SourceMember> listed =
      MV_TRY(list_selected_observed(source, endpoints, credential, deadline, ledger, std::nullopt));

  std::vector<const SourceMember*> kept;
  // On Civitai the listing's own carrier marks decide what is kept; elsewhere the file name suffix
  // does.
  if (source.civitai()) {
    const auto primaries = std::count_if(listed.begin(), listed.end(), [](const auto& m) { return m.primary_carrier; });
    if (primaries != 1)
      return err::refusef(Code::COUNT_CAP,
                          "the Civitai version declares {} primary SafeTensors files; exactly one is required", primaries);
    for (const SourceMember& m : listed)
      if (m.primary_carrier || m.secondary_carrier) kept.push_back(&m);
  } else {
    for (const SourceMember& m : listed)
      if (is_safetensors(m.path) || is_index(m.path)) kept.push_back(&m);
  }
  if (kept.empty())
    return err::refuse(Code::MISSING_FIELD,
                       "the source reaches no tensor carrier (.safetensors or .safetensors.index.json)");
  if (kept.size() > kMostMembers)
    return err::refusef(Code::COUNT_CAP, "the selection names more than {} members", kMostMembers);
  // Must hold every kept path before the loop below starts, because an index is checked against it
  // on arrival and may name shards that come later in the listing.
  std::set<std::string, std::less<>> kept_paths;
  for (const SourceMember* m : kept) kept_paths.insert(m->path);

  std::vector<ResolvedMember> resolved;
  // Each index is parsed the moment its body arrives and only its shard
  // list (or the refusal its parse gave) is kept: holding up to 4,096
  // bodies of 32 MiB until every member is resolved would let a provider
  // decide how much memory this call takes. Refusals of the parse still
  // surface after every member is resolved, as if read then.
  std::map<std::string, err::Result<std::vector<std::string>>> indexes;
  for (const SourceMember* m : kept) {
    // Tested before the digest branches: an index is read whole even when its digest is stated,
    // because its shard list is only in the body.
    if (is_index(m->path)) {
      const api::Page page = MV_TRY(api::api_get(m->url, policy, credential, kIndexCap, deadline, ledger));
      if (page.body.empty()) return err::refusef(Code::LENGTH_MISMATCH, "{}: the origin served an empty index", m->path);
      ResolvedMember r = hashed_member(*m, page.body);
      // With the body at hand, a stated digest is compared with the computed one instead of being
      // taken on its word.
      if (m->sha256 && *m->sha256 != r.sha256)
        return err::refusef(Code::OBJECT_ID_MISMATCH, "{}: the provider declared sha256:{} but the bytes are sha256:{}",
                            m->path, *m->sha256, r.sha256);
      // The result is stored without being unwrapped, so a bad index does not end the loop; it is
      // examined after the loop.
      indexes.emplace(m->path, index_shards(m->path, page.body, kept_paths));
      r.selectable = true;
      r.secondary_carrier = m->secondary_carrier;
      resolved.push_back(std::move(r));
    } else if (!m->sha256) {
      // A stated size over the cap is refused before any byte moves. When no size is stated, the
      // cap passed to the read below is what limits the download.
      if (m->size && *m->size > kUndigestedCap)
        return err::refusef(Code::SIZE_CAP,
                            "{}: the provider identifies no digest for a carrier larger than {} bytes, so resolving it "
                            "would mean downloading it",
                            m->path, kUndigestedCap);
      const api::Page page = MV_TRY(api::api_get(m->url, policy, credential, kUndigestedCap, deadline, ledger));
      if (page.body.empty())
        return err::refusef(Code::LENGTH_MISMATCH, "{}: the origin served an empty member", m->path);
      ResolvedMember r = hashed_member(*m, page.body);
      r.selectable = true;
      r.secondary_carrier = m->secondary_carrier;
      resolved.push_back(std::move(r));
    } else {
      ResolvedMember r;
      r.path = m->path;
      r.url = m->url;
      r.sha256 = *m->sha256;
      // A stated size of 0 is not believed; it is probed like an absent one, and the member is
      // refused only when the origin also reports 0.
      if (m->size && *m->size != 0) {
        r.length = *m->size;
      } else {
        r.length = MV_TRY(api::probe_length(m->url, policy, credential, deadline, ledger));
        if (r.length == 0)
          return err::refusef(Code::LENGTH_MISMATCH, "{}: the origin reports a zero-length member", m->path);
      }
      r.selectable = true;
      r.secondary_carrier = m->secondary_carrier;
      resolved.push_back(std::move(r));
    }
  }

  std::set<std::string, std::less<>> all_shards;
  // The map iterates by path, so when several indexes are bad, the refusal returned is that of the
  // first by path, whatever the listing order was.
  for (auto& [path, shards] : indexes) {
    if (!shards) return std::unexpected(std::move(shards).error());
    // The shards must be copied into the common set before the list is moved into its member,
    // since the move may leave it empty.
    for (const std::string& s : *shards) all_shards.insert(s);
    for (ResolvedMember& r : resolved)
      if (r.path == path) r.shards = std::move(*shards);
  }
  // Runs after every index has contributed, so a shard loses its selectability no matter which
  // index names it. For example, an index naming "a" and "b" stays selectable itself, while "a"
  // and "b" do not.
  for (ResolvedMember& r : resolved)
    if (all_shards.contains(r.path)) r.selectable = false;
  // Sorting puts equal paths next to each other, so the neighbour comparison below finds every
  // duplicate; it also gives `finish` the order it needs.
  std::sort(resolved.begin(), resolved.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < resolved.size(); ++i)
    if (resolved[i].path == resolved[i - 1].path)
      return err::refuse(Code::DUPLICATE_KEY, "the selection names one member twice");
  return finish(source, std::move(resolved));
}

err::Result<Resolution> resolve_files(const SourceUri& source, const std::vector<std::string>& names,
                                      const Endpoints& endpoints,
                                      const transport::hub::CredentialProvider& credential,
                                      const ledger::Deadline& deadline) {
  if (source.civitai()) return err::refuse(Code::SOURCE_NOT_ALLOWED, "ordinary file selection requires HuggingFace");
  constexpr std::string_view kCount = "ordinary file selection count is outside the bound";
  constexpr std::string_view kBound = "ordinary file selection exceeds its byte bound";
  if (names.empty() || names.size() > kMostMembers) return err::refuse(Code::COUNT_CAP, kCount);
  std::vector<std::string> exact;
  std::vector<std::string> folders;
  for (const std::string& name : names) {
    std::string_view checked = name;
    // Trailing slashes are removed only from the copy being checked. The stored folder keeps its
    // slash, so the prefix test later matches "docs/a" for "docs/" but not "docs2/a". A bare "/"
    // becomes empty and fails the path check.
    if (name.ends_with('/')) {
      folders.push_back(name);
      while (checked.ends_with('/')) checked.remove_suffix(1);
    } else {
      exact.push_back(name);
    }
    if (!member_path(checked) || !manifest::check_path(checked))
      return err::refuse(Code::PATH_ILLEGAL, "ordinary file selection requires exact member or folder paths");
  }
  std::sort(exact.begin(), exact.end());
  exact.erase(std::unique(exact.begin(), exact.end()), exact.end());

  const ledger::Ledger ledger = operation_ledger();
  const transport::policy::SourcePolicy policy = endpoints.policy(source);
  // With exact names only, the listing is handed those names. A single folder makes it ask for the
  // full listing, because the files under a folder are not known beforehand.
  const std::vector<SourceMember> listed = MV_TRY(list_selected_observed(
      source, endpoints, credential, deadline, ledger,
      folders.empty() ? std::optional<std::vector<std::string>>(exact) : std::nullopt));

  std::vector<std::string> paths = exact;
  for (const std::string& folder : folders) {
    bool added = false;
    for (const SourceMember& m : listed)
      if (m.path.starts_with(folder) && !is_safetensors(m.path) && !is_index(m.path)) {
        paths.push_back(m.path);
        added = true;
      }
    // Each folder has to contribute at least one file, so a mistyped folder, or one holding only
    // carriers, is refused instead of being silently dropped.
    if (!added)
      return err::refusef(Code::MISSING_FIELD, "the source has no ordinary file under {}", err::quote(folder));
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // The count is checked again because one folder may expand to many files, while the first check
  // saw only the names given.
  if (paths.size() > kMostMembers) return err::refuse(Code::COUNT_CAP, kCount);
  std::vector<const SourceMember*> chosen;
  for (const std::string& p : paths) {
    // The binary search relies on the listing being sorted by path in byte order; on an unsorted
    // one, files that exist could be reported as missing.
    const auto m = std::lower_bound(listed.begin(), listed.end(), p,
                                    [](const SourceMember& a, const std::string& b) { return a.path < b; });
    if (m == listed.end() || m->path != p)
      return err::refusef(Code::MISSING_FIELD, "the source does not contain requested file {}", err::quote(p));
    chosen.push_back(&*m);
  }
  // Adds up the stated sizes before anything is downloaded, so a selection already known to be too
  // large costs no transfer. Members without a size are skipped here and are caught by the running
  // budget below.
  std::uint64_t stated = 0;
  for (const SourceMember* m : chosen)
    if (m->size && (__builtin_add_overflow(stated, *m->size, &stated) || stated > kUndigestedCap))
      return err::refuse(Code::SIZE_CAP, kBound);

  // The budget is shared by all files and shrinks as lengths become exact: after a 40 MiB file, 24
  // MiB remain, and that is the read cap for the next undigested file.
  std::uint64_t budget = kUndigestedCap;
  std::vector<ResolvedMember> resolved;
  for (const SourceMember* m : chosen) {
    // Once the budget is used up, a file of unknown size is refused without a request, while one
    // stated as empty can still pass.
    if ((m->size && *m->size > budget) || (!m->size && budget == 0)) return err::refuse(Code::SIZE_CAP, kBound);
    ResolvedMember r;
    if (!m->sha256) {
      const api::Page page = MV_TRY(api::api_get(m->url, policy, credential, budget, deadline, ledger));
      if (m->size && *m->size != page.body.size())
        return err::refuse(Code::LENGTH_MISMATCH, "ordinary file body disagrees with listed length");
      r = hashed_member(*m, page.body);
    } else {
      r.path = m->path;
      r.url = m->url;
      r.sha256 = *m->sha256;
      // Unlike the carrier route, a length of 0 is accepted, since an ordinary file may be empty.
      r.length = m->size ? *m->size : MV_TRY(api::probe_length(m->url, policy, credential, deadline, ledger));
    }
    // Needed for digested files whose length came from a probe, as that length was in neither the
    // stated sum nor the check above.
    if (r.length > budget) return err::refuse(Code::SIZE_CAP, kBound);
    budget -= r.length;
    resolved.push_back(std::move(r));
  }
  // No sort is needed: the members follow `paths`, which was sorted and made distinct before the
  // lookup.
  return finish(source, std::move(resolved));
}

}  // namespace morvelin_core::providers
