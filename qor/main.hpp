// The front of qor: the argument split, the routing table and its
// dispatcher, and the helpers every command handler shares (flag readers,
// the refusal printer, the output writer, peak-memory reading, elapsed
// seconds, object-id normalising).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/os/whole_file.hpp"
#include "core/base/values/decimal.hpp"
#include "core/base/values/err.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/paths.hpp"

namespace qor {

// (name, value) per flag occurrence, in command-line order; repeats kept.
using Flags = std::vector<std::pair<std::string, std::string>>;

struct Split {
  std::vector<std::string> words;
  Flags flags;
  // Per flag: true when it was given no value (and so holds "1").
  std::vector<bool> valueless;
};

// "--name" is a flag; it takes the next argument as its value unless that is
// missing or itself a flag, in which case the value is "1".
Split split_args(const std::vector<std::string>& args);

std::optional<std::string> flag(const Flags& flags, std::string_view name);
bool flag_on(const Flags& flags, std::string_view name);
// Unsigned decimal ("+" allowed) of the first flag with that name; the
// default when absent, empty, malformed or wider than the result type.
std::uint64_t flag_num(const Flags& flags, std::string_view name, std::uint64_t dflt);
std::uint32_t flag_num32(const Flags& flags, std::string_view name, std::uint32_t dflt);
std::vector<std::string> flag_all(const Flags& flags, std::string_view name);
// Unsigned decimal with optional "+", or nothing.
using morvelin_core::decimal::parse_u64;

// An unsigned decimal word ("+" allowed), or NUMBER_RANGE "{what} {text:?}
// is not an unsigned decimal number": a number that does not parse is
// refused, never read as a default.
morvelin_core::err::Result<std::uint64_t> number(std::string_view what, std::string_view text);

// Prints a usage line (ending in a line feed) on standard error; status 2.
int usage_line(std::string_view line);
// Prints the program's usage text (the pointer to the command list, then
// every routed command) on standard error; status 2.
int usage();

// A refusal's message kept on one line: invalid UTF-8 as U+FFFD, line
// feeds, carriage returns, tabs, NUL and every other control or
// unprintable character in the quoted form's escapes (err::one_line).
// Backslashes stand as they are, because a message quotes the values it
// names where it is formed and those escapes must read as written.
std::string single_line(std::string_view detail);
// "<code>: <detail>" with the detail kept on one line: what a refusal line
// prints after "REFUSED ", and what a report line shows of a refusal. Every
// refusal the program prints goes through it, so a peer's message can
// never end the line or forge the next one (an event line above all).
std::string refusal_text(const morvelin_core::err::Refusal& r);
// The same under a word of a command's own that is no library code.
std::string refusal_text(std::string_view code, std::string_view detail);
// Prints "REFUSED <refusal_text>" on stderr; returns exit status 1.
int bail(const morvelin_core::err::Refusal& r);
// Writes a command's output document to the first --out file, in place
// (sys::write_output; "-" is a file of that name), or to stdout.
int write_cli(std::string_view bytes, const Flags& flags);
// An output file that could not be created: "{path}: {error}" on standard
// error, except that a link, FIFO or file refused in a shared folder
// (sys::output_refused) is the refusal line PERMISSION_DENIED
// "write {path}: {why}"; status 1.
int output_failed(const std::string& path, const morvelin_core::err::IoError& e);
// An output file that could not be written, as the refusal "{step}: {error}":
// IO_FAILED, or PERMISSION_DENIED for an entry refused in a shared folder.
using morvelin_core::sys::output_refusal;
// The figure of the first /proc/self/status line starting with `key`; 0 when absent.
std::uint64_t rss_kb(std::string_view key);

// Wall seconds since `start`, for the timings commands print.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
// "sha256:<64 lowercase hex>" words become the bare 64 digits.
std::vector<std::string> accept_printed_ids(std::vector<std::string> words);

// The process around `main`: descriptors 0-2 held open (a closed one gets
// /dev/null, read-only, so that a write meant for it fails and is reported
// instead of landing in the first file the command opens), and standard
// output checked at the end: a failed write or final flush turns a success
// into the refusal "write stdout: ..." and status 1.
int run_process(const std::vector<std::string>& args);

// strerror(e) + " (os error e)": the operating system's error text.
std::string os_error(int e);

// Reads `fd` to its end in 1 MiB chunks through SHA-256, handing each chunk
// to `seen` too; the digest and the length, or the errno of a failed read.
std::expected<std::pair<morvelin_core::sha256::Digest, std::uint64_t>, int> hash_stream(
    int fd, const std::function<void(std::span<const std::uint8_t>)>& seen = {});

// The crash-test hook of the first --fault point and the first --ready
// path; unarmed without --fault.
morvelin_core::store::Fault fault_of(const Flags& flags);

// A byte writer that only counts what it is given and drops the bytes: the
// sink of verified-read measurements. It never fails.
struct Counting {
  std::uint64_t count = 0;

  // Takes the whole buffer (the store's ByteWriter interface).
  morvelin_core::err::Result<void> write(std::span<const std::byte> buf) noexcept {
    count += buf.size();
    return {};
  }
  // As a writer without vectored support: takes the first non-empty buffer
  // and returns its length.
  std::size_t write_vectored(std::span<const std::span<const std::byte>> bufs) noexcept {
    for (const auto& b : bufs)
      if (!b.empty()) {
        count += b.size();
        return b.size();
      }
    return 0;
  }
  bool is_write_vectored() const noexcept { return false; }
  morvelin_core::err::Result<void> flush() noexcept { return {}; }
};

// ---- The routing table ------------------------------------------------------
//
// Every command file offers its commands as routes through one function
// (local_routes, ckpt::routes, ...); route_table() joins them in a fixed
// order on first use, so no route depends on the order in which translation
// units are initialised. A new command file adds its function to that list.

// The positional words after a route's command words, in order, object ids
// already bare.
using Operands = std::span<const std::string>;

struct Route {
  // The first positional words, compared byte for byte.
  std::vector<std::string_view> words;
  // How many positional words follow them: exactly this many, or at least
  // this many for a route that takes `more`.
  std::size_t operands = 0;
  // Runs the command on the words after `words` and every flag; returns
  // the exit status.
  std::function<int(Operands, const Flags&)> handler;
  // The command's line in the usage list at the top of qor/main.cpp, which
  // the usage line points to: its words (alternatives joined by "|"), then
  // its operands, optional ones in brackets, without flags.
  std::string_view usage;
  // When set, a command line whose flags stop the command (an unknown flag,
  // a missing or unparsable value) is reported through it, in the
  // command's own output, instead of as a usage or refusal line on standard
  // error, and it returns the exit status: for commands whose every outcome
  // is an event a supervisor reads, and whose statuses say which event.
  std::function<int(Operands, const Flags&, const morvelin_core::err::Refusal&)> flags_stopped = {};
  // When set, any number of further operands are taken too: for a command
  // whose operands are a list of names.
  bool more = false;
};
using Routes = std::vector<Route>;

// Every route of the program, built once and never destroyed.
const Routes& route_table();
// The route that takes these positional words: its words begin them and
// its operand count is the rest (or at most the rest, for one that takes more). No two routes take the same words. Absent
// when none does, which is a usage error.
const Route* route_of(std::span<const std::string> words);

// The whole program: arguments without the program name → exit status.
int main(const std::vector<std::string>& args);

}  // namespace qor
