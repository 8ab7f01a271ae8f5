// `ingest run`: the plan preview, the isolated launch of the worker, its
// supervision and the report; `ingest run --source-plan` through it.
#include "qor/convert/run.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/catalog/store_lock.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/source/plan.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/ingest/convert/summary.hpp"
#include "core/store/handle/marker_file.hpp"
#include "core/store/handle/store.hpp"
#include "qor/convert/watch.hpp"
#include "qor/flags.hpp"
#include "qor/ingest/plan.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace canon = morvelin_core::canon;
namespace convert = morvelin_core::ingest::convert;
namespace source = morvelin_core::ingest::source;
using err::Code;

// The flags a worker takes over from the run, every occurrence in order.
// The isolation tier is not among them: the run hands over the tier it set
// up itself.
constexpr std::string_view kForwarded[] = {"order",    "source",         "config",          "tenant",
                                           "registry", "spec-variant",   "source-profile", "checkpoint-bytes"};

constexpr std::uint64_t kMiB = 1'048'576;
// The group of no user's files.
constexpr gid_t kNobodysGroup = 65534;

// The dispatcher refused a figure that does not parse or whose bytes would
// overflow (flags::max_of); a caller that skipped it still gets the default.
std::uint64_t mib_limit(const Flags& flags, std::string_view name, std::uint64_t dflt) {
  const std::optional<std::string> text = flag(flags, name);
  const std::optional<std::uint64_t> mb =
      text ? qor::flags::unsigned_value(*text, qor::flags::max_of(name)) : std::nullopt;
  std::uint64_t bytes = 0;
  if (!mb || __builtin_mul_overflow(*mb, kMiB, &bytes) || bytes >= RLIM_INFINITY) return dflt * kMiB;
  return bytes;
}

// The names a worker started as another user reads from its environment:
// how long its writers wait for a lock. Nothing else of the caller's
// environment reaches it, a credential least of all: the worker fetches
// nothing, formats in the C locale and in UTC, and starts no program.
constexpr std::string_view kWorkerReads[] = {"MORVELIN_LOCK_WAIT"};

// The child's environment: the caller's own for a child that stays the
// caller, else only the names a worker reads, each where the caller has it.
std::vector<std::string> environment(bool foreign) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!foreign || std::find(std::begin(kWorkerReads), std::end(kWorkerReads), name) != std::end(kWorkerReads))
      out.emplace_back(text);
  }
  return out;
}

// A pipe whose ends close when dropped, both close-on-exec.
struct Pipe {
  morvelin_core::sys::Fd read, write;
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = morvelin_core::sys::Fd(ends[0]);
    write = morvelin_core::sys::Fd(ends[1]);
    return true;
  }
};

// The worker has a session of its own, so a signal that the terminal sends
// the run's process group (an interrupt, a quit, a hangup) no longer
// reaches it there. While the run supervises it, the run hands each of
// these, and a termination, on to the worker and then takes it as it
// would have; one the run ignores it goes on ignoring.
constexpr int kHandedOn[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
// The supervised worker's process descriptor, or its pid (as the negative
// of it) where the kernel has no process descriptors; 0 when none.
std::atomic<int> g_supervised{0};

extern "C" void hand_on(int sig) {
  if (const int w = g_supervised.load(); w > 0)
    (void)::syscall(SYS_pidfd_send_signal, w, sig, nullptr, 0);
  else if (w < 0)
    (void)::kill(-w, sig);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Made before the worker starts, these signals wait until the run can hand
// them on: one that came between the start and `to` would end the run and
// leave the worker, out of the terminal's reach, running on alone.
class HandedOn {
 public:
  HandedOn() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kHandedOn) sigaddset(&set, sig);
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &set, &mask_) == 0;
  }
  // From now on until this is dropped, each signal goes on to `worker`.
  void to(pid_t worker) {
    // A descriptor, not the pid: once the worker is reaped no signal can
    // reach a process that took its number.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, worker, 0));
    g_supervised.store(pidfd_ >= 0 ? pidfd_ : -worker);
    struct sigaction sa {};
    sa.sa_handler = hand_on;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kHandedOn); ++i) {
      installed_[i] = ::sigaction(kHandedOn[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler == SIG_DFL &&
                      ::sigaction(kHandedOn[i], &sa, nullptr) == 0;
    }
    unblock();
  }
  ~HandedOn() {
    for (std::size_t i = 0; i < std::size(kHandedOn); ++i)
      if (installed_[i]) ::sigaction(kHandedOn[i], &previous_[i], nullptr);
    g_supervised.store(0);
    if (pidfd_ >= 0) ::close(pidfd_);
    // One still waiting (no worker started) now takes the run as it would have.
    unblock();
  }
  HandedOn(const HandedOn&) = delete;
  HandedOn& operator=(const HandedOn&) = delete;

 private:
  void unblock() {
    if (blocked_) ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    blocked_ = false;
  }
  sigset_t mask_{};
  bool blocked_ = false;
  int pidfd_ = -1;
  struct sigaction previous_[std::size(kHandedOn)] {};
  bool installed_[std::size(kHandedOn)] = {};
};

