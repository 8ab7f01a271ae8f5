// Streaming declared parts and configs into an open derived transaction.
//
// A part moves through: streamed into store objects (inline, or 64 MiB
// segments through the writer store, whose fsyncs wait for its epoch), its
// reader's end checked, each segment's verified length checked, its
// segments journaled in the private parts journal, and finally accepted in
// the catalog. Only an accepted part counts; a writer fenced while it
// streams leaves orphan objects (named by the journal until the next
// begin) but never an accepted part. A refused call leaves the row as it
// was, and the same part may be written again; equal bytes twice are a
// no-op the second time.
//
// A config is read whole (at most min(max_new_bytes, 64 MiB)), made RFC 8785
// canonical and appended to the row between two catalog transactions; the
// second re-checks the session and the configs already accepted, and the
// output grant: the declaration's planned additions plus every accepted
// config must fit `max_new_bytes`.
//
// All calls run on the caller's thread; readers are read on it too.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/sessions.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

// Configs never exceed this many bytes, whatever the grant.
inline constexpr std::uint64_t kConfigCap = 67'108'864;

// Streams the declared part (component, key, role) from `reader`, which
// must yield exactly the part's bytes. `writer` is the writer store
// (`writer_store`). With `lanes`, a part of several segments stores them
// side by side (checkpoint::SegmentLanes).
err::Result<checkpoint::Written> add_indexed_part_erased(const store::Store& writer, const meta::Meta& meta,
                                                         std::string_view id, std::uint64_t session,
                                                         const Additions& additions, std::string_view component,
                                                         std::string_view key, std::string_view role,
                                                         store::ReaderRef reader,
                                                         checkpoint::SegmentLanes* lanes = nullptr);
template <store::ByteReader R>
err::Result<checkpoint::Written> add_indexed_part(const store::Store& writer, const meta::Meta& meta,
                                                  std::string_view id, std::uint64_t session,
                                                  const Additions& additions, std::string_view component,
                                                  std::string_view key, std::string_view role, R& reader,
                                                  checkpoint::SegmentLanes* lanes = nullptr) {
  return add_indexed_part_erased(writer, meta, id, session, additions, component, key, role, store::ReaderRef(reader),
                                 lanes);
}

// Reads the declared added or derived config `name` from `reader` to its
// end and records its canonical bytes in the row.
err::Result<void> add_config_erased(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                    std::string_view name, store::ReaderRef reader);
template <store::ByteReader R>
err::Result<void> add_config(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                             std::string_view name, R& reader) {
  return add_config_erased(meta, id, session, name, store::ReaderRef(reader));
}

// The byte size of a declared written part: what add_indexed_part reads.
err::Result<std::uint64_t> part_write_bound(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                            const Additions& additions, std::string_view component,
                                            std::string_view key, std::string_view role);
// The most bytes a declared added or derived config may have.
err::Result<std::uint64_t> config_write_bound(const meta::Meta& meta, std::string_view id, std::uint64_t session,
                                              std::string_view name);
// MISSING_FIELD "{} is not a declared added config" unless `name` is a
// config of kind add or derive (a copy config comes from its source).
err::Result<void> require_added_config(const Declaration& declaration, std::string_view name);

}  // namespace morvelin_core::derived
