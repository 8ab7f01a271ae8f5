// Supervision of one ingest worker child: a reader thread turns the child's
// standard output into events (progress lines become counters, any other
// line is echoed), and the caller's thread judges the gaps between them.
// A child that keeps reporting progress is never killed; a silent child
// that is neither running nor consuming CPU is killed as stalled once its
// silence outlasts the patience the child's own rhythm earned; a child that
// stays alive but stops moving bytes for far longer than its own rate says
// the whole input costs is killed as runaway. Judging goes on after the
// child's output ends, until it exits: a child that closes its output and
// hangs is judged like a silent one, never waited for without bound.
//
// One supervision per child; only the caller's thread touches the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor::watch {

using Duration = std::chrono::nanoseconds;

// (moved, admitted) of a progress line: "progress", a tab, a decimal, a
// tab, a decimal, nothing else; each number unsigned 64-bit, an optional
// "+", at least one digit. Anything else is no progress line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress(std::string_view line);

// The patience a worst silence earns: the larger of 5 s and 8 × it.
Duration patience_of(Duration worst_silence);

// How long a child may be silent after moving bytes before it counts as
// runaway: the larger of the patience and 8 × the time the whole input
// would take at the rate of the last progress line (`at` after the start,
// `moved` of `expected` bytes; an expected figure of 0 means the moved one).
Duration runaway_limit(Duration patience, Duration at, std::uint64_t expected, std::uint64_t moved);

struct Verdict {
  enum class Kind { Exited, Stalled, Runaway, WaitFailed };
  Kind kind = Kind::Exited;
  int status = 0;       // Exited: the wait status
  Duration silence{};   // Stalled, Runaway: since the last progress line
  Duration limit{};     // Stalled: the patience; Runaway: the limit that fired
  int error = 0;        // WaitFailed: the errno
  Duration elapsed{};
  Duration worst_silence{};
  Duration patience{};
  std::uint64_t moved = 0, admitted = 0;
};

// Watches `child` (spawned with its standard output on the pipe whose read
// end is `out`, which this call takes over and closes) until it has exited
// or been killed and reaped. Echoed lines go to `echo_fd`.
Verdict supervise(pid_t child, int out, std::uint64_t expected, int echo_fd = 1);

// Kills `child` unconditionally and reaps it: `verdict`, or a wait-failed
// verdict carrying the error.
Verdict kill(pid_t child, Verdict verdict);

}  // namespace qor::watch