double seconds(watch::Duration d) { return std::chrono::duration<double>(d).count(); }

// The run's own child for probing: /bin/true started as the worker would
// be (in a network namespace of its own, as `as` where given), its output
// the run's; whether it ran and exited 0.
bool netns_available(const std::optional<morvelin_core::owned::Owner>& as) {
  auto child = spawn("/bin/true", {}, Limits{}, true, as);
  const Child* c = std::get_if<Child>(&child);
  if (c == nullptr) return false;
  // The probe says nothing worth reading: a word of the unshare in front
  // of it that fails meets a closed pipe.
  ::close(c->out);
  ::close(c->err);
  int status = 0;
  pid_t r;
  do r = ::waitpid(c->pid, &status, 0);
  while (r < 0 && errno == EINTR);
  return r == c->pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string exit_code_text(int status) {
  return WIFEXITED(status) ? fmt::format("Some({})", WEXITSTATUS(status)) : "None";
}

}  // namespace

int report_verdict(const watch::Verdict& v, bool candidate) {
  const double elapsed = seconds(v.elapsed);
  fmt::print("progress     moved {} B in {:.1f} s ({:.1f} MB/s), {} admitted; worst silence {:.3f} s, patience {:.1f} s\n",
             v.moved, elapsed, static_cast<double>(v.moved) / std::max(elapsed, 0.000000001) / 1'000'000.0,
             v.admitted, seconds(v.worst_silence), seconds(v.patience));
  std::fflush(stdout);
  // A worker refused before it made its candidate (a config it was given,
  // say) leaves nothing to reap.
  const std::string_view left =
      candidate ? "the candidate stays reapable and nothing installed" : "no candidate was made and nothing installed";
  const auto line = [](const std::string& text) {
    (void)morvelin_core::sys::write_all(STDERR_FILENO, text + "\n");
    return 1;
  };
  switch (v.kind) {
    case watch::Verdict::Kind::Exited:
      if (WIFEXITED(v.status) && WEXITSTATUS(v.status) == 0) {
        fmt::print("worker exited 0 in {:.1f}s\n", elapsed);
        return 0;
      }
      return line(fmt::format("worker exited {} \u2014 {}", exit_code_text(v.status), left));
    case watch::Verdict::Kind::Stalled:
      return line(fmt::format("worker stalled: no byte moved, no CPU consumed and never seen running for {:.1f} s "
                              "(patience {:.1f} s); killed \u2014 {}",
                              seconds(v.silence), seconds(v.limit), left));
    case watch::Verdict::Kind::Runaway:
      if (v.moved == 0)
        return line(fmt::format("worker runaway: burning CPU with no byte moved for {:.1f} s, past the {:.1f} s a "
                                "worker may take to move its first byte; killed \u2014 {}",
                                seconds(v.silence), seconds(v.limit), left));
      return line(fmt::format("worker runaway: burning CPU with no byte moved for {:.1f} s, past the {:.1f} s its own "
                              "rate says the whole input costs; killed \u2014 {}",
                              seconds(v.silence), seconds(v.limit), left));
    case watch::Verdict::Kind::Refused: {
      err::Refusal r = *v.refusal;
      r.detail += fmt::format("; killed \u2014 {}", left);
      return bail(r);
    }
    case watch::Verdict::Kind::WaitFailed:
      return bail(err::refusef(Code::IO_FAILED, "wait for worker: {}", os_error(v.error)).error());
  }
  return 1;
}

