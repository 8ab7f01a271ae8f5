// Supervision of one ingest worker child: a reader thread turns the child's
// standard output and error into events (progress lines of its output
// become counters, any other line is echoed), and the caller's thread
// judges the child by them and by its scheduler state and CPU time.
//
// Only a progress line whose counters advance is a sign of life: a repeated
// or falling one, and any other line, is no evidence that the conversion
// moves. A child that keeps advancing is never killed; a silent child that
// is neither running nor consuming CPU, with none of its output waiting to
// be taken (a child blocked on a full pipe waits for the supervisor), is
// killed as stalled once its silence outlasts the patience the child's own
// rhythm earned; a child that
// stays alive but stops moving bytes for far longer than its own rate says
// the whole input costs (a rate never taken below a floor, or, before its
// first byte, longer than a bound of its own) is killed as runaway,
// whatever it prints or burns meanwhile.
// What a child may print besides progress is bounded: a line longer than
// the line cap, or more echoed bytes in all than the output cap, kills it
// with a refusal, whatever the judging saw while the lines before the
// broken cap were echoed. So the supervisor's memory stays bounded whatever the
// child writes: the reader keeps at most one line and a capped queue, and
// blocks the child through the pipe while the queue is full. Judging goes
// on after the child's output ends, until it exits: a child that closes
// its output and hangs is judged like a silent one, never waited for
// without bound.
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

#include "core/base/values/err.hpp"

namespace qor::watch {

using Duration = std::chrono::nanoseconds;

// (moved, admitted) of a progress line: "progress", a tab, a decimal, a
// tab, a decimal, nothing else; each number unsigned 64-bit, an optional
// "+", at least one digit. Anything else is no progress line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_progress(std::string_view line);

// The bounds of one supervision. The defaults are the program's; tests
// shrink the times so that a verdict comes in a fraction of a second.
struct Bounds {
  // The least patience: the wait before a child's state is first looked at.
  Duration patience_floor = std::chrono::seconds(5);
  // How long a child alive by CPU or state may go without its first byte.
  Duration first_byte = std::chrono::seconds(120);
  // The slowest rate, in bytes per second, a runaway projection assumes: a
  // child that moved a first byte and then spins would otherwise project
  // its whole input from that one byte's rate and be kept for years. A
  // conversion slower than this is no conversion.
  std::uint64_t floor_rate = std::uint64_t{1} << 20;
  // The longest output line besides progress lines, line feed excluded.
  std::size_t line_cap = std::size_t{64} << 10;
  // The echoed bytes of a whole supervision, line feeds included.
  std::uint64_t output_cap = std::uint64_t{1} << 20;
};

// The patience a worst silence earns: the larger of `floor` and 8 × it.
Duration patience_of(Duration worst_silence, Duration floor = std::chrono::seconds(5));

// How long a child may be silent after moving bytes before it counts as
// runaway: the larger of the patience and 8 × the time the whole input
// would take at the rate of the last progress line (`at` after the start,
// `moved` of `expected` bytes; an expected figure of 0 means the moved one),
// that rate taken as at least `floor_rate` bytes per second.
Duration runaway_limit(Duration patience, Duration at, std::uint64_t expected, std::uint64_t moved,
                       std::uint64_t floor_rate = Bounds{}.floor_rate);

struct Verdict {
  // Refused: killed for its output (over a cap); `refusal` says which.
  enum class Kind { Exited, Stalled, Runaway, Refused, WaitFailed };
  Kind kind = Kind::Exited;
  int status = 0;       // Exited: the wait status
  Duration silence{};   // Stalled, Runaway: since the last advancing progress line
  Duration limit{};     // Stalled: the patience; Runaway: the limit that fired
  int error = 0;        // WaitFailed: the errno
  std::optional<morvelin_core::err::Refusal> refusal;  // Refused
  Duration elapsed{};
  // The longest gap between two advancing progress lines, the first gap
  // counted from the start; 0 when none came. The silence that ended a
  // killed child is `silence`, not this: this is the rhythm the child kept
  // while it moved, the figure the patience was earned from.
  Duration worst_silence{};
  Duration patience{};
  std::uint64_t moved = 0, admitted = 0;
};

// The read ends of the pipes on the child's standard output and error.
struct Streams {
  int out = -1, err = -1;
};
// Where the lines echoed from each stream go.
struct Echo {
  int out = 1, err = 2;
};

// Watches `child` (spawned with its standard output and error on the pipes
// of `streams`, which this call takes over and closes) until it has exited
// or been killed and reaped. Every line besides progress lines is the
// child's words, trusted for nothing: it is echoed to the matching stream
// of `echo` in the one-line form of outside text, so that no control
// character of the child's reaches a terminal.
Verdict supervise(pid_t child, Streams streams, std::uint64_t expected, Echo echo = {}, const Bounds& bounds = {});

// Kills `child` unconditionally and reaps it: `verdict`, or a wait-failed
// verdict carrying the error.
Verdict kill(pid_t child, Verdict verdict);

}  // namespace qor::watch
