// qor's converter listing and golden suite.
#include "qor/ingest/converters.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/sha256.hpp"
#include "core/ingest/source/golden.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace convert = morvelin_core::ingest::convert;
namespace fill = morvelin_core::fill;

// Twelve hex characters are the first six bytes of the digest. They are for the eye: the checks
// below compare the full byte vectors, so a clash of short digests cannot change a result.
std::string short_digest(std::span<const std::uint8_t> bytes) {
  return morvelin_core::sha256::hex_digest(bytes).substr(0, 12);
}

// The wrong-order arm of one case: whether it fired, or whether it does not
// apply to this kind; a refusal of the transform ends the suite.
enum class Arm { None, Fired, Missed };

morvelin_core::err::Result<Arm> wrong_order(const convert::GoldenCase& c, const std::vector<std::uint8_t>& bytes) {
  // For swapped halves the wrong reading is the input left as it is. The arm fires when the output
  // has the same size but other bytes, since then a skipped swap shows in the data. Input whose
  // two halves are equal, or empty input, would give Missed, because the swap leaves no trace
  // there.
  if (std::holds_alternative<fill::Xform::SwapHalves>(c.xform.form)) {
    std::vector<std::uint8_t> out;
    MV_TRY(c.xform.apply(bytes, out));
    if (out.size() == bytes.size() && out != bytes) {
      fmt::print("  RED  {}: unchanged gate/value order differs from converted bytes\n", c.name);
      return Arm::Fired;
    }
    fmt::print("  MISS {}: unchanged fused halves were accepted\n", c.name);
    return Arm::Missed;
  }
  const auto* split = std::get_if<fill::Xform::Split>(&c.xform.form);
  // Other forms have no wrong reading here, and a split of one group already is the flat reading,
  // so there is nothing to tell apart.
  if (!split || split->groups <= 1) return Arm::None;
  // The whole tensor read as one group: the reading a converter that
  // ignored the head groups would make.
  std::uint64_t flat_unit = 0;
  // The unit grows by the group count so that the single flat group spans what all groups spanned
  // together: 4 groups of unit 8 become 1 group of unit 32. The overflow check comes first because
  // a wrapped unit would describe another geometry.
  if (__builtin_mul_overflow(split->groups, split->unit, &flat_unit))
    return morvelin_core::err::refuse(morvelin_core::err::Code::ARITH_OVERFLOW, "flat split unit overflows");
  const fill::Xform flat = fill::Xform::Split{split->part, 1, split->widths, flat_unit};
  std::vector<std::uint8_t> right, wrong;
  MV_TRY(c.xform.apply(bytes, right));
  MV_TRY(flat.apply(bytes, wrong));
  // Equal sizes are part of the condition because a wrong split that changed the size would show
  // without looking at the bytes. The case proves something when the content alone differs.
  if (right.size() == wrong.size() && right != wrong) {
    fmt::print("  RED  {:<50} flat split: same {} B, digest {} vs {}\n", fmt::format("{} read as ONE group", c.name),
               right.size(), short_digest(right), short_digest(wrong));
    return Arm::Fired;
  }
  fmt::print("  MISS {}: the wrong split produced the same bytes\n", c.name);
  return Arm::Missed;
}

}  // namespace

int cmd_converters() {
  for (const convert::Converter& c : convert::converters()) {
    fmt::print("{:<24} {:<12} dialect {:<26} {}\n", c.name, convert::movement_name(c.movement), c.source_dialect,
               c.validated_on_real_bytes ? "validated on real bytes" : "QUARRY-DERIVED, awaiting real bytes (qor-010)");
    fmt::print("  {}\n", c.description);
    if (c.name == "h3.native/2")
      for (const convert::Seam& s : convert::seams(c.name))
        fmt::print("  seam   {:<34} head dim from {}, members {}\n", s.fused, s.norm,
                   morvelin_core::err::debug_list(std::span<const std::string_view>(s.members)));
    for (const convert::GoldenCase& g : convert::golden_cases(c))
      fmt::print("  golden {:<34} {} B in, {} B out\n", g.name, convert::in_bytes(g.xform), g.xform.out_bytes());
  }
  return 0;
}

