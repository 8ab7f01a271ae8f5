// Plan previews, closed source plans and the member lists of reviewed
// profiles.
#include "qor/ingest/plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/ingest/fingerprint/evidence.hpp"
#include "core/ingest/source/match.hpp"
#include "core/ingest/source/plan.hpp"
#include "core/ingest/convert/summary.hpp"
#include "qor/ingest/converters.hpp"
#include "qor/ingest/prepare.hpp"

namespace qor::ingest {

namespace {

namespace err = morvelin_core::err;
namespace canon = morvelin_core::canon;
namespace convert = morvelin_core::ingest::convert;
namespace source = morvelin_core::ingest::source;
namespace fpr = morvelin_core::ingest::fingerprint;
using err::Code;

// A refusal line under a word of its own, not a refusal code of the library.
int refuse_line(std::string_view word, std::string_view detail) {
  (void)morvelin_core::sys::write_all(STDERR_FILENO, fmt::format("REFUSED {}\n", refusal_text(word, detail)));
  // The status is returned so that a handler, or a function giving a variant with int, can return
  // this call directly.
  return 1;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int cmd_plan(std::string_view target, const Flags& flags) {
  const auto start = std::chrono::steady_clock::now();
  // An int in the variant means that the refusal was already printed, so the status is passed on
  // without another message. The same pattern holds for the variants in the rest of the handlers.
  auto prepared = prepare(flags, target);
  if (auto* st = std::get_if<int>(&prepared)) return *st;
  source::Prepared& p = std::get<source::Prepared>(prepared);
  // With --order the construction order is read and bound to the plan before anything is printed,
  // so a bad order shows no plan at all. Without it the preview goes on and says that it is
  // unbound.
  if (flag_on(flags, "order")) {
    auto rows = construction_order(flags);
    if (auto* st = std::get_if<int>(&rows)) return *st;
    if (auto bound = p.plan.apply_order(std::get<std::vector<convert::Step>>(rows)); !bound)
      return bail(bound.error());
  } else {
    fmt::print("order        UNBOUND preview only; run requires --order <json>\n");
  }
  for (std::size_t i = 0; i < p.banked.size(); ++i) {
    const fpr::Banked& b = p.banked[i];
    // The two lists are made together; a shorter fingerprint list would be
    // a fault of the planner, shown rather than read past.
    const std::string keys = i < p.fingerprints.size() ? std::to_string(p.fingerprints[i].logical_keys) : "?";
    fmt::print("verdict      {} via {} -> {} ({} keys)\n", b.component, b.dialect, b.converter, keys);
  }
  print_plan(p);
  if (flag_on(flags, "keys"))
    for (const convert::Op& op : p.plan.ops) fmt::print("key          {}\n", op.key);
  // This check comes after the plan is printed, so a plan that converts nothing can still be read
  // before it is refused with status 1.
  if (auto something = convert::check_converts_something(p.plan); !something) {
    std::fflush(stdout);
    return bail(something.error());
  }
  fmt::print("planned in {:.1f} ms, peak RSS {:.1f} MiB\n", elapsed_ms(start),
             static_cast<double>(rss_kb("VmHWM")) / 1024.0);
  return 0;
}

// One carrier at its canonical path; a member name is checked first.
std::variant<source::CarrierInput, int> resolve_carrier(const std::string& path, std::optional<std::string> member) {
  if (member)
    if (auto ok = fpr::validate_source_member(*member); !ok) return bail(ok.error());
  std::error_code ec;
  // The canonical form needs an existing file and turns links and relative spellings into one
  // path. The uniqueness check in derive_from relies on that: "x" and "./x" become the same entry.
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return bail(err::refusef(Code::IO_FAILED, "resolve carrier {}: {}", err::quote(path), os_error(ec.value())).error());
  return source::CarrierInput{std::move(canonical), std::move(member)};
}

// The carriers of --carrier flags: "member=path" or a bare path.
std::variant<std::vector<source::CarrierInput>, int> carriers_of(const Flags& flags) {
  std::vector<source::CarrierInput> out;
  for (const auto& [name, value] : flags) {
    if (name != "carrier") continue;
    // The split is at the first "=", so "a=b=c" is member "a" with path "b=c". "=x" gives an empty
    // member name, which still goes to the member check. A bare path that holds "=" is read as a
    // member and a path.
    const std::size_t eq = value.find('=');
    auto c = eq == std::string::npos ? resolve_carrier(value, std::nullopt)
                                     : resolve_carrier(value.substr(eq + 1), value.substr(0, eq));
    if (auto* st = std::get_if<int>(&c)) return *st;
    out.push_back(std::move(std::get<source::CarrierInput>(c)));
  }
  if (out.empty()) return bail(err::refuse(Code::MISSING_FIELD, "no --carrier <path> given").error());
  return out;
}

// A plan records a path as the text messages show it, and its reader takes
// printable ASCII only: a path with anything else is refused before a plan
// is made that no word could read back.
err::Result<void> readable_path(std::string_view what, std::string_view shown) {
  // A byte above 0x7F fails whether char is signed or not: as a signed value it is negative and
  // below 0x20, as an unsigned one it is above 0x7E.
  if (std::all_of(shown.begin(), shown.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return {};
  return err::refusef(Code::NON_ASCII_FIELD, "{} {}: a source plan records paths in printable ASCII only", what,
                      shown);
}

// The plan document of resolved carriers: paths and given member names
// unique, the registry, profile and spec variant taken from `flags`.
std::variant<canon::Value, int> derive_from(const std::vector<source::CarrierInput>& carriers, const Flags& flags) {
  std::set<std::filesystem::path> paths;
  std::set<std::string> members;
  for (const source::CarrierInput& c : carriers) {
    // insert reports false for an element already there, so one condition finds a repeated path
    // and a repeated member. Carriers without a member are not compared with each other on that
    // point: two bare carriers with different paths pass.
    if (!paths.insert(c.path).second || (c.member && !members.insert(*c.member).second))
      return bail(err::refuse(Code::DUPLICATE_KEY, "carrier paths and reviewed members must be unique").error());
    if (auto fits = readable_path("carrier", morvelin_core::sys::show(c.path)); !fits) return bail(fits.error());
  }
  // The registry is taken as label and raw bytes, not parsed, because the planner is given both.
  // The label goes into the plan as a path and so has to pass the same ASCII rule as the carriers.
  auto registry = registry_bytes(flags);
  if (auto* st = std::get_if<int>(&registry)) return *st;
  const RegistryText& r = std::get<RegistryText>(registry);
  if (auto fits = readable_path("source registry", r.label); !fits) return bail(fits.error());
  // The view handed to the planner points into this string, so the string has to stay in scope
  // across the call. An absent flag is passed on as no profile, not as an empty name.
  const std::optional<std::string> profile = flag(flags, "source-profile");
  auto plan = source::plan_source(r.label, r.bytes, carriers,
                                  profile ? std::optional<std::string_view>(*profile) : std::nullopt,
                                  lenient_number(flags, "spec-variant"));
  if (!plan) return bail(plan.error());
  return plan->value();
}

int cmd_source_plan(const Flags& flags) {
  auto value = derive_source_plan(flags);
  if (auto* st = std::get_if<int>(&value)) return *st;
  // The file gets exactly these canonical bytes, which prepare_closed_source_plan insists on when
  // it reads the plan back. On standard output a line feed follows them.
  const std::string bytes = canon::write(std::get<canon::Value>(value));
  if (const std::optional<std::string> out = flag(flags, "out")) {
    // `ingest plan --source-plan` reads it back under the order cap.
    if (auto fits = morvelin_core::sys::fits_reader(*out, bytes.size(), kOrderCap); !fits) return bail(fits.error());
    // The size was checked first, so a plan too large for its reader is refused before the output
    // is touched.
    if (auto written = morvelin_core::sys::write_output(*out, bytes); !written)
      return bail(output_refusal(fmt::format("write source plan {}", *out), written.error()));
    return 0;
  }
  fmt::print("{}\n", bytes);
  return 0;
}

// The plan as its file states it: what it keeps, and the profile and carrier
// list that re-derivation starts from.
struct Stated {
  ClosedSourcePlan plan;
  std::string profile;
  std::vector<source::CarrierInput> carriers;
};

// The plan document's fields, read strictly in document order.
err::Result<Stated> read_fields(const canon::Value& doc) {
  // Each nested object is opened, read field by field and closed with done. The top level is read
  // in alphabetical order, from carriers to target, and a field added to the document has to take
  // its place in that order. Strings are copied out of the document, so the result does not depend
  // on how long `doc` lives.
  Stated stated;
  ClosedSourcePlan& out = stated.plan;
  canon::Fields top = MV_TRY(canon::Fields::open("SourcePlan", doc));
  std::vector<source::CarrierInput>& carriers = stated.carriers;
  for (const canon::Value& item : MV_TRY(canon::as_arr("SourcePlan", "carriers", *MV_TRY(top.req("carriers"))))) {
    canon::Fields f = MV_TRY(canon::Fields::open("SourcePlanCarrier", item));
    source::CarrierInput c{std::filesystem::path(std::string(MV_TRY(f.req_str("path")))), std::nullopt};
    // The member is taken as text here and is not checked until resolve_carrier runs on it during
    // the second derivation.
    if (const canon::Value* m = f.opt("member")) c.member = std::string(MV_TRY(canon::as_str("SourcePlanCarrier", "member", *m)));
    MV_TRY(f.done());
    carriers.push_back(std::move(c));
  }
  // The set is made from the list while the list itself stays in `stated`, since the second
  // derivation walks the carriers one by one.
  out.carriers = source::CarrierSet::of(carriers);
  for (const canon::Value& item :
       MV_TRY(canon::as_arr("SourcePlan", "construction_order", *MV_TRY(top.req("construction_order"))))) {
    auto row = MV_TRY(canon::as_arr("SourcePlan", "construction_order row", item));
    // The size is checked before row[0] and row[1] are used, so a short row is refused and not
    // read past its end.
    if (row.size() != 2) return err::refuse(Code::WRONG_TYPE, "source plan construction-order row must have two strings");
    out.construction_order.emplace_back(std::string(MV_TRY(canon::as_str("SourcePlan", "component", row[0]))),
                                        std::string(MV_TRY(canon::as_str("SourcePlan", "key", row[1]))));
  }
  out.converter = MV_TRY(top.req_str("converter"));
  stated.profile = MV_TRY(top.req_str("profile"));
  out.registry = MV_TRY(top.req_str("registry"));
  // The digest has to be present and a string, but its value is not kept. It is covered later,
  // when the whole document is compared with the one derived again.
  MV_TRY(top.req_str("registry_sha256"));
  out.session = MV_TRY(top.req_str("session"));
  for (const canon::Value& item : MV_TRY(canon::as_arr("SourcePlan", "sources", *MV_TRY(top.req("sources"))))) {
    canon::Fields f = MV_TRY(canon::Fields::open("SourcePlanSource", item));
    std::string component(MV_TRY(f.req_str("component")));
    source::CarrierInput c{std::filesystem::path(std::string(MV_TRY(f.req_str("path")))), std::nullopt};
    // An absent member leaves the optional empty. A present one is validated here, because these
    // sources go straight to source::prepare and do not pass through resolve_carrier.
    if (const canon::Value* m = f.opt("source_member")) {
      const std::string_view member = MV_TRY(canon::as_str("SourcePlanSource", "source_member", *m));
      MV_TRY(fpr::validate_source_member(member));
      c.member = std::string(member);
    }
    const canon::Value* projected = MV_TRY(f.req("projected"));
    // if_bool gives a pointer, so the test asks for the type and false is accepted. The value is
    // dropped, as the later comparison of whole documents covers it.
    if (projected->if_bool() == nullptr)
      return err::refusef(Code::WRONG_TYPE, "SourcePlanSource.projected must be bool, got {}", projected->kind_name());
    MV_TRY(f.done());
    out.sources.emplace_back(std::move(component), std::move(c));
  }
  out.target = MV_TRY(top.req_str("target"));
  MV_TRY(top.done());
  return stated;
}

int cmd_plan_source(const std::string& path) {
  // The printed plan is the one rebuilt from the files on disk and found equal to the document,
  // not a rendering of the document's own fields.
  auto prepared = prepare_closed_source_plan(path);
  if (auto* st = std::get_if<int>(&prepared)) return *st;
  print_plan(std::get<PreparedSourcePlan>(prepared).prepared);
  return 0;
}

constexpr std::string_view kMembersUsage = "ingest source-members [<profile>]…";

int cmd_source_members(Operands names, const Flags& flags) {
  auto registry = load_registry(flags);
  if (auto* st = std::get_if<int>(&registry)) return *st;
  // The operands are copied into strings because the lookup takes a list of them. With no operands
  // the list is empty, and what that selects is left to exact_source_members.
  const std::vector<std::string> wanted(names.begin(), names.end());
  auto members = fpr::exact_source_members(std::get<fpr::FingerprintRegistry>(registry), wanted);
  if (!members) return bail(members.error());
  for (const std::string& m : *members) fmt::print("{}\n", m);
  return 0;
}

}  // namespace

void print_plan(const source::Prepared& prepared) {
  const convert::Plan& plan = prepared.plan;
  fmt::print("converter    {} ({})\n", plan.converter, plan.movement);
  // The pointer may be null, so it is tested before use; a plan without a converter entry prints
  // no warning.
  if (prepared.converter != nullptr && !prepared.converter->validated_on_real_bytes)
    fmt::print("             \u26a0 geometry banked from the v1 quarry, NOT yet validated on real bytes (qor-010)\n");
  // The plan stores the kind of an op as a small integer, so the enumerator is cast once here and
  // not at each use below.
  const auto count = [&](convert::OpKind k) { return convert::count(plan, static_cast<std::uint8_t>(k)); };
  fmt::print("ops          {} tensors \u2014 {} recontain, {} rekey, {} permute, {} unchanged\n", plan.ops.size(),
             count(convert::OpKind::Recontain), count(convert::OpKind::Rekey), count(convert::OpKind::Permute),
             count(convert::OpKind::Unchanged));
  fmt::print("inherit      {} tensors carry by object reference (zero re-hash)\n", convert::inherited(plan));
  // The line appears when there are permute figures to show; a plan without them skips it and does
  // not print zeros.
  if (const std::optional<convert::Permutes> p = convert::permutes(plan))
    fmt::print("permute      {} ops over {} source B \u2014 {} runs, mean run {} B, class {}\n", p->ops, p->bytes,
               p->runs, p->mean_run, p->klass);
  fmt::print("dropped      {} marker tensors, {} role siblings folded into their base\n", plan.dropped.size(),
             plan.folded.size());
  const std::vector<convert::EncodingRow> encodings = convert::encodings(plan);
  fmt::print("encodings    {} selected, per tensor:\n", encodings.size());
  // The short id skips the first seven characters and shows the next twelve. An id shorter than
  // seven characters would make substr throw, so the prefix is a precondition of this line.
  for (const convert::EncodingRow& e : encodings)
    fmt::print("  {:>6}     {}  {}  roles {}\n", e.ops, e.alias, std::string_view(e.id).substr(7, 12),
               err::debug_list(e.roles));
  // A total that cannot be worked out is shown as a line and does not stop the rest. This function
  // returns nothing, so a caller that has to refuse such a plan needs a check of its own.
  if (auto declared = convert::declared_bytes(plan))
    fmt::print("declared     {} B will be written\n", *declared);
  else
    fmt::print("declared     REFUSED {}\n", refusal_text(declared.error()));
  fmt::print("tensor schema {}\n", source::plan_tensor_schema_digest(plan));
  fmt::print("cost         {} B of headers read, 0 tensor bytes read\n", plan.header_bytes);
}

std::variant<canon::Value, int> derive_source_plan(const Flags& flags) {
  auto carriers = carriers_of(flags);
  if (auto* st = std::get_if<int>(&carriers)) return *st;
  return derive_from(std::get<std::vector<source::CarrierInput>>(carriers), flags);
}

// The steps build on each other. The bytes are read and must be canonical, the fields are taken
// out, and the carriers and registry they name are used to derive a plan again, which must equal
// the document. After that the normal prepare path runs on the recorded sources, and its converter
// and session must match as well. Each failure prints its refusal and returns a status, so a
// PreparedSourcePlan exists when all of it agreed.
std::variant<PreparedSourcePlan, int> prepare_closed_source_plan(const std::string& path) {
  // The text serves all messages about the file itself, so read, parse and canonical form refusals
  // name the path in the same way.
  const std::string step = fmt::format("read source plan {}", morvelin_core::sys::show(path));
  auto bytes = morvelin_core::sys::read_capped(path, kOrderCap);
  if (!bytes) return bail(bytes.error().refusal(step));
  // A plan may be written by hand: what its bytes cannot be read as names
  // the file, as its read does.
  auto doc = canon::parse_with_depth(*bytes, kOrderCap, kOrderDepth);
  if (!doc) return bail({doc.error().code, fmt::format("{}: {}", step, doc.error().detail)});
  // Parsing alone would accept other spacing or key order. Demanding the canonical encoding leaves
  // each plan document one byte form, so equal plans are equal files.
  if (!canon::encodes_to(*doc, *bytes))
    return refuse_line("NON_CANONICAL", fmt::format("{}: source plan bytes are not canonical JSON", step));
  auto fields = read_fields(*doc);
  if (!fields) return bail(fields.error());
  ClosedSourcePlan& plan = fields->plan;
  // The built-in registry is known by its label and has no file behind it. It is therefore left
  // out of the flags, here and in `forwarded`, and registry_bytes falls back to it when the flag
  // is absent.
  const bool builtin = plan.registry == fpr::kBuiltinLabel;

  // Closed: the plan's own inputs must derive exactly this document again.
  Flags again;
  if (!builtin) again.emplace_back("registry", plan.registry);
  again.emplace_back("source-profile", fields->profile);
  // The carriers are resolved again from the recorded paths directly: a
  // path holding "=" would read as a member name if passed as a flag.
  std::vector<source::CarrierInput> carriers;
  // Resolving again repeats the member check and follows links as they stand now. If a recorded
  // path leads elsewhere than before, the derived document holds another path and the comparison
  // below refuses it.
  for (const source::CarrierInput& c : fields->carriers) {
    auto resolved = resolve_carrier(c.path.string(), c.member);
    if (auto* st = std::get_if<int>(&resolved)) return *st;
    carriers.push_back(std::move(std::get<source::CarrierInput>(resolved)));
  }
  auto derived = derive_from(carriers, again);
  if (auto* st = std::get_if<int>(&derived)) return *st;
  // Whole documents are compared, so this also covers what read_fields looked at and dropped: the
  // registry digest and the projected values, besides the paths of the sources.
  if (std::get<canon::Value>(derived) != *doc)
    return refuse_line(
        "IDENTITY_MISMATCH",
        "source plan no longer equals the unique plan derived from its carrier headers and "
        "registry");

  std::string registry_text;
  if (builtin) {
    registry_text = fpr::builtin_registry();
  } else {
    // derive_from keeps its registry bytes to itself, so the file is read again here under the
    // same cap and then parsed for the prepare step.
    auto read = morvelin_core::sys::read_capped(plan.registry, fpr::kRegistryCap);
    if (!read) return bail(read.error().refusal(fmt::format("read source registry {}", plan.registry)));
    registry_text = std::move(*read);
  }
  auto registry = fpr::FingerprintRegistry::parse(registry_text);
  if (!registry) return bail(registry.error());

  // An identity/1 plan is prepared without a registry, shown by the null pointer below, and the
  // forwarded flags name the as-is/1 profile in its place.
  const bool as_is = plan.converter == "identity/1";
  Flags forwarded;
  if (!builtin) forwarded.emplace_back("registry", plan.registry);
  if (as_is) forwarded.emplace_back("source-profile", "as-is/1");
  // The sources are put back into flag form, component first: component "a" at /d/x becomes
  // "a=/d/x". This is done before `plan` is moved away at the end.
  for (const auto& [component, input] : plan.sources)
    forwarded.emplace_back("source", component + "=" + input.path.string());

  auto prepared = source::prepare(plan.target, plan.sources, plan.carriers, as_is ? nullptr : &*registry, std::nullopt);
  if (!prepared) return bail(prepared.error());
  // The order is bound before the session is compared, so session_of sees the plan in its recorded
  // construction order and not as prepare left it.
  if (auto bound = prepared->plan.apply_order(plan.construction_order); !bound) return bail(bound.error());
  // The equality above proves the document, and this proves that the prepare path comes to the
  // same converter and session. A difference here means that the two ways of planning disagree,
  // and the plan is refused.
  if (prepared->plan.converter != plan.converter || source::session_of(*prepared) != plan.session)
    return refuse_line("IDENTITY_MISMATCH", "source plan converter/session differs from the existing prepare path");
  // `plan` refers into `fields`, and moving from it empties that object, so this has to stay the
  // last use of either.
  return PreparedSourcePlan{std::move(plan), std::move(*prepared), std::move(forwarded)};
}

Routes plan_routes() {
  // Both entries have the same words and differ in their operand count: one operand is a target to
  // plan from flags, none means that a closed plan is named by --source-plan.
  Routes routes{
      {{"ingest", "plan"}, 1, [](Operands w, const Flags& f) { return cmd_plan(w[0], f); }, "ingest plan <target>"},
      {{"ingest", "plan"}, 0,
       [](Operands, const Flags& f) {
         const std::optional<std::string> plan = flag(f, "source-plan");
         // With neither a target nor the flag there is nothing to plan, so the usage line is
         // printed and its status returned.
         if (!plan) return usage_line("ingest plan requires a target or --source-plan <json>\n");
         return cmd_plan_source(*plan);
       },
       "ingest plan"},
      {{"ingest", "source-plan"}, 0, [](Operands, const Flags& f) { return cmd_source_plan(f); }, "ingest source-plan"},
  };
  // Profile names are operands, as many as the fetch list needs.
  routes.push_back({{"ingest", "source-members"}, 0, cmd_source_members, kMembersUsage, {}, true});
  return routes;
}

}  // namespace qor::ingest
