// Carrier heads: the headers of selected remote members read by range
// requests, without downloading their bodies, and the manifest a selection
// becomes. An index or JSON member is read whole (at most 32 MiB); a
// carrier is read for its first 64 KiB and, when its 8-byte length prefix
// declares a longer header (at most 16 MiB), once more for exactly the
// prefix and the header. Members whose heads cannot be read cheaply are
// listed as unread with the reason, not refused: the caller decides what
// that means.
//
// All heads one call holds stay under 256 MiB in all, whatever the
// selection and the origin serve. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/manifest.hpp"
#include "core/providers/resolve.hpp"
#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::providers {

inline constexpr std::uint64_t kCarrierAsk = 65'536;
inline constexpr std::uint64_t kLongestHeader = 16'777'216;
// The most head bytes one read_heads call holds at once.
inline constexpr std::uint64_t kHeldHeadBytes = 268'435'456;

struct MemberHead {
  std::string path;
  // The whole document of an index or JSON member; the 8-byte length
  // prefix and the header of a carrier, or what the origin gave when the
  // header cannot be located.
  std::string bytes;
  std::uint64_t length = 0;  // the pinned member length
  bool operator==(const MemberHead&) const = default;
};

struct UnreadMember {
  std::string path;
  std::string reason;
};

struct HeadRead {
  std::vector<MemberHead> heads;     // in selection order
  std::vector<UnreadMember> unread;  // in selection order
  std::uint64_t bytes = 0;           // every byte received
  std::uint64_t requests = 0;        // range requests sent
};

// The heads of every member of `selection`, under a transfer ledger of
// its own. Refusals: the prefix reads' own, LENGTH_MISMATCH "{}: the
// selection pins {} B and the origin says {} B", and SIZE_CAP once the
// heads held would pass kHeldHeadBytes.
err::Result<HeadRead> read_heads(const Resolution& selection, const SourceUri& source, const Endpoints& endpoints,
                                 const transport::hub::CredentialProvider& credential,
                                 const transport::ledger::Deadline& deadline);

namespace detail {
// read_heads with another bound on the head bytes held at once, so tests
// can reach the bound without serving 256 MiB.
err::Result<HeadRead> read_heads_within(const Resolution& selection, const SourceUri& source,
                                        const Endpoints& endpoints,
                                        const transport::hub::CredentialProvider& credential,
                                        const transport::ledger::Deadline& deadline, std::uint64_t bound);
}  // namespace detail

// The manifest of a selection: one file entry per member, in member order.
// COUNT_CAP outside 1 to 4,096 members, LENGTH_MISMATCH for one digest at
// two lengths, MISSING_FIELD for a shard left out, then the seal's own.
err::Result<manifest::Manifest> content_manifest(const Resolution& selection);

}  // namespace morvelin_core::providers
