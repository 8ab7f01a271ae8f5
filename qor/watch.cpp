// Worker supervision: the reader thread, the process-table sample and the
// judging loop.
#include "qor/watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/base/sys.hpp"
#include "core/base/utf8.hpp"
#include "qor/main.hpp"

namespace qor::watch {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Progress {
  std::uint64_t moved = 0, admitted = 0;
};
struct Line {
  std::string text;
};
using Event = std::variant<Progress, Line>;

// The unbounded channel from the reader to the supervisor; `closed` once
// the reader has stopped.
class Channel {
 public:
  void send(Event e) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // The next event; nothing when the wait ran out or the channel is closed
  // and drained (`closed()` tells the two apart).
  std::optional<Event> receive(Duration timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
};

// Reads `fd` line by line into `channel` until end of file, a read error, a
// line that is not UTF-8, or `stop`. It polls, so that a descendant of the
// child still holding the pipe cannot keep it (and the join) waiting.
void read_lines(int fd, Channel& channel, const std::atomic<bool>& stop) {
  std::string pending;
  char buf[8192];
  const auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!morvelin_core::utf8::valid(line)) return false;
    if (auto p = parse_progress(line))
      channel.send(Progress{p->first, p->second});
    else
      channel.send(Line{std::string(line)});
    return true;
  };
  for (;;) {
    if (stop.load()) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !pending.empty()) (void)emit(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    bool ok = true;
    std::size_t from = 0;
    for (std::size_t nl; ok && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      ok = emit(std::string_view(pending).substr(from, nl - from));
    if (!ok) break;
    pending.erase(0, from);
  }
  ::close(fd);
  channel.close();
}

// Scheduler state and CPU ticks of /proc/<pid>/stat; nothing when the file
// is gone or does not parse. The command name may hold ")" itself.
struct Sample {
  char state = '?';
  std::uint64_t cpu = 0;
};
std::optional<Sample> sample(pid_t pid) {
  auto text = read_capped_text(fmt::format("/proc/{}/stat", pid), 4096);
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() < 13 || fields[0].empty()) return std::nullopt;
  const auto user = parse_u64(fields[11]);
  const auto sys = parse_u64(fields[12]);
  if (!user || !sys) return std::nullopt;
  return Sample{fields[0][0], *user + *sys};
}

// Waits up to `timeout` for `pid` to end and reaps it: its status, nothing
// when it still runs, or the errno of a failed wait.
struct Ended {
  int status = 0;
};
std::variant<std::monostate, Ended, int> wait_exit(pid_t pid, Duration timeout) {
  const auto reap = [&]() -> std::variant<std::monostate, Ended, int> {
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    if (r == 0) return std::monostate{};
    return Ended{status};
  };
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX)));
    while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    return reap();
  }
  // A kernel without process descriptors: look every 10 ms.
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto r = reap();
    if (!std::holds_alternative<std::monostate>(r) || Clock::now() >= until) return r;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress(std::string_view line) {
  constexpr std::string_view kPrefix = "progress\t";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return parse_u64(t);
  };
  const auto moved = number(line.substr(0, tab));
  const auto admitted = number(line.substr(tab + 1));
  if (!moved || !admitted) return std::nullopt;
  return std::pair{*moved, *admitted};
}

Duration patience_of(Duration worst_silence) { return std::max<Duration>(5s, worst_silence * 8); }

Duration runaway_limit(Duration patience, Duration at, std::uint64_t expected, std::uint64_t moved) {
  const double t = std::chrono::duration<double>(at).count();
  const double projected = t * static_cast<double>(std::max(expected, moved)) / static_cast<double>(moved);
  const auto nanos = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(projected));
  return std::max(patience, nanos * 8);
}

Verdict kill(pid_t child, Verdict verdict) {
  if (::kill(child, SIGKILL) != 0 && errno != ESRCH) {
    verdict.kind = Verdict::Kind::WaitFailed;
    verdict.error = errno;
    return verdict;
  }
  int status = 0;
  pid_t r;
  do r = ::waitpid(child, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    verdict.kind = Verdict::Kind::WaitFailed;
    verdict.error = errno;
  }
  return verdict;
}

Verdict supervise(pid_t child, int out, std::uint64_t expected, int echo_fd) {
  const auto start = Clock::now();
  Channel channel;
  std::atomic<bool> stop{false};
  std::thread reader(read_lines, out, std::ref(channel), std::cref(stop));

  auto last_progress = start, alive = start;
  Duration worst{}, patience{};
  Progress counters;
  bool any_progress = false;
  // The sample of the last timeout, if no event came since. A flag beside a
  // plain value: GCC's -O3 analysis takes an optional's value for
  // uninitialised here and fails the build.
  Sample previous;
  bool have_previous = false;
  Verdict verdict;
  for (;;) {
    patience = patience_of(worst);
    if (!channel.closed()) {
      if (std::optional<Event> e = channel.receive(patience)) {
        const auto now = Clock::now();
        if (const auto* p = std::get_if<Progress>(&*e)) {
          worst = std::max<Duration>(worst, now - last_progress);
          last_progress = now;
          counters = *p;
          any_progress = true;
        } else {
          std::string text = std::get<Line>(*e).text;
          text.push_back('\n');
          (void)morvelin_core::sys::write_all(echo_fd, text);
        }
        alive = now;
        have_previous = false;
        continue;
      }
      if (channel.closed()) continue;
    } else {
      // The output has ended: the child's exit is the one event left, and
      // a child that lingers is judged like a silent one.
      auto ended = wait_exit(child, patience);
      if (const auto* e = std::get_if<Ended>(&ended)) {
        verdict.kind = Verdict::Kind::Exited;
        verdict.status = e->status;
        break;
      }
      if (const int* err = std::get_if<int>(&ended)) {
        verdict.kind = Verdict::Kind::WaitFailed;
        verdict.error = *err;
        break;
      }
    }
    const auto now = Clock::now();
    const std::optional<Sample> s = sample(child);
    const bool had_previous = have_previous;
    if (!had_previous)
      alive = now;
    else if (s && (s->cpu > previous.cpu || s->state == 'R' || s->state == 'D'))
      alive = now;
    previous = s.value_or(Sample{});
    have_previous = true;
    const auto killed = [&](Verdict::Kind kind, Duration limit) {
      Verdict v;
      v.kind = kind;
      v.silence = now - last_progress;
      v.limit = limit;
      return kill(child, v);
    };
    if (now - alive >= patience) {
      verdict = killed(Verdict::Kind::Stalled, patience);
      break;
    }
    if (had_previous && counters.moved > 0) {
      const Duration limit = runaway_limit(patience, last_progress - start, expected, counters.moved);
      if (now - last_progress >= limit) {
        verdict = killed(Verdict::Kind::Runaway, limit);
        break;
      }
    }
  }
  stop.store(true);
  reader.join();
  verdict.elapsed = Clock::now() - start;
  verdict.worst_silence = any_progress ? worst : Duration{};
  verdict.patience = patience;
  verdict.moved = counters.moved;
  verdict.admitted = counters.admitted;
  return verdict;
}

}  // namespace qor::watch
