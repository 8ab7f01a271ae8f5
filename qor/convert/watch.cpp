// Worker supervision: the reader thread, the process-table sample and the
// judging loop.
#include "qor/convert/watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/utf8.hpp"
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
  bool err = false;  // a line of the child's standard error
};
// The reader's last word when the child's output broke a cap.
struct Overflow {
  morvelin_core::err::Refusal refusal;
};
using Event = std::variant<Progress, Line, Overflow>;

// The bytes of lines the reader may hold queued before it waits for the
// supervisor: the child then waits on the full pipe.
constexpr std::size_t kQueuedCap = std::size_t{256} << 10;

// The channel from the reader to the supervisor, `closed` once the reader
// has stopped. Bounded: queued lines hold at most kQueuedCap bytes (the
// reader waits), and progress events that follow each other are merged
// into the newest, the only one the supervisor keeps. It holds the pipes'
// read ends, which the reader reads and closes when it stops (a child then
// finds no reader), so that the supervisor may ask what they hold unread
// without meeting a descriptor number used again.
class Channel {
 public:
  Channel(int out, int err) : fds_{out, err} {}
  // Queues `e`; false once the supervisor has stopped listening.
  bool send(Event e) {
    std::unique_lock lock(mutex_);
    if (auto* p = std::get_if<Progress>(&e); p && !queue_.empty() && std::holds_alternative<Progress>(queue_.back())) {
      queue_.back() = *p;
    } else {
      const std::size_t size = std::holds_alternative<Line>(e) ? std::get<Line>(e).text.size() : 0;
      space_.wait(lock, [&] { return stopped_ || queued_bytes_ == 0 || queued_bytes_ + size <= kQueuedCap; });
      if (stopped_) return false;
      queued_bytes_ += size;
      overflows_ += std::holds_alternative<Overflow>(e);
      queue_.push_back(std::move(e));
    }
    lock.unlock();
    ready_.notify_one();
    return !stopped_flag_.load();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      for (int& fd : fds_) {
        ::close(fd);
        fd = -1;
      }
      closed_ = true;
    }
    ready_.notify_one();
  }
  // The supervisor's end: a waiting reader gives up.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopped_flag_.store(true);
    space_.notify_all();
  }
  bool stopped() const { return stopped_flag_.load(); }
  // The next event; nothing when `until` came or the channel is closed and
  // drained (`closed()` tells the two apart).
  std::optional<Event> receive(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, until, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Event e = std::move(queue_.front());
    queue_.pop_front();
    if (const auto* l = std::get_if<Line>(&e)) queued_bytes_ -= l->text.size();
    overflows_ -= std::holds_alternative<Overflow>(e);
    lock.unlock();
    space_.notify_one();
    return e;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_ && queue_.empty();
  }
  // Whether output of the child's waits to be taken: queued here, or in a
  // pipe the reader has not read yet.
  bool behind() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return true;
    for (const int fd : fds_) {
      int unread = 0;
      if (fd >= 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) return true;
    }
    return false;
  }
  // Whether a broken cap is queued, behind the lines that came before it.
  bool holds_overflow() {
    std::lock_guard lock(mutex_);
    return overflows_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Event> queue_;     // guarded by mutex_
  std::size_t queued_bytes_ = 0;  // guarded by mutex_: the text bytes of queued lines
  std::size_t overflows_ = 0;     // guarded by mutex_: queued Overflow events
  int fds_[2];                    // guarded by mutex_: the pipes' read ends, -1 once closed
  bool closed_ = false;         // guarded by mutex_
  bool stopped_ = false;        // guarded by mutex_
  std::atomic<bool> stopped_flag_{false};
};

