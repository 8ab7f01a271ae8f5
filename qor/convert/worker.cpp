// The ingest worker: one conversion into a stamped, resumable candidate.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/version.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/registry.hpp"
#include "core/encoding/spec_cbor.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/journal/digest.hpp"
#include "core/ingest/execute/execute.hpp"
#include "core/ingest/source/golden.hpp"
#include "core/ingest/journal/keeper.hpp"
#include "core/ingest/source/source.hpp"
#include "core/ingest/source/plan.hpp"
#include "core/ingest/candidate/stamp.hpp"
#include "core/ingest/convert/summary.hpp"
#include "core/ingest/convert/written.hpp"
#include "qor/convert/run.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace canon = morvelin_core::canon;
namespace convert = morvelin_core::ingest::convert;
namespace source = morvelin_core::ingest::source;
namespace transaction = morvelin_core::ingest::transaction;
namespace store = morvelin_core::store;
using err::Code;

// Goes in front of the version to fill the receipt's signature field; kSigner below fills the
// signer field beside it.
constexpr std::string_view kWorkerIdentity = "qor-ingest-worker/";
constexpr std::string_view kSigner = "unsigned:dev";
// Written into each profile as max_tensors, whatever number of tensors the plan itself has.
constexpr std::uint64_t kMaxTensors = 100'000;

// Flushes standard output first, so that the lines already printed leave the buffer before the
// refusal is reported. The result is the status cmd_worker returns.
int refused(const err::Refusal& r) {
  std::fflush(stdout);
  return bail(r);
}

// Whether this process's network namespace holds the loopback interface
// and nothing else.
bool loopback_only() {
  // An unreadable table proves no isolation, so the answer is false and observed_tier() stays at
  // 1.
  auto text = morvelin_core::sys::read_capped("/proc/net/dev", 1 << 20);
  if (!text) return false;
  std::size_t interfaces = 0;
  bool only_lo = true;
  std::string_view rest = *text;
  // Two header lines, then "  <name>: <counters>" per interface.
  for (int skip = 0; skip < 2; ++skip) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
  while (!rest.empty()) {
    // A last line without a line feed ends at the end of the text; both clamps keep npos out of
    // the arithmetic.
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    // The kernel pads names on the left: "    lo: 123" yields "lo". A name of nothing but spaces
    // becomes empty, which is not "lo" and so makes the answer false.
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    ++interfaces;
    only_lo = only_lo && name == "lo";
  }
  // An empty table is no proof either: at least one interface must have been seen, and a single
  // name other than "lo" settles the answer for good.
  return interfaces > 0 && only_lo;
}

// The canonical configs of the --config flags, sorted stably by name.
std::variant<std::vector<morvelin_core::header::Config>, int> configs_of(const Flags& flags) {
  // The int alternative is the status of a refusal already reported, so the caller returns it
  // without printing again.
  std::vector<morvelin_core::header::Config> out;
  for (const auto& [name, value] : flags) {
    if (name != "config") continue;
    // Split at the first "=", so "a=b=c" names config "a" with the path "b=c".
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos) return refused({Code::MISSING_FIELD, "--config wants name=path"});
    const std::string path = value.substr(eq + 1);
    auto canonical = morvelin_core::header::read_config(path);
    if (!canonical) return refused(canonical.error());
    out.push_back({value.substr(0, eq), std::move(*canonical)});
  }
  // Configs of the same name are both kept, in the order their flags came; nothing here drops or
  // refuses a duplicate.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// The recipe document: the plan's class and converter and, per target
