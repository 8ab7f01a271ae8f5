// qor's install, reap and sessions words over ingest candidates.
#include "qor/convert/candidates.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/checkpoint/checkpoint.hpp"
#include "core/format/repository_name.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/candidate/documents.hpp"
#include "core/ingest/candidate/install.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/store.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace mi = morvelin_core::ingest;
namespace transaction = morvelin_core::ingest::transaction;
using morvelin_core::store::Store;

// The largest candidate document: the subject's cap, the largest of the four.
constexpr std::size_t kDocumentCap = mi::IngestSubject::kByteCap;

}  // namespace

// Works in two steps because O_NOFOLLOW guards just the last component of a path: the directory is
// opened first, then the document relative to that descriptor, so both names are covered and both
// reads come from the same directory. Every failure gives the same nullopt, so a caller can say
// that a document is not there to read but not why.
std::optional<std::string> read_candidate_document(const std::string& root, const std::string& session,
                                                   std::string_view file) {
  namespace sys = morvelin_core::sys;
  // A link planted as the candidate directory or one of its documents
  // would make install publish, and restamp judge, bytes from elsewhere.
  const sys::Fd dir = sys::open(transaction::candidate_dir(root, session), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.valid()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  const sys::Fd fd = sys::open_at(dir.get(), std::string(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  std::string bytes;
  // One byte past the cap: the parser refuses the size without the rest
  // being read.
  if (!fd.valid() || !sys::read_to_end(fd.get(), bytes, kDocumentCap + 1)) return std::nullopt;
  return bytes;
}

// Everything is read, parsed and loaded into locals before transaction::install is called, so a
// refusal up to there comes before the repository is asked to change. The order matters: the
// receipt names the manifest and header to load, the loaded manifest is needed to resume the
// operation, and only then are the parts moved into the request.
int cmd_install(const std::string& root, const std::string& session, const std::string& org, const std::string& name,
                const std::string& version, const std::string& lane, const Flags& flags) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  if (auto named = transaction::check_name(session); !named) return bail(named.error());

  // The two arrays run in parallel: texts[i] holds the content of files[i], and the parsers below
  // pick their text by that index. Reordering the names means renumbering the parse calls.
  std::optional<std::string> texts[4];
  const std::string_view files[4] = {"receipt.json", "subject.json", "stamp.json", "profile.json"};
  for (std::size_t i = 0; i < 4; ++i) {
    // The first document that cannot be read ends the word, so a candidate with three of its four
    // documents is refused like one that does not exist.
    texts[i] = read_candidate_document(root, session, files[i]);
    if (!texts[i])
      return bail({err::Code::ROOT_ABSENT,
                   fmt::format("no candidate {} \u2014 reaped, never created, or already installed", err::quote(session))});
  }
  auto receipt = mi::IngestVerificationReceipt::parse(*texts[0]);
  if (!receipt) return bail(receipt.error());
  auto subject = mi::IngestSubject::parse(*texts[1]);
  if (!subject) return bail(subject.error());
  auto stamp = mi::stamp::Stamp::parse(*texts[2]);
  if (!stamp) return bail(stamp.error());
  // Parsed only so that a damaged candidate is refused whole.
  if (auto profile = mi::IngestProfile::parse(*texts[3]); !profile) return bail(profile.error());

  // The refs come from the parsed receipt, not from the command line: the operator names a
  // session, and the receipt decides which manifest and header are published.
  auto manifest = morvelin_core::checkpoint::load_manifest(*store, receipt->manifest);
  if (!manifest) return bail(manifest.error());
  auto header = morvelin_core::checkpoint::load_header(*store, receipt->header);
  if (!header) return bail(header.error());
  auto repo = morvelin_core::repository::RepositoryName::make(org, name);
  if (!repo) return bail(repo.error());
  // Held until the word returns: the candidate's objects stay held while
  // the repository changes.
  auto guard = transaction::resume_operation(*store, session, receipt->manifest, *manifest);
  if (!guard) return bail(guard.error());

  // Taken before the request is built, because the receipt is moved into it and could no longer be
  // hashed for the last line printed.
  const ids::ObjectRef receipt_ref = receipt->object_ref();
  // Filled by position, so the order here must follow the fields of InstallRequest. After this
  // line repo, receipt, subject, manifest, header and stamp are moved from; the output below uses
  // the caller's org and name instead.
  transaction::InstallRequest request{std::move(*repo),     session,           std::move(*receipt),
                                      std::move(*subject),  std::move(*manifest), std::move(*header),
                                      std::move(*stamp),    version,           lane,
                                      flag(flags, "observed"), {}};
  auto installed = transaction::install(*store, request);
  if (!installed) return bail(installed.error());
  fmt::print("installed    {} as {}/{} {} {}\n", *installed, org, name, version, lane);
  fmt::print("             from receipt {}\n", receipt_ref.id());
  return 0;
}

// Runs two sweeps, the candidates and then the leftover order files, and prints only when both
// have succeeded. A refusal from the second therefore shows no listing, although the first sweep
// has already run.
int cmd_reap(const std::string& root) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  auto reaped = transaction::reap(*store);
  if (!reaped) return bail(reaped.error());
  // What a killed `ingest run --source-plan` left beside its candidate.
  auto orders = store->reap_source_plan_orders();
  if (!orders) return bail(orders.error());
  // Names are whatever stands in the directory: kept on one line each.
  for (const std::string& name : reaped->reaped) fmt::print("reaped       {}\n", err::one_line(name));
  // A live candidate is no failure: it is listed and the word still returns 0, as it does for
  // names left untouched.
  for (const std::string& name : reaped->live)
    fmt::print("live         {} (its writer is alive \u2014 left as it is)\n", err::one_line(name));
  for (const std::string& name : reaped->left)
    fmt::print("left         {} (not a candidate of a dead ingest writer \u2014 untouched)\n", err::one_line(name));
  for (const std::string& name : *orders)
    fmt::print("removed      tmp/{} (the order file of a source-plan run that is gone)\n", err::one_line(name));
  // The installed manifests are counted here, after both sweeps, so the number describes the store
  // as reaping left it.
  fmt::print("{} reaped, {} live, {} released manifests (unchanged by reaping)\n", reaped->reaped.size(),
             reaped->live.size(), transaction::installed(*store).size());
  return 0;
}

// Both lists are complete before the first line is printed, so a refusal never follows a partial
// listing. An empty store prints just the closing line, with zero for both counts.
int cmd_sessions(const std::string& root) {
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  const std::vector<std::string> released = transaction::installed(*store);
  const auto candidates = transaction::sessions(store->root());
  if (!candidates) return bail(candidates.error());
  for (const std::string& hex : released) fmt::print("manifest     sha256:{}\n", hex);
  for (const std::string& name : *candidates) fmt::print("candidate    {} (temporary \u2014 not a release)\n", name);
  fmt::print("{} released manifests, {} candidate sessions\n", released.size(), candidates->size());
  return 0;
}

// The number in each entry is how many operands follow the two words, and the lambda indexes
// exactly that many: install takes 6 and reads w[0] to w[5]. A new operand needs the count, the
// lambda and the usage text changed together. The reap and sessions lambdas leave their flags
// unnamed, so those words ignore any flag that reaches them.
Routes candidate_routes() {
  return {
      {{"ingest", "install"},
       6,
       [](Operands w, const Flags& f) { return cmd_install(w[0], w[1], w[2], w[3], w[4], w[5], f); },
       "ingest install <root> <session> <org> <name> <version> <lane>"},
      {{"ingest", "reap"}, 1, [](Operands w, const Flags&) { return cmd_reap(w[0]); }, "ingest reap <root>"},
      {{"ingest", "sessions"}, 1, [](Operands w, const Flags&) { return cmd_sessions(w[0]); },
       "ingest sessions <root>"},
      {{"ingest", "restamp"}, 2, [](Operands w, const Flags& f) { return cmd_restamp(w[0], w[1], f); },
       "ingest restamp <root> <session>"},
      {{"ingest", "reingest"}, 3, [](Operands w, const Flags& f) { return cmd_reingest(w[0], w[1], w[2], f); },
       "ingest reingest <root> <header> <target>"},
  };
}

}  // namespace qor::ingest
