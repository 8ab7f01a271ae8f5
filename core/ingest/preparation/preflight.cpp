// Preflight of a remote selection.
#include "core/ingest/preparation/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/base/os/kind.hpp"
#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/sha256.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/source/as_is.hpp"
#include "core/ingest/source/match.hpp"

namespace morvelin_core::ingest::preflight {

using err::Code;
using err::Result;
using canon::Value;

// Heads that cannot be read, or that fit no reviewed profile, leave the
// selection unproven in the same way: nothing says which model this is.
constexpr std::string_view kUnproven = "provider headers cannot establish reviewed profile selection";

Staged::Staged(Staged&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), carriers_(std::move(other.carriers_)) {}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    carriers_ = std::move(other.carriers_);
  }
  return *this;
}

Staged::~Staged() { remove(); }

void Staged::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

Result<Staged> stage(const std::filesystem::path& dir, std::span<const MemberHead> heads) {
  // Checked before anything is made, so a bad selection leaves nothing.
  for (const MemberHead& h : heads)
    if (h.bytes.size() > h.length)
      return err::refusef(Code::LENGTH_MISMATCH, "{}: {} header bytes over a {} B member", h.path, h.bytes.size(),
                          h.length);
  // A scratch folder inside a store (its tmp) is the store owner's, as
  // every folder there: each level goes to the owner of the one above.
  const std::filesystem::path parent = sys::holding_dir(dir);
  if (auto made = owned::make_dirs(parent, owned::of(sys::holding_dir(parent))); !made)
    return std::unexpected(carrier::io(fmt::format("mkdir {}", sys::show(dir)), made.error()));
  // The directory must be new: it is removed whole when the call ends, and
  // a name that already stood would take someone else's files with it.
  const auto made = owned::make_dir(dir, 0777, owned::of(parent));
  if (!made || !*made)
    return std::unexpected(carrier::io(fmt::format("mkdir {}", sys::show(dir)),
                                       made ? err::IoError::os(EEXIST) : made.error()));
  Staged staged(dir, {});
  std::vector<source::CarrierInput> carriers;
  carriers.reserve(heads.size());
  for (const MemberHead& h : heads) {
    const std::filesystem::path file = dir / sha256::hex_digest(h.path);
    auto opened = sys::open_regular(file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened) return std::unexpected(carrier::io(fmt::format("write {}", sys::show(file)), opened.error()));
    const sys::Fd fd = std::move(*opened);
    if (!sys::write_all(fd.get(), std::string_view(h.bytes)))
      return std::unexpected(carrier::io(fmt::format("write {}", sys::show(file)), err::IoError::last()));
    // The tail is a hole: the staged file has the member's exact length
    // and holds only its head.
    if (h.bytes.size() < h.length && ::ftruncate(fd.get(), static_cast<off_t>(h.length)) != 0)
      return std::unexpected(carrier::io(fmt::format("size {}", sys::show(file)), err::IoError::last()));
    carriers.push_back(source::CarrierInput{file, h.path});
  }
  staged.carriers_ = std::move(carriers);
  return staged;
}

Result<std::string> select_profile(std::string_view label, std::string_view registry_bytes,
                                   std::span<const MemberHead> heads, const std::filesystem::path& dir) {
  const Staged staged = MV_TRY(stage(dir, heads));
  const auto planned =
      MV_TRY(source::plan_source_prepared(label, registry_bytes, staged.carriers(), std::nullopt, std::nullopt));
  // The matching falls back to the as-is profile when no reviewed one
  // fits. That fallback is no choice the heads made: storing a source as it
  // is must be asked for by name, never inferred from headers.
  if (planned.first.profile == source::kAsIsProfile)
    return err::refuse(Code::DURABILITY_UNPROVEN, kUnproven);
  return planned.first.profile;
}

namespace {

// The heads with each member once (its first head); DUPLICATE_KEY for a
// member listed again with another head.
Result<std::vector<MemberHead>> distinct_heads(std::span<const MemberHead> heads) {
  std::vector<MemberHead> distinct;
  for (const MemberHead& h : heads) {
    auto same = std::find_if(distinct.begin(), distinct.end(), [&](const MemberHead& d) { return d.path == h.path; });
    if (same == distinct.end()) {
      distinct.push_back(h);
    } else if (same->length != h.length || same->bytes != h.bytes) {
      return err::refusef(Code::DUPLICATE_KEY, "{} is listed twice with different heads", h.path);
    }
  }
  return distinct;
}

}  // namespace

