/*
 * Checks the command line of qor from inside the process: splitting arguments into words and
 * flags, deriving each command's flag grammar from the usage text, reading typed values, and
 * choosing a route from the words. The usage string ties these together, since it is both the text
 * shown to users and the key under which a route finds its grammar. Several tests therefore
 * compare the route table with the grammars and with the comment list at the top of qor/main.cpp,
 * so a new command has to be added in step. The remaining tests cover helpers such as refusal
 * text, the counting writer, fault flags, cache arguments and the benchmark source.
 */
#include "qor/main.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "qor/flags.hpp"
#include "qor/store/admin.hpp"

namespace qor {
namespace {

// A word starting with two dashes is a flag and takes the next word as its value, unless that word
// is a flag too or there is none; the value is then "1".
TEST(QorArgs, FlagsTakeTheNextWordUnlessItIsAFlag) {
  auto s = split_args({"put", "root", "file", "--fault", "--ready", "f"});
  EXPECT_EQ(s.words, (std::vector<std::string>{"put", "root", "file"}));
  EXPECT_EQ(s.flags, (Flags{{"fault", "1"}, {"ready", "f"}}));

  // A bare "--" counts as a flag with an empty name, and a lone "-" can be its value. The empty
  // string is an ordinary word and is kept.
  s = split_args({"--out", "x", "get", "root", "id", "--", "-", ""});
  EXPECT_EQ(s.words, (std::vector<std::string>{"get", "root", "id", ""}));
  EXPECT_EQ(s.flags, (Flags{{"out", "x"}, {"", "-"}}));
  // A single dash does not make a flag: "-x" goes to the words and leaves no trace among the
  // flags.
  EXPECT_EQ(split_args({"-x", "--last"}).flags, (Flags{{"last", "1"}}));
  EXPECT_EQ(split_args({"", "-x"}).words, (std::vector<std::string>{"", "-x"}));
}

// The `valueless` vector runs parallel to `flags`, which is how a given "1" can be told from the
// filled-in one. Here a and c have no value, b takes "v", and "w" is left over as a word.
TEST(QorArgs, SplitMarksFlagsGivenNoValue) {
  const auto s = split_args({"--a", "--b", "v", "w", "--c"});
  EXPECT_EQ(s.flags, (Flags{{"a", "1"}, {"b", "v"}, {"c", "1"}}));
  EXPECT_EQ(s.valueless, (std::vector<bool>{true, false, true}));
}

// A refusal's message on one line: what would end the line or pass for
// another line is escaped; the escapes of values it already quotes stand.
TEST(QorRefusal, TheMessageStaysOnOneLine) {
  // Backslashes pass through unchanged; only characters that could end or disturb the line are
  // rewritten. The fourth case shows it: backslash, CR, tab, backslash goes from four characters
  // to six, because only the CR and the tab become two. In the last case the literals are split
  // before "a", since that letter would otherwise be read as part of the hex escape.
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"name \"a\\\"b\" kept", "name \"a\\\"b\" kept"},
      {"hub says\n{\"event\":\"pull.cache\"}", "hub says\\n{\"event\":\"pull.cache\"}"},
      {"\\\r\t\\", "\\\\r\\t\\"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x1b[2K\x7f", "\\u{1b}[2K\\u{7f}"},
      {"\xe2\x80\xa8", "\\u{2028}"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc3\\\xff" "a", "\xef\xbf\xbd\\\xef\xbf\xbd" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_line(c.in), c.out) << c.in;
  // The code name is put in front by refusal_text, so a newline inside the message cannot start a
  // second line that looks like a refusal of its own.
  EXPECT_EQ(refusal_text({morvelin_core::err::Code::HUB_REFUSED, "no\nREFUSED X: y"}),
            "HUB_REFUSED: no\\nREFUSED X: y");
}

// Commands are the lines indented by two spaces and starting with qor, so the heading and the
// unindented last line give no entry. The key is the synopsis up to the first flag. Further
// indented lines belong to the command above them, but a flag named inside descriptive text is not
// taken as one.
TEST(QorFlags, TheCommandListGivesEachCommandItsFlags) {
  using Kind = flags::Grammar::Kind;
  const auto g = flags::parse_usage(
      "usage: qor <words…> [--flag value]…\n"
      "  qor a <root> [--out <file>|-] [--n <n>] [--dry]\n"
      "                                   [--order reverse|forward] --must <path>\n"
      "                                   what it does, --not-a-flag here\n"
      "  qor b|c [<root>] [--x <dir> | --no-x]   described\n"
      "  qor d <root>                    no flags\n"
      "qor [<words…>] --ca-file <pem-file>   everywhere\n");
  ASSERT_EQ(g.size(), 3u);
  const auto& a = g.at("a <root>").flags;
  // The five are out, n, dry, order and must; --not-a-flag stands in the description and is not
  // counted.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a.at("out").kind, Kind::Value);
  EXPECT_EQ(a.at("n").kind, Kind::Number);
  EXPECT_EQ(a.at("dry").kind, Kind::Switch);
  EXPECT_EQ(a.at("order").kind, Kind::Word);
  EXPECT_EQ(a.at("order").words, (std::vector<std::string>{"reverse", "forward"}));
  EXPECT_EQ(a.at("must").kind, Kind::Value);
  const auto& b = g.at("b|c [<root>]").flags;
  // Alternatives inside one pair of brackets are separate flags, each with its own kind.
  EXPECT_EQ(b.at("x").kind, Kind::Value);
  EXPECT_EQ(b.at("no-x").kind, Kind::Switch);
  EXPECT_TRUE(g.at("d <root>").flags.empty());
  // One command's grammar alone, continuation lines included.
  const auto only = flags::parse_usage(
      "  qor a <root> [--out <file>|-]\n"
      "                                   [--order reverse|forward]\n"
      "  qor a <root> <more> [--other]\n",
      "a <root>");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only.at("a <root>").flags.size(), 2u);
  EXPECT_TRUE(flags::parse_usage("  qor a <root> [--x]\n", "b <root>").empty());
}

// The readers behind the numeric kinds: what the dispatcher lets through is
// what the handlers read, and nothing else.
TEST(QorFlags, NumbersOfEachKindAndTheirRanges) {
  using Kind = flags::Grammar::Kind;
  const auto g = flags::parse_usage("  qor a <root> [--t <seconds>] [--r <fraction>] [--m <mib>] [--b <bytes>]\n");
  const auto& a = g.at("a <root>").flags;
  EXPECT_EQ(a.at("t").kind, Kind::Seconds);
  EXPECT_EQ(a.at("r").kind, Kind::Fraction);
  EXPECT_EQ(a.at("m").kind, Kind::Number);
  EXPECT_EQ(a.at("b").kind, Kind::Number);
  using D = std::optional<double>;
  // A leading plus is accepted but a minus is not, even for zero. Text must be consumed to the
  // end, without blanks, units or hex, and a value too large for a double, such as 1e999, is
  // refused instead of becoming infinity.
  const std::pair<std::string, D> seconds[] = {
      {"0", 0.0}, {"1.5", 1.5}, {"+2", 2.0}, {".5", 0.5}, {"1e3", 1000.0}, {"", std::nullopt}, {"abc", std::nullopt},
      {"-1", std::nullopt}, {"-0", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"infinity", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt}, {"1s", std::nullopt},
      {" 1", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& [text, want] : seconds) EXPECT_EQ(flags::seconds_value(text), want) << text;
  // Both ends of the range 0 to 1 are allowed; the slightest excess, as in 1.0000001, is refused.
  const std::pair<std::string, D> fractions[] = {
      {"0", 0.0}, {"1", 1.0}, {"0.25", 0.25}, {"5e-1", 0.5}, {"1.5", std::nullopt}, {"-0.5", std::nullopt},
      {"nan", std::nullopt}, {"1.0000001", std::nullopt},
  };
  for (const auto& [text, want] : fractions) EXPECT_EQ(flags::fraction_value(text), want) << text;
  using U = std::optional<std::uint64_t>;
  EXPECT_EQ(flags::unsigned_value("+7"), U(7));
  // The largest 64-bit value is accepted and the next one refused, so an overflow never wraps
  // round to a small number.
  EXPECT_EQ(flags::unsigned_value("18446744073709551615"), U(UINT64_MAX));
  EXPECT_EQ(flags::unsigned_value("18446744073709551616"), std::nullopt);
  EXPECT_EQ(flags::unsigned_value("-1"), std::nullopt);
  // The bound depends on the flag's name: max-redirects has to fit in 32 bits, so 4294967295
  // passes and 4294967296 does not, whereas a flag like streams may use all 64.
  EXPECT_EQ(flags::unsigned_value("4294967295", flags::max_of("max-redirects")), U(UINT32_MAX));
  EXPECT_EQ(flags::unsigned_value("4294967296", flags::max_of("max-redirects")), std::nullopt);
  // A MiB limit's bytes stay within 64 bits.
  EXPECT_EQ(flags::max_of("rlimit-as-mb"), UINT64_MAX >> 20);
  EXPECT_EQ(flags::max_of("streams"), UINT64_MAX);
}

// Each route's usage string must be a key of the full grammar list, and parsing that command alone
// must give the same flags. A difference would make the dispatcher check flags against other rules
// than the ones documented.
TEST(QorFlags, EveryRouteHasAGrammar) {
  const auto grammars = flags::program_grammars();
  for (const Route& r : route_table()) {
    ASSERT_TRUE(grammars.contains(r.usage)) << r.usage;
    // The dispatcher parses only the command it runs: that grammar is the
    // one the whole list gives.
    const auto own = flags::program_grammar(r.usage);
    ASSERT_TRUE(own) << r.usage;
    const auto& want = grammars.find(r.usage)->second.flags;
    const auto& got = own->flags;
    // With equal sizes established, looking up every wanted name in one direction is enough to
    // prove that the two maps hold the same flags.
    ASSERT_EQ(got.size(), want.size()) << r.usage;
    for (const auto& [name, flag] : want) {
      ASSERT_TRUE(got.contains(name)) << r.usage << " --" << name;
      EXPECT_EQ(got.at(name).kind, flag.kind) << r.usage << " --" << name;
      EXPECT_EQ(got.at(name).words, flag.words) << r.usage << " --" << name;
    }
  }
  EXPECT_EQ(grammars.at("read verify-fill <root> <manifest>").flags.at("order").words,
            (std::vector<std::string>{"reverse"}));
}

// When a flag is repeated, the single-value reader takes the first occurrence and flag_all returns
// them all in order. The numeric readers return the fallback for an absent, malformed or
// overflowing value and report no error themselves.
TEST(QorArgs, FlagReaders) {
  Flags f{{"out", "a"}, {"n", "+7"}, {"out", "b"}, {"bad", "-7"}, {"big", "18446744073709551616"},
          {"x", "7x"}, {"e", ""}, {"plus", "+"}, {"out", "c"}, {"w", "4294967296"}};
  EXPECT_EQ(flag(f, "out"), "a");
  EXPECT_EQ(flag(f, "none"), std::nullopt);
  // Presence is what counts, so a flag given with an empty value is still on.
  EXPECT_TRUE(flag_on(f, "e"));
  EXPECT_EQ(flag_all(f, "out"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(flag_num(f, "n", 9), 7u);
  for (const char* name : {"bad", "big", "x", "e", "plus", "none"}) EXPECT_EQ(flag_num(f, name, 9), 9u) << name;
  EXPECT_EQ(flag_num(f, "w", 9), 4294967296u);
  // The value 4294967296 is one more than 32 bits can hold, so the narrow reader gives the
  // fallback 9 where flag_num above returned the number itself.
  EXPECT_EQ(flag_num32(f, "w", 9), 9u);
  EXPECT_EQ(flag_num(Flags{{"n", "18446744073709551615"}}, "n", 0), UINT64_MAX);
}

// The prefix is dropped only in front of exactly 64 lowercase hex digits. An uppercase digit, no
// digits or a 65th digit leaves the argument as it was, and a bare digest passes through, so
// positions and count of the arguments do not change.
TEST(QorArgs, PrintedIdsBecomeBareDigests) {
  std::string hex(64, 'a');
  std::string upper = hex;
  upper[5] = 'A';
  auto out = accept_printed_ids({"sha256:" + hex, "sha256:" + upper, "sha256:", "sha256:" + hex + "0", hex});
  EXPECT_EQ(out, (std::vector<std::string>{hex, "sha256:" + upper, "sha256:", "sha256:" + hex + "0", hex}));
}

// VmHWM is the peak resident size that Linux reports for a process; a key that is not found reads
// as 0.
TEST(QorArgs, RssReadsPeakMemory) {
  EXPECT_GT(rss_kb("VmHWM"), 0u);
  EXPECT_EQ(rss_kb("NoSuchKey"), 0u);
}

TEST(QorCounting, CountsAndDropsLikeAWriterWithoutVectors) {
  Counting c;
  const std::byte a[5]{}, b[3]{};
  EXPECT_TRUE(c.write(a));
  EXPECT_EQ(c.count, 5u);
  const std::span<const std::byte> none, first(a), second(b);
  const std::span<const std::byte> list[] = {none, second, first};
  // Eight bytes are offered but three are taken, as with a short write: the caller has to come
  // back for the rest. The count goes from 5 to 8, and the empty lists below leave it there.
  EXPECT_EQ(c.write_vectored(list), 3u);  // only the first non-empty buffer
  EXPECT_EQ(c.count, 8u);
  const std::span<const std::byte> empties[] = {none, none};
  EXPECT_EQ(c.write_vectored(empties), 0u);
  EXPECT_EQ(c.write_vectored({}), 0u);
  EXPECT_FALSE(c.is_write_vectored());
  EXPECT_TRUE(c.flush());
  EXPECT_EQ(c.count, 8u);
}

// When --fault or --ready is repeated, the first one given is used, here "written" and r1. Without
// the flags both stay unset.
TEST(QorFault, ArmsTheFirstPointAndReadyFile) {
  auto unarmed = fault_of(Flags{{"out", "x"}});
  EXPECT_FALSE(unarmed.armed);
  EXPECT_FALSE(unarmed.ready);
  auto armed = fault_of(Flags{{"fault", "written"}, {"ready", "r1"}, {"fault", "open"}, {"ready", "r2"}});
  EXPECT_EQ(armed.armed, "written");
  EXPECT_EQ(armed.ready, std::filesystem::path("r1"));
  EXPECT_EQ(fault_of(Flags{{"fault", "1"}}).ready, std::nullopt);
}

// The first bad argument in the order kind, digest, length decides the refusal. The first case has
// all three wrong and is refused for its kind; the third has a bad digest and a bad length and is
// refused for the digest.
TEST(QorCacheArgs, ChecksKindDigestAndLengthInThatOrder) {
  const std::string hex(64, 'c');
  auto ok = cache_args("manifest", hex, "+12");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, CacheKind::Manifest);
  EXPECT_EQ(ok->ref, (morvelin_core::ids::ObjectRef{hex, 12}));
  EXPECT_EQ(cache_args("blob", hex, "18446744073709551615")->ref.length, UINT64_MAX);

  struct Case {
    std::string kind, sha, length;
    morvelin_core::err::Code code;
    std::string detail;
  };
  using morvelin_core::err::Code;
  const std::vector<Case> cases = {
      {"blobs", "x", "x", Code::WRONG_TYPE, R"(repo cache kind "blobs" is not blob or manifest)"},
      {"", hex, "1", Code::WRONG_TYPE, R"(repo cache kind "" is not blob or manifest)"},
      {"blob", "sha256:" + hex, "x", Code::MALFORMED_DIGEST,
       R"(repo cache object: "sha256:)" + hex + R"(" is not 64 lowercase hex)"},
      {"blob", hex, "", Code::NUMBER_RANGE, R"(repo cache length "" is not an unsigned integer)"},
      {"blob", hex, "+", Code::NUMBER_RANGE, R"(repo cache length "+" is not an unsigned integer)"},
      {"blob", hex, " 1", Code::NUMBER_RANGE, R"(repo cache length " 1" is not an unsigned integer)"},
  };
  for (const Case& c : cases) {
    auto r = cache_args(c.kind, c.sha, c.length);
    ASSERT_FALSE(r) << c.kind << c.sha << c.length;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().detail, c.detail);
  }
}

// The source hands out chunks of up to 1 MiB until an empty one ends the loop. For 2 MiB + 10
// bytes the first byte of each chunk is the whole number of MiB left before it is taken: 2, then
// 1, then 0 for the last 10 bytes.
TEST(QorBenchSource, ChunksOfOneMiBMarkedWithTheMiBStillToWrite) {
  bench::Source src((2u << 20) + 10);
  std::vector<std::size_t> sizes;
  std::vector<int> marks;
  std::vector<std::byte> second_bytes;
  for (auto chunk = src.next(); !chunk.empty(); chunk = src.next()) {
    sizes.push_back(chunk.size());
    marks.push_back(std::to_integer<int>(chunk[0]));
    // Reading a second byte is within bounds because the shortest chunk of this size is 10 bytes
    // long.
    second_bytes.push_back(chunk[1]);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1u << 20, 1u << 20, 10}));
  EXPECT_EQ(marks, (std::vector<int>{2, 1, 0}));
  // The pattern's second byte, from the xorshift sequence computed apart.
  EXPECT_EQ(second_bytes, (std::vector<std::byte>(3, std::byte{67})));
  EXPECT_TRUE(bench::Source(0).next().empty());
}

// Empty pieces are kept: "a||b" split on '|' gives three strings, and empty text gives a single
// empty one, so the result always has at least one element.
std::vector<std::string> split_on(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(sep, at);
    out.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

// The command lines of the usage list at the top of qor/main.cpp: each
// "//   qor ..." line up to its description (two spaces) or its first flag.
std::set<std::string> documented_usage() {
  std::ifstream in(std::string(MV_SOURCE_DIR) + "/qor/main.cpp");
  std::set<std::string> out;
  // Only the unbroken run of comment lines at the top is read; the first line that is not a
  // comment ends the list.
  for (std::string line; std::getline(in, line) && line.starts_with("//");) {
    if (!line.starts_with("//   qor ")) continue;
    // The prefix is nine characters long: two slashes, three spaces, "qor" and a space.
    std::string_view rest = std::string_view(line).substr(9);
    rest = rest.substr(0, rest.find("  "));
    std::string synopsis;
    for (const std::string& token : split_on(rest, ' ')) {
      // The synopsis ends at the first flag, required or optional, which gives the same form as
      // Route::usage: `get <root> <sha256> [--out ...` becomes "get <root> <sha256>".
      if (token.starts_with("--") || token.starts_with("[--")) break;
      synopsis += (synopsis.empty() ? "" : " ") + token;
    }
    out.insert(synopsis);
  }
  return out;
}

// The usage line sends a user to the list at the top of qor/main.cpp: every
// route is listed there with its words and operand count, and every listed
// command has a route.
TEST(QorRoutes, TheUsageListNamesEveryRouteAndNothingElse) {
  const std::set<std::string> documented = documented_usage();
  // Guards against a list that was not read, for instance because the path is wrong, which would
  // otherwise show up as one failure for each route.
  ASSERT_GT(documented.size(), 30u) << "the list was not found";
  std::set<std::string> routed;
  for (const Route& r : route_table()) {
    const std::string usage(r.usage);
    routed.insert(usage);
    EXPECT_TRUE(documented.contains(usage)) << usage;
    const std::vector<std::string> tokens = split_on(usage, ' ');
    ASSERT_GE(tokens.size(), r.words.size()) << usage;
    for (std::size_t i = 0; i < r.words.size(); ++i) {
      // One usage string can serve several routes through alternatives: "store init|info|ensure
      // [<root>]" has to name the route's own word at the same position.
      const auto alternatives = split_on(tokens[i], '|');
      EXPECT_NE(std::find(alternatives.begin(), alternatives.end(), r.words[i]), alternatives.end())
          << usage << " does not name " << r.words[i];
    }
    // What follows the fixed words are operands, optional if bracketed. For "home [<root>]" that
    // is 0 required and 1 optional, so a route may take 0 or 1 operands under that usage.
    std::size_t required = 0, optional = 0;
    for (std::size_t i = r.words.size(); i < tokens.size(); ++i)
      ++(tokens[i].starts_with('[') ? optional : required);
    EXPECT_GE(r.operands, required) << usage;
    EXPECT_LE(r.operands, required + optional) << usage;
  }
  for (const std::string& d : documented) EXPECT_TRUE(routed.contains(d)) << d << " has no route";
}

// A word list that two routes could take would run whichever comes first.
TEST(QorRoutes, NoTwoRoutesTakeTheSameWords) {
  const Routes& all = route_table();
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const Route& a = all[i];
      const Route& b = all[j];
      // Unless a route accepts more, it matches on its exact total of words and operands, so two
      // routes of different totals cannot meet. That is why `gc <root>` with two can stand beside
      // `gc plan <root>` with three.
      const std::size_t na = a.words.size() + a.operands, nb = b.words.size() + b.operands;
      // A route that takes more also takes every longer word list.
      if (!(na == nb || (a.more && nb > na) || (b.more && na > nb))) continue;
      // An operand accepts any word, so it is enough for the shorter list of fixed words to be a
      // prefix of the longer one: a two-word command `gc x` would collide with `gc <root>`.
      const std::size_t common = std::min(a.words.size(), b.words.size());
      EXPECT_FALSE(std::equal(a.words.begin(), a.words.begin() + common, b.words.begin()))
          << a.usage << " / " << b.usage;
    }
}

// Covers the edges of the choice: too few and too many operands, optional operands left out,
// unknown subcommands, differing case, and a command that takes any number of further words.
TEST(QorRoutes, WordsAndTheirCountChooseTheRoute) {
  struct Case {
    std::vector<std::string> words;
    std::string_view usage;  // empty: a usage error
  };
  const Case cases[] = {
      {{}, ""},
      {{"home"}, "home [<root>]"},
      {{"home", "r"}, "home [<root>]"},
      {{"home", "r", "x"}, ""},
      {{"version", "extra"}, ""},
      {{"get", "r"}, ""},
      {{"get", "r", "id"}, "get <root> <sha256>"},
      {{"get", "r", "id", "x"}, ""},
      {{"store", "info"}, "store init|info|ensure [<root>]"},
      {{"store", "ensure", "r"}, "store init|info|ensure [<root>]"},
      {{"store", "nonsense"}, ""},
      {{"store"}, ""},
      {{"Store", "info"}, ""},
      {{"store", "admit-file", "r", "blob", "x", "0", "f"},
       "store admit-file <root> blob|manifest <sha256> <length> <file>"},
      {{"store", "admit-file", "r", "blob", "x", "0"}, ""},
      {{"cbor", "plant", "f"}, ""},
      {{"cbor", "decode", "f"}, "cbor check|encode|decode <file>"},
      {{"checkpoint", "size"}, "checkpoint size [<n>]"},
      {{"checkpoint", "caps", "x"}, ""},
      {{"read", "span", "r", "m", "c", "t", "w", "0", "1"},
       "read span <root> <manifest> <component> <tensor> <role> <offset> <length>"},
      {{"read", "transform", "x"}, ""},
      {{"materialize", "r", "m", "e", "d"}, "materialize <root> <manifest> <entry> <dest>"},
      {{"gc", "r"}, "gc <root>"},
      {{"gc", "plan", "r"}, "gc plan <root>"},
      {{"gc", "holds", "r", "x"}, ""},
      {{"fetch", "r", "x"}, "fetch <root> <ref>"},
      {{"ensure", "r", "x"}, "ensure <root> <ref>"},
      {{"ensure", "r"}, ""},
      {{"pressure", "r"}, "pressure <root>"},
      {{"ingest", "plan"}, "ingest plan"},
      {{"ingest", "plan", "t"}, "ingest plan <target>"},
      {{"ingest", "plan", "t", "x"}, ""},
      {{"ingest", "source-members"}, "ingest source-members [<profile>]…"},
      {{"ingest", "source-members", "a", "b", "c", "d", "e", "f", "g", "h", "i"}, "ingest source-members [<profile>]…"},
      {{"checkpoint", "reproduce", "r", "h", "e"}, "checkpoint reproduce <root> <header-diagnostic> <entries>"},
  };
  for (const Case& c : cases) {
    // A null route is compared as an empty usage, which is how the table marks a usage error.
    const Route* r = route_of(c.words);
    EXPECT_EQ(r == nullptr ? std::string_view() : r->usage, c.usage) << ::testing::PrintToString(c.words);
    if (r != nullptr) {
      // For a route that takes more, words plus operands is a minimum; for the others it must be
      // the exact number of words given.
      if (r->more) {
        EXPECT_LE(r->words.size() + r->operands, c.words.size());
      } else {
        EXPECT_EQ(r->words.size() + r->operands, c.words.size());
      }
    }
  }
}

}  // namespace
}  // namespace qor
