/*
 * Carries out the command words that move objects between a local store, remote URLs and standard
 * input, and reports what happened. The routes table leads to handlers that turn operands and
 * flags into values, each helper yielding either its value or an exit status whose message is
 * already printed. Single objects go through a plan or staging grant and fetch_one; whole models
 * go through pull_with_budget, whose callbacks count progress under a mutex. Plans written by one
 * word are read back by later ones, which share a size cap. Labelled result lines go to standard
 * output and progress events to standard error.
 */
#include "qor/fetch/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <optional>

#include "core/base/os/whole_file.hpp"
#include "core/base/values/stats.hpp"
#include "core/base/values/utf8.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/format/canon.hpp"
#include "core/format/manifest.hpp"
#include "core/repository/cache/backfills.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/repository/fetch/staging.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/engine/engine.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/hub/push.hpp"
#include "core/transport/objects/ranged.hpp"
#include "qor/flags.hpp"

namespace qor::fetch {

namespace {

namespace err = morvelin_core::err;
namespace ids = morvelin_core::ids;
namespace store = morvelin_core::store;
namespace transport = morvelin_core::transport;
namespace plan = morvelin_core::fetch;
using err::Code;

// Bytes in one MiB; fetch_one also uses it to turn --part-mib into bytes.
constexpr std::uint64_t kMiB = 1'048'576;
// Default for --progress-bytes: 64 * 1,048,576 = 67,108,864 bytes between two progress lines of a
// ranged fetch.
constexpr std::uint64_t kProgressStep = 64 * kMiB;
// The longest quiet spell between progress lines while callbacks keep arriving. PullProgress and
// Reporter both use it, and both test it only when a callback runs, so a stalled transfer prints
// nothing.
constexpr auto kSayEvery = std::chrono::seconds(5);

// Returns a view into the argument, so the text behind it must outlive the result. For "  ab \n"
// the first kept index is 2 and the last is 3, giving substr(2, 2). Blank or empty text returns
// early, because substr at npos would throw.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// A file read whole under `cap`, or its refusal printed (status 1): IO_FAILED
// "read {path}: {error}", SIZE_CAP "read {path}: {n} bytes exceeds cap {cap}".
std::variant<std::string, int> rd(const std::string& path, std::size_t cap) {
  // The text comes back in the string alternative; an int alternative means the refusal is already
  // reported and the caller just returns it.
  auto bytes = morvelin_core::sys::read_file(path, cap);
  if (!bytes) return bail(bytes.error());
  return std::move(*bytes);
}

// One line of standard input, trimmed: a URL, which is never longer than a
// grant. SOURCE_NOT_ALLOWED when it cannot be read; SIZE_CAP "read standard
// input: ..." for a longer line, read no further.
err::Result<std::string> stdin_line() {
  // The size cap of a grant bounds the line, so endless input without a newline cannot grow the
  // string past it.
  constexpr std::size_t kCap = transport::push::UploadGrant::kByteCap;
  std::string line;
  std::byte c;
  for (;;) {
    // Reading a single byte at a time leaves whatever follows the newline unread in standard
    // input.
    const ssize_t n = morvelin_core::sys::read_retrying(STDIN_FILENO, std::span(&c, 1));
    if (n < 0) return err::refuse(Code::SOURCE_NOT_ALLOWED, "could not read the URL from stdin");
    // End of input closes the line just as a newline does, so empty input gives an empty string
    // and no refusal here.
    if (n == 0 || c == std::byte{'\n'}) break;
    // Tested before the push: a line of exactly kCap bytes is accepted, and the next byte, the one
    // numbered kCap + 1, is what refuses it.
    if (line.size() == kCap) return std::unexpected(err::over_cap(kCap + 1, kCap, "read standard input"));
    line.push_back(static_cast<char>(c));
  }
  // Copied into a new string because trim returns a view into the local line, which ends with this
  // function.
  return std::string(trim(line));
}

// Pads the label to 13 columns so that values line up. An empty label gives 13 spaces, which
// report_plan uses to indent its presence lines under the entry above.
void out_line(std::string_view label, std::string_view value) { fmt::print("{:<13}{}\n", label, value); }

// A word whose first operand is a store root: the handler runs on the
// opened store, or the refusal of its opening is the word's line (status 1).
template <int (*Handler)(store::Store&, Operands, const Flags&)>
int on_store(Operands w, const Flags& flags) {
  // The store lives in this frame for the whole handler call. Taking the handler as a template
  // argument makes each instantiation a plain function with the signature the routes table wants.
  auto s = store::Store::open(w[0]);
  if (!s) return bail(s.error());
  return Handler(*s, w, flags);
}

// Standard input as a byte reader for an admission.
struct StdinReader {
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    // A result of 0 means end of input. The buffer may be filled only in part, so the count
    // returned is what the consumer must go by.
    const ssize_t n = morvelin_core::sys::read_retrying(STDIN_FILENO, buf);
    if (n < 0) return err::refusef(Code::IO_FAILED, "read stdin: {}", os_error(errno));
    return static_cast<std::size_t>(n);
  }
};

// One object through a ranged fetch with the flags' lanes, part size,
// deadline and --progress reporter (its last line announces the object).
err::Result<transport::pull::Fetched> fetch_one(const store::Store& s, const plan::DeliveryGrant& grant,
                                                const std::string& url,
                                                const transport::policy::SourcePolicy& policy, const Flags& flags) {
  // The ledger, the anonymous credential and the deadline belong to this one fetch; nothing
  // carries over from an earlier call.
  const transport::ledger::Ledger ledger;
  std::optional<Reporter> reporter;
  // The reporter exists only with --progress; otherwise fetch_ranged gets a null pointer.
  if (flag_on(flags, "progress")) reporter.emplace(flag_num(flags, "progress-bytes", kProgressStep));
  const transport::ledger::Deadline deadline = deadline_of(flags);
  const transport::hub::Anonymous anonymous;
  const transport::pull::Road road{policy, anonymous, deadline, ledger};
  std::uint64_t part;
  // A product past 64 bits becomes the largest part size instead of wrapping to a small one. The
  // default 64 gives 67,108,864 bytes; 2^44 MiB would be 2^64 bytes and so saturates.
  if (__builtin_mul_overflow(flag_num(flags, "part-mib", 64), kMiB, &part)) part = ~std::uint64_t{0};
  auto fetched = transport::ranged::fetch_ranged(s, grant, url, road, flag_num(flags, "streams", 1), part,
                                                 reporter ? &*reporter : nullptr);
  // A refused fetch gets no closing line, so a progress line with an object count of 1 appears
  // only after success.
  if (fetched && reporter) reporter->finish(fetched->bytes);
  return fetched;
}

// A plan's canonical bytes to --out, then its lines: the plan's id, the
// session, the manifest when it has one, held and wanted, and with --why
// every planned object's presence.
int report_plan(const store::Store& s, const plan::FetchPlan& planned, const Flags& flags) {
  // These bytes serve twice, as the contents of --out and as the input of the plan's id, so the
  // printed id is the digest of exactly what the file was given.
  const std::string canonical = planned.canonical_bytes();
  // Comes first so that a failed write ends the word before any result line claims a plan. Without
  // --out this returns 0 and the report follows all the same.
  if (const int written = emit_bytes(s, canonical, flags); written != 0) return written;
  // Both sums are taken before the first out_line, so a refusal from either one leaves no
  // half-printed report.
  auto held = planned.held_bytes();
  if (!held) return bail(held.error());
  auto wanted = planned.wanted_bytes();
  if (!wanted) return bail(wanted.error());
  out_line("plan", ids::ObjectRef::of(canonical).id());
  out_line("session", planned.session);
  if (planned.manifest) out_line("manifest", planned.manifest->id());
  out_line("held", fmt::format("{} object(s), {} B \u2014 NOT fetched", planned.held.size(), *held));
  out_line("wanted", fmt::format("{} object(s), {} B", planned.wanted.size(), *wanted));
  if (flag_on(flags, "why"))
    for (const auto& [object, presence] : planned.presences)
      out_line("", fmt::format("{} {}", plan::name(presence), object.id()));
  return 0;
}

// Plans a single object, skips the network when the store already holds it, and otherwise mints a
// grant from that plan and fetches under it.
int cmd_url(store::Store& s, Operands w, const Flags& flags) {
  auto url = url_of(w[1]);
  // The int alternative is an exit status whose message url_of has already printed. The same
  // pattern follows each variant-returning helper in these handlers.
  if (auto* st = std::get_if<int>(&url)) return *st;
  auto object = object_of("fetch url object", w[2], w[3]);
  if (auto* st = std::get_if<int>(&object)) return *st;
  const ids::ObjectRef& ref = std::get<ids::ObjectRef>(object);
  // Settled before the store is consulted, so a bad policy flag is refused even when the object
  // turns out to be held.
  auto policy = policy_of(flags);
  if (auto* st = std::get_if<int>(&policy)) return *st;
  const std::string session = flag(flags, "session").value_or("fetch-url");
  auto planned = plan::FetchPlan::of_objects(s, session, std::span(&ref, 1));
  if (!planned) return bail(planned.error());
  // The match is on the digest alone. A hit is a success with status 0 and a transfer of 0 B, so
  // rerunning the word after it has worked moves nothing.
  for (const ids::ObjectRef& held : planned->held)
    if (held.sha256 == ref.sha256) {
      out_line("held", ref.id());
      out_line("transferred", "0 B");
      return 0;
    }
  // The grant is minted from the plan, which ties the delivery to the digest and length given on
  // the command line.
  auto grant = plan::DeliveryGrant::mint(*planned, ref);
  if (!grant) return bail(grant.error());
  auto fetched = fetch_one(s, *grant, std::get<std::string>(url), std::get<transport::policy::SourcePolicy>(policy),
                           flags);
  if (!fetched) return bail(fetched.error());
  out_line("admitted", "sha256:" + fetched->admitted.sha256);
  out_line("transferred", fmt::format("{} B", fetched->bytes));
  return 0;
}

// The object references of the --refs JSON-lines file, sorted; the status
// to exit with when the flag is missing or the file unreadable or refused.
std::variant<std::vector<ids::ObjectRef>, int> refs_of(const Flags& flags) {
  // A missing flag is a usage error, told apart from a file that is there but refused, which goes
  // through bail.
  const std::optional<std::string> refs_path = flag(flags, "refs");
  if (!refs_path) return usage_line("--refs <jsonl> is required\n");
  // A list of a manifest's objects is no larger than a manifest.
  auto refs = plan::read_refs_jsonl(*refs_path);
  if (!refs) return bail(refs.error());
  return std::move(*refs);
}

// Builds a plan for a manifest and the objects listed in --refs, with the second operand as the
// session name. Nothing is downloaded; report_plan writes and prints the outcome.
int cmd_plan(store::Store& s, Operands w, const Flags& flags) {
  auto manifest_bytes = rd(w[2], plan::kManifestCap);
  if (auto* st = std::get_if<int>(&manifest_bytes)) return *st;
  const std::string& bytes = std::get<std::string>(manifest_bytes);
  // Parsed only to refuse a malformed manifest early; the parsed value is dropped.
  if (auto parsed = morvelin_core::manifest::Manifest::parse(bytes); !parsed) return bail(parsed.error());
  // The reference is computed over the raw bytes of the file and not over a rewritten form, so it
  // names the manifest exactly as supplied.
  const ids::ObjectRef manifest = ids::ObjectRef::of(bytes);
  auto refs = refs_of(flags);
  if (auto* st = std::get_if<int>(&refs)) return *st;
  auto planned = plan::FetchPlan::of(s, w[1], manifest, std::get<std::vector<ids::ObjectRef>>(refs));
  if (!planned) return bail(planned.error());
  return report_plan(s, *planned, flags);
}

// Streams one object from standard input into the store under a grant minted from a plan file,
// such as one written by the --out flag of a planning word.
int cmd_admit(store::Store& s, Operands w, const Flags& flags) {
  auto plan_bytes = rd(w[1], plan::kManifestCap);
  if (auto* st = std::get_if<int>(&plan_bytes)) return *st;
  auto planned = plan::FetchPlan::parse(std::get<std::string>(plan_bytes));
  if (!planned) return bail(planned.error());
  // A view into the operand, so dropping a leading "sha256:" copies nothing, and the bare and the
  // prefixed spelling name the same object.
  std::string_view digest = w[2];
  while (digest.starts_with("sha256:")) digest.remove_prefix(7);
  // Only a fallback. When the plan wants this digest, the loop below replaces the value with the
  // plan's own length, so --length cannot override the plan.
  std::uint64_t length = flag_num(flags, "length", 0);
  for (const ids::ObjectRef& o : planned->wanted)
    if (o.sha256 == digest) length = o.length;
  // Minted before standard input is touched: a refused grant consumes none of the stream.
  auto grant = plan::DeliveryGrant::mint(*planned, ids::ObjectRef{std::string(digest), length});
  if (!grant) return bail(grant.error());
  StdinReader reader;
  auto admitted = grant->admit(s, reader);
  if (!admitted) return bail(admitted.error());
  out_line("admitted", "sha256:" + admitted->sha256);
  out_line("length", fmt::format("{} B", admitted->length));
  out_line("key", grant->key());
  // Both outcomes are successes with status 0. The line only tells whether this process or a
  // concurrent one installed the object.
  out_line("writer", admitted->admitted ? "this process won the no-clobber admission"
                                        : "already installed by a concurrent puller; bytes verified either way");
  return 0;
}

// Uploads one stored object to a destination named by exactly one of three sources: a grant file,
// the QOR_PUSH_GRANT variable or --url.
int cmd_push(store::Store& s, Operands w, const Flags& flags) {
  auto digest = ids::hex64("push object", w[1]);
  if (!digest) return bail(digest.error());
  const std::optional<std::string> grant_file = flag(flags, "grant-file");
  const char* env = std::getenv("QOR_PUSH_GRANT");
  // A variable that is set but blank counts as absent, so exporting it empty does not clash with
  // --grant-file or --url.
  const bool env_given = env != nullptr && !trim(env).empty();
  const std::optional<std::string> url = flag(flags, "url");
  // Adds up the sources present. None gives 0 and, for instance, --url beside a set variable gives
  // 2; both end as usage errors rather than one source silently winning.
  if (int(grant_file.has_value()) + int(env_given) + int(url.has_value()) != 1)
    return usage_line("exactly one of --grant-file <path>, QOR_PUSH_GRANT, or --url <presigned|-> names the "
                      "destination\n");
  // A placeholder that lets the branches below assign one variable. The count check guarantees
  // that one branch runs, so each path either replaces it or returns.
  err::Result<transport::push::UploadGrant> grant = std::unexpected(err::Refusal{Code::IO_FAILED, ""});
  if (grant_file) {
    auto text = rd(*grant_file, transport::push::UploadGrant::kByteCap);
    if (auto* st = std::get_if<int>(&text)) return *st;
    grant = transport::push::UploadGrant::parse(std::get<std::string>(text));
  } else if (env_given) {
    // Reached only without a grant file. The last two branches may dereference url because the
    // count of 1 then leaves --url as the one source.
    grant = transport::push::UploadGrant::parse(env);
  } else if (*url == "-") {
    // With "-" the URL is read from standard input and so stays out of the argument list, which
    // other processes on the machine can usually read.
    auto line = stdin_line();
    if (!line) return bail(line.error());
    grant = transport::push::UploadGrant::to(*line);
  } else {
    grant = transport::push::UploadGrant::to(*url);
  }
  if (!grant) return bail(grant.error());
  auto policy = policy_of(flags);
  if (auto* st = std::get_if<int>(&policy)) return *st;
  const transport::ledger::Ledger ledger;
  const transport::hub::Anonymous anonymous;
  auto pushed = transport::push::push_object(s, *digest, flag_on(flags, "manifest"), *grant,
                                             std::get<transport::policy::SourcePolicy>(policy), anonymous,
                                             flag(flags, "content-type").value_or(""), deadline_of(flags), ledger);
  if (!pushed) return bail(pushed.error());
  out_line("pushed", pushed->object.id());
  out_line("status", fmt::format("HTTP {}", pushed->http_status));
  // An object the destination already had is still a success; the suffix explains why fewer bytes
  // than its length may have been sent.
  out_line("sent", fmt::format("{} B{}", pushed->transferred,
                               pushed->held ? " (the immutable key already held these exact bytes)" : ""));
  return 0;
}

// One event line on standard error; a failed write loses only the line.
void say(const std::string& line) { (void)morvelin_core::sys::write_all(STDERR_FILENO, line + "\n"); }

// The progress counters of one pull word, shared by the engine's
// callbacks (the plan on the pulling thread, landed objects on workers).
struct PullProgress {
  // Held while a line is written as well as while counters change, so lines come out in the order
  // of the counts they show.
  std::mutex mutex;
  // Everything below is guarded by mutex.
  std::uint64_t total_bytes = 0;
  // Assigned from the plan, like total_bytes and wanted_objects, while the origin and cache
  // counters below are added to as objects land.
  std::uint64_t held_bytes = 0;
  std::uint64_t wanted_objects = 0;
  std::uint64_t origin_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t origin_objects = 0;
  std::uint64_t cache_objects = 0;
  // Empty until the first line is printed, which makes an object landing before any line print at
  // once instead of waiting out the interval.
  std::optional<std::chrono::steady_clock::time_point> last_printed;
  std::chrono::steady_clock::duration interval = kSayEvery;

