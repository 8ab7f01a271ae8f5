// Preparation planning: every slot planned against the roster's pinned
// headers (staged as sparse files of the members' full lengths), so that
// members not landed yet are never touched, then pointed at the real files.
#include <fmt/format.h>

#include <map>

#include "core/base/os/sys.hpp"
#include "core/ingest/journal/digest.hpp"
#include "core/ingest/preparation/preflight.hpp"
#include "core/ingest/preparation/preparation.hpp"
#include "core/ingest/source/golden.hpp"
#include "core/ingest/source/match.hpp"

namespace morvelin_core::ingest::source {

namespace fs = std::filesystem;

using Fields = journal::FieldHash;

// The fields go in request order, so reordering the profiles or the roster changes the digest. A
// file's local path is left out, so where the files land does not.
std::string preparation_digest(const PrepareModelSource& r) {
  Fields f;
  f.field(kPreparationTag).field(r.source_selection_digest);
  for (const auto& p : r.profiles) f.field(p.slot).field(p.profile);
  for (const auto& file : r.roster) f.field(file.member).field(file.object_id).number(file.length).field(file.header);
  return "sha256:" + f.hex();
}

// Bare hex, without the `sha256:` prefix the other two digests carry. It covers the preparation
// digest, so equal plans in different preparations get different ids.
std::string slot_digest(std::string_view preparation, std::string_view slot, std::string_view plan) {
  return Fields().field(preparation).field(slot).field(plan).hex();
}

std::string preparation_plan_digest(std::string_view preparation, const std::vector<std::string>& slots) {
  Fields f;
  f.field(preparation);
  for (const auto& s : slots) f.field(s);
  return "sha256:" + f.hex();
}

err::Result<PreparationPlan> plan_preparation(const fs::path& root, const PrepareModelSource& request,
                                              std::string_view label, std::string_view registry_bytes) {
  const auto registry = MV_TRY(fingerprint::FingerprintRegistry::parse(registry_bytes));
  // Validated before staging, so a refused request creates no directory.
  Validated validated = MV_TRY(validate_request(request, registry));
  const std::string prep = preparation_digest(request);
  std::vector<preflight::MemberHead> heads;
  heads.reserve(request.roster.size());
  for (const auto& f : request.roster) heads.push_back({f.member, f.header, f.length});
  const fs::path dir = root / "tmp" / fmt::format("source-heads-{}", sys::now_nanos_unique());
  // Dropping `staged` removes the staging directory on every return.
  const preflight::Staged staged = MV_TRY(preflight::stage(dir, heads));
  // Pairs staged file i with roster entry i, which holds because `heads` was built in roster order
  // and `stage` keeps that order. The pointers refer into `request`, which outlives the map.
  std::map<fs::path, const VerifiedModelSourceFile*> roster_of;
  for (std::size_t i = 0; i < staged.carriers().size(); ++i)
    roster_of.emplace(staged.carriers()[i].path.lexically_normal(), &request.roster[i]);
  const auto local = [&](const fs::path& p) -> const VerifiedModelSourceFile* {
    auto it = roster_of.find(p.lexically_normal());
    return it == roster_of.end() ? nullptr : it->second;
  };

  PreparationPlan out{std::move(validated.fences), {}, {}, std::move(validated.landed)};
  std::vector<std::string> slots;
  for (const auto& profile : request.profiles) {
    auto prepared = MV_TRY(plan_source_prepared(label, registry_bytes, staged.carriers(), profile.profile,
                                                        std::nullopt)).second;
    // A converter or vector check that refuses ends the whole preparation, not just this slot.
    if (prepared.converter) MV_TRY(golden_suite(*prepared.converter));
    for (const auto& [alias, seed] : prepared.specs)
      if (seed.vectors) MV_TRY(seed.vectors->check(seed.spec));
    // The staged path contains a directory name unique to this run, so the digest is given the
    // member name instead; otherwise the file paths alone would make it differ each time.
    std::vector<transaction::SourceFile> named;
    for (const auto& file : prepared.files) {
      const VerifiedModelSourceFile* v = local(file.path);
      named.push_back({v ? fs::path(v->member) : file.path, file.header});
    }
    const std::string digest = slot_digest(prep, profile.slot, journal::plan_digest(prepared.plan, named));
    // Must follow the digest: `local` looks files up by staged path, which this rewrite replaces.
    // Shards carry paths of their own, and any left staged would point at files deleted on return.
    for (auto& file : prepared.files) {
      if (const auto* v = local(file.path)) file.path = v->path;
      for (auto& shard : file.header.shards)
        if (const auto* v = local(shard.path)) shard.path = v->path;
    }
    slots.push_back(digest);
    out.plans.emplace_back(digest, std::move(prepared));
  }
  // Covers the slot digests in the order of the request's profiles, which is also the order of
  // `out.plans`.
  out.digest = preparation_plan_digest(prep, slots);
  return out;
}

}  // namespace morvelin_core::ingest::source