std::vector<std::string> worker_args(const std::string& root, const std::string& target, const std::string& session,
                                     const Flags& flags, int tier) {
  std::vector<std::string> args{"ingest-worker", root, target, "--session", session};
  for (const auto& [name, value] : flags)
    if (std::find(std::begin(kForwarded), std::end(kForwarded), name) != std::end(kForwarded)) {
      args.push_back("--" + name);
      args.push_back(value);
    }
  args.push_back("--isolation-tier");
  args.push_back(std::to_string(tier));
  args.push_back("--progress");
  return args;
}

Limits limits_of(const Flags& flags) {
  return Limits{mib_limit(flags, "rlimit-as-mb", 2048), mib_limit(flags, "rlimit-fsize-mb", 65536)};
}

std::variant<Child, int> spawn(const std::string& program, const std::vector<std::string>& args, const Limits& limits,
                               bool netns, const std::optional<morvelin_core::owned::Owner>& as) {
  // Everything the child needs is built before the fork: between fork and
  // exec it only makes system calls.
  std::vector<std::string> words;
  // A child that becomes another user is still root when it leaves the
  // network: no user namespace is needed for that, and none would map the
  // user it becomes.
  if (netns && !as) words = {"unshare", "-rn", "--"};
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> names = environment(as.has_value());
  std::vector<char*> envp;
  for (std::string& n : names) envp.push_back(n.data());
  envp.push_back(nullptr);
  // The child's real group until its first step: root's, or where that is
  // the owner's own, nobody's; never the owner's, so that the exec is one
  // across differing groups.
  const gid_t real_gid = as && as->gid == 0 ? kNobodysGroup : 0;

  morvelin_core::sys::Fd null = morvelin_core::sys::open("/dev/null", O_RDONLY);
  if (!null.valid()) return errno;
  Pipe out, err, report;
  if (!out.open() || !err.open() || !report.open()) return errno;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: its own session, standard streams and limits, then the
    // exec; a failure before the exec is told to the parent through
    // `report`, which the exec closes.
    int e = 0;
    if (::setsid() < 0) e = errno;
    sigset_t none;
    sigemptyset(&none);
    if (e == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) e = errno;
    // An exec keeps what is ignored: nothing the caller ignores is the
    // child's. Asked of the kernel itself: the C library refuses to look
    // at or set the two real-time signals it keeps for its threads, which
    // a caller can still have been started with ignored.
    struct KernelAction {
      unsigned long handler, flags, restorer, mask;
    };
    for (int sig = 1; e == 0 && sig < NSIG; ++sig) {
      KernelAction was{};
      const KernelAction by_default{};  // SIG_DFL, no flags
      if (::syscall(SYS_rt_sigaction, sig, nullptr, &was, sizeof was.mask) == 0 &&
          was.handler == reinterpret_cast<unsigned long>(SIG_IGN))
        (void)::syscall(SYS_rt_sigaction, sig, &by_default, nullptr, sizeof by_default.mask);
    }
    // Each stream lifted above 2 first, so that placing one never closes
    // another's source.
    const int sources[] = {null.get(), out.write.get(), err.write.get()};
    int lifted[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i)
      if (e == 0 && (lifted[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3)) < 0) e = errno;
    for (int i = 0; i < 3; ++i)
      if (e == 0 && ::dup2(lifted[i], i) < 0) e = errno;
    // Every other descriptor closes at the exec, whatever the caller was
    // given without close-on-exec; `report` stays open until then. A kernel
    // without close_range has each descriptor below the limit marked.
    if (e == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      rlimit files{};
      if (errno != ENOSYS && errno != EINVAL) e = errno;
      else if (::getrlimit(RLIMIT_NOFILE, &files) != 0) e = errno;
      for (rlim_t fd = 3; e == 0 && fd < files.rlim_cur; ++fd)
        if (::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) e = errno;
    }
    const auto limit = [&](int resource, std::uint64_t value) {
      const rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (e == 0 && ::setrlimit(resource, &r) != 0) e = errno;
    };
    if (limits.as_bytes != 0) limit(RLIMIT_AS, limits.as_bytes);
    if (limits.fsize_bytes != 0) limit(RLIMIT_FSIZE, limits.fsize_bytes);
    limit(RLIMIT_CORE, 0);
    if (as) {
      if (e == 0 && netns && ::unshare(CLONE_NEWNET) != 0) e = errno;
      // Groups first: once the user is no longer root they cannot change.
      // The real group stays apart from the effective one across the exec,
      // so that the kernel starts the new program not dumpable (see the
      // header).
      if (e == 0 && ::setgroups(0, nullptr) != 0) e = errno;
      if (e == 0 && ::setresgid(real_gid, as->gid, as->gid) != 0) e = errno;
      if (e == 0 && ::setresuid(as->uid, as->uid, as->uid) != 0) e = errno;
    }
    if (e == 0) {
      ::execvpe(argv[0], argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(report.write.get(), &e, sizeof e);
    ::_exit(127);
  }
  const int fork_error = errno;
  null.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();
  if (pid < 0) return fork_error;
  int child_error = 0;
  ssize_t n;
  do n = ::read(report.read.get(), &child_error, sizeof child_error);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return child_error;
  }
  return Child{pid, out.read.release(), err.read.release()};
}

