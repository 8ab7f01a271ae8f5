// Registry banking.
#include "qor/ingest/bank.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "core/ingest/source/prepare.hpp"
#include "core/ingest/source/source.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace sys = morvelin_core::sys;
namespace convert = morvelin_core::ingest::convert;
namespace source = morvelin_core::ingest::source;
namespace fpr = morvelin_core::ingest::fingerprint;
using err::Code;
namespace fs = std::filesystem;

// The registry the file at `path` holds, or an empty one when there is no
// such file. Any other failure to read it refuses: banking over a registry
// it could not read would replace every entry with this run's alone.
err::Result<fpr::FingerprintRegistry> existing_registry(const std::string& path) {
  auto bytes = sys::read_capped(path, fpr::kRegistryCap);
  if (!bytes) {
    if (bytes.error().error.os_code == ENOENT) return fpr::FingerprintRegistry{};
    return std::unexpected(bytes.error().refusal(fmt::format("read {}", path)));
  }
  // A registry that fails to parse comes back as an error too, so cmd_bank stops before it merges
  // or writes anything.
  return fpr::FingerprintRegistry::parse(*bytes);
}

// Puts `bytes` at `path` through a synced temporary beside it and a rename,
// then syncs the directory: a reader sees the old registry or the new one,
// and a failure leaves the old one in place.
// The folder is opened, and made with its parents when missing, by the
// output rules (a link another user planted in a shared folder on the way
// is refused), and the temporary and the rename go through its descriptor.
err::Result<void> replace_synced(const fs::path& path, std::string_view bytes) {
  const fs::path dir = sys::holding_dir(path);
  const std::string step = fmt::format("write {}", sys::show(path));
  auto opened = sys::open_output_dir(dir, sys::Parents::Make);
  if (!opened) return std::unexpected(sys::output_refusal(step, opened.error()));
  const sys::Fd d = std::move(*opened);
  const std::string name = path.filename().native();
  // The temporary sits in the same directory as the target, so the rename stays within one
  // filesystem. For a target named reg.json and process 412 the name is ".reg.json.tmp-412-"
  // followed by the unique nanosecond figure.
  const std::string temp = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), sys::now_nanos_unique());
  // The errno comes in as an argument, so it is read before unlinkat can overwrite it. Use this
  // only once the temporary exists and before the rename has moved it.
  const auto failed = [&](int e) {
    (void)::unlinkat(d.get(), temp.c_str(), 0);
    return err::refusef(Code::IO_FAILED, "{}: {}", step, os_error(e));
  };
  // O_EXCL makes an existing name an error instead of writing into someone else's file, and
  // O_NOFOLLOW refuses a link. The umask trims mode 0666.
  sys::Fd fd = sys::open_at(d.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_NOFOLLOW, 0666);
  // Nothing was created here, so there is no temporary to unlink and the refusal is built
  // directly.
  if (!fd.valid()) return err::refusef(Code::IO_FAILED, "{}: {}", step, os_error(errno));
  // The contents are synced before the rename. In the other order, a crash could leave the final
  // name pointing at data that never reached the disk.
  if (!sys::write_all(fd.get(), bytes) || sys::sync_file(fd.get(), dir / temp) != 0) return failed(errno);
  // close can report a late write error, so its result is checked while the old registry is still
  // in place. release gives up ownership first, so the descriptor is not closed a second time when
  // fd goes out of scope.
  if (::close(fd.release()) != 0) return failed(errno);
  if (::renameat(d.get(), temp.c_str(), d.get(), name.c_str()) != 0) return failed(errno);
  // The rename is done and the temporary name is gone, so this error path does not go through
  // failed. The sync makes the new directory entry itself durable.
  if (sys::sync_dir_fd(d.get(), dir) != 0) {
    const err::IoError e = err::IoError::last();
    return sys::classify_io(fmt::format("fsync dir {}", sys::show(dir)), e);
  }
  return {};
}

// "component=value" flags of one name, in flag order; MISSING_FIELD for a
// value without "=" or with an empty side.
err::Result<std::vector<std::pair<std::string, std::string>>> pairs_of(const Flags& flags, std::string_view name,
                                                                        std::string_view wants) {
  std::vector<std::pair<std::string, std::string>> out;
  // Repeated flags are all read here, but flags::examine stops a second one earlier unless the
  // command list marks that flag with "…".
  for (const std::string& v : flag_all(flags, name)) {
    // The split is at the first "=", so "a=b=c" gives component "a" and value "b=c". Repeated
    // components are kept, and profile_of counts them.
    const std::size_t eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
      return err::refusef(Code::MISSING_FIELD, "--{} wants component={}, got {}", name, wants, err::quote(v));
    out.emplace_back(v.substr(0, eq), v.substr(eq + 1));
  }
  return out;
}

