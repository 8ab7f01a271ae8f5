// bench/convert.sh's program: converts one carrier into a store as the
// command line's ingest would (plan under the identity converter, plain/1
// for every tensor, journal, bounded conversion, finalisation) and prints
// the outcome's counters. With --narrow every role is stored as f16, so an
// f32 carrier is narrowed while it streams; with --disk-budget N the store
// is bound to a disk budget of N bytes first, and without it any budget is
// cleared. --session S names the ingest
// session ("bench" by default), so that one store can take many runs.
//
// usage: convert_run <store> <carrier> [--narrow] [--disk-budget N] [--session S]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/encoding/registry.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/execute/finalise.hpp"
#include "core/ingest/journal/digest.hpp"
#include "core/roots/ingest_session.hpp"

using namespace morvelin_core;
namespace tx = ingest::transaction;

namespace {

int fail(const err::Refusal& r) {
  std::fprintf(stderr, "REFUSED %s\n", r.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: convert_run <store> <carrier> [--narrow] [--disk-budget N] [--session S]\n");
    return 2;
  }
  bool narrow = false;
  std::optional<std::uint64_t> budget;
  std::string session_name = "bench";
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--narrow") narrow = true;
    if (std::string_view(argv[i]) == "--disk-budget" && i + 1 < argc) budget = std::strtoull(argv[++i], nullptr, 10);
    if (std::string_view(argv[i]) == "--session" && i + 1 < argc) session_name = argv[++i];
  }
  auto store = store::Store::ensure(argv[1]);
  if (!store) return fail(store.error());
  // Without --disk-budget the run is unbudgeted, whatever an earlier run
  // into the same store bound.
  if (budget || store->disk_budget()) {
    store = std::move(*store).bind_disk_budget(budget);
    if (!store) return fail(store.error());
  }
  auto header = ingest::carrier::read_header(argv[2]);
  if (!header) return fail(header.error());
  std::vector<tx::SourceFile> sources{{argv[2], std::move(*header)}};
  std::vector<ingest::convert::Encoding> platform;
  std::vector<spec::EncodingSpec> specs;
  for (const auto& s : registry::seeds()) {
    platform.push_back({std::string(s.alias), s.spec});
    specs.push_back(s.spec);
  }
  const std::vector<ingest::convert::Source> in{ingest::convert::CarrierSource{"unet", &sources[0].header, 0}};
  auto plan = ingest::convert::plan(**ingest::convert::converter("diffusers.identity/1"), in,
                                    *ingest::convert::Target::parse("unet=plain/1"), platform, {});
  if (!plan) return fail(plan.error());
  std::vector<ingest::convert::Step> order;
  for (auto& op : plan->ops) {
    order.emplace_back(op.component, op.key);
    if (!narrow) continue;
    op.dtype = dtype::Dtype::F16;
    for (auto& role : op.roles) role.dtype = dtype::Dtype::F16;
  }
  if (auto ordered = plan->apply_order(order); !ordered) return fail(ordered.error());
  // The session's catalog operation, which every held segment names, held
  // for the whole run as the ingest worker holds it.
  auto session = tx::open_root(*store, session_name, session_name);
  if (!session) return fail(session.error());
  auto journal = ingest::journal::Journal::open(tx::candidate_dir(store->root(), session_name),
                                                ingest::journal::plan_digest(*plan, sources));
  if (!journal) return fail(journal.error());
  const tx::ConvertInputs inputs{&*plan, sources, session_name, tx::AllPresent{}, nullptr, nullptr, {}};
  auto step = tx::advance_journal(*store, *journal, inputs, specs, {});
  if (!step) return fail(step.error());
  const auto* done = std::get_if<tx::Finished>(&*step);
  if (done == nullptr) return fail(err::Refusal{err::Code::IO_FAILED, "the conversion deferred ops"});
  for (const auto& [name, value] : done->outcome.accounting) fmt::print("{} {}\n", name, value);
  fmt::print("header sha256:{}\nmanifest sha256:{}\n", done->outcome.header_ref.sha256,
             done->outcome.manifest_ref.sha256);
  return 0;
}
