/*
 * Turns a complete journal into a stored header and manifest, and reports counters for the run.
 * `finalize` looks up each op's parts in the journal through a callback given to `assemble`, then
 * validates and stores the header, stores the manifest built on its reference, and names both as
 * candidates. `advance_journal` puts a bounded conversion in front of this and finalises only when
 * no op was deferred.
 */
#include "core/ingest/execute/finalise.hpp"

#include <time.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/ingest/convert/written.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::ingest::transaction {

using err::Code;

namespace {

std::uint64_t monotonic_ms_since(const ::timespec& start) {
  ::timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t ns = (now.tv_sec - start.tv_sec) * 1'000'000'000LL + (now.tv_nsec - start.tv_nsec);
  // Zero and negative spans are caught before the cast, since a negative value would become a huge
  // unsigned one. The division rounds down: 1,999,999 ns is 1 ms.
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

}  // namespace

std::uint64_t Outcome::get(std::string_view name) const {
  // A counter whose value is 0 and an unknown name give the same answer, so a misspelt name goes
  // unnoticed by the caller.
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
  // One buffer serves every lookup; it must be cleared at the start of each call, or an op would
  // also ask for the roles of the ops before it.
  std::vector<std::string> roles;
  const convert::PartsOf journalled = [&](const convert::Op& op) -> err::Result<std::vector<header::RolePart>> {
    roles.clear();
    for (const auto& r : op.roles) roles.push_back(r.role);
    auto parts = journal.op(op.component, op.key, roles);
    // The refusal leaves through `assemble` before the first put below, so an incomplete journal
    // stores neither header nor manifest.
    if (!parts)
      return err::refusef(Code::VERIFIER_OUTPUT_INCOMPLETE,
                          "{}/{}: the conversion journal holds {} of {} ops; a VaskTensors header over part of a plan "
                          "is a valid header for a DIFFERENT model, so none is written until every op has landed",
                          op.component, op.key, journal.part_count(), plan.ops.size());
    std::vector<header::RolePart> out;
    out.reserve(parts->size());
    for (auto& [role, part] : *parts) out.push_back(header::RolePart{std::move(role), std::move(part)});
    return out;
  };
  convert::Assembled assembled = MV_TRY(convert::assemble(plan, specs, configs, journalled));
  header::Header& header = assembled.header;
  std::uint64_t parts = 0, segments = 0, inline_parts = 0;
  for (const header::TensorEntry t : header.tensors())
    for (const header::RolePart& rp : t.tensor.parts) {
      // Counts parts by how their bytes are held: a part of three segments adds 1 to `parts` and 3
      // to `segments`, while an inline part adds 1 to `parts` and 1 to `inline_parts`.
      ++parts;
      if (const auto* segs = rp.part.body.if_segments())
        segments += segs->refs.size();
      else
        ++inline_parts;
    }

  // Validation comes before the put, so a header that fails it is never stored.
  MV_TRY(header.validate());
  const store::Put header_put = MV_TRY(checkpoint::put_doc(store, header, session));
  // The manifest refers to the header by the digest and length its put returned, so the header has
  // to be stored first.
  const ids::ObjectRef header_ref{header_put.sha256, header_put.length};
  manifest::Manifest manifest = MV_TRY(checkpoint::build_manifest(header_ref));
  const store::Put manifest_put = MV_TRY(store.put_manifest_held(manifest, session));
  const ids::ObjectRef manifest_ref{manifest_put.sha256, manifest_put.length};
  if (mirror != nullptr) {
    mirror->offer(repo_cache::CacheKind::Blob, header_ref);
    mirror->offer(repo_cache::CacheKind::Manifest, manifest_ref);
    mirror->at_unit();
  }
  // Naming comes last, once both objects are stored, so the session never names a header or
  // manifest whose put was refused.
  MV_TRY(name_candidates(store.root(), session, {header_ref, manifest_ref}));

  // Values pair with `kCounters` by position alone, and the loop runs to the length of
  // `kCounters`. A counter added, removed or moved there needs the same change here, or values
  // land under wrong names or the loop reads past this array.
  const std::uint64_t values[] = {progress.bytes_written,  progress.bytes_inherited, progress.bytes_hashed,
                                  progress.bytes_deduped,  plan.ops.size(),          parts,
                                  segments,                inline_parts,             progress.roles_converted,
                                  progress.roles_resumed,  plan.dropped.size(),      plan.folded.size(),
                                  plan.header_bytes,       elapsed_ms};
  std::vector<std::pair<std::string, std::uint64_t>> accounting;
  for (std::size_t i = 0; i < std::size(kCounters); ++i) accounting.emplace_back(kCounters[i], values[i]);
  return Outcome{std::move(header), std::move(assembled.closure), std::move(manifest), header_ref, manifest_ref,
                 std::move(accounting)};
}

err::Result<Advanced> advance_journal(const store::Store& store, journal::Journal& journal, const ConvertInputs& in,
                                      std::span<const spec::EncodingSpec> specs,
                                      std::span<const header::Config> configs) {
  ::timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  Progress progress = MV_TRY(convert_bounded(store, journal, in));
  // Even one deferred op ends the step here with nothing finalised; the caller gets the progress,
  // including the files still needed, and calls again with the same journal.
  if (progress.ops_deferred > 0) return Advanced{Pending{std::move(progress)}};
  // Read before `finalize` runs, so the reported time leaves out assembling and storing the
  // header.
  const std::uint64_t elapsed = monotonic_ms_since(start);
  Outcome outcome = MV_TRY(finalize(store, *in.plan, journal, specs, configs, in.session, progress, elapsed, in.mirror));
  // `progress` is moved only now because `finalize` still reads its counters on the line above.
  return Advanced{Finished{std::move(progress), std::move(outcome)}};
}

}  // namespace morvelin_core::ingest::transaction
