/*
 * Collects the opening bytes of remote members through `fetch_prefix`, and separately turns a
 * selection into a sealed manifest without any network traffic. The public read hands a fixed
 * budget to the `detail` variant, which walks the members in order and shares one ledger, one
 * policy and one running total of held bytes among them. A refusal ends the whole call, while a
 * member that cannot be read cheaply is recorded as unread and the walk goes on.
 */
#include "core/providers/heads.hpp"

#include <algorithm>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "core/providers/api.hpp"
#include "core/providers/listing.hpp"

namespace morvelin_core::providers {

namespace {

using err::Code;
namespace api = transport::api;
namespace ledger = transport::ledger;

// Index documents and JSON members are small documents a plan reads whole.
// ".safetensors.index.json" ends with ".json" too.
bool read_whole(std::string_view path) {
  // Folds ASCII letters by hand, so the outcome does not depend on the locale: "Model.JSON" is
  // read whole too.
  std::string lower(path);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.ends_with(".json");
}

// Little-endian, highest byte first into the shift: 10 01 and six zero bytes give 0x0110, or 272.
// The caller must have at least 8 bytes. The cast keeps a byte above 0x7F from being sign-extended
// where char is signed.
std::uint64_t le64(std::string_view b) {
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  return n;
}

}  // namespace

err::Result<HeadRead> read_heads(const Resolution& selection, const SourceUri& source, const Endpoints& endpoints,
                                 const transport::hub::CredentialProvider& credential,
                                 const ledger::Deadline& deadline) {
  return detail::read_heads_within(selection, source, endpoints, credential, deadline, kHeldHeadBytes);
}

err::Result<HeadRead> detail::read_heads_within(const Resolution& selection, const SourceUri& source,
                                                const Endpoints& endpoints,
                                                const transport::hub::CredentialProvider& credential,
                                                const ledger::Deadline& deadline, std::uint64_t bound) {
  const ledger::Ledger ledger = ledger::Ledger::with_resolution(ledger::Ledger::kDefaultResolution);
  const transport::policy::SourcePolicy policy = endpoints.policy(source);
  HeadRead out;
  std::uint64_t held = 0;
  // Refused before the ask, so the bytes that would pass the bound are
  // never requested, let alone held.
  auto within = [&](const ResolvedMember& m, std::uint64_t ask) -> err::Result<void> {
    // Written as a subtraction so that a large `ask` cannot wrap the sum; it relies on `held`
    // never passing `bound`.
    if (ask > bound - held)
      return err::refusef(Code::SIZE_CAP, "{}: the heads of one selection may not hold more than {} B in all", m.path,
                          bound);
    return {};
  };
  for (const ResolvedMember& m : selection.members) {
    const bool whole = read_whole(m.path);
    if (whole && m.length > kIndexCap) {
      out.unread.push_back({m.path, fmt::format("index is {} B, over the {} B bound", m.length, kIndexCap)});
      continue;
    }
    const std::uint64_t ask = whole ? m.length : std::min(m.length, kCarrierAsk);
    MV_TRY(within(m, ask));
    api::PrefixAnswer first = MV_TRY(api::fetch_prefix(m.url, policy, credential, ask, deadline, ledger));
    ++out.requests;
    // Both alternatives may state a total, so it is compared before the kind of answer is looked
    // at: a changed object refuses the call even if its body was left unread. An unstated total
    // passes.
    const std::optional<std::uint64_t> total =
        std::visit([](const auto& a) { return a.total; }, first);
    if (total && *total != m.length)
      return err::refusef(Code::LENGTH_MISMATCH, "{}: the selection pins {} B and the origin says {} B", m.path,
                          m.length, *total);
    auto* got = std::get_if<api::Prefix>(&first);
    if (!got) {
      out.unread.push_back({m.path, "origin would not serve a range for an object over the ask"});
      continue;
    }
    out.bytes += got->bytes.size();
    std::uint64_t wanted = m.length;
    if (!whole) {
      // With fewer than 8 bytes, or a declared header that is too long or runs past the member,
      // everything received is kept as it came.
      wanted = got->bytes.size();
      if (got->bytes.size() >= 8) {
        const std::uint64_t n = le64(got->bytes);
        // The cap is tested first, so `n + 8` cannot wrap. A declared 1,000 trims the first read
        // to 1,008 bytes; a declared 100,000 in a larger member leads to a second read of 100,008.
        if (n <= kLongestHeader && n + 8 <= m.length) wanted = n + 8;
      }
    }
    std::string bytes = std::move(got->bytes);
    if (bytes.size() > wanted) {
      bytes.resize(static_cast<std::size_t>(wanted));
    } else if (bytes.size() < wanted) {
      // `held` does not yet count this member, so the full second length is checked; that read
      // replaces the first rather than extending it.
      MV_TRY(within(m, wanted));
      api::PrefixAnswer again = MV_TRY(api::fetch_prefix(m.url, policy, credential, wanted, deadline, ledger));
      ++out.requests;
      auto* more = std::get_if<api::Prefix>(&again);
      if (!more) {
        out.unread.push_back({m.path, fmt::format("origin would not serve the {} B header range", wanted)});
        continue;
      }
      // Traffic counts both reads, so the 100,008-byte case after a full first ask adds 165,544
      // here, while `held` grows only by what is kept.
      out.bytes += more->bytes.size();
      bytes = std::move(more->bytes);
    }
    held += bytes.size();
    out.heads.push_back({m.path, std::move(bytes), m.length});
  }
  return out;
}

err::Result<manifest::Manifest> content_manifest(const Resolution& selection) {
  if (selection.members.empty() || selection.members.size() > kMostMembers)
    return err::refuse(Code::COUNT_CAP, "selected source member count is outside the bound");
  std::map<std::string, std::uint64_t, std::less<>> lengths;
  manifest::Draft draft;
  for (const ResolvedMember& m : selection.members) {
    // The first member with a digest fixes its length. Later ones may repeat the digest under
    // other paths, but only at that same length.
    const auto [at, fresh] = lengths.emplace(m.sha256, m.length);
    if (!fresh && at->second != m.length)
      return err::refuse(Code::LENGTH_MISMATCH, "selected members disagree on the same content length");
    // Shards are matched by exact path against the whole selection, so a shard may come before or
    // after the index that names it.
    for (const std::string& shard : m.shards)
      if (std::none_of(selection.members.begin(), selection.members.end(),
                       [&](const ResolvedMember& r) { return r.path == shard; }))
        return err::refuse(Code::MISSING_FIELD, "selected source is missing an index shard");
    draft.entries.emplace_back(m.path, manifest::Entry(manifest::Entry::File{{m.sha256, m.length}}));
  }
  return std::move(draft).seal();
}

}  // namespace morvelin_core::providers
