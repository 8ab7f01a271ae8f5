// qor's encoding-qualification words (see conform.hpp).
#include "qor/conformance/conform.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "core/base/values/utf8.hpp"
#include "core/encoding/capability.hpp"
#include "core/encoding/registry.hpp"
#include "core/format/ids.hpp"
#include "core/header/machine.hpp"
#include "qor/conformance/mine.hpp"

namespace qor::conform {

namespace mc = morvelin_core;

namespace {

// In these tables the flag says what run_arm expects: true means the decoder must match all cases,
// false that it must miss at least one. A wrong row names its mistake after the colon.
constexpr Arm kPlain[] = {{"plain", plain, true}};
constexpr Arm kMxfp8[] = {{"mxfp8", mxfp8, true}, {"mxfp8:block-16", mxfp8_wrong_block, false}};
constexpr Arm kNvfp4[] = {{"nvfp4", nvfp4, true},
                          {"nvfp4:nibbles-swapped", nvfp4_swapped_nibble, false},
                          {"nvfp4:global-scale-ignored", nvfp4_no_global, false}};
constexpr Arm kFp8Rowwise[] = {{"fp8-rowwise", fp8_rowwise, true},
                               {"fp8-rowwise:scale-by-column", fp8_wrong_axis, false},
                               {"fp8-rowwise:scale-ignored", fp8_no_scale, false}};
constexpr Arm kFp8Scalar[] = {{"fp8-scaled-scalar", fp8_scaled_scalar, true},
                              {"fp8-scaled-scalar:input-scale-folded", fp8_scaled_input_folded, false},
                              {"fp8-scaled-scalar:scale-ignored", fp8_scaled_no_scale, false},
                              {"fp8-scaled-scalar:f32-math", fp8_scaled_f32_math, false}};

constexpr std::string_view kRemedy =
    "  remedy: producer-mine raw role bytes + raw expected logical bytes and bank them as this spec's "
    "`vectors` ObjectRef — the spec digest changes, which is the point (an immutable object gained "
    "normative content).";

// The first `n` characters of UTF-8 text, "…" appended when it was longer:
// the mismatch text carries "…" itself, so bytes are not characters here.
std::string cut_chars(std::string_view text, std::size_t n) {
  // Only bytes that start a character are counted, so the cut falls on a character boundary. With
  // n = 60, text of 60 characters comes back whole; the first byte of a 61st finds chars == 60,
  // and what precedes it is kept.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (mc::utf8::is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (chars == n) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(text);
}

// The tallies of one run.
struct Run {
  // Correct arms that matched all their cases.
  std::size_t qualified = 0;
  // Wrong arms that missed at least one case, which is the wanted result.
  std::size_t refused = 0;
  // Seeds turned away by require_executable; they leave `failed` alone.
  std::size_t vectorless = 0;
  // Set by an unmet expectation and not cleared again, so one bad seed decides the exit status
  // while later seeds still report.
  bool failed = false;
};

// One arm over every case: its report line(s) and its effect on the run.
void run_arm(const Arm& arm, const mc::vectors::EncodingVectors& v, Run& run) {
  std::vector<std::string> failures;
  for (const mc::vectors::Case& c : v.cases) {
    // A decoder that returns nothing counts as a miss just as wrong bytes do, so a wrong arm can
    // be refused either way.
    const Decoded got = arm.decode(c);
    if (!got)
      failures.push_back(fmt::format("{}: decoder produced nothing", c.name));
    else if (*got != c.expect_logical_bits)
      failures.push_back(
          fmt::format("{}: {} != expected {}", c.name, hexish(*got), hexish(c.expect_logical_bits)));
  }
  const std::size_t cases = v.cases.size();
  if (arm.correct && failures.empty()) {
    fmt::print("    {:<28} QUALIFIED {}/{} cases bit-for-bit\n", arm.name, cases, cases);
    ++run.qualified;
  } else if (arm.correct) {
    fmt::print("    {:<28} FAILED {}/{}\n", arm.name, failures.size(), cases);
    // At most three mismatches are listed; the line above already gives the total.
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i) fmt::print("        {}\n", failures[i]);
    run.failed = true;
  } else if (failures.empty()) {
    // A wrong decoder that matches shows the vectors are too weak to back the correct arm's
    // result, so this fails the run too.
    fmt::print("    {:<28} PASSED — but it is a WRONG arm: the vectors do not discriminate it\n", arm.name);
    run.failed = true;
  } else {
    fmt::print("    {:<28} refused {}/{} cases (correct — {})\n", arm.name, failures.size(), cases,
               cut_chars(failures.front(), 60));
    ++run.refused;
  }
}

// One seed's lines, from its identity to its last arm.
void run_seed(const mc::registry::Seed& seed, Run& run) {
  fmt::print("{} {}\n", seed.alias, seed.spec.object_id());
  // On success this holds the reference of the vectors the spec names, which is compared below
  // with the bytes the registry carries.
  auto executable = seed.spec.require_executable();
  if (!executable) {
    // Storing and inspecting a vectorless encoding is allowed; only
    // qualifying it for execution is not, so the run does not fail.
    fmt::print("  {}\n{}\n", refusal_text(executable.error()), kRemedy);
    ++run.vectorless;
    return;
  }
  if (!seed.vectors) {
    fmt::print("  spec names vectors the registry does not carry\n");
    run.failed = true;
    return;
  }
  // The reference is recomputed from the carried bytes. Without this comparison the arms could be
  // judged against vectors other than those the spec's digest commits to.
  const mc::ids::ObjectRef carried = mc::ids::ObjectRef::of(seed.vectors->fixture_bytes());
  if (carried != *executable) {
    fmt::print("  VECTOR REFERENCE MISMATCH: the spec names other bytes\n");
    run.failed = true;
    return;
  }
  // Checked before an arm runs, so the decoders only get cases already held to the spec's roles.
  auto count = seed.vectors->check(seed.spec);
  if (!count) {
    fmt::print("  geometry REFUSED: {}\n", refusal_text(count.error()));
    run.failed = true;
    return;
  }
  fmt::print("  geometry: {} cases conform to the spec's roles\n", *count);
  // A seed that has vectors but no table in arms_of fails the run, so a new seed with vectors
  // needs an entry there.
  const std::span<const Arm> arms = arms_of(seed.alias);
  if (arms.empty()) {
    fmt::print("  no candidate implementation registered for {}\n", seed.alias);
    run.failed = true;
    return;
  }
  for (const Arm& arm : arms) run_arm(arm, *seed.vectors, run);
}

// The alias must match whole, but a part of the encoding id is enough, so a short run of hex
// digits can select several seeds.
bool takes(const std::optional<std::string>& filter, const mc::registry::Seed& seed) {
  return !filter || *filter == seed.alias || seed.spec.object_id().find(*filter) != std::string::npos;
}

}  // namespace

