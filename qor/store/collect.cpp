// qor's collection words (see collect.hpp).
#include "qor/store/collect.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/catalog/catalog.hpp"
#include "core/collect/gc.hpp"
#include "core/repository/census/census.hpp"
#include "core/repository/census/tree.hpp"
#include "core/store/handle/store.hpp"

namespace qor::repo {

namespace mc = morvelin_core;

int cmd_gc(const std::string& root, const Flags& flags) {
  const bool dry_run = flag(flags, "dry-run").has_value();
  const bool json = flag(flags, "json").has_value();
  auto report = mc::gc::collect(root, dry_run, fault_of(flags));
  if (!report) return bail(report.error());
  // As scrub does: each entry that is no object is named on standard error,
  // the collection's report still follows, and the status says that
  // something needs a look.
  for (const mc::err::Refusal& entry : report->foreign) (void)bail(entry);
  const int status = report->foreign.empty() ? 0 : 1;
  if (json) {
    fmt::print("{}\n", report->json());
    return status;
  }
  fmt::print("{}\n", report->line());
  for (const std::string& s : report->sessions)
    fmt::print("held by ingest session {} (abandon with `qor ingest reap`)\n", s);
  if (!report->foreign.empty())
    fmt::print("gc left {} foreign entries at blob paths\n", report->foreign.size());
  return status;
}

int cmd_gc_plan(const std::string& root, const Flags& flags) {
  const auto holds_path = flag(flags, "holds");
  const auto out = flag(flags, "out");
  if (!holds_path || !out) {
    std::fputs("--holds <holds.jsonl> and --out <plan.jsonl> are required\n", stderr);
    return 2;
  }
  // Taking the lock makes its folder: a root that is no store is refused first.
  if (auto store = mc::store::validate_store_root(root); !store) return bail(store.error());
  // Held until the word returns, so no writer changes the store between the
  // census and the written plan.
  auto lock = mc::catalog::WriterGuard::lock_rebuild(root);
  if (!lock) return bail(lock.error());
  auto census = mc::storage::Census::open(root);
  if (!census) return bail(census.error());
  auto holds = mc::storage::read_holds(*holds_path);
  if (!holds) return bail(holds.error());
  auto plan = census->gc_plan(*holds);
  if (!plan) return bail(plan.error());
  std::vector<std::string> lines;
  for (const auto& d : *plan) lines.push_back(d.line());
  // Key lines, as a holds file and an inventory hold them: what is written
  // must be readable as one.
  if (auto w = mc::storage::write_json_lines(*out, lines, {root}, mc::storage::kListCap); !w) return bail(w.error());
  fmt::print("{} unreferenced keys\n", plan->size());
  return 0;
}

int cmd_gc_holds(const std::string& root, const Flags& flags) {
  const auto out = flag(flags, "out");
  if (!out) {
    std::fputs("--out <holds.jsonl> is required\n", stderr);
    return 2;
  }
  auto store = mc::store::Store::open(root);
  if (!store) return bail(store.error());
  auto holds = mc::gc::session_holds(*store);
  if (!holds) return bail(holds.error());
  std::vector<std::string> lines;
  for (const auto& h : holds->keys) lines.push_back(h.line());
  if (auto w = mc::storage::write_json_lines(*out, lines, {store->root()}, mc::storage::kListCap); !w) return bail(w.error());
  return 0;
}

int cmd_gc_headers(const std::string& root, const Flags& flags) {
  const auto out = flag(flags, "out");
  if (!out) {
    std::fputs("--out <requests.jsonl> is required\n", stderr);
    return 2;
  }
  if (auto store = mc::store::validate_store_root(root); !store) return bail(store.error());
  auto census = mc::storage::Census::open_metadata(root);
  if (!census) return bail(census.error());
  auto requests = census->header_requests();
  if (!requests) return bail(requests.error());
  std::vector<std::string> lines;
  for (const auto& r : *requests) lines.push_back(r.line());
  if (auto w = mc::storage::write_json_lines(*out, lines, {root}, mc::storage::kListCap); !w) return bail(w.error());
  return 0;
}

Routes gc_routes() {
  return {
      {{"gc"}, 1, [](Operands w, const Flags& f) { return cmd_gc(w[0], f); }, "gc <root>"},
      {{"gc", "plan"}, 1, [](Operands w, const Flags& f) { return cmd_gc_plan(w[0], f); }, "gc plan <root>"},
      {{"gc", "holds"}, 1, [](Operands w, const Flags& f) { return cmd_gc_holds(w[0], f); }, "gc holds <root>"},
      {{"gc", "headers"}, 1, [](Operands w, const Flags& f) { return cmd_gc_headers(w[0], f); },
       "gc headers <root>"},
  };
}

}  // namespace qor::repo
