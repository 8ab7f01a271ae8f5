// The transfer words of qor: the pull (`fetch`, `fetch bounded`: a model
// from the hub into the store, with JSON event lines on standard error and
// a summary), `fetch complete` (a stored plan proven against the store),
// `fetch url` and `staging fetch` (one object from a URL into the store's
// blobs or its staging area, verified), `fetch plan` and `fetch
// plan-objects` (a declared set planned against the store), `fetch admit`
// (one wanted object of a stored plan admitted from standard input) and
// `push` (one stored object uploaded to an upload grant), with the helpers
// these words share: the credential, URL policy and deadline from flags,
// the object reference and URL words, event-line text and the progress
// reporter.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"
#include "core/transport/objects/pull.hpp"
#include "qor/main.hpp"

namespace qor::fetch {

// A text value of an event line: a JSON string whose invalid UTF-8 is
// replaced and whose control characters are escaped, so a hub's text can
// never end the line or forge another; printable non-ASCII text stays.
std::string event_text(std::string_view text);

// The pull word: one model reference from the --hub into the store at
// `root`, with progress and statistics as event lines and a summary;
// `allowance` (bytes, objects) bounds what may be downloaded.
int pull_with_budget(const std::string& root, const std::string& ref, const Flags& flags,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> allowance);

// The URL policy of the flags: --allow-hosts split at "," (pieces trimmed,
// empty ones dropped), --allow-local, --max-redirects (default 0). A
// --allow-local given a value other than "1" or "true" is a usage error:
// the status to exit with (2) comes back instead of a policy.
std::variant<morvelin_core::transport::policy::SourcePolicy, int> policy_of(const Flags& flags);
// The same policy, or the refusal (UNKNOWN_FIELD) of a bad --allow-local
// value for a word that reports it in its own output.
morvelin_core::err::Result<morvelin_core::transport::policy::SourcePolicy> source_policy(const Flags& flags);
// Whether --allow-local is on: only bare, "1" or "true" turn it on; any
// other value is a usage error and the status to exit with (2) comes back.
std::variant<bool, int> allow_local_of(const Flags& flags);
// The same, or UNKNOWN_FIELD "--allow-local takes no value, or 1 or true;
// not {value:?}".
morvelin_core::err::Result<bool> allow_local(const Flags& flags);
// The credential of the first --credential-file (read whole, UTF-8), else
// of QOR_CREDENTIAL (absent or not UTF-8 counts as empty), trimmed and
// scoped to `hosts`. An unreadable or non-UTF-8 file prints "REFUSED
// IO_FAILED: read {path}: {error}", a refused spec its refusal line; both
// give status 1.
std::variant<morvelin_core::transport::hub::ScopedHeaders, int> credential_of(const Flags& flags,
                                                                              std::vector<std::string> hosts);
// The first --timeout in seconds (a decimal floating-point number); none
// when absent or unreadable.
morvelin_core::transport::ledger::Deadline deadline_of(const Flags& flags);
// The digest (MALFORMED_DIGEST under `label`: status 1) and length
// ("length must be a byte count": status 2) of an object word pair.
std::variant<morvelin_core::ids::ObjectRef, int> object_of(std::string_view label, std::string_view digest,
                                                          std::string_view length);
// The URL word; "-" reads one line from standard input, trimmed.
std::variant<std::string, int> url_of(std::string_view word);
// Writes the plan `bytes` to the first --out file when one is given, never in
// or below the root of the store `s`; a failed write prints
// "REFUSED IO_FAILED: write {path}: {error}" (PERMISSION_DENIED for a path
// the output rules refuse) and gives status 1, and so does a plan larger than
// `fetch admit` reads ("REFUSED SIZE_CAP: write {path}: {n} bytes exceeds cap
// 67108864"), before a byte is written.
int emit_bytes(const morvelin_core::store::Store& s, std::string_view bytes, const Flags& flags);

// The progress reporter of one single-object transfer ("fetch.progress"
// and "fetch.delivery" event lines on standard error). Calls may come from
// several threads of one transfer; one mutex orders them.
class Reporter final : public morvelin_core::transport::pull::FetchObserver {
 public:
  explicit Reporter(std::uint64_t step) : step_(step == 0 ? 1 : step) {}
  void hop(std::uint32_t attempt, std::string_view url, std::uint16_t status) override;
  void moved(std::uint64_t bytes) override;
  // The transfer's final count, announced as one object.
  void finish(std::uint64_t bytes);

 private:
  void announce_locked(std::uint64_t objects);
  void say_locked(const std::string& line);

  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_said_ = std::chrono::steady_clock::now();  // guarded by mutex_
  std::uint64_t bytes_ = 0;                                                           // guarded by mutex_
  std::uint64_t announced_ = 0;                                                       // guarded by mutex_
  std::uint64_t step_;
  std::uint32_t attempt_ = 0;  // guarded by mutex_
};

Routes routes();

}  // namespace qor::fetch
