// The flags each command takes, read from the command list at the top of
// qor/main.cpp (compiled in from the same text the usage points to), and
// the check the dispatcher makes before a handler runs: an unknown flag or
// a value-taking flag given no value is a usage error, and a number or a
// fixed word that does not parse is refused, never replaced by a default.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/main.hpp"

namespace qor::flags {

struct Grammar {
  enum class Kind { Switch, Value, Number, Word };
  struct Flag {
    Kind kind = Kind::Switch;
    // For Kind::Word: the values the list spells out ("reverse").
    std::vector<std::string> words;
  };
  std::map<std::string, Flag, std::less<>> flags;
};

// Every command of a usage text, by its synopsis (words and operands up to
// the first flag, as a route's `usage` spells it). Commands listed on
// several lines with one synopsis share one grammar.
std::map<std::string, Grammar, std::less<>> parse_usage(std::string_view text);

// The grammars of this program's own list, parsed once.
const std::map<std::string, Grammar, std::less<>>& program_grammars();

// Why the flags of a command line stop the command: a usage error (status
// 2: an unknown flag, UNKNOWN_FIELD, or a value-taking flag given none,
// MISSING_FIELD; the detail is the usage line without its line feed) or a
// value that does not parse (status 1, its refusal).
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
