// Private derived roots: what a derived transaction keeps alive outside the
// catalog, for the collector.
//
// Per transaction, under the store's `roots/derived`:
// - `<hex>.json`, one "PrivateDerivedRoot" document (source manifests,
//   progress checkpoint head, restored objects, the committed manifest and
//   its scratch name), replaced whole: written to `<hex>.tmp-<n>`, synced
//   unless the filesystem is ephemeral, renamed over the target, directory
//   synced. A reader sees the old document or the new one.
// - `<hex>.parts`, the parts journal: one canonical JSON array of object
//   references per line, appended before the catalog accepts a part, so the
//   objects of a part being written are already named for the collector.
//   It follows the store's sync rule (no sync under a deferred-sync epoch).
//   A crash may leave a torn last line; the next append starts a new line
//   and `journaled` skips the torn piece.
//
// Both files are opened without following links and must be regular files:
// a link or other file planted at their names is refused, never followed.
//
// No locks and no state: callers serialise writers of one transaction
// (begin and commit hold the catalog's write lock; appends come only from
// the transaction's current writer). Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived::roots {

struct Root {
  std::string transaction_id;
  std::optional<ids::ObjectRef> manifest;
  std::optional<ids::ObjectRef> checkpoint;
  std::vector<ids::ObjectRef> blobs;
  std::vector<ids::ObjectRef> sources;
  std::optional<std::string> scratch_root_id;
  std::optional<std::uint64_t> restore_epoch;
  std::optional<std::string> morvelin;  // writer version

  canon::Value to_value() const;
  bool operator==(const Root&) const = default;
};

// `<store root>/roots/derived/<hex>.json`; MALFORMED_DIGEST for a bad id.
err::Result<std::filesystem::path> path(const std::filesystem::path& store_root, std::string_view id);

// The root of `id`, or none when no document exists. Refusals: IO_FAILED
// "private derived root: {}" (also for a document that is not a regular
// file), the canonical reader's, the field readers', NUMBER_RANGE "restore
// epoch is outside the canonical range", NONCANONICAL_ENCODING "plain value
// is not canonical", CROSS_SUBJECT_REPLAY "private root path names another
// transaction".
err::Result<std::optional<Root>> read(const store::Store& store, std::string_view id);
// Every readable root, in directory order; a listing with any bad
// "<x>.json" fails whole.
err::Result<std::vector<Root>> all(const store::Store& store);
// Replaces the document (writer version set to this build's).
err::Result<void> write(const store::Store& store, const Root& root);
// The committed manifest as a pending candidate.
err::Result<void> pending(const store::Store& store, std::string_view id, const ids::ObjectRef& manifest);
// Binds the committed manifest under a scratch root name.
err::Result<void> adopt(const store::Store& store, std::string_view id, const ids::ObjectRef& manifest,
                        std::string_view name);
// Removes the journal, then the document; both absent is success.
err::Result<void> remove(const store::Store& store, std::string_view id);
// Appends one journal line of `refs` (nothing at all for an empty list).
err::Result<void> append_parts(const store::Store& store, std::string_view id, const std::vector<ids::ObjectRef>& refs);
// Replaces the journal by one line of `refs` (an empty file for none).
err::Result<void> rewrite_parts(const store::Store& store, std::string_view id, const std::vector<ids::ObjectRef>& refs);
// Every reference of every journal, in directory and line order,
// duplicates kept; torn lines skipped.
err::Result<std::vector<ids::ObjectRef>> journaled(const store::Store& store);

}  // namespace morvelin_core::derived::roots
