/*
 * Checks a derived transaction's accepted additions against its declaration and carries them into
 * a planned row. Merging validates first and prunes second, so an undeclared part is refused even
 * when its segments are already gone. Retaining is a separate step that replaces the private root
 * with one built from the row.
 */
#include "core/derived/progress.hpp"

#include <algorithm>

#include "core/derived/roots.hpp"
#include "core/repository/journal.hpp"

namespace morvelin_core::derived {

namespace {
using err::Code;
}  // namespace

err::Result<void> validate_additions(const TransactionRow& row) {
  const Declaration d = MV_TRY(declaration(row));
  for (const auto& a : row.added_parts) {
    bool declared = false;
    for (const auto& c : d.components) {
      if (c.name != a.component) continue;
      for (const auto& t : c.add) {
        if (t.key != a.key) continue;
        for (const auto& p : t.parts) {
          // One match anywhere in the nested loops is enough, and later iterations cannot clear
          // the flag.
          declared = declared || (p.role == a.role && !p.source && p.dtype == a.part.dtype && p.shape == a.part.shape);
        }
      }
    }
    if (!declared) return err::refuse(Code::TRANSACTION_CONFLICT, "progress contains an undeclared or changed tensor part");
  }
  for (const auto& a : row.added_configs) {
    const bool declared = std::any_of(d.configs.begin(), d.configs.end(), [&](const ConfigDeclaration& c) {
      return c.name == a.name && c.kind != ConfigDeclaration::Kind::Copy;
    });
    if (!declared) return err::refuse(Code::TRANSACTION_CONFLICT, "progress contains an undeclared config");
  }
  return {};
}

err::Result<void> merge_progress(const store::Store& store, TransactionRow& row) {
  MV_TRY(validate_additions(row));
  std::erase_if(row.added_parts,
                [&](const AddedPart& p) { return !ingest::journal::segments_still_stand(store, p.part); });
  row.normalize();
  return {};
}

err::Result<void> retain_progress(const store::Store& store, const TransactionRow& row) {
  // Has to come before the write, which replaces the root holding this checkpoint. An absent old
  // root is no error and leaves the checkpoint unset.
  auto old = MV_TRY(roots::read(store, row.id));
  roots::Root root;
  root.transaction_id = row.id;
  for (const auto& f : row.source_facts) root.sources.push_back(f.manifest);
  if (old) root.checkpoint = old->checkpoint;
  return roots::write(store, root);
}

}  // namespace morvelin_core::derived
