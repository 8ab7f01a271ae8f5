// Preflight of a remote selection: before a tensor byte of a remote model
// is fetched, which reviewed source profile its members form and what a
// fetch would move, decided from member heads alone.
//
// Each head is staged as a file of its member's full length whose tail is
// a hole, so the ordinary carrier readers and the source plan matching run
// on the staged files exactly as on downloaded members: only heads are
// read, and the staged files take no space beyond them. A staging
// directory lives only for the call that made it; nothing of a preflight
// reaches the catalog or the store. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/source/source.hpp"
#include "core/providers/heads.hpp"
#include "core/providers/resolve.hpp"
#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::ingest::preflight {

// A member's head as a provider read it by range; the providers' own type,
// so a head read remotely is planned from as it came.
using MemberHead = providers::MemberHead;

// The staged heads of one call. Dropping it removes the directory and
// everything in it (a failure to remove is ignored). Move-only.
class Staged {
 public:
  Staged() = default;
  Staged(std::filesystem::path dir, std::vector<source::CarrierInput> carriers)
      : dir_(std::move(dir)), carriers_(std::move(carriers)) {}
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&& other) noexcept;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  const std::filesystem::path& dir() const noexcept { return dir_; }
  // One per staged member, in head order: the staged file and the member.
  const std::vector<source::CarrierInput>& carriers() const noexcept { return carriers_; }

 private:
  friend err::Result<Staged> stage(const std::filesystem::path& dir, std::span<const MemberHead> heads);
  void remove() noexcept;
  std::filesystem::path dir_;
  std::vector<source::CarrierInput> carriers_;
};

// Stages `heads` in `dir`, a fresh directory made here (its parents made
// as needed): one file per head named by the hex SHA-256 of the member
// path. Every head is checked before anything is made (LENGTH_MISMATCH for
// a head longer than its member), and a refusal removes what was made.
err::Result<Staged> stage(const std::filesystem::path& dir, std::span<const MemberHead> heads);

// The one reviewed profile the matching chooses over the staged heads, none
// named. DURABILITY_UNPROVEN "provider headers cannot establish reviewed
// profile selection" when no reviewed profile fits (the matching would
// fall back to the as-is profile); the matching's own refusals (two
// profiles, a profile not marked for automatic selection) pass through.
err::Result<std::string> select_profile(std::string_view label, std::string_view registry_bytes,
                                        std::span<const MemberHead> heads, const std::filesystem::path& dir);

struct PlannedComponent {
  std::string component;
  std::optional<std::string> member;
  bool projected = false;
  bool operator==(const PlannedComponent&) const = default;
};

struct ProfilePlan {
  std::string profile;
  std::string converter;
  std::string target;
  std::string session;
  std::vector<PlannedComponent> components;  // the plan's sources, in order
  std::uint64_t constructs = 0;              // rows of the construction order
  bool operator==(const ProfilePlan&) const = default;
};

struct Preflight {
  std::string registry;
  std::string registry_sha256;
  std::vector<ProfilePlan> plans;  // one per distinct profile, by name
  std::uint64_t members = 0;       // distinct heads staged
  std::uint64_t header_bytes = 0;  // what was read
  std::uint64_t member_bytes = 0;  // what a fetch would move

  canon::Value value() const;
  bool operator==(const Preflight&) const = default;
};

// Plans every named profile (at least one; repeats once, bytewise order)
// over the distinct heads. DUPLICATE_KEY for a member listed twice with
// different heads; the matching's refusals pass through.
err::Result<Preflight> plan(std::string_view label, std::string_view registry_bytes, std::span<const MemberHead> heads,
                            std::span<const std::string> profiles, const std::filesystem::path& dir);

// What reading heads from the provider needs, handed to read_heads as it
// is. The references must outlive the call.
struct HeadAccess {
  const providers::SourceUri& source;
  const providers::Endpoints& endpoints;
  const transport::hub::CredentialProvider& credential;
  transport::ledger::Deadline deadline;
};

// The sorted distinct member paths a fetch of `resolution` needs to feed
// the named profiles (or, none named, the one reviewed profile the heads
// choose: select_profile's refusal when they choose none). The
// heads of every carrier the resolution may select on its own, shards
// included, are read by range once; the plan is made first without a
// Civitai version's secondary carriers and, when that gives no reviewed
// profile, again with them, whose members win only when they still use a
// narrow one. DURABILITY_UNPROVEN when any head could not be read (an
// origin that will not serve a range), before anything is planned; the
// selection's, head reading's and planning's own refusals pass through.
// `dir` is staged in and gone again by every return.
err::Result<std::vector<std::string>> select_members(std::string_view label, std::string_view registry_bytes,
                                                     const providers::Resolution& resolution,
                                                     std::span<const std::string> profiles, const HeadAccess& access,
                                                     const std::filesystem::path& dir);

}  // namespace morvelin_core::ingest::preflight
