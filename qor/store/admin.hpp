// qor's store administration words: the store benchmark, admitting a local
// file as a named object, preparing a store for readers of other users and
// listing the complete VaskTensors manifests; and the argument checker that
// `store admit-file` shares with the repository-cache words.
//
// Every handler prints a refusal as the refusal line and returns 1; success
// returns 0.
#pragma once

#include <optional>
#include <string>

#include "core/base/values/err.hpp"
#include "core/format/ids.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "qor/main.hpp"

namespace qor {

using morvelin_core::repo_cache::CacheKind;

struct CacheArgs {
  CacheKind kind;
  morvelin_core::ids::ObjectRef ref;
};

// The kind, digest and length words of an object named on the command
// line, checked in that order: WRONG_TYPE "repo cache kind {kind:?} is not
// blob or manifest", MALFORMED_DIGEST (ids::hex64 under "repo cache
// object"), NUMBER_RANGE "repo cache length {length:?} is not an unsigned
// integer".
morvelin_core::err::Result<CacheArgs> cache_args(std::string_view kind, std::string_view sha256,
                                                 std::string_view length);

// `qor bench-store <root>`: --size bytes of generated source (default
// 1 GiB, more than 1 MiB), --small 4 KiB puts (default 2,000).
int cmd_bench_store(const std::string& root, const Flags& flags);
// `qor store admit-file <root> blob|manifest <sha256> <length> <file>`:
// prints {"status":"stored"} or {"status":"present"}.
int cmd_store_admit_file(const std::string& root, const std::string& kind, const std::string& sha256,
                         const std::string& length, const std::string& file);
// `qor store prepare-readers [<root>]` (the default root without one).
int cmd_store_prepare_readers(const std::optional<std::string>& root);
// `qor store complete-vasktensors [<root>]` (the default root without one).
int cmd_store_complete_vasktensors(const std::optional<std::string>& root);
// The routes of the words above.
Routes admin_routes();

namespace bench {
// The generated source of bench-store: `size` bytes written in chunks of at
// most 1 MiB, each the start of one xorshift pattern buffer whose first byte
// is replaced by bits 20-27 of the bytes still to write.
class Source {
 public:
  explicit Source(std::uint64_t size);
  // The next chunk (empty at the end); valid until the next call.
  std::span<const std::byte> next();

 private:
  std::vector<std::byte> pattern_;
  std::uint64_t left_;
};
}  // namespace bench

}  // namespace qor