// What cmd_bank remembers of each carrier it has fingerprinted, in source order, so that
// profile_of can tie a component to its keyset digest.
struct BankedCarrier {
  std::string component;
  std::string keyset_digest;
};

// The reviewed source profile the banked carriers, the order and the
// targets and members make, proven to plan.
err::Result<fpr::SourceProfile> profile_of(std::string name, const Flags& flags,
                                           const std::vector<convert::Step>& rows,
                                           const std::vector<BankedCarrier>& banked,
                                           const std::vector<SourcePair>& sources,
                                           const fpr::FingerprintRegistry& registry) {
  const auto targets = MV_TRY(pairs_of(flags, "target", "encoding"));
  const auto members = MV_TRY(pairs_of(flags, "member", "member"));
  // Distinct components in order of first appearance: rows (b,k1), (a,k2), (b,k3) give b, a. The
  // profile's components and the target text follow this order.
  std::vector<std::string> components;
  for (const auto& [component, key] : rows)
    if (std::find(components.begin(), components.end(), component) == components.end())
      components.push_back(component);
  fpr::SourceProfile profile{std::move(name), {}, true};
  std::string target_text;
  for (const std::string& c : components) {
    const auto carrier = std::find_if(banked.begin(), banked.end(), [&](const auto& b) { return b.component == c; });
    if (carrier == banked.end())
      return err::refusef(Code::CONSTRUCTION_ORDER_REQUIRED, "order names unbanked component {}", err::quote(c));
    // Collects every value given for component c, not just the first, so the checks below can tell
    // none, one and several apart.
    const auto of_c = [&](const auto& list) {
      std::vector<std::string> out;
      for (const auto& [component, value] : list)
        if (component == c) out.push_back(value);
      return out;
    };
    const std::vector<std::string> target = of_c(targets);
    if (target.size() != 1)
      return err::refusef(Code::MISSING_FIELD, "source profile component {} needs exactly one --target component=encoding",
                          err::quote(c));
    const std::vector<std::string> member = of_c(members);
    if (member.size() > 1)
      return err::refusef(Code::DUPLICATE_KEY, "source profile component {} has more than one --member", err::quote(c));
    // Keeps only this component's keys, in their relative order: rows (b,k1), (a,k2), (b,k3) leave
    // k1, k3 for b.
    fpr::SourceProfileVariant variant{carrier->keyset_digest, {}};
    for (const auto& [component, key] : rows)
      if (component == c) variant.construction_order.push_back(key);
    profile.components.push_back(fpr::SourceProfileComponent{
        c, target[0], {std::move(variant)}, member.empty() ? std::nullopt : std::optional(member[0]), std::nullopt});
    if (!target_text.empty()) target_text += ",";
    target_text += c + "=" + target[0];
  }
  // Members are optional, so their number proves nothing. Each one is instead checked to name a
  // banked component.
  const bool members_banked = std::all_of(members.begin(), members.end(), [&](const auto& m) {
    return std::any_of(banked.begin(), banked.end(), [&](const auto& b) { return b.component == m.first; });
  });
  // The loop has shown that each ordered component is banked and has exactly one target. Equal
  // sizes then rule out leftovers: with a and b banked but only a ordered, 1 differs from 2 and
  // the profile is refused. A component banked twice fails the same way.
  if (components.size() != banked.size() || targets.size() != banked.size() || !members_banked)
    return err::refuse(Code::MISSING_FIELD, "source profile order, targets, and banked components must name the same exact set");
  // The registry passed in must already hold this run's entries, which is why cmd_bank merges them
  // before it calls profile_of.
  auto prepared = MV_TRY(source::prepare(target_text, unnamed(sources), source::CarrierSet{}, &registry,
                                         lenient_number(flags, "spec-variant")));
  // Takes the full rows, with components still interleaved as given. The plan is then dropped: it
  // serves only to prove the order applies, and the profile is what is returned.
  MV_TRY(prepared.plan.apply_order(rows));
  return profile;
}

}  // namespace

