// Worker supervision over real children: small shell scripts standing in
// for a worker that reports, falls silent, spins, exits, closes its output
// or writes bytes that are not text.
#include "qor/convert/watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qor/convert/run.hpp"

namespace {

using namespace std::chrono_literals;
using qor::watch::Duration;
using qor::watch::Verdict;

TEST(Progress, OnlyTwoTabSeparatedUnsignedNumbersMakeAProgressLine) {
  using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  const std::pair<std::string, P> cases[] = {
      {"progress\t12\t3", P({12, 3})},
      {"progress\t+12\t3", P({12, 3})},
      {"progress\t007\t+0", P({7, 0})},
      {"progress\t18446744073709551615\t1", P({UINT64_MAX, 1})},
      {"progress\t18446744073709551616\t1", std::nullopt},
      {"progress\t12\t3\t4", std::nullopt},
      {"progress\t-1\t3", std::nullopt},
      {"progress\t\t3", std::nullopt},
      {"progress 12 3", std::nullopt},
      {"progress\t12\t", std::nullopt},
      {"progress\t+\t3", std::nullopt},
      {"progress\t12", std::nullopt},
      {"Progress\t12\t3", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(qor::watch::parse_progress(line), want) << line;
}

TEST(Patience, GrowsWithTheWorstSilenceAndTheRunawayLimitWithTheProjectedWhole) {
  EXPECT_EQ(qor::watch::patience_of(0s), 5s);
  EXPECT_EQ(qor::watch::patience_of(500ms), 5s);
  EXPECT_EQ(qor::watch::patience_of(2s), 16s);
  // 10 MB of 100 MB moved by 20 s: the whole takes 200 s, the limit is 8 × that.
  EXPECT_EQ(qor::watch::runaway_limit(5s, 20s, 100'000'000, 10'000'000, 100'000), 1600s);
  // Without an expected figure the moved bytes are the whole.
  EXPECT_EQ(qor::watch::runaway_limit(5s, 20s, 0, 10'000'000, 100'000), 160s);
  EXPECT_EQ(qor::watch::runaway_limit(16s, 1s, 0, 10), 16s);
  // A rate below the floor (1 MiB/s) is taken as the floor: one byte of
  // 10 GB in the first second would project 10^10 s; at the floor the whole
  // takes 9536.7 s, and the limit is 8 × that.
  const auto ms = [](Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); };
  EXPECT_EQ(ms(qor::watch::runaway_limit(5s, 1s, 10'000'000'000, 1)), 76'293'945ms);
  // 0.5 MB/s is below it too: 100 MB at the floor, 95.4 s, 8 × that.
  EXPECT_EQ(ms(qor::watch::runaway_limit(5s, 20s, 100'000'000, 10'000'000)), 762'939ms);
}

struct Watched {
  Verdict verdict;
  std::string echoed;      // what was echoed of the child's standard output
  std::string echoed_err;  // and of its standard error
};

std::string contents(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(fd);
  return text;
}

// Supervises `/bin/sh -c script` with `expected` bytes, echoing into memory.
Watched watch(const std::string& script, std::uint64_t expected = 0, const qor::watch::Bounds& bounds = {}) {
  auto child = qor::ingest::spawn("/bin/sh", {"-c", script}, qor::ingest::Limits{}, false);
  EXPECT_TRUE(std::holds_alternative<qor::ingest::Child>(child));
  const auto c = std::get<qor::ingest::Child>(child);
  const int echo = ::memfd_create("echo", MFD_CLOEXEC), echo_err = ::memfd_create("echo-err", MFD_CLOEXEC);
  const Verdict v = qor::watch::supervise(c.pid, {c.out, c.err}, expected, {echo, echo_err}, bounds);
  return Watched{v, contents(echo), contents(echo_err)};
}

// Every line besides progress is the child's words: echoed to the stream it
// came on, with whatever would steer a terminal shown as escapes. Progress
// counts only on standard output.
TEST(Supervise, AnExitingChildGivesItsStatusItsLastCountersAndItsOtherLines) {
  const Watched w = watch("printf 'progress\\t5\\t1\\nhello\\r\\nprogress\\t12\\t3\\nprogress\\t-1\\t0\\n'; "
                          "printf 'said \\033]52;c;eA==\\007 and \\\\ \\342\\200\\224 done\\nprogress\\t99\\t9\\n' >&2; exit 3");
  ASSERT_EQ(w.verdict.kind, Verdict::Kind::Exited);
  EXPECT_TRUE(WIFEXITED(w.verdict.status));
  EXPECT_EQ(WEXITSTATUS(w.verdict.status), 3);
  EXPECT_EQ(w.verdict.moved, 12u);
  EXPECT_EQ(w.verdict.admitted, 3u);
  EXPECT_EQ(w.echoed, "hello\nprogress\\t-1\\t0\n");
  EXPECT_EQ(w.echoed_err, "said \\u{1b}]52;c;eA==\\u{7} and \\\\ \u2014 done\nprogress\\t99\\t9\n");
  EXPECT_EQ(w.verdict.patience, 5s);
}

TEST(Supervise, StopsReadingAtBytesThatAreNotTextAndTheWriterEndsThere) {
  // Nothing after the bad line is read: the child's next write finds no
  // reader and it ends (by SIGPIPE, or by the write's error).
  const Watched w = watch("printf 'ok\\n\\377\\n'; sleep 1; printf 'progress\\t9\\t9\\n' || exit 7; exit 0");
  ASSERT_EQ(w.verdict.kind, Verdict::Kind::Exited);
  EXPECT_FALSE(WIFEXITED(w.verdict.status) && WEXITSTATUS(w.verdict.status) == 0);
  EXPECT_EQ(w.verdict.moved, 0u);
  EXPECT_EQ(w.echoed, "ok\n");
}

// The three judged cases run side by side: each needs a baseline sample at
// the first patience and its verdict at the second.
TEST(Supervise, SilenceIsStalledSpinningIsNotAndAClosedOutputIsStillJudged) {
  struct Case {
    std::string name, script;
    Verdict::Kind want;
  };
  const std::vector<Case> cases = {
      {"silent", "exec sleep 60", Verdict::Kind::Stalled},
      // Moves one byte, then spins: alive by state and CPU, so never
      // stalled, but runaway once its silence passes the limit.
      {"spinning", "printf 'progress\\t1\\t0\\n'; while :; do :; done", Verdict::Kind::Runaway},
      {"closed output", "exec >&-; exec sleep 60", Verdict::Kind::Stalled},
  };
  std::vector<std::future<Watched>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, [&c] { return watch(c.script, 1); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Watched w = running[i].get();
    EXPECT_EQ(w.verdict.kind, cases[i].want) << cases[i].name;
    EXPECT_GE(w.verdict.silence, 5s) << cases[i].name;
    EXPECT_EQ(w.verdict.limit, 5s) << cases[i].name;
  }
}

// A supervisor held up echoing (into a small pipe read a page at a time,
// three times in its first second) looks at a child that is blocked on the
// full pipe of its own output, or already ended by the reader's stop: such
// a child is waiting for the supervisor, never stalled, and a cap it broke,
// queued behind the lines before it, is the verdict.
TEST(Supervise, AChildWaitingOnAHeldUpSupervisorIsJudgedByWhatItWrote) {
  struct Case {
    std::string name, script;
    std::uint64_t output_cap;
    Verdict::Kind want;
  };
  const Case cases[] = {
      {"a cap broken behind lines still to echo", "exec yes 'moved 1 B'", 16 << 10, Verdict::Kind::Refused},
      {"output still to take", "yes 'moved 1 B' | head -c 400000", 1 << 20, Verdict::Kind::Exited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qor::watch::Bounds bounds{
        .patience_floor = 200ms, .first_byte = 60s, .line_cap = 1024, .output_cap = c.output_cap};
    int echo[2];
    ASSERT_EQ(::pipe2(echo, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(echo[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(::fcntl(echo[0], F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> done{false};
    std::string echoed;
    std::thread drain([&] {
      char page[4096];
      for (int slow = 0; slow < 3; ++slow) {
        std::this_thread::sleep_for(300ms);
        const ssize_t n = ::read(echo[0], page, sizeof page);
        if (n > 0) echoed.append(page, static_cast<std::size_t>(n));
      }
      for (bool last = false; !last;) {
        last = done.load();
        ssize_t n;
        while ((n = ::read(echo[0], page, sizeof page)) > 0) echoed.append(page, static_cast<std::size_t>(n));
        if (!last) std::this_thread::sleep_for(1ms);
      }
    });
    auto child = qor::ingest::spawn("/bin/sh", {"-c", c.script}, qor::ingest::Limits{}, false);
    ASSERT_TRUE(std::holds_alternative<qor::ingest::Child>(child));
    const auto ch = std::get<qor::ingest::Child>(child);
    const Verdict v = qor::watch::supervise(ch.pid, {ch.out, ch.err}, 0, {echo[1], 2}, bounds);
    done = true;
    drain.join();
    ::close(echo[0]);
    ::close(echo[1]);
    EXPECT_EQ(v.kind, c.want) << static_cast<int>(v.kind);
    if (v.kind != c.want) continue;
    if (c.want == Verdict::Kind::Refused) {
      ASSERT_TRUE(v.refusal);
      EXPECT_EQ(v.refusal->text(), "SIZE_CAP: the worker wrote more than 16384 B of output besides progress lines");
      EXPECT_LE(echoed.size(), c.output_cap);
    } else {
      EXPECT_TRUE(WIFEXITED(v.status) && WEXITSTATUS(v.status) == 0) << v.status;
      EXPECT_EQ(echoed.size(), 400'000u);
    }
  }
}

// Stand-in workers that misbehave, each judged under bounds a hundred times
// shorter than the program's, side by side: only counters that advance keep
// a child alive, whatever else it prints or burns, and what it prints
// besides progress is capped.
TEST(Supervise, OnlyAdvancingProgressIsLifeAndOtherOutputIsCapped) {
  const qor::watch::Bounds bounds{.patience_floor = 200ms, .first_byte = 1s, .line_cap = 1024, .output_cap = 64 << 10};
  struct Case {
    std::string name, script;
    Verdict::Kind want;
    std::string refusal;  // Refused: the refusal's text
  };
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += " 0";
  const std::vector<Case> cases = {
      // yes(1) writes its lines a pipe-full at a time: the cap is passed
      // within the first patience even on a starved processor, where a
      // shell loop of echoes was sometimes judged before it got there.
      {"junk lines in a loop", "exec yes 'moved 1 B'", Verdict::Kind::Refused,
       "SIZE_CAP: the worker wrote more than 65536 B of output besides progress lines"},
      {"junk lines on standard error", "exec yes 'moved 1 B' >&2", Verdict::Kind::Refused,
       "SIZE_CAP: the worker wrote more than 65536 B of output besides progress lines"},
      // 40,000 B on each, under the cap alone and over it together.
      {"most of the cap on each stream", fmt::format("printf '%0799d\\n'{0}; printf '%0799d\\n'{0} >&2; exec sleep 60", fifty),
       Verdict::Kind::Refused, "SIZE_CAP: the worker wrote more than 65536 B of output besides progress lines"},
      {"no line end", "while :; do printf xxxxxxxxxxxxxxxx; done", Verdict::Kind::Refused,
       "SIZE_CAP: the worker wrote an output line longer than 1024 B"},
      {"a line one byte too long", "printf '%01025d\\n' 0; exec sleep 60", Verdict::Kind::Refused,
       "SIZE_CAP: the worker wrote an output line longer than 1024 B"},
      // Burns CPU and never moves a byte: no rate to wait for, so the
      // first-byte bound ends it.
      {"spinning silently", "while :; do :; done", Verdict::Kind::Runaway, ""},
      // The same counters again and again are no progress.
      {"repeating its counters", "while :; do printf 'progress\\t5\\t1\\n'; done", Verdict::Kind::Runaway, ""},
      // Lines that stay under the caps, slowly: no sign of life either.
      {"chatting while idle", "while :; do echo still here; sleep 0.02; done", Verdict::Kind::Stalled, ""},
  };
  std::vector<std::future<Watched>> running;
  for (const Case& c : cases)
    running.push_back(std::async(std::launch::async, [&c, &bounds] { return watch(c.script, 0, bounds); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Watched w = running[i].get();
    const Case& c = cases[i];
    // A chatty child is sometimes caught running: then it is judged runaway.
    const bool either = c.want == Verdict::Kind::Stalled && w.verdict.kind == Verdict::Kind::Runaway;
    EXPECT_TRUE(w.verdict.kind == c.want || either) << c.name << ": " << static_cast<int>(w.verdict.kind);
    EXPECT_LE(w.echoed.size() + w.echoed_err.size(), bounds.output_cap) << c.name;
    if (c.want == Verdict::Kind::Refused) {
      ASSERT_TRUE(w.verdict.refusal) << c.name;
      EXPECT_EQ(w.verdict.refusal->text(), c.refusal) << c.name;
    }
    if (c.want == Verdict::Kind::Runaway) {
      // The first-byte bound is fixed; a patience is the floor or more, as
      // far as the gaps it saw on a busy machine taught it.
      if (c.name == "spinning silently") EXPECT_EQ(w.verdict.limit, Duration(1s)) << c.name;
      else EXPECT_GE(w.verdict.limit, Duration(200ms)) << c.name;
    }
    // The worst silence is a gap between advancing progress lines, never
    // the silence that ended the child: none without such a line.
    if (w.verdict.moved == 0 && w.verdict.admitted == 0) {
      EXPECT_EQ(w.verdict.worst_silence, 0ns) << c.name;
    }
  }
  EXPECT_EQ(running.size(), cases.size());
}

TEST(Supervise, AChildThatMovesOneByteThenSpinsIsRunawayWithinItsInputAtTheFloorRate) {
  // 100 MB declared, one byte moved: its own rate projects the whole at
  // about 10^8 times the first byte's time. At a floor of 1 GB/s the whole
  // costs 0.1 s and the limit is 8 × that. The CPU limit ends the child
  // itself if the supervisor keeps it, so a miss fails instead of hanging.
  const qor::watch::Bounds bounds{.patience_floor = 200ms, .first_byte = 1s, .floor_rate = 1'000'000'000};
  const Watched w = watch("ulimit -t 10; printf 'progress\\t1\\t0\\n'; while :; do :; done", 100'000'000, bounds);
  ASSERT_EQ(w.verdict.kind, Verdict::Kind::Runaway) << w.verdict.status;
  EXPECT_EQ(w.verdict.moved, 1u);
  EXPECT_LE(w.verdict.limit, std::max<Duration>(800ms, w.verdict.patience));
  EXPECT_GE(w.verdict.silence, w.verdict.limit);
}

TEST(Supervise, AChildThatKeepsAdvancingIsNeverKilledHoweverLongItRuns) {
  // Forty progress lines 50 ms apart outlast the 200 ms floor many times over.
  const qor::watch::Bounds bounds{.patience_floor = 200ms, .first_byte = 400ms};
  const Watched w = watch("i=1; while [ $i -le 40 ]; do printf 'progress\\t%d\\t0\\n' $i; sleep 0.05; i=$((i+1)); "
                          "done; echo done",
                          0, bounds);
  ASSERT_EQ(w.verdict.kind, Verdict::Kind::Exited);
  EXPECT_EQ(WEXITSTATUS(w.verdict.status), 0);
  EXPECT_EQ(w.verdict.moved, 40u);
  EXPECT_EQ(w.echoed, "done\n");
  EXPECT_GT(w.verdict.worst_silence, 0ns);
}

// The worst silence the run reports is the rhythm of the progress lines:
// the longest gap between two that advance, the first counted from the
// start. The silence after the last one, however long, is not a gap, and a
// repeated line ends none.
TEST(Supervise, TheWorstSilenceIsTheLongestGapBetweenAdvancingProgressLines) {
  struct Case {
    std::string name, script;
    Duration at_least, below;
  };
  const std::vector<Case> cases = {
      {"no progress line", "sleep 0.3; echo hello", 0ns, 1ns},
      {"one line, then a long silence before the exit", "printf 'progress\\t1\\t0\\n'; sleep 3", 0ns, 3s},
      {"a gap between two lines, then a longer silence",
       "printf 'progress\\t1\\t0\\n'; sleep 0.6; printf 'progress\\t2\\t0\\n'; sleep 3", 500ms, 3s},
      {"a repeated line in the middle of a gap",
       "printf 'progress\\t1\\t0\\n'; sleep 0.6; printf 'progress\\t1\\t0\\n'; sleep 0.6; "
       "printf 'progress\\t2\\t0\\n'",
       1000ms, 5s},
  };
  std::vector<std::future<Watched>> running;
  for (const Case& c : cases) running.push_back(std::async(std::launch::async, [&c] { return watch(c.script); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Watched w = running[i].get();
    const Case& c = cases[i];
    ASSERT_EQ(w.verdict.kind, Verdict::Kind::Exited) << c.name;
    EXPECT_GE(w.verdict.worst_silence, c.at_least) << c.name;
    EXPECT_LT(w.verdict.worst_silence, c.below) << c.name;
  }
}

// What the run prints for a verdict: the summary, then the verdict's line,
// a refusal with its code for a child killed over its output, which says
// that a candidate stays to be reaped only where one stands.
TEST(Report, NamesTheKillAndTheRealWorstSilence) {
  Verdict refused;
  refused.kind = Verdict::Kind::Refused;
  refused.refusal = morvelin_core::err::Refusal{morvelin_core::err::Code::SIZE_CAP, "the worker wrote too much"};
  refused.elapsed = 2s;
  refused.worst_silence = 1500ms;
  refused.patience = 5s;
  Verdict first_byte;
  first_byte.kind = Verdict::Kind::Runaway;
  first_byte.silence = 121s;
  first_byte.limit = 120s;
  Verdict exited;
  exited.kind = Verdict::Kind::Exited;
  exited.status = 1 << 8;  // exit(1)
  const std::tuple<Verdict, bool, std::string> cases[] = {
      {refused, true,
       "REFUSED SIZE_CAP: the worker wrote too much; killed \u2014 the candidate stays reapable and nothing "
       "installed\n"},
      {refused, false, "REFUSED SIZE_CAP: the worker wrote too much; killed \u2014 no candidate was made and nothing "
                       "installed\n"},
      {first_byte, true,
       "worker runaway: burning CPU with no byte moved for 121.0 s, past the 120.0 s a worker may take to "
       "move its first byte; killed \u2014 the candidate stays reapable and nothing installed\n"},
      {exited, true, "worker exited Some(1) \u2014 the candidate stays reapable and nothing installed\n"},
      {exited, false, "worker exited Some(1) \u2014 no candidate was made and nothing installed\n"},
  };
  for (const auto& [v, candidate, line] : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(qor::ingest::report_verdict(v, candidate), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_TRUE(out.starts_with("progress     moved 0 B in ")) << out;
    if (v.kind == Verdict::Kind::Refused) {
      EXPECT_NE(out.find("worst silence 1.500 s, patience 5.0 s"), std::string::npos) << out;
    }
  }
}

TEST(Spawn, ReportsAProgramThatCannotStartAndSetsTheLimitsOnTheChild) {
  auto missing = qor::ingest::spawn("/nonexistent/worker", {}, qor::ingest::Limits{}, false);
  ASSERT_TRUE(std::holds_alternative<int>(missing));
  EXPECT_EQ(std::get<int>(missing), ENOENT);

  auto child = qor::ingest::spawn("sleep", {"30"}, qor::ingest::Limits{64ull << 30, (1ull << 20) + 1}, false);
  ASSERT_TRUE(std::holds_alternative<qor::ingest::Child>(child));
  const auto c = std::get<qor::ingest::Child>(child);
  // The limits are set before the exec, so they are in place once it stands.
  std::ifstream in(fmt::format("/proc/{}/limits", c.pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(c.out);
  ::close(c.err);
  (void)qor::watch::kill(c.pid, {});
  const auto row = [&](std::string_view name) {
    const std::size_t at = text.find(name);
    EXPECT_NE(at, std::string::npos) << name;
    std::istringstream fields(text.substr(at + name.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  };
  EXPECT_EQ(row("Max address space"), fmt::format("{0} {0}", 64ull << 30));
  EXPECT_EQ(row("Max file size"), fmt::format("{0} {0}", (1ull << 20) + 1));
  EXPECT_EQ(row("Max core file size"), "0 0");
}

std::string proc_text(pid_t pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The child holds nothing of the caller's but what it is given, even what
// the caller was given without close-on-exec or holds blocked or ignored.
TEST(Spawn, TheChildHoldsOnlyItsThreeStreamsInASessionOfItsOwn) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose
  ASSERT_GE(inherited, 0);
  sigset_t usr1, was;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &was), 0);
  const auto ignored = ::signal(SIGUSR2, SIG_IGN);
  auto child = qor::ingest::spawn("sleep", {"30"}, qor::ingest::Limits{}, false);
  ::signal(SIGUSR2, ignored);
  ::pthread_sigmask(SIG_SETMASK, &was, nullptr);
  ::close(inherited);
  ASSERT_TRUE(std::holds_alternative<qor::ingest::Child>(child));
  const auto c = std::get<qor::ingest::Child>(child);
  // Asleep, so past the loader and whatever it opens on the way.
  std::string stat;
  for (int i = 0; i < 10'000; ++i) {
    stat = proc_text(c.pid, "stat");
    if (stat.substr(stat.rfind(')') + 2, 1) == "S") break;
    ::usleep(1000);
  }
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", c.pid)))
    fds.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path()).string());
  std::sort(fds.begin(), fds.end());
  const std::string status = proc_text(c.pid, "status");
  const auto pipe_of = [](int fd) {
    struct stat st {};
    ::fstat(fd, &st);
    return fmt::format("pipe:[{}]", st.st_ino);
  };
  const std::vector<std::string> want = {"0 /dev/null", "1 " + pipe_of(c.out), "2 " + pipe_of(c.err)};
  ::close(c.out);
  ::close(c.err);
  (void)qor::watch::kill(c.pid, {});
  EXPECT_EQ(fds, want);
  // Session and terminal: the fields after the state, parent and group.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, std::to_string(c.pid)) << stat;
  EXPECT_EQ(tty, "0") << stat;
  EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSigIgn:\t0000000000000000\n"), std::string::npos) << status;
}

// A child started as another user execs with a real group that is not the
// owner's beside the owner's effective one: the kernel starts it not
// dumpable, before any of its own code could say so.
TEST(Spawn, AChildStartedAsAnotherUserIsNotDumpableFromItsFirstInstruction) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  struct Case {
    morvelin_core::owned::Owner owner;
    std::string said;  // PR_GET_DUMPABLE and the real, effective and saved groups
  };
  const std::vector<Case> cases = {
      {{1234, 1234}, "0 (0, 1234, 1234)\n"},
      // An owner whose group is root's: the real group is nobody's.
      {{1234, 0}, "0 (65534, 0, 0)\n"},
  };
  const std::string script = "import ctypes, os; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0), os.getresgid())";
  for (const Case& k : cases) {
    auto child = qor::ingest::spawn("/usr/bin/python3", {"-c", script}, qor::ingest::Limits{}, false, k.owner);
    ASSERT_TRUE(std::holds_alternative<qor::ingest::Child>(child));
    const auto c = std::get<qor::ingest::Child>(child);
    const int echo = ::memfd_create("echo", MFD_CLOEXEC), echo_err = ::memfd_create("echo-err", MFD_CLOEXEC);
    const Verdict v = qor::watch::supervise(c.pid, {c.out, c.err}, 0, {echo, echo_err});
    const std::string out = contents(echo), err = contents(echo_err);
    ASSERT_EQ(v.kind, Verdict::Kind::Exited) << err;
    EXPECT_EQ(out, k.said) << k.owner.gid << ": " << err;
  }
}

TEST(WorkerArgs, CarryTheForwardedFlagsInOrderAndTheTierTheRunSetUp) {
  const qor::Flags flags = {{"source", "a=x"},   {"progress", "0"},     {"config", "c=it's'a"}, {"tenant", "t"},
                            {"session", "user"}, {"isolation-tier", "2"}, {"source", "b=y"},       {"no-netns", "1"},
                            {"rlimit-as-mb", "5"}};
  const std::vector<std::string> want = {"ingest-worker", "/r", "m=plain/1", "--session", "s", "--source", "a=x",
                                         "--config", "c=it's'a", "--tenant", "t", "--source", "b=y",
                                         "--isolation-tier", "1", "--progress"};
  EXPECT_EQ(qor::ingest::worker_args("/r", "m=plain/1", "s", flags, 1), want);
}

TEST(Limits, AreMiBInBytesAndFallBackToTheirDefaults) {
  constexpr std::uint64_t MiB = 1 << 20;
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"512", 512 * MiB}, {"+1", MiB}, {"x", 2048 * MiB}, {"", 2048 * MiB}, {"-1", 2048 * MiB},
      // Bytes past 64 bits are no limit the worker could be given.
      {"17592186044416", 2048 * MiB},
  };
  for (const auto& [text, want] : cases) {
    const qor::ingest::Limits l = qor::ingest::limits_of({{"rlimit-as-mb", text}});
    EXPECT_EQ(l.as_bytes, want) << text;
    EXPECT_EQ(l.fsize_bytes, 65536 * MiB) << text;
  }
}

}  // namespace
