#include "qor/flags.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qor::flags {

namespace err = morvelin_core::err;

namespace {

constexpr std::string_view kUsageText =
#include "qor_usage.inc"
    ;

// Placeholders that stand for an unsigned decimal number, and what a usage
// line calls each. Two numbers keep their word's own reading: the bounded
// fetch's <limit>s, refused together in one line that names both, and a
// listing's <rows>, where anything but a count lists nothing.
struct Numeric {
  std::string_view placeholder;
  Grammar::Kind kind;
  std::string_view noun;
};
constexpr Numeric kNumerics[] = {
    {"<n>", Grammar::Kind::Number, "an unsigned decimal number"},
    {"<count>", Grammar::Kind::Number, "an unsigned decimal number"},
    {"<tier>", Grammar::Kind::Number, "an unsigned decimal number"},
    {"<variant>", Grammar::Kind::Number, "an unsigned decimal number"},
    {"<bytes>", Grammar::Kind::Number, "a byte count"},
    {"<byte-count>", Grammar::Kind::Number, "a byte count"},
    {"<size>", Grammar::Kind::Number, "a byte count"},
    {"<length>", Grammar::Kind::Number, "a byte count"},
    {"<mib>", Grammar::Kind::Number, "a number of MiB"},
    {"<secs>", Grammar::Kind::Number, "a whole number of seconds"},
    {"<ms>", Grammar::Kind::Number, "a number of milliseconds"},
    {"<seconds>", Grammar::Kind::Seconds, "a number of seconds"},
    {"<fraction>", Grammar::Kind::Fraction, "a fraction from 0 to 1"},
};

const Numeric* numeric_of(std::string_view placeholder) {
  for (const Numeric& n : kNumerics)
    if (n.placeholder == placeholder) return &n;
  return nullptr;
}

// MiB figures become bytes: past this they overflow 64 bits.
constexpr std::uint64_t kMaxMiB = UINT64_MAX >> 20;
constexpr std::pair<std::string_view, std::uint64_t> kMaxima[] = {
    {"max-redirects", UINT32_MAX},
    {"part-mib", kMaxMiB},
    {"rlimit-as-mb", kMaxMiB},
    {"rlimit-fsize-mb", kMaxMiB},
};

// Flags every command takes: the trust bundle is installed before dispatch.
constexpr std::string_view kEveryCommand[] = {"ca-file"};

std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

std::string_view strip_brackets(std::string_view t) {
  while (!t.empty() && t.front() == '[') t.remove_prefix(1);
  while (!t.empty() && t.back() == ']') t.remove_suffix(1);
  return t;
}

bool is_flag_token(std::string_view t) { return strip_brackets(t).starts_with("--"); }

// Adds the flags of one line's tokens, starting at `from`.
void add_flags(Grammar& g, const std::vector<std::string_view>& ts, std::size_t from) {
  for (std::size_t i = from; i < ts.size(); ++i) {
    std::string_view t = strip_brackets(ts[i]);
    if (!t.starts_with("--")) continue;
    // "--name" may end in "|" alternatives of its own ("--out <file>|-" has
    // them on the value); the name stops at the first "|" or "]".
    t.remove_prefix(2);
    const std::string name(t.substr(0, t.find_first_of("|]")));
    Grammar::Flag flag;
    // A value follows when the next token is neither a flag nor a "|".
    if (i + 1 < ts.size() && ts[i + 1] != "|" && !is_flag_token(ts[i + 1])) {
      const std::string_view value = strip_brackets(ts[i + 1]);
      if (const Numeric* numeric = numeric_of(value)) {
        flag.kind = numeric->kind;
        flag.placeholder = std::string(value);
      } else if (!value.starts_with("<")) {
        flag.kind = Grammar::Kind::Word;
        for (std::size_t at = 0; at <= value.size();) {
          const std::size_t bar = std::min(value.find('|', at), value.size());
          flag.words.emplace_back(value.substr(at, bar - at));
          at = bar + 1;
        }
      } else {
        flag.kind = Grammar::Kind::Value;
      }
      ++i;
    }
    // "…" or "..." after the flag or its value (inside or outside its
    // brackets) lists it as one that may be given again.
    const std::string_view last = ts[i];
    const std::string_view bare = last.substr(0, last.find_last_not_of(']') + 1);
    flag.repeatable = bare.ends_with("…") || bare.ends_with("...");
    if (auto [at, fresh] = g.flags.emplace(name, flag); !fresh && flag.repeatable) at->second.repeatable = true;
  }
}

}  // namespace

