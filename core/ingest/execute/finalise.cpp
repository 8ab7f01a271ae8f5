#include "core/ingest/execute/finalise.hpp"

#include <time.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/checkpoint/checkpoint.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::ingest::transaction {

using err::Code;

namespace {

std::uint64_t monotonic_ms_since(const ::timespec& start) {
  ::timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

}  // namespace

std::uint64_t Outcome::get(std::string_view name) const {
  for (const auto& [n, v] : accounting)
    if (n == name) return v;
  return 0;
}

err::Result<Outcome> finalize(const store::Store& store, const convert::Plan& plan, const journal::Journal& journal,
                              std::span<const spec::EncodingSpec> specs, std::span<const header::Config> configs,
                              std::string_view session, const Progress& progress, std::uint64_t elapsed_ms,
                              repo_cache::Mirror* mirror) {
  if (!plan.ordered)
    return err::refuse(Code::CONSTRUCTION_ORDER_REQUIRED,
                       "artifact execution received a plan with no bound construction traversal");
  std::vector<std::pair<std::string, const spec::EncodingSpec*>> resolved;
  resolved.reserve(specs.size());
  for (const auto& s : specs) resolved.emplace_back(s.object_id(), &s);

  header::Header header;
  header::Closure closure;
  std::uint64_t parts = 0, segments = 0, inline_parts = 0;
  std::map<std::string, std::size_t, std::less<>> component_at;
  std::vector<std::string> roles;
  for (const convert::Op& op : plan.ops) {
    auto spec = std::find_if(resolved.begin(), resolved.end(), [&](const auto& r) { return r.first == op.spec; });
    if (spec == resolved.end())
      return err::refusef(Code::UNKNOWN_ENCODING, "{}: the plan selected spec {} ({}), which is not in the resolved set",
                          op.key, op.spec, op.encoding);
    if (closure.get(op.spec) == nullptr) {
      header.encodings.push_back(*spec->second);
      closure.insert(*spec->second);
    }
    roles.clear();
    for (const auto& r : op.roles) roles.push_back(r.role);
    auto journalled = journal.op(op.component, op.key, roles);
    if (!journalled)
      return err::refusef(Code::VERIFIER_OUTPUT_INCOMPLETE,
                          "{}/{}: the conversion journal holds {} of {} ops; a VaskTensors header over part of a plan "
                          "is a valid header for a DIFFERENT model, so none is written until every op has landed",
                          op.component, op.key, journal.part_count(), plan.ops.size());
    header::Tensor tensor{op.dtype, op.shape.vec(), op.spec.str(), {}};
    for (auto& [role, part] : *journalled) {
      ++parts;
      if (const auto* segs = part.body.if_segments())
        segments += segs->refs.size();
      else
        ++inline_parts;
      tensor.parts.push_back(header::RolePart{std::move(role), std::move(part)});
    }
    auto [at, fresh] = component_at.try_emplace(op.component, header.components.size());
    if (fresh) header.components.push_back(header::Component{op.component, {}});
    header.components[at->second].tensors.push_back(header::KeyedTensor{op.key.str(), std::move(tensor)});
  }
  auto by_id = [](const spec::EncodingSpec& a, const spec::EncodingSpec& b) { return a.object_id() < b.object_id(); };
  std::sort(header.encodings.begin(), header.encodings.end(), by_id);
  header.encodings.erase(std::unique(header.encodings.begin(), header.encodings.end(),
                                     [](const auto& a, const auto& b) { return a.object_id() == b.object_id(); }),
                         header.encodings.end());

  header.configs.assign(configs.begin(), configs.end());
  if (auto norm = convert::normalization_config(plan.converter))
    header.configs.push_back(header::Config{norm->first, norm->second});
  std::sort(header.configs.begin(), header.configs.end(), [](const header::Config& a, const header::Config& b) {
    return std::tie(a.name, a.canonical_json) < std::tie(b.name, b.canonical_json);
  });

  MV_TRY(header.validate());
  const store::Put header_put = MV_TRY(checkpoint::put_doc(store, header, session));
  const ids::ObjectRef header_ref{header_put.sha256, header_put.length};
  manifest::Manifest manifest = MV_TRY(checkpoint::build_manifest(header_ref));
  const store::Put manifest_put = MV_TRY(store.put_manifest_held(manifest, session));
  const ids::ObjectRef manifest_ref{manifest_put.sha256, manifest_put.length};
  if (mirror != nullptr) {
    mirror->offer(repo_cache::CacheKind::Blob, header_ref);
    mirror->offer(repo_cache::CacheKind::Manifest, manifest_ref);
    mirror->at_unit();
  }
  MV_TRY(name_candidates(store.root(), session, {header_ref, manifest_ref}));

  const std::uint64_t values[] = {progress.bytes_written,  progress.bytes_inherited, progress.bytes_hashed,
                                  progress.bytes_deduped,  plan.ops.size(),          parts,
                                  segments,                inline_parts,             progress.roles_converted,
                                  progress.roles_resumed,  plan.dropped.size(),      plan.folded.size(),
                                  plan.header_bytes,       elapsed_ms};
  std::vector<std::pair<std::string, std::uint64_t>> accounting;
  for (std::size_t i = 0; i < std::size(kCounters); ++i) accounting.emplace_back(kCounters[i], values[i]);
  return Outcome{std::move(header), std::move(closure), std::move(manifest), header_ref, manifest_ref,
                 std::move(accounting)};
}

err::Result<Advanced> advance_journal(const store::Store& store, journal::Journal& journal, const ConvertInputs& in,
                                      std::span<const spec::EncodingSpec> specs,
                                      std::span<const header::Config> configs) {
  ::timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  Progress progress = MV_TRY(convert_bounded(store, journal, in));
  if (progress.ops_deferred > 0) return Advanced{Pending{std::move(progress)}};
  const std::uint64_t elapsed = monotonic_ms_since(start);
  Outcome outcome = MV_TRY(finalize(store, *in.plan, journal, specs, configs, in.session, progress, elapsed, in.mirror));
  return Advanced{Finished{std::move(progress), std::move(outcome)}};
}

}  // namespace morvelin_core::ingest::transaction