  // The caller must already hold mutex. It is not locked here because std::mutex is not recursive
  // and the callbacks call this with the lock taken.
  void print_locked() {
    last_printed = std::chrono::steady_clock::now();
    say(fmt::format(R"({{"event":"pull.progress","total_bytes":{},"held_bytes":{},"wanted_objects":{},)"
                    R"("origin_bytes":{},"cache_bytes":{},"origin_objects":{},"cache_objects":{}}})",
                    total_bytes, held_bytes, wanted_objects, origin_bytes, cache_bytes, origin_objects,
                    cache_objects));
  }
};

// Nanoseconds to seconds for the event fields: 1,500,000,000 becomes 1.5.
double seconds_of(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// A level's rate as a whole number of bytes per second, halves away from
// zero; nothing below 0, nothing past the 64-bit range.
std::uint64_t whole_rate(double rate) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // becomes 0.
  if (!(rate > 0)) return 0;
  const double r = std::round(rate);
  // The literal rounds to 2^64 as a double. Values from there up must be caught before the cast,
  // since converting an out-of-range double to an integer is undefined. Below it, 2.5 rounds to 3
  // and is cast normally.
  if (r >= 18446744073709551615.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(r);
}

// Produces the inside of a JSON array: levels 16 and 32 at rates 1000 and 2500.4 give
// "[16,1000],[32,2500]". The caller's format string supplies the outer brackets, so an empty list
// still prints as a valid [].
std::string levels_text(const std::vector<transport::pace::Level>& levels) {
  std::string out;
  for (const auto& l : levels) {
    if (!out.empty()) out += ',';
    out += fmt::format("[{},{}]", l.level, whole_rate(l.rate));
  }
  return out;
}

// The second words of the longer fetch routes. A new "fetch <word>" route needs its word added
// here, or a call to it with too few operands could be taken for a pull.
const std::array<std::string_view, 6> kNotARef = {"plan", "plan-objects", "admit", "complete", "url", "bounded"};

}  // namespace

// Returns the text as a complete JSON string, quotes included, so callers put it into an event
// without adding their own. Invalid UTF-8 is repaired first, which keeps the whole line valid
// text.
std::string event_text(std::string_view text) {
  const std::string valid = err::lossy(text);
  std::string out = "\"";
  for (const char c : valid) {
    // Goes through unsigned char because plain char may be signed: a UTF-8 byte such as 0xc3 would
    // then be negative and pass the test for control characters.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The shared body of the plain and the bounded pull. The allowance is a pair of limits, bytes
// first and objects second; nullopt means no budget. Returns the exit status, with failures
// already reported.
int pull_with_budget(const std::string& root, const std::string& ref, const Flags& flags,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> allowance) {
  namespace stats = morvelin_core::stats;
  // Taken before the store is opened, so recovery work counted during the opening falls into the
  // differences reported at the end.
  const stats::Snapshot before = stats::snapshot();
  auto opened = store::Store::open(root);
  if (!opened) return bail(opened.error());
  const store::Store& s = *opened;
  const std::optional<std::string> hub = flag(flags, "hub");
  if (!hub) return usage_line("--hub <base-url> is required\n");
  auto host = transport::policy::base_host(*hub);
  if (!host) return bail(host.error());
  // The credential is scoped to the hub's own host, the one entry in this list.
  auto credential = credential_of(flags, {*host});
  if (auto* st = std::get_if<int>(&credential)) return *st;
  auto policy = policy_of(flags);
  if (auto* st = std::get_if<int>(&policy)) return *st;

  // Declared before the request because both callbacks capture it by reference; it has to outlive
  // the pull.
  PullProgress progress;
  transport::pull::PullRequest request{
      .store = s,
      .hub = *hub,
      .refspec = ref,
      .lane = flag(flags, "lane").value_or(""),
      .credential = std::get<transport::hub::ScopedHeaders>(credential),
      .policy = std::get<transport::policy::SourcePolicy>(policy),
      .session = flag(flags, "session").value_or(""),
      .allowance = allowance,
      .deadline = deadline_of(flags),
      .cancellation = nullptr,
      .streams = flag_num(flags, "streams", 128),
      .streams_start = flag_num(flags, "streams-start", 16),
      .sample_seconds = 5.0,
      .on_plan = {},
      .on_object = {},
      .closure = std::nullopt,
  };
  // Records what the plan found and prints at once, so a reader learns the totals before any
  // object lands. A sum that is refused shows as 18446744073709551615 and does not stop the pull.
  request.on_plan = [&progress](const plan::FetchPlan& p) {
    std::lock_guard lock(progress.mutex);
    progress.total_bytes = p.declared_bytes().value_or(~std::uint64_t{0});
    progress.held_bytes = p.held_bytes().value_or(~std::uint64_t{0});
    progress.wanted_objects = p.wanted.size();
    progress.print_locked();
  };
  // Runs on worker threads as objects land, so the counts and the decision to print are made under
  // one lock. Bytes from the mounted cache are kept apart from bytes that came from the origin.
  request.on_object = [&progress](const ids::ObjectRef&, std::uint64_t length, transport::pull::ObjectSource source) {
    std::lock_guard lock(progress.mutex);
    if (source == transport::pull::ObjectSource::Cache) {
      progress.cache_bytes += length;
      progress.cache_objects += 1;
    } else {
      progress.origin_bytes += length;
      progress.origin_objects += 1;
    }
    const auto now = std::chrono::steady_clock::now();
    // Prints at most one line per interval however many objects land; with 5 seconds, a thousand
    // small objects in one second add at most one line.
    if (!progress.last_printed || now - *progress.last_printed >= progress.interval) progress.print_locked();
  };
  const auto started = std::chrono::steady_clock::now();
  auto pulled = transport::pull::pull(request);
  if (!pulled) return bail(pulled.error());
  const transport::pull::PullReport& r = *pulled;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Snapshot and elapsed time are both taken before the backfills are finished, so waiting for
  // those does not count towards the pull's figures.
  const stats::Snapshot after = stats::snapshot();
  {
    // Prints the closing totals regardless of the interval; objects that landed since the last
    // timed line would otherwise go unreported. The lock is taken because print_locked requires
    // it.
    std::lock_guard lock(progress.mutex);
    progress.print_locked();
  }
  // Replication to the cache is optional: when it falls short a note is printed and the status
  // stays 0. It is finished before the next event reads the number of bytes written to the cache.
  if (!morvelin_core::repo_cache::finish_optional_backfills())
    say("repo cache replication incomplete; local fetch remains complete");
  say(fmt::format(R"({{"event":"pull.cache","model":{},"manifest":{},"scope":{},"cache_written_bytes":{},)"
                  R"("cache_bytes":{},"total_bytes":{}}})",
                  event_text(r.model), event_text(r.manifest), event_text(r.scope), r.backfill.bytes(),
                  r.bytes_cached, r.bytes_total));
  // Admission and recovery figures are differences between the two snapshots, while streams,
  // levels, backoffs and durability come from the pull's own report.
  say(fmt::format(
      R"({{"event":"pull.streams","model":{},"seconds":{:.3f},"bytes_moved":{},"streams":{},"levels":[{}],)"
      R"("backoffs":{},"admission":{{"objects":{},"batches":{},"seconds":{:.3f}}},)"
      R"("durability":{{"class":"{}","filesystem":{},"syncs":{},"sync_seconds":{:.3f},)"
      R"("recovery":{{"rehashed":{},"removed":{},"seconds":{:.3f}}}}}}})",
      event_text(r.model), seconds, r.bytes_moved, r.streams, levels_text(r.pace_levels), r.backoffs,
      after.admitted_objects - before.admitted_objects, after.admission_batches - before.admission_batches,
      seconds_of(after.admission_nanos - before.admission_nanos),
      morvelin_core::disk::as_str(r.durability.fs_class), event_text(r.durability.filesystem), r.durability.syncs,
      r.durability.sync_seconds, after.recovery_rehashed - before.recovery_rehashed,
      after.recovery_removed - before.recovery_removed, seconds_of(after.recovery_nanos - before.recovery_nanos)));
  // The readable summary goes to standard output only after the pull has succeeded; the events
  // above went to standard error, so the two streams can be consumed separately.
  out_line("model", fmt::format("{}@{} lane {}", r.model, r.release, r.lane));
  out_line("manifest", r.manifest);
  out_line("held", fmt::format("{} object(s), {} B \u2014 NOT fetched", r.held, r.bytes_held));
  out_line("cached",
           fmt::format("{} object(s), {} B \u2014 from the mounted cache, NOT the origin", r.cached, r.bytes_cached));
  out_line("fetched", fmt::format("{} object(s), {} B, {} stream(s)", r.fetched, r.bytes_moved, r.streams));
  out_line("complete", "every declared object verifiably local");
  return 0;
}

namespace {

// The unbounded pull. Only the exact words are turned away, so a store directory that is really
// called "plan" can still be given as "./plan".
int cmd_pull(Operands w, const Flags& flags) {
  // "fetch plan x" is a fetch word given too few operands, not a pull of
  // model "x" into a store called "plan": no command matches it.
  if (std::find(kNotARef.begin(), kNotARef.end(), w[0]) != kNotARef.end()) return usage();
  return pull_with_budget(w[0], w[1], flags, std::nullopt);
}

// An unsigned count: an optional "+", then digits, within 64 bits.
std::optional<std::uint64_t> strict_count(std::string_view text) {
  // Only one sign is removed, so "++5" still holds a "+" and fails the digit test, as does any
  // "-". The sign has to go because from_chars does not accept it.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  // Digits alone do not prove the value fits: 18446744073709551616 passes the test above and is
  // refused here as out of range.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Reads both limits strictly before any other work, so a mistyped budget ends as a usage error
// instead of an unlimited or wrongly limited pull.
int cmd_bounded_pull(Operands w, const Flags& flags) {
  std::optional<std::uint64_t> limits[2];
  const std::string_view names[2] = {"max-download-bytes", "max-download-objects"};
  for (int k = 0; k < 2; ++k) {
    const std::vector<std::string> all = flag_all(flags, names[k]);
    // A flag given twice leaves its limit empty, just like a missing or malformed one, so two
    // conflicting budgets are refused and neither is picked.
    if (all.size() == 1) limits[k] = strict_count(all[0]);
  }
  if (!limits[0] || !limits[1])
    return usage_line("bounded fetch requires one unsigned --max-download-bytes and --max-download-objects\n");
  // The order matters: index 0 holds the bytes and index 1 the objects, as pull_with_budget passes
  // them on.
  return pull_with_budget(w[0], w[1], flags, std::make_pair(*limits[0], *limits[1]));
}

// Checks a saved plan against the store and downloads nothing. The "complete" and "resident" lines
// are printed only once planned->complete has accepted.
int cmd_complete(store::Store& s, Operands w, const Flags&) {
  auto bytes = rd(w[1], plan::kManifestCap);
  if (auto* st = std::get_if<int>(&bytes)) return *st;
  auto planned = plan::FetchPlan::parse(std::get<std::string>(bytes));
  if (!planned) return bail(planned.error());
  if (auto done = planned->complete(s); !done) return bail(done.error());
  auto declared = planned->declared_bytes();
  if (!declared) return bail(declared.error());
  // Held and wanted together make up the plan: 3 held and 2 wanted objects report 5, wherever each
  // one came from.
  const std::size_t count = planned->held.size() + planned->wanted.size();
  if (planned->manifest)
    out_line("complete", planned->manifest->id());
  else
    out_line("complete", fmt::format("{} object(s), no manifest anchor", count));
  out_line("resident", fmt::format("{} object(s), {} B, every one verifiably local", count, *declared));
  return 0;
}

// The counterpart of cmd_plan for a bare list of objects. With no manifest to anchor it,
// report_plan leaves out the manifest line unless the plan carries one.
int cmd_plan_objects(store::Store& s, Operands w, const Flags& flags) {
  auto refs = refs_of(flags);
  if (auto* st = std::get_if<int>(&refs)) return *st;
  auto planned = plan::FetchPlan::of_objects(s, w[1], std::get<std::vector<ids::ObjectRef>>(refs));
  if (!planned) return bail(planned.error());
  return report_plan(s, *planned, flags);
}

// Fetches one object into the staging area without a plan. An object already staged is answered
// with its path and no transfer, so the word can be repeated.
int cmd_staging_fetch(store::Store& s, Operands w, const Flags& flags) {
  auto url = url_of(w[1]);
  if (auto* st = std::get_if<int>(&url)) return *st;
  auto object = object_of("staging fetch object", w[2], w[3]);
  if (auto* st = std::get_if<int>(&object)) return *st;
  const ids::ObjectRef& ref = std::get<ids::ObjectRef>(object);
  auto present = morvelin_core::staging::staged(s, ref);
  if (!present) return bail(present.error());
  // Two layers are tested in turn: the result above says whether the lookup worked, and the
  // optional inside it says whether the object is there.
  if (*present) {
    out_line("present", ref.id());
    out_line("path", (*present)->string());
    out_line("transferred", "0 B");
    return 0;
  }
  // A staging grant is made straight from the reference, which is why no plan is built as in
  // cmd_url.
  auto grant = plan::DeliveryGrant::stage(flag(flags, "session").value_or("staging"), ref);
  if (!grant) return bail(grant.error());
  auto policy = policy_of(flags);
  if (auto* st = std::get_if<int>(&policy)) return *st;
  auto fetched = fetch_one(s, *grant, std::get<std::string>(url), std::get<transport::policy::SourcePolicy>(policy),
                           flags);
  if (!fetched) return bail(fetched.error());
  // The path is asked for after the fetch has succeeded, so the lines below describe a finished
  // transfer.
  auto path = morvelin_core::staging::path(s, ref.sha256);
  if (!path) return bail(path.error());
  out_line("staged", ref.id());
  out_line("path", path->string());
  out_line("transferred", fmt::format("{} B", fetched->bytes));
  return 0;
}

// Each staged carrier's line, then their count and summed length (which
// saturates rather than wraps: it is a report, not an account).
int cmd_staging_list(store::Store& s, Operands, const Flags&) {
  auto listed = morvelin_core::staging::list(s);
  if (!listed) return bail(listed.error());
  std::uint64_t total = 0;
  for (const ids::ObjectRef& ref : *listed) {
    // On overflow the builtin leaves the wrapped sum in total, which is replaced at once. From the
    // maximum, any further nonzero length overflows again, so the total stays there.
    if (__builtin_add_overflow(total, ref.length, &total)) total = ~std::uint64_t{0};
    // Lines are printed as they are made: a refusal part-way leaves the earlier ones on standard
    // output and no closing count.
    auto line = morvelin_core::staging::line(s, ref);
    if (!line) return bail(line.error());
    fmt::print("{}\n", *line);
  }
  out_line("staged", fmt::format("{} carrier(s), {} B", listed->size(), total));
  return 0;
}

// Reports staged files and leftover temporaries separately; the reclaimed bytes are those of the
// staged files.
int cmd_staging_clear(store::Store& s, Operands, const Flags&) {
  auto cleared = morvelin_core::staging::clear(s);
  if (!cleared) return bail(cleared.error());
  out_line("cleared", fmt::format("{} carrier(s)", cleared->staged_files));
  out_line("reclaimed", fmt::format("{} B", cleared->staged_bytes));
  out_line("temps", fmt::format("{} orphan(s)", cleared->temps));
  return 0;
}

int cmd_staging_drop(store::Store& s, Operands w, const Flags&) {
  auto digest = ids::hex64("staging drop object", w[1]);
  if (!digest) return bail(digest.error());
  auto removed = morvelin_core::staging::remove(s, *digest);
  if (!removed) return bail(removed.error());
  // An object that was not staged is reported as absent but still ends with status 0, so dropping
  // the same digest twice is no error.
  out_line(*removed ? "dropped" : "absent", "sha256:" + *digest);
  return 0;
}

// The id-and-length pair of the page document: a reference written as
// ["sha256:<hex>", length], so a reader need not tell it from an entry.
morvelin_core::canon::Value ref_pair(const ids::ObjectRef& ref) {
  namespace canon = morvelin_core::canon;
  // Both parts come from one reference, so the length always belongs to the id beside it.
  return canon::Value::arr({canon::Value::str(ref.id()), canon::Value::integer(static_cast<std::int64_t>(ref.length))});
}

// Prints one page of the objects behind a checkpoint link as a single JSON document. A reader
// pages through a link with --offset and can move to an earlier link by using "previous" as the
// next head.
int cmd_checkpoint_page(store::Store& s, Operands w, const Flags& flags) {
  namespace canon = morvelin_core::canon;
  namespace durability = morvelin_core::durability;
  std::string_view digest = w[1];
  while (digest.starts_with("sha256:")) digest.remove_prefix(7);
  auto object = object_of("checkpoint head", digest, w[2]);
  if (auto* st = std::get_if<int>(&object)) return *st;
  // Without flags the window starts at the first object and spans durability::kPage entries.
  const std::uint64_t offset = flag_num(flags, "offset", 0);
  auto window = durability::local_window(s, std::get<ids::ObjectRef>(object), offset,
                                         flag_num(flags, "limit", durability::kPage));
  if (!window) return bail(window.error());
  const durability::Link& link = window->link;
  canon::Value::Arr objects;
  objects.reserve(window->page.size());
  for (const auto& [ref, kind] : window->page)
    objects.push_back(canon::Value::obj({
        {"kind", canon::Value::str(kind == durability::CacheKind::Blob ? "blob" : "manifest")},
        {"length", canon::Value::integer(static_cast<std::int64_t>(ref.length))},
        {"object_id", canon::Value::str(ref.id())},
    }));
  // The fields are pushed in alphabetical order, as are those of each object entry above.
  std::vector<canon::Pair> page;
  page.push_back({"bytes", canon::Value::integer(static_cast<std::int64_t>(link.bytes))});
  page.push_back({"index", canon::Value::integer(static_cast<std::int64_t>(link.index))});
  // Present only while more objects remain. A reader passes it back as --offset and stops when the
  // field is missing, so a full last page is not mistaken for an unfinished one.
  if (window->more) page.push_back({"next_offset", canon::Value::integer(static_cast<std::int64_t>(window->next))});
  page.push_back({"objects", canon::Value::arr(std::move(objects))});
  page.push_back({"operation", canon::Value::str(link.operation)});
  page.push_back({"plan_digest", canon::Value::str(link.plan)});
  // Absent on a link without a predecessor, which is how a reader knows the chain has ended.
  if (link.prev) page.push_back({"previous", ref_pair(*link.prev)});
  if (link.progress) page.push_back({"progress", ref_pair(*link.progress)});
  return write_cli(canon::write(canon::Value::obj(std::move(page))) + "\n", {});
}

}  // namespace

// The command-line form of source_policy: a refusal is printed as a usage error and its status
// returned in place of the policy.
std::variant<transport::policy::SourcePolicy, int> policy_of(const Flags& flags) {
  auto policy = source_policy(flags);
  if (!policy) return usage_line(policy.error().detail + "\n");
  return std::move(*policy);
}

// Builds the policy without printing anything, so a caller such as cmd_ensure can put the refusal
// into its own event line.
err::Result<transport::policy::SourcePolicy> source_policy(const Flags& flags) {
  transport::policy::SourcePolicy p;
  if (auto hosts = flag(flags, "allow-hosts")) {
    std::string_view rest = *hosts;
    for (;;) {
      const std::size_t comma = rest.find(',');
      // When no comma is left, substr with npos takes the remainder and the loop ends after it.
      // For "x, ,y" the pieces are "x", a blank and "y", and only the two names are kept.
      const std::string_view piece = trim(rest.substr(0, comma));
      if (!piece.empty()) p.allowed_hosts.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  p.allow_local = MV_TRY(allow_local(flags));
  // Redirects are opt-in: without the flag the policy allows 0 hops.
  p.max_hops = flag_num32(flags, "max-redirects", 0);
  return p;
}

// Off when the flag is absent. Every occurrence is examined, so a bad value refuses the command
// line even when another occurrence says "1".
err::Result<bool> allow_local(const Flags& flags) {
  // "--allow-local 0" reading as "allow" would widen the policy against
  // what the operator wrote; only a bare flag, "1" or "true" turns it on.
  bool on = false;
  for (const std::string& v : flag_all(flags, "allow-local")) {
    if (v != "1" && v != "true")
      return err::refusef(Code::UNKNOWN_FIELD, "--allow-local takes no value, or 1 or true; not {}", err::quote(v));
    on = true;
  }
  return on;
}

// The bool alternative is the setting and the int alternative an exit status. Callers must ask by
// type, since a setting of false is not a failure.
std::variant<bool, int> allow_local_of(const Flags& flags) {
  auto on = allow_local(flags);
  if (!on) return usage_line(on.error().detail + "\n");
  return *on;
}

// Takes the credential from --credential-file or, without that flag, from QOR_CREDENTIAL, and
// scopes the resulting headers to the given hosts.
std::variant<transport::hub::ScopedHeaders, int> credential_of(const Flags& flags, std::vector<std::string> hosts) {
  std::string spec;
  if (const std::optional<std::string> file = flag(flags, "credential-file")) {
    auto bytes = morvelin_core::sys::read_file(*file, transport::hub::kCredentialCap);
    if (!bytes) return bail(bytes.error());
    // File contents must be UTF-8 or the word is refused; a variable that is not valid UTF-8 is
    // passed over as if it were unset.
    spec = std::move(*bytes);
    if (!morvelin_core::utf8::valid(spec))
      return bail(err::Refusal{Code::IO_FAILED, fmt::format("read {}: the file is not UTF-8 text", *file)});
  } else if (const char* env = std::getenv("QOR_CREDENTIAL"); env && morvelin_core::utf8::valid(env)) {
    spec = env;
  }
  // Trimming removes the newline a text file usually ends with. With neither source the spec is
  // empty and is still passed on, leaving the decision to credential_from_spec.
  auto credential = transport::hub::credential_from_spec(trim(spec), std::move(hosts));
  if (!credential) return bail(credential.error());
  return std::move(*credential);
}

transport::ledger::Deadline deadline_of(const Flags& flags) {
  const std::optional<std::string> t = flag(flags, "timeout");
  // The dispatcher refused a value that is not seconds before this runs.
  const std::optional<double> seconds = t ? qor::flags::seconds_value(*t) : std::nullopt;
  // Without --timeout the caller gets a default-constructed Deadline.
  if (!seconds) return {};
  return transport::ledger::Deadline::after_seconds(*seconds);
}

// The label only names the object in a digest refusal. A bad digest goes through bail, a bad
// length is a usage error, and the digest is checked first when both are wrong.
std::variant<ids::ObjectRef, int> object_of(std::string_view label, std::string_view digest, std::string_view length) {
  auto hex = ids::hex64(label, digest);
  if (!hex) return bail(hex.error());
  const std::optional<std::uint64_t> n = parse_u64(length);
  if (!n) return usage_line("length must be a byte count\n");
  return ids::ObjectRef{*hex, *n};
}

// Any word other than "-" is returned as given, with no check of its form here; "-" takes one line
// from standard input.
std::variant<std::string, int> url_of(std::string_view word) {
  if (word != "-") return std::string(word);
  auto line = stdin_line();
  if (!line) return bail(line.error());
  return *line;
}

// A return of 0 means the caller may go on, either because the bytes were written or because no
// --out was asked for. Any other value is the exit status of a refusal already printed.
int emit_bytes(const store::Store& s, std::string_view bytes, const Flags& flags) {
  const std::optional<std::string> out = flag(flags, "out");
  if (!out) return 0;
  // `fetch admit` and `fetch complete` read a plan under the manifest cap:
  // a larger one is refused here, before a byte of it is written.
  if (auto fits = morvelin_core::sys::fits_reader(*out, bytes.size(), plan::kManifestCap); !fits)
    return bail(fits.error());
  // A plan that was not written is not a success: the orchestrator reading
  // that file would read nothing or a stale plan.
  if (auto written = morvelin_core::sys::write_output(*out, bytes, {s.root()}); !written)
    return bail(output_refusal(fmt::format("write {}", *out), written.error()));
  return 0;
}

// Needs mutex_ held by the caller. The clock is reset for each line, delivery lines included, so
// the timed progress line waits 5 seconds after whichever came last.
void Reporter::say_locked(const std::string& line) {
  const std::string whole = line + "\n";
  (void)morvelin_core::sys::write_all(STDERR_FILENO, whole);
  last_said_ = std::chrono::steady_clock::now();
}

void Reporter::announce_locked(std::uint64_t objects) {
  // Moves the mark from which moved() measures the next step, so steps count from the last
  // announced total and not from fixed multiples.
  announced_ = bytes_;
  say_locked(fmt::format(R"({{"event":"fetch.progress","origin_bytes":{},"origin_objects":{},"attempt":{}}})", bytes_,
                         objects, attempt_));
}

// Reports one delivery response: which attempt, which host and what HTTP status. Path and query
// are left out when the URL can be split.
void Reporter::hop(std::uint32_t attempt, std::string_view url, std::uint16_t status) {
  const auto split = transport::policy::split_url(url);
  const std::string_view host_text = split ? std::string_view(split->host) : url;
  std::string host;
  for (char c : host_text) {
    // The host goes into the JSON unescaped, so only characters that need no escaping are kept;
    // quotes, backslashes and control bytes are dropped, and the length stops at 253.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':' || c == '_';
    if (keep && host.size() < 253) host.push_back(c);
  }
  // Taken only now because the filtering above works on local data and need not hold up other
  // threads.
  std::lock_guard lock(mutex_);
  attempt_ = attempt;
  say_locked(fmt::format(R"({{"event":"fetch.delivery","attempt":{},"host":"{}","http_status":{}}})", attempt, host,
                         status));
}

// Takes the running total of the fetch, not an increment, and decides whether a line is due.
void Reporter::moved(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // A total below the last one means the transfer began again; it is announced at once so the
  // reader sees the count fall.
  const bool restarted = n < bytes_;
  // The first comparison keeps the unsigned subtraction from wrapping after a restart. With a step
  // of 64 MiB and 100 MiB announced, 150 MiB is not enough and 164 MiB is.
  const bool stepped = n >= announced_ && n - announced_ >= step_;
  // Stored before announcing, because announce_locked prints bytes_ and not its argument. The
  // object count is 0 here, as the object is not finished yet.
  bytes_ = n;
  if (restarted || stepped || std::chrono::steady_clock::now() - last_said_ >= kSayEvery) announce_locked(0);
}

// Prints unconditionally, so even an object smaller than one step gets a closing line with its
// final size and a count of 1.
void Reporter::finish(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  bytes_ = n;
  announce_locked(1);
}

// Each row gives the words, the number of operands, the handler and the usage text. Handlers index
// their operands without checking, so the number must cover the highest index they use. The two
// pull words skip on_store because pull_with_budget opens the store itself, after its first
// statistics snapshot.
Routes routes() {
  return {
      {{"fetch", "url"}, 4, on_store<cmd_url>, "fetch url <root> <url>|- <sha256> <length>"},
      {{"fetch", "plan"}, 3, on_store<cmd_plan>, "fetch plan <root> <session> <manifest-file>"},
      {{"fetch", "admit"}, 3, on_store<cmd_admit>, "fetch admit <root> <plan-file> <sha256>"},
      {{"fetch", "bounded"}, 2, cmd_bounded_pull, "fetch bounded <root> <ref>"},
      {{"fetch", "complete"}, 2, on_store<cmd_complete>, "fetch complete <root> <plan-file>"},
      {{"fetch", "plan-objects"}, 2, on_store<cmd_plan_objects>, "fetch plan-objects <root> <session>"},
      {{"fetch"}, 2, cmd_pull, "fetch <root> <ref>"},
      {{"checkpoint", "page"}, 3, on_store<cmd_checkpoint_page>, "checkpoint page <root> <link-sha256> <length>"},
      {{"staging", "list"}, 1, on_store<cmd_staging_list>, "staging list <root>"},
      {{"staging", "clear"}, 1, on_store<cmd_staging_clear>, "staging clear <root>"},
      {{"staging", "drop"}, 2, on_store<cmd_staging_drop>, "staging drop <root> <sha256>"},
      {{"staging", "fetch"}, 4, on_store<cmd_staging_fetch>, "staging fetch <root> <url>|- <sha256> <length>"},
      {{"push"}, 2, on_store<cmd_push>, "push <root> <sha256>"},
  };
}

}  // namespace qor::fetch
