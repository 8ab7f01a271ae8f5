/*
 * Rehearses the opening of a writer in memory and sums what is left to write. estimate_write
 * checks the id and session, takes the hold and passes the work to count. There the row is planned
 * from the catalog, the checkpoint's progress is merged into it, and the header is built for its
 * refusals alone. The parts the planned row then lists as accepted are subtracted from the
 * declaration, and the rest is added up with overflow checks.
 */
#include "core/derived/writing/estimate.hpp"

#include <set>

#include "core/derived/records/catalog_rows.hpp"
#include "core/derived/checkpoints/progress.hpp"
#include "core/derived/records/roots.hpp"
#include "core/derived/target/target.hpp"

namespace morvelin_core::derived::estimate {

namespace {

using err::Code;

err::Result<WriteEstimate> count(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                 std::uint64_t session, const Declaration& declaration, const std::string& canonical,
                                 const std::optional<ids::ObjectRef>& checkpoint, const Unretained& unretained) {
  MV_TRY(require_source_roots(store, declaration, unretained));
  const auto sources = MV_TRY(load_sources(store, declaration));
  std::vector<SourceFact> facts;
  for (const auto& s : sources) facts.push_back(s.fact());
  std::optional<TransactionRow> restored;
  if (checkpoint) restored = MV_TRY(progress::read(store, *checkpoint, id, canonical, facts));
  const auto existing = MV_TRY(meta::derived_row(meta, id));
  TransactionRow planned = MV_TRY(planned_row(existing, id, session, canonical, std::move(facts)));
  // Has to precede the header build and the accepted set, since both read the planned row; a part
  // restored from the checkpoint would otherwise be counted as still to write.
  MV_TRY(merge_progress(store, planned, restored));
  MV_TRY(build_header(declaration, sources, planned.added_parts, planned.added_configs, true));
  // The comparison is strict: with a retained epoch of 7, session 6 is refused and session 7 goes
  // on.
  if (auto root = MV_TRY(roots::read(store, id)); root && root->restore_epoch && *root->restore_epoch > session)
    return err::refuse(Code::WRITER_FENCED, "writer is behind the retained restore epoch");

  std::set<PartKey> accepted;
  for (const auto& p : planned.added_parts) accepted.emplace(p.component, p.key, p.role);
  WriteEstimate out;
  // Counts one item, even one of zero bytes. Companion files of 10 and 4 bytes and a 2x3 part of
  // 4-byte elements give payload 38, largest 24 and parts 3.
  const auto add = [&](std::uint64_t bytes) -> err::Result<void> {
    if (__builtin_add_overflow(out.payload_bytes, bytes, &out.payload_bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "remaining derived payload overflows");
    out.largest_part_bytes = std::max(out.largest_part_bytes, bytes);
    ++out.parts;
    return {};
  };
  // Companion files are counted in full whatever the checkpoint or the existing row holds;
  // acceptance is looked up for parts alone.
  for (const auto& [path, data] : declaration.files) MV_TRY(add(data.size()));
  for (const auto& c : declaration.components) {
    for (const auto& t : c.add) {
      for (const auto& p : t.parts) {
        if (p.source || accepted.contains(PartKey{c.name, t.key, p.role})) continue;
        MV_TRY(add(MV_TRY(dtype::checked_bytes("remaining derived part", p.shape, p.dtype))));
      }
    }
  }
  return out;
}

}  // namespace

err::Result<WriteEstimate> estimate_write(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                          std::uint64_t session, Declaration declaration,
                                          const std::optional<ids::ObjectRef>& checkpoint,
                                          const Unretained& unretained) {
  MV_TRY(transaction_id(id));
  if (session == 0 || session > kSessionMax)
    return err::refuse(Code::NUMBER_RANGE, "WriterSessionId must be positive and inside the canonical integer range");
  const std::string canonical = MV_TRY(declaration.canonical_work_bytes());
  auto hold = MV_TRY(meta.acquire_hold("derived-write-estimate"));
  // Kept as a plain result so that the hold is released explicitly on failure too, and so that a
  // refusal from count wins over one from the release.
  auto result = count(store, meta, id, session, declaration, canonical, checkpoint, unretained);
  auto released = std::move(hold).release();
  if (!result) return result;
  MV_TRY(released);
  return result;
}

}  // namespace morvelin_core::derived::estimate
