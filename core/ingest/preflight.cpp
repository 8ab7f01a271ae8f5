// Preflight of a remote selection.
#include "core/ingest/preflight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/base/sha256.hpp"
#include "core/base/sys.hpp"
#include "core/ingest/carrier.hpp"
#include "core/ingest/match.hpp"

namespace morvelin_core::ingest::preflight {

using err::Code;
using err::Result;
using canon::Value;

// The source is left with an empty `dir_`, which `remove` takes as owning nothing, so only the new
// object deletes the directory.
Staged::Staged(Staged&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), carriers_(std::move(other.carriers_)) {}

// The directory this object already owns is deleted before the other's is taken over, or nothing
// would delete it later. Without the self check, assigning an object to itself would delete its
// own files.
Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    carriers_ = std::move(other.carriers_);
  }
  return *this;
}

Staged::~Staged() { remove(); }

// Deletion is best effort: the error code overload keeps a file system error from throwing out of
// the destructor, and the error is dropped. Clearing `dir_` makes a second call do nothing.
void Staged::remove() noexcept {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

// Writes a file for each head and returns the carriers in the order of `heads`. A member of 1000 B
// with a 100 B head becomes a 1000 B file whose last 900 B read as zeros.
Result<Staged> stage(const std::filesystem::path& dir, std::span<const MemberHead> heads) {
  // Checked before anything is made, so a bad selection leaves nothing.
  for (const MemberHead& h : heads)
    if (h.bytes.size() > h.length)
      return err::refusef(Code::LENGTH_MISMATCH, "{}: {} header bytes over a {} B member", h.path, h.bytes.size(),
                          h.length);
  if (dir.has_parent_path())
    if (auto made = sys::make_dirs(dir.parent_path()); !made)
      return std::unexpected(carrier::io(fmt::format("mkdir {}", sys::show(dir)), made.error()));
  // The directory must be new: it is removed whole when the call ends, and
  // a name that already stood would take someone else's files with it.
  if (::mkdir(dir.c_str(), 0777) != 0)
    return std::unexpected(carrier::io(fmt::format("mkdir {}", sys::show(dir)), err::IoError::last()));
  // Owning the directory from here on means that a failed write below removes it on the early
  // return, with the files already written.
  Staged staged(dir, {});
  std::vector<source::CarrierInput> carriers;
  carriers.reserve(heads.size());
  for (const MemberHead& h : heads) {
    // Hashing the member path gives one flat file name, so a path with slashes needs no
    // subdirectories; the real path travels in the `CarrierInput`.
    const std::filesystem::path file = dir / sha256::hex_digest(h.path);
    sys::Fd fd = sys::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!fd.valid() || !sys::write_all(fd.get(), std::string_view(h.bytes)))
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

// Plans with no profile named and reports the one the planner settled on. The name is copied out
// before `staged` goes out of scope and takes the files with it.
Result<std::string> select_profile(std::string_view label, std::string_view registry_bytes,
                                   std::span<const MemberHead> heads, const std::filesystem::path& dir) {
  const Staged staged = MV_TRY(stage(dir, heads));
  const auto planned =
      MV_TRY(source::plan_source_prepared(label, registry_bytes, staged.carriers(), std::nullopt, std::nullopt));
  return planned.first.profile;
}

Result<Preflight> plan(std::string_view label, std::string_view registry_bytes, std::span<const MemberHead> heads,
                       std::span<const std::string> profiles, const std::filesystem::path& dir) {
  if (profiles.empty())
    return err::refuse(Code::MISSING_FIELD,
                       "a preflight names at least one reviewed source profile \u2014 a repository is not a model, and "
                       "an unnarrowed selection plans as nothing");
  // Sorting first lets `unique` drop every repeat, so b, a, b gives one plan for a and then one
  // for b, whatever order the caller used.
  std::vector<std::string> names(profiles.begin(), profiles.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Repeats with the same length and bytes collapse into the first one, so each member is staged
  // and counted once below.
  std::vector<MemberHead> distinct;
  for (const MemberHead& h : heads) {
    auto same = std::find_if(distinct.begin(), distinct.end(), [&](const MemberHead& d) { return d.path == h.path; });
    if (same == distinct.end()) {
      distinct.push_back(h);
    } else if (same->length != h.length || same->bytes != h.bytes) {
      return err::refusef(Code::DUPLICATE_KEY, "{} is listed twice with different heads", h.path);
    }
  }
  // One staging serves all the profiles; it must outlive the loop, as each `plan_source` call is
  // handed its files.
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
    // Two members of 1000 and 2000 B with heads of 100 and 50 B add 150 to `header_bytes` and 3000
    // to `member_bytes`. The builtin returns true when a sum wraps, and the whole preflight is
    // then refused.
    if (__builtin_add_overflow(out.header_bytes, h.bytes.size(), &out.header_bytes) ||
        __builtin_add_overflow(out.member_bytes, h.length, &out.member_bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "preflight byte total overflow");
  }
  return out;
}

canon::Value Preflight::value() const {
  Value::Arr plan_values;
  for (const ProfilePlan& p : plans) {
    Value::Arr components;
    for (const PlannedComponent& c : p.components) {
      std::vector<canon::Pair> members;
      members.push_back({"component", Value::str(c.component)});
      // A component without a source member has no `member` key at all, rather than a null one.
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