std::map<std::string, Grammar, std::less<>> parse_usage(std::string_view text, std::optional<std::string_view> only) {
  std::map<std::string, Grammar, std::less<>> out;
  Grammar* current = nullptr;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::vector<std::string_view> ts = tokens(line);
    if (line.starts_with("  qor ") && ts.size() >= 2 && ts[1] != "[<words…>]") {
      // Synopsis: the words after "qor" up to the description (two spaces)
      // or the first flag.
      std::string_view rest = line.substr(6);
      rest = rest.substr(0, rest.find("  "));
      const std::vector<std::string_view> syn = tokens(rest);
      std::string synopsis;
      std::size_t i = 0;
      for (; i < syn.size() && !is_flag_token(syn[i]); ++i) {
        if (!synopsis.empty()) synopsis.push_back(' ');
        synopsis.append(syn[i]);
      }
      if (only && synopsis != *only) {
        current = nullptr;
        continue;
      }
      current = &out[synopsis];
      add_flags(*current, syn, i);
    } else if (current != nullptr && !ts.empty() && is_flag_token(ts[0])) {
      // A continuation line of the command above: more of its flags.
      add_flags(*current, ts, 0);
    } else if (!line.starts_with(" ")) {
      current = nullptr;
    }
  }
  return out;
}

std::map<std::string, Grammar, std::less<>> program_grammars() { return parse_usage(kUsageText); }

std::optional<Grammar> program_grammar(std::string_view synopsis) {
  auto one = parse_usage(kUsageText, synopsis);
  if (one.empty()) return std::nullopt;
  return std::move(one.begin()->second);
}

std::optional<std::uint64_t> unsigned_value(std::string_view text, std::uint64_t max) {
  const std::optional<std::uint64_t> n = parse_u64(text);
  if (!n || *n > max) return std::nullopt;
  return n;
}

std::optional<double> seconds_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a sign, "inf" and "nan" too: a figure begins
  // with a digit or a point.
  if (text.empty() || !(text.front() == '.' || (text.front() >= '0' && text.front() <= '9'))) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> fraction_value(std::string_view text) {
  const std::optional<double> v = seconds_value(text);
  if (!v || *v > 1.0) return std::nullopt;
  return v;
}

std::uint64_t max_of(std::string_view name) {
  for (const auto& [flag, max] : kMaxima)
    if (flag == name) return max;
  return UINT64_MAX;
}

std::optional<Stop> examine(std::string_view synopsis, const Flags& given, const std::vector<bool>& valueless) {
  const std::optional<Grammar> g = program_grammar(synopsis);
  // Every route is listed (a unit test holds the list to the table), so a
  // miss is a route added without its line; it keeps the old freedom.
  if (!g) return std::nullopt;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto& [name, value] = given[i];
    // A flag of one value given twice would have one of its values
    // dropped without a word, whichever reading the command made.
    const auto again = [&](const auto& pair) { return pair.first == name; };
    const auto f_any = g->flags.find(name);
    // The bounded fetch's limits are each checked whole by the word itself,
    // a repeated one included, with a line of its own.
    const bool counted_by_word = name == "max-download-bytes" || name == "max-download-objects";
    if ((f_any == g->flags.end() || !f_any->second.repeatable) && !counted_by_word &&
        std::find_if(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(i), again) !=
            given.begin() + static_cast<std::ptrdiff_t>(i))
      return Stop{2, {err::Code::DUPLICATE_KEY, fmt::format("--{} is given more than once; it takes one value", name)}};
    if (std::find(std::begin(kEveryCommand), std::end(kEveryCommand), name) != std::end(kEveryCommand)) continue;
    const auto f = g->flags.find(name);
    if (f == g->flags.end())
      return Stop{2, {err::Code::UNKNOWN_FIELD, fmt::format("unknown flag --{} for qor {}", name, synopsis)}};
    const Grammar::Flag& flag = f->second;
    const bool missing = i < valueless.size() && valueless[i];
    if (flag.kind != Grammar::Kind::Switch && missing)
      return Stop{2, {err::Code::MISSING_FIELD, fmt::format("--{} needs a value", name)}};
    if (flag.kind == Grammar::Kind::Number || flag.kind == Grammar::Kind::Seconds ||
        flag.kind == Grammar::Kind::Fraction) {
      const std::uint64_t max = max_of(name);
      const bool fits = flag.kind == Grammar::Kind::Number    ? unsigned_value(value, max).has_value()
                        : flag.kind == Grammar::Kind::Seconds ? seconds_value(value).has_value()
                                                              : fraction_value(value).has_value();
      if (!fits) {
        const std::string_view noun = numeric_of(flag.placeholder)->noun;
        return Stop{2, {err::Code::NUMBER_RANGE,
                        max == UINT64_MAX
                            ? fmt::format("--{} takes {}, not {}", name, noun, err::quote(value))
                            : fmt::format("--{} takes {} up to {}, not {}", name, noun, max, err::quote(value))}};
      }
    }
    if (flag.kind == Grammar::Kind::Word &&
        std::find(flag.words.begin(), flag.words.end(), value) == flag.words.end())
      return Stop{1, err::Refusal{err::Code::UNKNOWN_FIELD, fmt::format("--{} {} is not {}", name, err::quote(value),
                                                                       fmt::join(flag.words, " or "))}};
  }
  return std::nullopt;
}

int report(const Stop& stop) {
  if (stop.status == 2) return usage_line(stop.refusal.detail + "\n");
  return bail(stop.refusal);
}

}  // namespace qor::flags
