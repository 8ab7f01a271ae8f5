// Resolution: a listing turned into exact facts that can be pinned. Every
// kept member gets a SHA-256 digest and an exact length, stated by the
// provider or learned by reading the origin, and every shard index the
// sorted member paths its weight_map names. `resolve` keeps the tensor
// carriers of a source (SafeTensors files and shard indexes; on Civitai the
// one primary carrier and its digest-bearing companions); `resolve_files`
// keeps ordinary files named exactly or by folder, on HuggingFace only,
// under a 64 MiB bound in all. A `Resolution` carries the selection digest
// that names exactly its member list; `select` narrows it to named
// carriers and their shards.
//
// Bytes move only where the provider withholds facts: whole indexes (at
// most 32 MiB each, parsed on arrival so only their shard lists stay in
// memory), whole undigested carriers (at most 64 MiB each), undigested
// ordinary files (64 MiB in all), and length probes that read no body. A
// resolution completes or gives one refusal; nothing is stored. Runs on
// the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/providers/source.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::providers {

inline constexpr std::uint64_t kIndexCap = 33'554'432;
inline constexpr std::uint64_t kUndigestedCap = 67'108'864;
inline constexpr std::size_t kMostTensors = 200'000;

struct ResolvedMember {
  std::string path;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t length = 0;
  std::string url;
  std::vector<std::string> shards;  // an index's shard paths, sorted and distinct
  bool hashed = false;              // the digest was computed from the origin's bytes
  bool selectable = false;          // may be named in a selection on its own
  bool secondary_carrier = false;
  bool operator==(const ResolvedMember&) const = default;
};

// SHA-256 over the source text, a zero byte, then per member its path, its
// digest text and its decimal length, each followed by a zero byte; 64
// lower-case hex digits.
std::string selection_digest(std::string_view source, const std::vector<ResolvedMember>& members);

struct Resolution {
  std::string source;                   // the source's canonical text
  std::vector<ResolvedMember> members;  // sorted by path, no path twice
  std::string selection_digest;

  // The named carriers and every shard of them, in this resolution's
  // order, with their own selection digest. MISSING_FIELD for no name or a
  // name that is no member of this resolution (an ordinary file of the
  // source included: it is selected through `resolve_files`, never as a
  // carrier); AMBIGUOUS_CLASSIFICATION for a shard named on its own.
  err::Result<Resolution> select(const std::vector<std::string>& names) const;
  // The distinct objects, sorted by digest text (the first length of a
  // digest kept).
  std::vector<ids::ObjectRef> objects() const;
  // The sum of every member's length (a digest under two paths counts
  // twice) and of every distinct object's; ARITH_OVERFLOW past 64 bits.
  err::Result<std::uint64_t> member_bytes() const;
  err::Result<std::uint64_t> object_bytes() const;
};

// The tensor carriers of `source`, under a transfer ledger of its own.
err::Result<Resolution> resolve(const SourceUri& source, const Endpoints& endpoints,
                                const transport::hub::CredentialProvider& credential,
                                const transport::ledger::Deadline& deadline);

// Ordinary files of a HuggingFace source: exact member paths, and folders
// (names ending with "/") standing for every non-carrier file under them.
err::Result<Resolution> resolve_files(const SourceUri& source, const std::vector<std::string>& names,
                                      const Endpoints& endpoints,
                                      const transport::hub::CredentialProvider& credential,
                                      const transport::ledger::Deadline& deadline);

}  // namespace morvelin_core::providers