// Reads the child's standard output and error line by line into `channel`
// until both have ended, a read error, a line that is not UTF-8, a broken
// cap, or the supervisor's stop; only standard output carries progress
// lines, and the cap on echoed bytes is the two streams' together. It
// polls, so that a descendant of the child still holding a pipe cannot
// keep it (and the join) waiting. Never holds more than one line past
// `line_cap` of each stream.
void read_lines(int out, int err, Channel& channel, std::size_t line_cap, std::uint64_t output_cap) {
  struct Stream {
    int fd;
    bool err;
    std::string pending;
    bool open = true;
  };
  Stream streams[] = {{out, false, {}}, {err, true, {}}};
  std::uint64_t echoed = 0;
  enum class Step { Go, Stop };
  const auto emit = [&](const Stream& from, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!morvelin_core::utf8::valid(line)) return Step::Stop;
    if (!from.err)
      if (auto p = parse_progress(line)) return channel.send(Progress{p->first, p->second}) ? Step::Go : Step::Stop;
    // A line of its own counts its line feed: the echo writes one.
    echoed += line.size() + 1;
    if (echoed > output_cap) {
      (void)channel.send(Overflow{morvelin_core::err::Refusal{
          morvelin_core::err::Code::SIZE_CAP,
          fmt::format("the worker wrote more than {} B of output besides progress lines", output_cap)}});
      return Step::Stop;
    }
    return channel.send(Line{std::string(line), from.err}) ? Step::Go : Step::Stop;
  };
  // The whole lines of what `s` holds so far, leaving the unfinished one.
  const auto lines = [&](Stream& s) {
    std::string& pending = s.pending;
    Step step = Step::Go;
    std::size_t from = 0;
    for (std::size_t nl; step == Step::Go && (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (nl - from > line_cap) break;  // judged below, as one overlong line
      step = emit(s, std::string_view(pending).substr(from, nl - from));
    }
    if (step == Step::Stop) return step;
    pending.erase(0, from);
    const std::size_t line_end = pending.find('\n');
    if ((line_end == std::string::npos ? pending.size() : line_end) > line_cap) {
      (void)channel.send(Overflow{morvelin_core::err::Refusal{
          morvelin_core::err::Code::SIZE_CAP,
          fmt::format("the worker wrote an output line longer than {} B", line_cap)}});
      return Step::Stop;
    }
    return Step::Go;
  };
  char buf[8192];
  for (Step step = Step::Go; step == Step::Go && (streams[0].open || streams[1].open);) {
    if (channel.stopped()) break;
    pollfd p[2];
    Stream* polled[2];
    nfds_t count = 0;
    for (Stream& s : streams)
      if (s.open) {
        p[count] = {s.fd, POLLIN, 0};
        polled[count++] = &s;
      }
    const int ready = ::poll(p, count, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (nfds_t i = 0; step == Step::Go && i < count; ++i) {
      if (p[i].revents == 0) continue;
      Stream& s = *polled[i];
      const ssize_t n = ::read(s.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        step = Step::Stop;
      } else if (n == 0) {
        s.open = false;
        if (!s.pending.empty()) step = emit(s, s.pending);
      } else {
        s.pending.append(buf, static_cast<std::size_t>(n));
        step = lines(s);
      }
    }
  }
  channel.close();
}

// Scheduler state and CPU ticks of /proc/<pid>/stat; nothing when the file
// is gone or does not parse. The command name may hold ")" itself.
struct Sample {
  char state = '?';
  std::uint64_t cpu = 0;
};
std::optional<Sample> sample(pid_t pid) {
  auto text = morvelin_core::sys::read_capped(fmt::format("/proc/{}/stat", pid), 4096);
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

Duration patience_of(Duration worst_silence, Duration floor) { return std::max<Duration>(floor, worst_silence * 8); }

Duration runaway_limit(Duration patience, Duration at, std::uint64_t expected, std::uint64_t moved,
                       std::uint64_t floor_rate) {
  const double t = std::chrono::duration<double>(at).count();
  const double whole = static_cast<double>(std::max(expected, moved));
  double projected = t * whole / static_cast<double>(moved);
  // A rate taken from a few bytes says nothing about the rest: below the
  // floor, the floor projects the whole, so the limit stays bounded by the
  // input's size however little was moved.
  if (floor_rate > 0) projected = std::min(projected, whole / static_cast<double>(floor_rate));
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

Verdict supervise(pid_t child, Streams streams, std::uint64_t expected, Echo echo, const Bounds& bounds) {
  const auto start = Clock::now();
  Channel channel(streams.out, streams.err);
  std::thread reader(read_lines, streams.out, streams.err, std::ref(channel), bounds.line_cap, bounds.output_cap);

  auto last_progress = start, alive = start;
  Duration worst{}, patience = patience_of(worst, bounds.patience_floor);
  // When the child's state is looked at next: a patience after the last
  // advancing progress line or the last look. Nothing else moves it, so a
  // child that floods its output is looked at all the same.
  auto next_look = start + patience;
  Progress counters;
  // The sample of the last look, if no advancing progress line came since.
  // A flag beside a plain value: GCC's -O3 analysis takes an optional's
  // value for uninitialised here and fails the build.
  Sample previous;
  bool have_previous = false;
  Verdict verdict;
  for (;;) {
    patience = patience_of(worst, bounds.patience_floor);
    if (!channel.closed()) {
      if (std::optional<Event> e = channel.receive(next_look)) {
        const auto now = Clock::now();
        if (const auto* p = std::get_if<Progress>(&*e)) {
          // Counters that stand still or fall tell nothing new: a repeat
          // is no sign of life, and a fall is no line of this worker's.
          const bool advances = p->moved >= counters.moved && p->admitted >= counters.admitted &&
                                (p->moved > counters.moved || p->admitted > counters.admitted);
          if (advances) {
            worst = std::max<Duration>(worst, now - last_progress);
            last_progress = now;
            counters = *p;
            alive = now;
            have_previous = false;
            next_look = now + patience_of(worst, bounds.patience_floor);
          }
        } else if (const auto* line = std::get_if<Line>(&*e)) {
          // The child's words, never its control of whoever reads them.
          std::string text = morvelin_core::err::one_line(line->text);
          text.push_back('\n');
          (void)morvelin_core::sys::write_all(line->err ? echo.err : echo.out, text);
        } else {
          verdict.kind = Verdict::Kind::Refused;
          verdict.refusal = std::get<Overflow>(*e).refusal;
          verdict.silence = now - last_progress;
          verdict = kill(child, verdict);
          break;
        }
        if (Clock::now() < next_look) continue;
      } else if (channel.closed()) {
        continue;
      }
    } else {
      // The output has ended: the child's exit is the one event left, and
      // a child that lingers is judged like a silent one.
      const auto now = Clock::now();
      auto ended = wait_exit(child, next_look > now ? Duration(next_look - now) : Duration{});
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
      if (Clock::now() < next_look) continue;
    }
    // A broken cap already queued is the verdict; the lines before it are
    // echoed first.
    if (channel.holds_overflow()) continue;
    const auto now = Clock::now();
    next_look = now + patience;
    const std::optional<Sample> s = sample(child);
    const bool had_previous = have_previous;
    // Output still to be taken means the supervisor is behind, not the
    // child: a child blocked writing to a full pipe neither runs nor spends
    // processor time, and is waiting for us.
    if (!had_previous || channel.behind())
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
    if (had_previous) {
      // Before the first byte there is no rate to project from: the child
      // has a bound of its own, so one that burns CPU without ever moving
      // a byte is not kept alive for ever.
      const Duration limit = counters.moved > 0
                                 ? runaway_limit(patience, last_progress - start, expected, counters.moved,
                                                 bounds.floor_rate)
                                 : std::max(patience, bounds.first_byte);
      if (now - last_progress >= limit) {
        verdict = killed(Verdict::Kind::Runaway, limit);
        break;
      }
    }
  }
  channel.stop();
  reader.join();
  verdict.elapsed = Clock::now() - start;
  verdict.worst_silence = worst;
  verdict.patience = patience;
  verdict.moved = counters.moved;
  verdict.admitted = counters.admitted;
  return verdict;
}

}  // namespace qor::watch