Result<Preflight> plan(std::string_view label, std::string_view registry_bytes, std::span<const MemberHead> heads,
                       std::span<const std::string> profiles, const std::filesystem::path& dir) {
  if (profiles.empty())
    return err::refuse(Code::MISSING_FIELD,
                       "a preflight names at least one reviewed source profile \u2014 a repository is not a model, and "
                       "an unnarrowed selection plans as nothing");
  std::vector<std::string> names(profiles.begin(), profiles.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::vector<MemberHead> distinct = MV_TRY(distinct_heads(heads));
  const Staged staged = MV_TRY(stage(dir, distinct));
  Preflight out;
  out.registry = std::string(label);
  out.registry_sha256 = "sha256:" + sha256::hex_digest(registry_bytes);
  for (const std::string& name : names) {
    const source::SourcePlan p =
        MV_TRY(source::plan_source(label, registry_bytes, staged.carriers(), name, std::nullopt));
    ProfilePlan row{p.profile, p.converter, p.target, p.session, {}, p.construction_order.size()};
    // The staged paths are not kept: they name files gone once the call returns.
    for (const source::PlannedSource& s : p.sources)
      row.components.push_back(PlannedComponent{s.component, s.source_member, s.projected});
    out.plans.push_back(std::move(row));
  }
  out.members = distinct.size();
  for (const MemberHead& h : distinct) {
    if (__builtin_add_overflow(out.header_bytes, h.bytes.size(), &out.header_bytes) ||
        __builtin_add_overflow(out.member_bytes, h.length, &out.member_bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "preflight byte total overflow");
  }
  return out;
}

namespace {

// One candidate list's outcome: the members its plans feed from, and
// whether every profile planned was a reviewed one.
struct Candidate {
  std::vector<std::string> members;
  bool reviewed = false;
};

Result<Candidate> plan_candidates(std::string_view label, std::string_view registry_bytes,
                                  const providers::Resolution& resolution, const std::vector<std::string>& listed,
                                  std::span<const MemberHead> all_heads, std::span<const std::string> profiles,
                                  const std::filesystem::path& dir) {
  const providers::Resolution chosen = MV_TRY(resolution.select(listed));
  std::vector<MemberHead> heads;
  for (const MemberHead& h : all_heads)
    if (std::any_of(chosen.members.begin(), chosen.members.end(),
                    [&](const providers::ResolvedMember& m) { return m.path == h.path; }))
      heads.push_back(h);
  std::vector<std::string> names(profiles.begin(), profiles.end());
  // A member listed twice with other heads is refused before any profile
  // is chosen over those heads.
  if (names.empty()) names.push_back(MV_TRY(select_profile(label, registry_bytes, MV_TRY(distinct_heads(heads)), dir)));
  const Preflight planned = MV_TRY(plan(label, registry_bytes, heads, names, dir));
  Candidate out;
  out.reviewed = std::none_of(planned.plans.begin(), planned.plans.end(),
                              [](const ProfilePlan& p) { return p.profile == source::kAsIsProfile; });
  for (const ProfilePlan& p : planned.plans)
    for (const PlannedComponent& c : p.components)
      if (c.member) out.members.push_back(*c.member);
  std::sort(out.members.begin(), out.members.end());
  out.members.erase(std::unique(out.members.begin(), out.members.end()), out.members.end());
  return out;
}

}  // namespace

Result<std::vector<std::string>> select_members(std::string_view label, std::string_view registry_bytes,
                                                const providers::Resolution& resolution,
                                                std::span<const std::string> profiles, const HeadAccess& access,
                                                const std::filesystem::path& dir) {
  // A secondary carrier (a Civitai file the listing does not mark
  // primary) joins the plan only when the primary alone plans as nothing
  // reviewed.
  std::vector<std::string> narrow;
  std::vector<std::string> wide;
  for (const providers::ResolvedMember& m : resolution.members) {
    if (!m.selectable) continue;
    wide.push_back(m.path);
    if (!m.secondary_carrier) narrow.push_back(m.path);
  }
  // Every head is read once, over the widest list, so the narrow and the
  // wide plans see the same bytes.
  const providers::Resolution widest = MV_TRY(resolution.select(wide));
  const providers::HeadRead read = MV_TRY(
      providers::read_heads(widest, access.source, access.endpoints, access.credential, access.deadline));
  if (!read.unread.empty())
    return err::refuse(Code::DURABILITY_UNPROVEN, kUnproven);

  Result<Candidate> first = plan_candidates(label, registry_bytes, resolution, narrow, read.heads, profiles, dir);
  if (narrow == wide) {
    if (!first) return std::unexpected(std::move(first).error());
    return std::move(first->members);
  }
  if (first && first->reviewed) return std::move(first->members);
  Result<Candidate> second = plan_candidates(label, registry_bytes, resolution, wide, read.heads, profiles, dir);
  // The wide plan must still use what the primary names, or it has chosen
  // some other model that happens to share the version.
  if (second && second->reviewed &&
      std::any_of(second->members.begin(), second->members.end(), [&](const std::string& m) {
        return std::find(narrow.begin(), narrow.end(), m) != narrow.end();
      }))
    return std::move(second->members);
  if (!first) return std::unexpected(std::move(first).error());
  return std::move(first->members);
}

canon::Value Preflight::value() const {
  Value::Arr plan_values;
  for (const ProfilePlan& p : plans) {
    Value::Arr components;
    for (const PlannedComponent& c : p.components) {
      std::vector<canon::Pair> members;
      members.push_back({"component", Value::str(c.component)});
      if (c.member) members.push_back({"member", Value::str(*c.member)});
      members.push_back({"projected", Value::boolean(c.projected)});
      components.push_back(Value::obj(std::move(members)));
    }
    plan_values.push_back(Value::obj({
        {"components", Value::arr(std::move(components))},
        {"constructs", Value::integer(static_cast<std::int64_t>(p.constructs))},
        {"converter", Value::str(p.converter)},
        {"profile", Value::str(p.profile)},
        {"session", Value::str(p.session)},
        {"target", Value::str(p.target)},
    }));
  }
  return Value::obj({
      {"header_bytes", Value::integer(static_cast<std::int64_t>(header_bytes))},
      {"member_bytes", Value::integer(static_cast<std::int64_t>(member_bytes))},
      {"members", Value::integer(static_cast<std::int64_t>(members))},
      {"plans", Value::arr(std::move(plan_values))},
      {"registry", Value::str(registry)},
      {"registry_sha256", Value::str(registry_sha256)},
  });
}

}  // namespace morvelin_core::ingest::preflight