int run_golden(const CasesOf& cases_of) {
  // A case can add to more than one tally: one that fails to reassemble still goes through its
  // wrong-order arm, so a single case may count as two failures.
  std::uint64_t reassembled = 0, fired = 0, failures = 0;
  for (const convert::Converter& conv : convert::converters()) {
    for (const convert::GoldenCase& c : cases_of(conv)) {
      const std::vector<std::uint8_t> bytes =
          morvelin_core::ingest::source::golden_bytes(c.name, convert::in_bytes(c.xform));
      // Two failures are told apart here: the transform refused to run, or it ran and did not give
      // the input back. Both are counted and the suite goes on.
      auto whole = c.xform.reassembles(bytes);
      if (!whole) {
        fmt::print("  FAIL {}: {}\n", c.name, whole.error().code);
        ++failures;
      } else if (!*whole) {
        fmt::print("  FAIL {}: does not reassemble its own input\n", c.name);
        ++failures;
      } else {
        ++reassembled;
        fmt::print("  ok   {:<50} {} B -> {} B\n", c.name, bytes.size(), c.xform.out_bytes());
      }
      auto arm = wrong_order(c, bytes);
      if (!arm) {
        // The lines printed so far sit in the stdout buffer, while the refusal goes to standard
        // error. Flushing first keeps them in the order in which they happened.
        std::fflush(stdout);
        return bail(arm.error());
      }
      // A comparison adds 0 or 1, so Arm::None changes neither tally.
      fired += *arm == Arm::Fired;
      failures += *arm == Arm::Missed;
    }
  }
  fmt::print("  {} golden cases reassembled, {} wrong-order arms fired\n", reassembled, fired);
  // The conditional covers the whole chain of ors. A run without failures still gives 1 when no
  // case reassembled or no arm fired, so an empty case list cannot pass as success.
  return failures != 0 || reassembled == 0 || fired == 0 ? 1 : 0;
}

int cmd_golden() { return run_golden([](const convert::Converter& c) { return convert::golden_cases(c); }); }

std::variant<RegistryText, int> registry_bytes(const Flags& flags) {
  namespace fpr = morvelin_core::ingest::fingerprint;
  namespace err = morvelin_core::err;
  const std::optional<std::string> file = flag(flags, "registry");
  if (!file) return RegistryText{std::string(fpr::kBuiltinLabel), std::string(fpr::builtin_registry())};
  // The label names the file itself, whichever link reached it, so a plan
  // records the one file it was made against.
  std::error_code ec;
  // canonical needs the file to exist, so a missing registry is refused here as a resolve failure,
  // before the read is tried.
  const std::filesystem::path canonical = std::filesystem::canonical(*file, ec);
  if (ec)
    return bail(err::refusef(err::Code::IO_FAILED, "resolve source registry {}: {}", *file, os_error(ec.value())).error());
  const std::string label = morvelin_core::sys::show(canonical);
  auto bytes = morvelin_core::sys::read_capped(canonical, fpr::kRegistryCap);
  if (!bytes) return bail(bytes.error().refusal(fmt::format("read source registry {}", label)));
  return RegistryText{label, std::move(*bytes)};
}

std::variant<morvelin_core::ingest::fingerprint::FingerprintRegistry, int> load_registry(const Flags& flags) {
  auto text = registry_bytes(flags);
  if (auto* st = std::get_if<int>(&text)) return *st;
  const RegistryText& t = std::get<RegistryText>(text);
  auto reg = morvelin_core::ingest::fingerprint::FingerprintRegistry::parse(t.bytes);
  // The code of the parse refusal is kept and the label is put before its detail, so that the
  // message tells which registry was malformed.
  if (!reg) {
    const morvelin_core::err::Refusal& r = reg.error();
    return bail({r.code, fmt::format("{}: {}", t.label, r.detail)});
  }
  return std::move(*reg);
}

Routes routes() {
  return {
      {{"ingest", "converters"}, 0, [](Operands, const Flags&) { return cmd_converters(); }, "ingest converters"},
      {{"ingest", "golden"}, 0, [](Operands, const Flags&) { return cmd_golden(); }, "ingest golden"},
  };
}

}  // namespace qor::ingest