// The spans point at constants with static storage, so they stay valid after the return.
std::span<const Arm> arms_of(std::string_view family) {
  if (family == "plain/1") return kPlain;
  if (family == "mxfp8/1") return kMxfp8;
  if (family == "nvfp4-w4a4/1") return kNvfp4;
  if (family == "fp8-rowwise/1") return kFp8Rowwise;
  if (family == "fp8-scaled-scalar/1") return kFp8Scalar;
  return {};
}

// 12 bytes print as 24 hex digits alone; 13 bytes print the same 24 digits followed by "… (13 B)".
std::string hexish(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 12; ++i) out += fmt::format("{:02x}", bytes[i]);
  if (bytes.size() > 12) out += fmt::format("… ({} B)", bytes.size());
  return out;
}

int cmd_conform(const std::optional<std::string>& filter) {
  Run run;
  bool matched = false;
  for (const mc::registry::Seed& seed : mc::registry::seeds()) {
    if (!takes(filter, seed)) continue;
    matched = true;
    run_seed(seed, run);
  }
  // Flushed first so that the report and a message on stderr appear in order when both go to one
  // place.
  std::fflush(stdout);
  if (!matched) {
    fmt::print(stderr, "no seed matches {}\n", mc::err::debug_option_str(filter));
    return 2;
  }
  fmt::print(
      "\n{} implementations QUALIFIED bit-for-bit, {} deliberately-wrong arms correctly refused, "
      "{} vectorless specs refused executable qualification\n",
      run.qualified, run.refused, run.vectorless);
  return run.failed ? 1 : 0;
}

