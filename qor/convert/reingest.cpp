// qor's reingest word: a stored checkpoint converted into a new candidate
// in this process, without any source carrier. What the plan leaves as it
// is travels by object reference, so the report's hashed bytes say whether
// anything was read again.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/execute/execute.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/ingest/convert/summary.hpp"
#include "core/ingest/convert/written.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/store.hpp"
#include "qor/convert/candidates.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace convert = morvelin_core::ingest::convert;
namespace source = morvelin_core::ingest::source;
namespace transaction = morvelin_core::ingest::transaction;

// Each name is both the key looked up in the outcome's accounting and the label printed, in this
// order; the longest has 15 characters and fits the 20-column field.
constexpr std::string_view kCountersShown[] = {"bytes_hashed", "bytes_written", "bytes_inherited",
                                               "tensors",      "parts",         "segments"};

}  // namespace

// Plans completely before it touches a session: header, target, specs, rekeys, construction order
// and caps are all settled before open_root, so a refusal up to there leaves no new candidate.
// After that the order is fixed: open the session, execute the plan, then record the resulting
// refs in the session.
int cmd_reingest(const std::string& root, const std::string& header_hex, const std::string& target_text,
                 const Flags& flags) {
  const auto started = std::chrono::steady_clock::now();
  auto store = morvelin_core::store::Store::open(root);
  if (!store) return bail(store.error());
  // Both names become paths below: the digest under `blobs`, the session
  // under `tmp/ingest`.
  if (auto digest = ids::hex64("header", header_hex); !digest) return bail(digest.error());
  // The default is a fixed name, so two runs without the session flag address the same candidate
  // directory. Defaults pass through check_name below like given values.
  const std::string session = flag(flags, "session").value_or("reingest");
  const std::string tenant = flag(flags, "tenant").value_or("dev");
  if (auto named = transaction::check_name(session); !named) return bail(named.error());

  // An ObjectRef is a digest together with a size, and the command line gives only the digest, so
  // the size is taken from the stored file. Any failure of the stat is reported as OBJECT_ABSENT,
  // with the system's reason in the text.
  struct ::stat st{};
  if (morvelin_core::sys::path_stat(store->object_path(header_hex).c_str(), &st) != 0)
    return bail({err::Code::OBJECT_ABSENT, fmt::format("{}: {}", header_hex, os_error(errno))});
  auto header = morvelin_core::checkpoint::load_header(
      *store, ids::ObjectRef{header_hex, static_cast<std::uint64_t>(st.st_size)});
  if (!header) return bail(header.error());

  auto target = convert::Target::parse(target_text);
  if (!target) return bail(target.error());
  auto seeds = source::specs_for(*target, lenient_number(flags, "spec-variant"));
  if (!seeds) return bail(seeds.error());
  // Rekeys are kept in the order the flags were given, and the first one that does not parse
  // refuses the whole run.
  std::vector<convert::Rekey> rekeys;
  for (const std::string& text : flag_all(flags, "rekey")) {
    auto rekey = convert::parse_rekey(text);
    if (!rekey) return bail(rekey.error());
    rekeys.push_back(std::move(*rekey));
  }
  // One source per component, each pointing at the same loaded header rather than holding a copy.
  // The header must therefore stay in place, neither moved nor reassigned, while the sources are
  // in use.
  std::vector<convert::Source> sources;
  for (const auto& component : header->components) sources.push_back(convert::StoredSource{component.name, &*header});
  auto inherit = convert::converter("vasktensors.inherit/1");
  if (!inherit) return bail(inherit.error());
  const std::vector<convert::Encoding> platform = source::plain_specs(*seeds);
  auto plan = convert::plan(**inherit, sources, *target, platform, rekeys);
  if (!plan) return bail(plan.error());
  // The result is either an exit status, which is returned as it is without another bail, or the
  // list of steps to bind to the plan.
  auto order = construction_order(flags);
  if (const int* status = std::get_if<int>(&order)) return *status;
  // Bound before the summary is printed and the caps are checked, so both describe the plan that
  // will be executed.
  if (auto bound = plan->apply_order(std::get<std::vector<convert::Step>>(order)); !bound) return bail(bound.error());

  fmt::print("converter    {} ({})\n", plan->converter, plan->movement);
  fmt::print("ops          {} tensors \u2014 {} rekey, {} unchanged; {} inherit by object reference\n",
             plan->ops.size(), convert::count(*plan, static_cast<std::uint8_t>(convert::OpKind::Rekey)),
             convert::count(*plan, static_cast<std::uint8_t>(convert::OpKind::Unchanged)), convert::inherited(*plan));
  fmt::print("objects      {} distinct segment objects carry WITHOUT being read\n",
             convert::inherited_objects(*plan).size());
  if (auto something = convert::check_converts_something(*plan); !something) {
    // Standard output may be buffered while the refusal goes to standard error; flushing first
    // keeps the plan summary above the refusal it explains.
    std::fflush(stdout);
    return bail(something.error());
  }

  // The bare specs of the same encodings the plan was made with, in the same order; the caps check
  // and the execution both take this list.
  std::vector<morvelin_core::spec::EncodingSpec> specs;
  for (const convert::Encoding& e : platform) specs.push_back(e.spec);
  // Planning priced the model without the stored header's configs, which
  // the new header keeps: the caps again with them, before the candidate.
  if (auto caps = convert::check_written_caps(*plan, specs, header->configs); !caps) return bail(caps.error());
  auto opened = transaction::open_root(*store, session, tenant);
  if (!opened) return bail(opened.error());
  auto outcome = transaction::execute(*store, *plan, {}, specs, header->configs, session, nullptr);
  if (!outcome) return bail(outcome.error());
  // The refs exist only once execution has succeeded, so the record opened above is completed here
  // and then written to the store.
  opened->record.candidates = {outcome->header_ref, outcome->manifest_ref};
  if (auto written = transaction::write_session(store->root(), opened->record); !written) return bail(written.error());

  for (std::string_view name : kCountersShown) fmt::print("  {:<20} {}\n", name, outcome->get(name));
  // The closing words depend on this counter alone. A nonzero value changes the text but not the
  // exit status, so a script has to read the line to notice that something was hashed.
  const std::uint64_t hashed = outcome->get("bytes_hashed");
  fmt::print("CAS-asserted: {} B inherited, {} B hashed \u2014 {}\n", outcome->get("bytes_inherited"), hashed,
             hashed == 0 ? "ZERO re-hash, ZERO re-upload" : "SOMETHING WAS RE-HASHED");
  fmt::print("candidate    header {}\n", outcome->header_ref.id());
  fmt::print("candidate    manifest {}\n", outcome->manifest_ref.id());
  // The clock started before the store was opened, so the time covers planning as well as
  // execution. VmHWM is the kernel's peak resident size in kB, hence the division: 524288 prints
  // as 512.0 MiB.
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  fmt::print("in {:.1f} ms, peak RSS {:.1f} MiB\n", elapsed.count(), static_cast<double>(rss_kb("VmHWM")) / 1024.0);
  return 0;
}

}  // namespace qor::ingest