// Banks each source carrier into an in-memory registry, adds a source profile if one is named, and
// writes the file once at the end. A refusal at any earlier step therefore leaves the registry
// file untouched.
int cmd_bank(std::string_view dialect, std::string_view converter_name, const Flags& flags) {
  auto listed = sources(flags);
  if (auto* st = std::get_if<int>(&listed)) return *st;
  const std::vector<SourcePair>& pairs = std::get<std::vector<SourcePair>>(listed);
  auto conv = convert::converter(converter_name);
  if (!conv) return bail(conv.error());
  const convert::Converter& converter = **conv;
  if (converter.source_dialect != dialect)
    return bail(err::refusef(Code::DIALECT_MISMATCH, "converter {} serves {}, not {}", converter.name,
                             err::quote(converter.source_dialect), err::quote(dialect))
                    .error());
  const std::optional<std::string> path = flag(flags, "registry");
  if (!path)
    return bail(err::refuse(Code::MISSING_FIELD,
                            "ingest bank requires an explicit --registry output; the product registry is compiled "
                            "into qor")
                    .error());
  auto registry = existing_registry(*path);
  if (!registry) return bail(registry.error());

  const std::string source_name = flag(flags, "source-name").value_or("local carrier");
  std::vector<BankedCarrier> banked;
  for (const auto& [component, carrier_path] : pairs) {
    auto read = source::read_carrier_at(carrier_path);
    if (!read) return bail(read.error());
    // Taken before the cut below can replace the header, so the provenance text gives the length
    // of the carrier's own header.
    const std::uint64_t header_len = read->header.header_len;
    if (dialect == "safetensors.single_file") {
      auto cut = convert::single_file_component(converter, component, read->header);
      if (!cut) return bail(cut.error());
      read->header = std::move(*cut);
    }
    auto fp = fpr::fingerprint(component, read->header);
    if (!fp) return bail(fp.error());
    std::string digest = source::source_digest(read->header, read->raw);
    while (digest.starts_with("sha256:")) digest.erase(0, 7);
    fpr::Banked entry{
        component,
        std::string(converter.name),
        std::string(dialect),
        fp->keyset_digest,
        fp->logical_keys,
        fpr::Provenance{"real",
                        fmt::format("banked from a real carrier: {} logical keys, {} role keys, {} markers; header {} "
                                    "B; the source_sha256 is the carrier IDENTITY digest (header bytes + geometry), "
                                    "not a whole-file hash",
                                    fp->logical_keys, fp->role_keys, fp->markers, header_len),
                        source_name, std::move(digest)},
        fp->tensor_schema_digest};
    registry->merge(std::move(entry));
    // Printed once the entry is merged in memory. The file is written only after all carriers and
    // the profile pass, and the closing "entries ->" line is what reports that. The entry has been
    // moved from, so the values come from component and fp.
    fmt::print("banked {}  {}  {}\n", component, fp->keyset_digest, fp->tensor_schema_digest);
    banked.push_back({component, fp->keyset_digest});
  }

  if (const std::optional<std::string> name = flag(flags, "source-profile")) {
    auto rows = construction_order(flags);
    if (auto* st = std::get_if<int>(&rows)) return *st;
    auto profile = profile_of(*name, flags, std::get<std::vector<convert::Step>>(rows), banked, pairs, *registry);
    if (!profile) return bail(profile.error());
    registry->merge_source_profile(std::move(*profile));
  } else if (flag_on(flags, "order") || flag_on(flags, "target") || flag_on(flags, "member")) {
    // Without a profile name these flags would have no effect, so they are refused instead of
    // being silently ignored.
    return bail(err::refuse(Code::MISSING_FIELD, "--target/--order on ingest bank require --source-profile").error());
  }

  const fs::path target(*path);
  const std::string bytes = registry->to_bytes();
  // What is written must read back: a profile name outside the grammar is
  // caught here, before the file is touched.
  if (auto again = fpr::FingerprintRegistry::parse(bytes); !again) return bail(again.error());
  if (auto written = replace_synced(target, bytes); !written) return bail(written.error());
  // Counts the whole merged registry, including entries read from the existing file, not just
  // those banked in this run.
  fmt::print("{} entries -> {}\n", registry->entries.size(), *path);
  return 0;
}

// The 2 is the operand count that w[0] and w[1] rely on. The usage text must match the command
// list's synopsis word for word: flags::examine looks the grammar up by it, and lets all flags
// through when it finds none.
Routes bank_routes() {
  return {
      {{"ingest", "bank"}, 2, [](Operands w, const Flags& f) { return cmd_bank(w[0], w[1], f); },
       "ingest bank <dialect> <converter>"},
      {{"ingest", "inspect"}, 0, [](Operands, const Flags& f) { return cmd_inspect(f); }, "ingest inspect"},
  };
}

}  // namespace qor::ingest
