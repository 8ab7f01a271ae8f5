// Conversion into an ingest candidate, isolated from the program that asks
// for it.
//
// `ingest run <root> <target>` prepares and previews the plan, then starts
// this program again as `ingest-worker` in a child of its own: resource
// limits the child sets on itself before it execs (address space, file
// size in bytes, no core files), inside new user and network namespaces
// (`unshare -rn --`) where the host allows them. Root running it in another
// user's store starts the worker as that user, in a network namespace of
// its own made before it stops being root: it is the owner's worker, which
// reads its inputs and writes the store as the owner's own run would. No
// shell stands between: every argument reaches the worker as it was given.
// The run reads the child's progress lines, kills it when stalled or
// runaway, and reports.
// `ingest run <root> --source-plan <json>` runs a closed source plan the
// same way.
//
// `ingest-worker` does the conversion: it opens or resumes the session's
// candidate, converts under the durability keeper, checks the written
// header against the predicted tensor schema, stores the recipe, stamps
// the candidate and writes its documents. With --progress it prints one
// progress line per chunk moved and per object admitted; when nobody reads
// them any more it stops at once, leaving the candidate resumable. The
// isolation tier it records is at most the one it can see for itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/os/owned.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/store/handle/store.hpp"
#include "qor/convert/watch.hpp"
#include "qor/main.hpp"

namespace qor::ingest {

int cmd_run(const std::string& root, const std::string& target, const Flags& flags);

// The conversion of the --source carriers bound to the --order rows, which
// must convert something; else the status after its refusal line.
std::variant<morvelin_core::ingest::source::Prepared, int> prepare_bound(const Flags& flags, std::string_view target);
int cmd_run_source(const std::string& root, const std::string& plan_path, const Flags& flags);
int cmd_worker(const std::string& root, const std::string& target, const Flags& flags);

// The worker's progress observer: counters that only grow, one line per
// call, whole lines under the standard output lock.
class Reporter final : public morvelin_core::store::Progress {
 public:
  void moved(std::uint64_t bytes) override;
  void admitted() override;
  void discarded(std::uint64_t bytes) override;
  // Writes "progress\t<moved>\t<admitted>\n" and flushes; a failed write
  // ends the process with status 1.
  void announce();

 private:
  std::atomic<std::uint64_t> moved_{0};
  std::atomic<std::uint64_t> admitted_{0};
};

// What a process can see of its own isolation: 0 unless its address-space
// and file-size limits are both finite, 2 when besides only the loopback
// interface exists in its network namespace, else 1.
std::uint64_t observed_tier();

// The worker's arguments after the program: "ingest-worker", root, target,
// "--session" and its name, every forwarded flag, "--isolation-tier" and
// `tier`, then "--progress".
std::vector<std::string> worker_args(const std::string& root, const std::string& target, const std::string& session,
                                     const Flags& flags, int tier);

// The limits a worker is started under, in bytes (0 for no core files).
struct Limits {
  std::uint64_t as_bytes = 0;
  std::uint64_t fsize_bytes = 0;
};
// --rlimit-as-mb (2048) and --rlimit-fsize-mb (65536); a figure that does
// not parse, or whose bytes overflow, is its default.
Limits limits_of(const Flags& flags);

// Starts `program` with `args` (no shell, `program` searched on PATH when it
// has no "/"), its standard output a pipe whose read end is returned, under
// `limits`; with `netns` through "unshare -rn --". With `as` (root starting
// the worker of another user's store) the child becomes that user wholly
// before it execs (no supplementary group, every user and group id the
// owner's), having left the network first with `netns`, as root. The pid
// and the read end, or the errno of the failed start.
struct Child {
  pid_t pid = -1;
  int out = -1;
};
std::variant<Child, int> spawn(const std::string& program, const std::vector<std::string>& args, const Limits& limits,
                               bool netns, const std::optional<morvelin_core::owned::Owner>& as = std::nullopt);

// Prints the summary line of a supervision and its verdict line (the
// verdict's refusal for a child killed for its output); the run's status.
// A failed worker's line says what it left: "the candidate stays reapable"
// where `candidate` says one stands, "no candidate was made" where none does.
int report_verdict(const watch::Verdict& v, bool candidate);

Routes run_routes();

}  // namespace qor::ingest
