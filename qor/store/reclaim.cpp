// qor's reclaim words (see reclaim.hpp).
#include "qor/store/reclaim.hpp"

#include <fcntl.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/base/values/decimal.hpp"
#include "core/collect/gc.hpp"
#include "core/collect/reclaim_run.hpp"
#include "core/format/canon.hpp"
#include "core/format/keys.hpp"
#include "core/repository/census/reclaim.hpp"
#include "core/repository/census/tree.hpp"

namespace qor::repo {

namespace mc = morvelin_core;
using mc::repository::RepositoryName;

namespace {

// The names of a repository-rows file, read line by line
// (sys::read_lines): each non-blank line an object with "org" and "name"
// (other keys ignored).
mc::err::Result<std::vector<RepositoryName>> read_names(const std::string& path) {
  std::vector<RepositoryName> out;
  // The callback runs once per line, and MV_TRY hands its first refusal back through read_lines,
  // so one bad row makes the whole read fail and no partial list is returned. kRowsCap and
  // kLineCap are passed along as the caps on file and line.
  MV_TRY(mc::sys::read_lines(path, kRowsCap, mc::storage::kLineCap, 0,
                             [&](std::string_view line) -> mc::err::Result<void> {
                               // Just a zero-length line is skipped here; a line holding spaces
                               // still goes to the parser.
                               if (line.empty()) return {};
                               const mc::canon::Value value =
                                   MV_TRY(mc::canon::parse_canonical(line, mc::storage::kLineCap));
                               mc::canon::Fields f = MV_TRY(mc::canon::Fields::open("RepositoryRow", value));
                               const std::string_view org = MV_TRY(f.req_str("org"));
                               const std::string_view name = MV_TRY(f.req_str("name"));
                               // org and name are views, so the RepositoryName is built while the
                               // parsed value still lives. Repeated names are not dropped: two
                               // equal rows give two entries, in file order.
                               out.push_back(MV_TRY(RepositoryName::make(org, name)));
                               return {};
                             }));
  return out;
}

}  // namespace

// Checks the flags and reads both name lists before opening the store, so a missing --rows ends
// with 2 and a bad list with a refusal before any store work. The rows file is written before
// anything is printed, so a failed write leaves no figures on standard output.
int cmd_reclaim_usage(const std::string& root, const Flags& flags) {
  const auto rows = flag(flags, "rows");
  if (!rows) {
    std::fputs("--rows <jsonl> is required\n", stderr);
    return 2;
  }
  std::vector<RepositoryName> kept, candidates;
  // Each pair ties a flag to the vector it fills, by pointer so that the move below reaches the
  // outer variable. An absent flag leaves its vector empty and is no error here.
  for (auto [name, list] : {std::pair{"keep", &kept}, std::pair{"candidates", &candidates}}) {
    const auto path = flag(flags, name);
    if (!path) continue;
    auto names = read_names(*path);
    if (!names) return bail(names.error());
    *list = std::move(*names);
  }
  auto store = mc::store::Store::open(root);
  if (!store) return bail(store.error());
  auto holds = mc::gc::session_holds(*store);
  if (!holds) return bail(holds.error());
  auto usage = mc::reclaim::usage(*store, kept, candidates, holds->keys);
  if (!usage) return bail(usage.error());
  if (auto w = mc::storage::write_json_lines(*rows, usage->json_lines(), {store->root()}, kRowsCap); !w)
    return bail(w.error());
  for (const auto& r : usage->roots)
    fmt::print("{}/{}  closure {} B  marginal {} B\n", r.org, r.name, r.bytes_closure, r.bytes_marginal);
  // The joint total comes from the usage result itself; it is not added up from the marginal
  // figures printed above.
  fmt::print("all {} candidate(s) together free {} B ({} B already unreferenced); holding {} B of a {} B budget, {} B "
             "of headroom\n",
             usage->roots.size(), usage->bytes_total, usage->bytes_unreferenced, usage->occupancy_bytes,
             usage->budget_bytes, usage->headroom_bytes);
  return 0;
}

// All flag checks come before the store is opened. The plan is turned into JSON once, and that
// same string goes to --out and to --json.
int cmd_reclaim_plan(const std::string& root, const Flags& flags) {
  const auto need_text = flag(flags, "need");
  if (!need_text) {
    std::fputs("--need <bytes> is required\n", stderr);
    return 2;
  }
  const auto need = mc::decimal::parse_u64(*need_text);
  if (!need) {
    fmt::print(stderr, "--need takes a byte count, not {}\n", mc::err::quote(*need_text));
    return 2;
  }
  // Each value in turn: the first bad one decides, be it a missing slash
  // (usage) or a name outside the grammar (refusal).
  std::vector<RepositoryName> kept;
  for (const std::string& k : flag_all(flags, "keep")) {
    // The first slash splits the value: "a/b/c" gives org "a" and name "b/c", and "/x" gives an
    // empty org. RepositoryName::make then judges both parts.
    const std::size_t slash = k.find('/');
    if (slash == std::string::npos) {
      fmt::print(stderr, "--keep takes <org>/<name>, not {}\n", mc::err::quote(k));
      return 2;
    }
    auto n = RepositoryName::make(k.substr(0, slash), k.substr(slash + 1));
    if (!n) return bail(n.error());
    kept.push_back(std::move(*n));
  }
  auto store = mc::store::Store::open(root);
  if (!store) return bail(store.error());
  auto holds = mc::gc::session_holds(*store);
  if (!holds) return bail(holds.error());
  auto plan = mc::reclaim::plan(*store, *need, kept, holds->keys);
  if (!plan) return bail(plan.error());
  const std::string json = plan->json();
  if (const auto out = flag(flags, "out")) {
    // kPlanCap is also the cap with which cmd_reclaim_run reads a plan, so the size is checked
    // before the write, and a plan too long to be read back is refused.
    if (auto fits = mc::sys::fits_reader(*out, json.size(), mc::reclaim::kPlanCap); !fits) return bail(fits.error());
    if (auto written = mc::sys::write_output(*out, json, {store->root()}); !written)
      return bail(output_refusal(fmt::format("write {}", *out), written.error()));
  }
  // Independent of --out: with both flags the file is written and the JSON is printed too, in
  // place of the readable lines.
  if (flag(flags, "json")) {
    fmt::print("{}\n", json);
    return 0;
  }
  fmt::print("{}\n", plan->line());
  for (const auto& v : plan->victims)
    fmt::print("  drop {}/{}  frees {} B (closure {} B)  cumulative {} B\n", v.org, v.name, v.marginal_bytes,
               v.bytes_closure, v.cumulative_bytes);
  return 0;
}

// Reads the plan and extracts its victims before opening the store, so an unreadable plan is
// refused before anything can be dropped. Just the victims go on to the run.
int cmd_reclaim_run(const std::string& root, const Flags& flags) {
  const auto plan_path = flag(flags, "plan");
  if (!plan_path) {
    std::fputs("--plan <plan.json> is required\n", stderr);
    return 2;
  }
  auto bytes = mc::sys::read_file(*plan_path, mc::reclaim::kPlanCap);
  if (!bytes) return bail(bytes.error());
  auto victims = mc::reclaim::victims_of(*bytes);
  if (!victims) return bail(victims.error());
  auto store = mc::store::Store::open(root);
  if (!store) return bail(store.error());
  // Both switches count by presence alone; a value given with them is not looked at. They are two
  // adjacent booleans, so swapping them would still compile.
  auto report = mc::reclaim::run(*store, *victims, flag(flags, "demote").has_value(),
                                 flag(flags, "assume-upstream").has_value());
  if (!report) return bail(report.error());
  if (flag(flags, "json")) {
    fmt::print("{}\n", report->json());
  } else {
    fmt::print("{}\n", report->line());
    for (const std::string& r : report->roots_dropped) fmt::print("  dropped {}\n", r);
  }
  // A copy that was not made is said on standard error whatever the output
  // form, so a script that reads only the JSON still sees it in its log.
  for (const std::string& f : report->demotion_failures) fmt::print(stderr, "not demoted: {}\n", f);
  // Demotion failures do not change the status: a run that returned a report exits 0, and a caller
  // who cares must look at standard error.
  return 0;
}

// The number in each route is the count of operands after the words, here the root alone, which is
// why the handlers read w[0] and nothing further.
Routes reclaim_routes() {
  return {
      {{"reclaim", "usage"}, 1, [](Operands w, const Flags& f) { return cmd_reclaim_usage(w[0], f); },
       "reclaim usage <root>"},
      {{"reclaim", "plan"}, 1, [](Operands w, const Flags& f) { return cmd_reclaim_plan(w[0], f); },
       "reclaim plan <root>"},
      {{"reclaim", "run"}, 1, [](Operands w, const Flags& f) { return cmd_reclaim_run(w[0], f); },
       "reclaim run <root>"},
  };
}

}  // namespace qor::repo