__attribute__((no_sanitize("address", "undefined"))) void worker_first_step() noexcept {
  (void)::syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  // One thread stands yet: the raw call changes the whole process. A
  // worker that cannot give the group up does not run.
  const auto real = static_cast<gid_t>(::syscall(SYS_getgid));
  const auto effective = static_cast<gid_t>(::syscall(SYS_getegid));
  if (real != effective && ::syscall(SYS_setresgid, effective, effective, effective) != 0)
    ::syscall(SYS_exit_group, 127);
}

std::variant<source::Prepared, int> prepare_bound(const Flags& flags, std::string_view target) {
  auto prepared_or = prepare(flags, target);
  if (auto* st = std::get_if<int>(&prepared_or)) return *st;
  source::Prepared& prepared = std::get<source::Prepared>(prepared_or);
  auto rows = construction_order(flags);
  if (auto* st = std::get_if<int>(&rows)) return *st;
  if (auto bound = prepared.plan.apply_order(std::get<std::vector<convert::Step>>(rows)); !bound)
    return bail(bound.error());
  if (auto something = convert::check_converts_something(prepared.plan); !something)
    return bail(something.error());
  return std::move(prepared);
}

int cmd_run(const std::string& root, const std::string& target, const Flags& flags) {
  auto prepared_or = prepare_bound(flags, target);
  if (auto* st = std::get_if<int>(&prepared_or)) return *st;
  source::Prepared& prepared = std::get<source::Prepared>(prepared_or);
  // No worker is started for a root that is no store, nor for one this
  // user may not write: the worker, in a namespace of its own, would meet
  // it only after it started.
  if (auto store = morvelin_core::store::validate_store_root(root); !store) return bail(store.error());
  if (auto writable = morvelin_core::catalog::store_lock::writable_root(root); !writable)
    return bail(writable.error());
  print_plan(prepared);

  const std::string session = flag(flags, "session").value_or(source::session_of(prepared));
  // The name becomes a directory under the store: refused before anything starts.
  if (auto named = morvelin_core::ingest::transaction::check_name(session); !named) return bail(named.error());
  const Limits limits = limits_of(flags);
  // Root's worker in another user's store is that user's own: every id,
  // no group of root's, so whatever it makes or reads there is what the
  // owner's run would.
  std::optional<morvelin_core::owned::Owner> as;
  if (const morvelin_core::owned::Owner owner = morvelin_core::owned::of(root); ::geteuid() == 0 && owner.uid != 0)
    as = owner;
  const bool asked_none = flag_on(flags, "no-netns");
  const bool netns = !asked_none && (std::fflush(stdout), netns_available(as));
  const int tier = netns ? 2 : 1;
  const std::uint64_t as_kib = limits.as_bytes / 1024, fsize_kib = limits.fsize_bytes / 1024;
  fmt::print("isolation    tier {} \u2014 {}\n", tier,
             netns ? fmt::format("netns + rlimits (as {} KiB, fsize {} KiB)", as_kib, fsize_kib)
                   : fmt::format("separate process + rlimits (as {} KiB, fsize {} KiB); {}", as_kib, fsize_kib,
                                 asked_none ? "no netns, as --no-netns asks" : "no netns on this host"));
  fmt::print("session      {}\n", session);

  // The running program itself; by name through PATH when its path cannot
  // be read.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string program = ec ? std::string("qor") : self.string();
  std::fflush(stdout);
  HandedOn handed_on;
  auto child = spawn(program, worker_args(root, target, session, flags, tier), limits, netns, as);
  if (const int* e = std::get_if<int>(&child))
    return bail(err::refusef(Code::IO_FAILED, "spawn worker: {}", os_error(*e)).error());
  const Child c = std::get<Child>(child);
  handed_on.to(c.pid);
  fmt::print("worker       pid {}\n", c.pid);
  std::fflush(stdout);
  const std::uint64_t expected = convert::declared_bytes(prepared.plan).value_or(0);
  const watch::Verdict verdict = watch::supervise(c.pid, {c.out, c.err}, expected);
  return report_verdict(verdict, morvelin_core::ingest::transaction::candidate_stands(root, session));
}

