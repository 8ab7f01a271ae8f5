// The flags each command takes, read from the command list at the top of
// qor/main.cpp (compiled in from the same text the usage points to), and
// the check the dispatcher makes before a handler runs: an unknown flag, a
// flag given twice that the list does not mark as repeatable ("…"), a
// value-taking flag given no value, and a number that does not parse or is
// out of its range are usage errors, and a fixed word that is none of its
// words is refused; none is ever replaced by a default. The handlers read
// numbers with the readers below, which take the same texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/main.hpp"

namespace qor::flags {

struct Grammar {
  // Number: an unsigned decimal (see `unsigned_value`); Seconds: a
  // duration (see `seconds_value`); Fraction: a rate (see `fraction_value`).
  enum class Kind { Switch, Value, Number, Seconds, Fraction, Word };
  struct Flag {
    Kind kind = Kind::Switch;
    // For Kind::Word: the values the list spells out ("reverse").
    std::vector<std::string> words;
    // For the numeric kinds: what the list calls the value ("<bytes>").
    std::string placeholder;
    // Listed with "…" (or "...") after it: may be given more than once.
    bool repeatable = false;
  };
  std::map<std::string, Flag, std::less<>> flags;
};

// Every command of a usage text, by its synopsis (words and operands up to
// the first flag, as a route's `usage` spells it). Commands listed on
// several lines with one synopsis share one grammar. With `only`, the
// grammar of that one synopsis alone (absent when the text lists no such
// command).
std::map<std::string, Grammar, std::less<>> parse_usage(std::string_view text,
                                                        std::optional<std::string_view> only = std::nullopt);

// The grammars of this program's whole list (the dispatcher parses only the
// command it runs; the tests hold each command's grammar to these).
std::map<std::string, Grammar, std::less<>> program_grammars();
// The grammar of one command of this program's own list, parsed alone (a
// command line is examined once per process; the whole list's grammars
// cost a short command a noticeable share of its run).
std::optional<Grammar> program_grammar(std::string_view synopsis);

// An unsigned decimal, an optional "+" then digits only, at most `max`.
std::optional<std::uint64_t> unsigned_value(std::string_view text, std::uint64_t max = UINT64_MAX);
// Seconds: a finite decimal number of at least 0 (an optional "+", digits
// with an optional point and exponent); no sign "-", no "inf" or "nan".
std::optional<double> seconds_value(std::string_view text);
// A fraction: a decimal number from 0 to 1, written as for seconds.
std::optional<double> fraction_value(std::string_view text);
// The largest value a numeric flag takes where its reader is narrower than
// 64 bits or multiplies it (a redirect count, MiB turned into bytes).
std::uint64_t max_of(std::string_view name);

// Why the flags of a command line stop the command: a usage error (status
// 2: an unknown flag, UNKNOWN_FIELD; a flag of one value given again,
// DUPLICATE_KEY; a value-taking flag given none,
// MISSING_FIELD; a number that does not parse or is out of its range,
// NUMBER_RANGE; the detail is the usage line without its line feed) or a
// fixed word that is none of its words (status 1, its refusal).
struct Stop {
  int status = 2;
  morvelin_core::err::Refusal refusal;
};

// Checks the flags of a command line against the grammar of `synopsis`.
// `valueless` marks the flags that were given no value. The first flag
// that stops the command, or nothing when the handler may run.
std::optional<Stop> examine(std::string_view synopsis, const Flags& given, const std::vector<bool>& valueless);

// Prints a stop as the dispatcher does (the usage line, or the refusal
// line); the status to exit with.
int report(const Stop& stop);

}  // namespace qor::flags