// component (each once, in target order), the encodings it allows.
err::Result<std::string> recipe_bytes(const convert::Plan& plan, const convert::Target& target) {
  // Builds the bytes whose digest becomes the recipe reference in the profile, the evidence and
  // the session record, so any change to the layout here changes that reference.
  std::vector<canon::Member> components;
  for (const auto& [component, alias] : target.pairs) {
    // Several pairs may name one component. Its allowed encodings come from the target as a whole,
    // so the first pair met is enough and later ones are skipped.
    if (std::any_of(components.begin(), components.end(), [&](const canon::Member& m) { return m.key == component; }))
      continue;
    const convert::Allowed allowed = MV_TRY(target.allowed(component));
    canon::Value::Arr names;
    for (const std::string& a : allowed.aliases) names.push_back(canon::Value::str(a));
    components.push_back({component, canon::Value::arr(std::move(names))});
  }
  // Components end up in key order, not in the order of the pairs, while the aliases inside each
  // keep the order the target gave. Keys are unique by now, so an unstable sort still has one
  // result.
  std::sort(components.begin(), components.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return canon::write(canon::Value::obj({{"class", canon::Value::str(plan.movement)},
                                         {"converter", canon::Value::str(plan.converter)},
                                         {"target", canon::Value::from_members(std::move(components))}}));
}

// The store owner's, whose own run may write it again. Whatever else stands
// at the name fails the write rather than being waited on.
bool write_document(const std::filesystem::path& dir, std::string_view name, std::string_view bytes,
                    const morvelin_core::owned::Owner& owner) {
  auto opened = morvelin_core::sys::open_regular(dir / name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opened) return false;
  morvelin_core::sys::Fd fd = std::move(*opened);
  // The file changes owner before any byte is written, and each step runs only if the one before
  // it succeeded. The close counts as part of the write because it can report a late error;
  // release() gives the descriptor up first, so it is not closed twice.
  return morvelin_core::owned::hand_over(fd.get(), owner) &&
         morvelin_core::sys::write_all(fd.get(), bytes) && ::close(fd.release()) == 0;
}

}  // namespace

// Adds first and announces after, so the printed line covers at least these bytes; with several
// threads it may already include another's.
void Reporter::moved(std::uint64_t bytes) {
  moved_.fetch_add(bytes);
  announce();
}
void Reporter::admitted() {
  admitted_.fetch_add(1);
  announce();
}
// Ignores the number and prints nothing, so both counters only ever grow. supervise() takes a line
// as a sign of life only when neither counter fell and at least one rose.
void Reporter::discarded(std::uint64_t) {}

void Reporter::announce() {
  ::flockfile(stdout);
  // Read while the stdout lock is held, so that successive lines never fall. Read before it, one
  // thread could load 10, wait while another prints 20, and then print the older 10, which the
  // supervisor would not count as progress.
  const std::uint64_t moved = moved_.load();
  const std::uint64_t admitted = admitted_.load();
  // The form parse_progress() accepts: "progress", tab, 4096, tab, 3 reads back as 4096 moved and
  // 3 admitted. Output to a pipe is buffered, so without the flush the lines would pile up here
  // and the worker would look silent. The flush is also where a closed pipe shows, since fprintf
  // may only have filled the buffer.
  const bool ok = std::fprintf(stdout, "progress\t%llu\t%llu\n", static_cast<unsigned long long>(moved),
                               static_cast<unsigned long long>(admitted)) > 0 &&
                  std::fflush(stdout) == 0;
  if (!ok) {
    (void)morvelin_core::sys::write_all(
        STDERR_FILENO, "worker: the supervising run is gone; stopping \u2014 the candidate stays resumable\n");
    // Nothing is unwound: the candidate and its journal stay as they are.
    ::_exit(1);
  }
  ::funlockfile(stdout);
}

// Measures the isolation this process really runs under: 0 unless both the address-space and the
// file-size soft limits are finite, 1 with both, 2 if loopback is also the only interface. Any
// finite limit counts, however large, and a failed query gives 0.
std::uint64_t observed_tier() {
  rlimit as{}, fsize{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || ::getrlimit(RLIMIT_FSIZE, &fsize) != 0) return 0;
  if (as.rlim_cur == RLIM_INFINITY || fsize.rlim_cur == RLIM_INFINITY) return 0;
  return loopback_only() ? 2 : 1;
}

