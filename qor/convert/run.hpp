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
// reads its inputs and writes the store as the owner's own run would, and
// that holds nothing of root's: no variable of root's environment it does
// not read, no descriptor, no terminal, and no way for the owner into it.
// No shell stands between: every argument reaches the worker as it was
// given. The run reads the child's progress lines and relays its other
// output as the owner's words (bounded, control characters shown as
// escapes), kills it when stalled or runaway, and reports.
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
// has no "/"), under `limits`; with `netns` through "unshare -rn --". The
// child holds nothing of the caller's but what it is given: standard input
// from /dev/null, standard output and error on two pipes whose read ends
// are returned (the caller reads every byte of them as the child's words),
// no other descriptor, a session of its own without a controlling
// terminal, no blocked or ignored signal. With `as` (root starting the
// worker of another user's store) the child becomes that user wholly
// before it execs (no supplementary group, every user id and the effective
// and saved groups the owner's), having left the network first with
// `netns`, as root, and its environment holds only the names a worker
// reads; without it the child is the caller's own and keeps the caller's
// environment. Not being dumpable cannot be set before the exec: an exec
// makes the new program dumpable again unless its real and effective ids
// differ, when it takes the kernel's `fs.suid_dumpable` (0 or 2: only a
// holder of CAP_SYS_PTRACE may attach or read its /proc files). So the
// child execs with a real group that is not the owner's (root's, or
// nobody's where the owner's is root's) beside the owner's effective and
// saved ones: not dumpable from its first instruction, and even where
// `fs.suid_dumpable` is 1 out of the owner's reach, whose group is not all
// three of its groups. `worker_first_step` then stops being dumpable itself
// and gives that group up. The pid and the read ends, or the errno of the
// failed start.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};
std::variant<Child, int> spawn(const std::string& program, const std::vector<std::string>& args, const Limits& limits,
                               bool netns, const std::optional<morvelin_core::owned::Owner>& as = std::nullopt);

// The first step of `qor ingest-worker`, before any library's constructor
// runs: it stops being dumpable for the rest of its life (so that its owner
// can neither read its /proc files nor attach to it; giving up the real group
// changes no effective or filesystem id, the only changes after which the
// kernel sets it anew), and a real group that differs from
// its effective one (as `spawn` leaves it) becomes the effective one. Only
// system calls; safe before the sanitizers start.
void worker_first_step() noexcept;

// Prints the summary line of a supervision and its verdict line (the
// verdict's refusal for a child killed for its output); the run's status.
// A failed worker's line says what it left: "the candidate stays reapable"
// where `candidate` says one stands, "no candidate was made" where none does.
int report_verdict(const watch::Verdict& v, bool candidate);

Routes run_routes();

}  // namespace qor::ingest