int cmd_capability(const std::string& encoding, const std::string& device, const Flags& flags) {
  mc::capability::CapabilityRecords records = mc::registry::capability_records();
  if (const auto path = flag(flags, "records")) {
    // Read under the document's own cap: a larger file is refused without
    // ever being held whole.
    const auto bytes = mc::sys::read_capped(*path, mc::capability::kObservedByteCap);
    // Two kinds of failure part here: a file over the cap is a refusal with a code and goes
    // through bail, while one that cannot be read gets a plain message and status 2.
    if (!bytes && bytes.error().too_large())
      return bail(bytes.error().refusal(fmt::format("read {}", *path)));
    if (!bytes) {
      fmt::print(stderr, "{}: {}\n", *path, bytes.error().error.text());
      return 2;
    }
    auto observed = mc::capability::CapabilityRecords::parse_observed(*bytes);
    if (!observed) return bail(observed.error());
    // Reached only once the observed file has parsed, so a bad file never leads to a decision on
    // half-merged records.
    records = mc::capability::CapabilityRecords::with_observed(std::move(records), std::move(*observed));
  }
  const bool json = flag_on(flags, "json");
  // Left out with --json, so that stdout carries the document and nothing else.
  if (!json) fmt::print("capability records: {} ({} qualified pairs)\n", records.records.size(), records.records.size());

  // The identity is settled in this order: --alias wins and the positional encoding is then
  // ignored; 64 bare hex digits get the "sha256:" prefix; other text goes to admit unchanged.
  std::string identity = encoding;
  if (const auto alias = flag(flags, "alias")) {
    const auto seeds = mc::registry::seeds();
    const auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const auto& s) { return s.alias == *alias; });
    if (seed == seeds.end()) {
      std::fflush(stdout);
      fmt::print(stderr, "no seed aliased {}\n", mc::err::quote(*alias));
      return 2;
    }
    identity = seed->spec.object_id();
  } else if (mc::ids::is_hex64(encoding)) {
    identity = "sha256:" + encoding;
  }

  const auto admitted = records.admit(identity, device);
  // A refusal is data in this mode: the null record, the error's detail and the devices that do
  // qualify go into the document, and the status stays 0.
  if (json) {
    const std::vector<std::string> devices = records.qualified_devices(identity);
    fmt::print("{}\n", mc::machine::capability_json(admitted ? &*admitted : nullptr, identity, device,
                                                    admitted ? std::string_view() : admitted.error().detail,
                                                    devices));
    return 0;
  }
  if (!admitted) {
    std::fflush(stdout);
    return bail(admitted.error());
  }
  fmt::print("ADMITTED ({}, {})\n  implementation {}\n  qualified against vectors {}\n", identity, device,
             admitted->implementation, admitted->vectors.id());
  return 0;
}

Routes routes() {
  // The number is the operand count a row takes. The two conform rows differ only in it, and w[0]
  // and w[1] rely on it.
  Routes out = {
      {{"conform"}, 0, [](Operands, const Flags&) { return cmd_conform(std::nullopt); }, "conform [<seed>]"},
      {{"conform"}, 1, [](Operands w, const Flags&) { return cmd_conform(w[0]); }, "conform [<seed>]"},
      {{"capability"},
       2,
       [](Operands w, const Flags& f) { return cmd_capability(w[0], w[1], f); },
       "capability <encoding> <device>"},
  };
  Routes mine = mine_routes();
  std::move(mine.begin(), mine.end(), std::back_inserter(out));
  return out;
}

}  // namespace qor::conform