// Runs one conversion from flags to stamped candidate: checks the inputs, opens the store and the
// session's root, executes the plan, then builds profile, subject, stamp and receipt, and last
// writes the session record and the JSON documents. Each step needs references made by earlier
// ones, so the order matters. Returns 0, or the status of the first refusal.
int cmd_worker(const std::string& root, const std::string& target, const Flags& flags) {
  const auto start = std::chrono::steady_clock::now();
  // Past the file-size limit a write must fail and be reported, not kill
  // the worker without a word.
  ::signal(SIGXFSZ, SIG_IGN);
  // A reader that went away is noticed at the next progress write.
  ::signal(SIGPIPE, SIG_IGN);

  auto prepared_or = prepare_bound(flags, target);
  if (auto* st = std::get_if<int>(&prepared_or)) return *st;
  // A reference into prepared_or, as is the plan below: the variant must stay alive and unassigned
  // until the function ends.
  source::Prepared& prepared = std::get<source::Prepared>(prepared_or);
  const convert::Plan& plan = prepared.plan;

  // The name is checked whether it was given or derived, because it later selects the candidate's
  // directory and names the chain's operation and hold.
  const std::string session = flag(flags, "session").value_or(source::session_of(prepared));
  if (auto named = transaction::check_name(session); !named) return refused(named.error());
  const std::string tenant = flag(flags, "tenant").value_or("dev");

  auto configs_or = configs_of(flags);
  if (auto* s = std::get_if<int>(&configs_or)) return *s;
  const auto& configs = std::get<std::vector<morvelin_core::header::Config>>(configs_or);

  std::vector<morvelin_core::spec::EncodingSpec> specs;
  // An encoding that brings test vectors must pass them before the store is even opened; one
  // without vectors is taken as it is.
  for (const auto& [alias, seed] : prepared.specs) {
    if (seed.vectors)
      if (auto checked = seed.vectors->check(seed.spec); !checked) return refused(checked.error());
    specs.push_back(seed.spec);
  }
  // Planning priced the model without the configs given here: the caps
  // again with them, before the candidate is made, so a config the header
  // cannot hold leaves nothing in the store.
  if (!configs.empty())
    if (auto caps = convert::check_written_caps(plan, specs, configs); !caps) return refused(caps.error());

  auto opened = store::Store::open(root);
  if (!opened) return refused(opened.error());
  store::Store st = *opened;
  // Replaces the handle before open_root and execute receive it, so their work goes through the
  // observed store. Without the flag no Reporter exists and no progress line is printed.
  if (flag_on(flags, "progress")) st = st.observed(std::make_shared<Reporter>());

  auto root_or = transaction::open_root(st, session, tenant);
  if (!root_or) return refused(root_or.error());
  // Held until the process ends: the writer marker says this candidate is
  // being worked on.
  transaction::OpenedRoot opened_root = std::move(*root_or);

  const convert::Converter& converter = *prepared.converter;
  auto golden = source::golden_suite(converter);
  if (!golden) return refused(golden.error());
  fmt::print("golden       {} cases reassembled bit-for-bit\n", *golden);

  // Taken from the plan alone, before anything is converted, so that the comparison with the
  // written header further down sets two separately derived digests against each other.
  const std::string predicted = source::plan_tensor_schema_digest(plan);

  const std::string plan_id = "sha256:" + morvelin_core::ingest::journal::plan_digest(plan, prepared.files);
  fmt::print("plan         {}\n", plan_id);

  morvelin_core::durability::ChainParams params;
  params.operation = session;
  params.hold = session;
  params.plan = plan_id;
  params.checkpoint_bytes = flag_num(flags, "checkpoint-bytes", morvelin_core::durability::kCheckpointBytes);
  // Two failures come back apart: kept.result holds the conversion's own and ends the run below,
  // while kept.refused holds the keeper's and is only printed.
  auto kept = morvelin_core::durability::with(st, params, [&](morvelin_core::repo_cache::Mirror* mirror) {
    return transaction::execute(st, plan, prepared.files, specs, configs, session, mirror);
  });
  // Printed before kept.result is judged, so a conversion that failed still tells how much of it
  // reached the cache.
  if (st.repo_cache()) {
    const auto& m = kept.mirror;
    fmt::print("write-through {} object(s) stored, {} already present, {} refused \u2014 {} B durable over {} chain "
               "link(s){}\n",
               m.stored_objects, m.present_objects, m.unavailable_objects, m.prefix_bytes, kept.chain.links,
               m.missed ? " (the cache stopped answering; this run is no longer resumable elsewhere)" : "");
    if (kept.chain.last)
      fmt::print("chain        {} links {} bytes {}\n", kept.chain.last->id(), kept.chain.links,
                 kept.chain.bytes);
    // The conversion goes on without the keeper; the operator must still
    // hear why the chain names less than the cache settled.
    if (kept.refused)
      fmt::print("keeper       REFUSED {} \u2014 the chain stops at its last link; the conversion goes on\n",
                 refusal_text(*kept.refused));
  }
  if (!kept.result) return refused(kept.result.error());
  // A reference into kept, which must outlive the stamping: accounting rows are appended through
  // it and the stamp inputs carry its address.
  transaction::Outcome& outcome = *kept.result;

  if (const std::string written = outcome.header.tensor_schema_digest(); written != predicted)
    return refused({Code::TENSOR_SCHEMA_MISMATCH,
                    fmt::format("the plan predicted tensor schema {} and the written header projects {} \u2014 the "
                                "preview and the run disagree",
                                predicted, written)});

  auto recipe_text = recipe_bytes(plan, prepared.target);
  if (!recipe_text) return refused(recipe_text.error());
  const ids::ObjectRef recipe_expected = ids::ObjectRef::of(*recipe_text);
  store::BytesReader recipe_reader(*recipe_text);
  auto recipe_put = st.put_stream_held(recipe_reader, recipe_expected, store::Fault{}, session);
  if (!recipe_put) return refused(recipe_put.error());
  // Rebuilt from the digest and length the put returned; from here on this reference, not the
  // expected one, stands for the recipe.
  const ids::ObjectRef recipe{recipe_put->sha256, recipe_put->length};

  // Hashes the converter's name and the program version joined by "|", so a change of either gives
  // a different build id.
  const std::string build =
      ids::object_id(fmt::format("{}|{}", converter.name, morvelin_core::kVersion));

  std::uint64_t source_total = 0;
  for (const auto& f : prepared.files)
    if (__builtin_add_overflow(source_total, morvelin_core::ingest::carrier::declared_bytes(f.header), &source_total))
      return refused(err::Refusal{Code::ARITH_OVERFLOW, "conversion input byte count overflow"});
  auto declared = convert::declared_bytes(plan);
  if (!declared) return refused(declared.error());
  if (*declared > static_cast<std::uint64_t>(INT64_MAX))
    return refused(err::Refusal{Code::ARITH_OVERFLOW, "conversion output exceeds signed accounting extent"});

  const std::vector<std::string> platform = morvelin_core::registry::platform_digests();
  morvelin_core::ingest::IngestProfile profile;
  profile.class_name = "normal";
  profile.source_dialect = converter.source_dialect;
  profile.converter_build = build;
  profile.converter_recipe = recipe;
  profile.expected_tensor_schema_digest = predicted;
  for (const auto& s : specs) {
    morvelin_core::cbor::Bounded sink;
    if (auto encoded = morvelin_core::cbor::encode_encoding_into(sink, s); !encoded) return refused(encoded.error());
    profile.allowed_encodings.push_back(ids::ObjectRef::of(sink.bytes()));
  }
  // unique() drops only neighbours, so equal digests must first be brought together: c, a, c sorts
  // to a, c, c and leaves a, c. The order also makes the list independent of the order of the
  // specs.
  std::stable_sort(profile.allowed_encodings.begin(), profile.allowed_encodings.end(),
                   [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 < b.sha256; });
  profile.allowed_encodings.erase(
      std::unique(profile.allowed_encodings.begin(), profile.allowed_encodings.end(),
                  [](const ids::ObjectRef& a, const ids::ObjectRef& b) { return a.sha256 == b.sha256; }),
      profile.allowed_encodings.end());
  // The larger of input and output: 10 B read and 40 B declared give 40. The accounting row
  // source_bytes below repeats this figure.
  profile.max_source_bytes = std::max(source_total, *declared);
  profile.max_tensors = kMaxTensors;
  if (auto valid = profile.validate(platform); !valid) return refused(valid.error());
  // Taken once the profile is complete and valid. The subject and the stamp inputs both carry this
  // reference, so a field changed after this point would no longer match it.
  const ids::ObjectRef profile_ref = profile.object_ref();

  morvelin_core::ingest::IngestSubject subject;
  subject.profile = profile_ref;
  subject.tenant = tenant;
  for (std::size_t i = 0; i < prepared.files.size() && i < prepared.raw_headers.size(); ++i)
    subject.sources.push_back({source::source_digest(prepared.files[i].header, prepared.raw_headers[i]), 1});
  subject.proposed_header = outcome.header_ref;
  auto walked = morvelin_core::checkpoint::walk(st, outcome.manifest);
  if (!walked) return refused(walked.error());
  auto reached = walked->distinct();
  if (!reached) return refused(reached.error());
  // The walk from the manifest yields pointers to its distinct objects; the references are copied,
  // so the subject does not depend on the walk afterwards.
  for (const ids::ObjectRef* r : *reached) subject.candidates.push_back(*r);

  // The flag can lower the recorded tier but never raise it: asking for 2 with an extra network
  // interface records 1, and without finite limits it is 0. Without the flag, even a loopback-only
  // process records 1.
  const std::uint64_t tier = std::min<std::uint64_t>(flag_num(flags, "isolation-tier", 1), observed_tier());
  // Covers everything from entry up to here; stamping and writing the documents are not in the
  // figure.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  outcome.accounting.emplace_back("source_bytes", profile.max_source_bytes);
  outcome.accounting.emplace_back("logical_output_bytes", *declared);
  outcome.accounting.emplace_back("golden_cases", *golden);
  outcome.accounting.emplace_back("isolation_tier", tier);
  outcome.accounting.emplace_back("peak_rss_kb", rss_kb("VmHWM"));
  outcome.accounting.emplace_back(
      "elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  outcome.accounting.emplace_back("converter_validated_on_real_bytes", converter.validated_on_real_bytes ? 1 : 0);
  // Pairs sort by name and then by value, which mixes the rows added here with those the execution
  // left. It must be done before stamping, which reads the outcome through a pointer.
  std::stable_sort(outcome.accounting.begin(), outcome.accounting.end());

  std::string verdict = "pass";
  // A failing suite has already ended the run, so only the count is left to judge: any case at all
  // is a pass, and none is "absent" unless the converter's movement is Identity, which passes
  // without cases.
  if (*golden == 0 && converter.movement != convert::Movement::Identity) verdict = "absent";

  morvelin_core::ingest::stamp::StampInputs in;
  in.evidence = morvelin_core::ingest::ApprovedProducer{build, recipe};
  in.subject = subject;
  in.profile = profile;
  in.presented_profile = profile_ref;
  in.outcome = &outcome;
  in.golden = verdict;
  in.signer = std::string(kSigner);
  // A development receipt carries no signature: it names the worker that
  // minted it.
  in.signature = fmt::format("{}{}", kWorkerIdentity, morvelin_core::kVersion);
  in.registered = platform;
  in.isolation_tier = tier;
  // The inputs are moved away, but subject and profile were copied into them, so both can still be
  // used for the session record and the documents.
  auto minted = morvelin_core::ingest::stamp::stamp(st, std::move(in));
  if (!minted) return refused(minted.error());
  const ids::ObjectRef stamp_ref = minted->stamp.object_ref();
  const ids::ObjectRef receipt_ref = minted->receipt.object_ref();

  transaction::IngestSession record = opened_root.record;
  // The record names the recipe too: the receipt's evidence arm needs it
  // resident, and once this writer is gone (a catalog rebuild loses the
  // operation's holds) only what the record names keeps it from collection.
  record.candidates = {outcome.header_ref, outcome.manifest_ref, subject.object_ref(), stamp_ref, receipt_ref, recipe};
  // Written only once the stamp and receipt exist, replacing the whole candidates list of the
  // opened record. The documents follow, so a failure among them leaves a record that already
  // names every object.
  if (auto written = transaction::write_session(st.root(), record); !written) return refused(written.error());

  const std::filesystem::path dir = transaction::candidate_dir(st.root(), session);
  const std::pair<std::string_view, std::string> documents[] = {
      {"receipt.json", minted->receipt.canonical_bytes()},
      {"stamp.json", minted->stamp.canonical_bytes()},
      {"subject.json", subject.canonical_bytes()},
      {"profile.json", profile.canonical_bytes()},
  };
  for (const auto& [name, bytes] : documents)
    if (!write_document(dir, name, bytes, morvelin_core::owned::of(st.root())))
      return refused({Code::IO_FAILED, fmt::format("write {}: {}", name, os_error(errno))});

  // None of these lines has the progress form, so under supervise() they are echoed and count
  // towards its output cap.
  for (const auto& [name, value] : minted->receipt.observations) fmt::print("  {:<36} {}\n", name, value);
  fmt::print("candidate    header {}\n", outcome.header_ref.id());
  fmt::print("candidate    manifest {}\n", outcome.manifest_ref.id());
  fmt::print("stamp        {}\n", stamp_ref.id());
  fmt::print("  tensor schema {}\n", minted->stamp.tensor_schema_digest);
  fmt::print("  candidates {}\n", minted->stamp.candidate_set);
  fmt::print("  golden     {}\n", minted->stamp.golden);
  fmt::print("receipt      {}\n", receipt_ref.id());
  fmt::print("candidate    {} is resumable until explicit reap \u2014 NOT a checkpoint until `qor ingest install`\n",
             session);
  return 0;
}

}  // namespace qor::ingest
