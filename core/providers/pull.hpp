// The provider pull of the command line: every listed member of a source
// copied into the store, without a tree root and without resumable part
// files. Members whose digest the provider states go through a fetch plan
// and the pull engine's ranged object fetch, so a held object moves no
// byte and a digest listed under several paths is downloaded once;
// members without a stated digest (at most 64 MiB each) are read whole
// into memory, hashed and admitted.
//
// The first refusal ends the pull; objects admitted before it stay in the
// store, unreferenced until something holds them. Runs on the caller's
// thread; the ranged fetch may call the progress callback from threads of
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/providers/source.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"

namespace morvelin_core::providers {

// The fetch session of a provider pull.
inline constexpr std::string_view kPullSession = "source-pull";
inline constexpr std::uint64_t kPullPart = 67'108'864;

struct Pulled {
  std::string path;
  std::string sha256;  // 64 hex digits
  std::uint64_t length = 0;
  std::uint64_t fetched = 0;  // bytes downloaded for this member in this call
  // Already present; a materialisation also marks a member whose digest an
  // earlier member fetched, while a provider pull leaves it false with
  // nothing fetched (the pull wanted it; only the download was shared).
  bool held = false;
  bool operator==(const Pulled&) const = default;
};

// (member path, bytes that just moved for it).
using PullProgress = std::function<void(std::string_view path, std::uint64_t bytes)>;

// Every member of `source` into `store`; the entries sorted by path.
// Refusals: LENGTH_MISMATCH "{}: origin reports a zero-length member",
// SIZE_CAP "{}: an unidentified member may not exceed {} bytes",
// LENGTH_MISMATCH "{}: body length disagrees with the listing", and those
// of the listing, the probes, the plan, the grants, the fetch and the
// admission.
err::Result<std::vector<Pulled>> pull(const store::Store& store, const SourceUri& source, const Endpoints& endpoints,
                                      const transport::hub::CredentialProvider& credential,
                                      const transport::ledger::Deadline& deadline, const PullProgress& progress);

}  // namespace morvelin_core::providers