int cmd_run_source(const std::string& root, const std::string& plan_path, const Flags& flags) {
  auto prepared_or = prepare_closed_source_plan(plan_path);
  if (auto* st = std::get_if<int>(&prepared_or)) return *st;
  PreparedSourcePlan& p = std::get<PreparedSourcePlan>(prepared_or);
  Flags forwarded = std::move(p.forwarded);
  // The plan says everything else; the confinement flags are not taken
  // with a plan at all (a usage error), never quietly dropped.
  for (const std::string& v : flag_all(flags, "checkpoint-bytes")) forwarded.emplace_back("checkpoint-bytes", v);

  // The order file goes into the store's tmp/: a root that is no store is
  // refused before any folder is made in it.
  if (auto store = morvelin_core::store::validate_store_root(root); !store) return bail(store.error());
  const std::filesystem::path dir = std::filesystem::path(root) / "tmp";
  const morvelin_core::owned::Owner owner = morvelin_core::owned::of(root);
  if (auto made = morvelin_core::owned::make_dirs(dir, owner); !made)
    return bail(err::refusef(Code::IO_FAILED, "create source-plan order directory: {}", os_error(made.error().os_code))
                    .error());
  canon::Value::Arr rows;
  for (const auto& [component, key] : p.plan.construction_order)
    rows.push_back(canon::Value::arr({canon::Value::str(component), canon::Value::str(key)}));
  const std::string bytes = canon::write(canon::Value::arr(std::move(rows)));
  // A name of this run's own, never through a link: two runs of one plan
  // must not write, or delete, each other's. The file appears whole and
  // locked, and the lock is held until the run ends, so that a reap removes
  // it once this process is gone however it ended (killed, interrupted),
  // and never while it lives.
  const auto published = morvelin_core::marker_file::publish(
      dir, [&] { return morvelin_core::store::source_plan_order_name(p.plan.session); }, 0644, bytes, false, owner);
  if (!published)
    return bail(
        err::refusef(Code::IO_FAILED, "write source-plan order: {}", published.error().error.text()).error());
  const std::filesystem::path path = dir / published->name;
  forwarded.emplace_back("order", path.string());
  const int status = cmd_run(root, p.plan.target, forwarded);
  morvelin_core::sys::path_unlink(path.c_str());
  return status;
}

Routes run_routes() {
  return {
      {{"ingest", "run"}, 2, [](Operands w, const Flags& f) { return cmd_run(w[0], w[1], f); }, "ingest run <root> <target>"},
      {{"ingest", "run"}, 1,
       [](Operands w, const Flags& f) {
         const std::optional<std::string> plan = flag(f, "source-plan");
         if (!plan) return usage_line("ingest run requires a target or --source-plan <json>\n");
         return cmd_run_source(w[0], *plan, f);
       },
       "ingest run <root>"},
      {{"ingest-worker"}, 2, [](Operands w, const Flags& f) { return cmd_worker(w[0], w[1], f); },
       "ingest-worker <root> <target>"},
  };
}

}  // namespace qor::ingest
