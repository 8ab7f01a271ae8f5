// Retained derived results: another owner keeps a committed derived output
// alive against collection, independent of the transaction's private root.
//
// One "RetainedDerivedResult" document per retention id, at
// `roots/retained-derived/<hex>.json`, replaced whole (temporary created
// exclusively beside it, synced, renamed, then the directory, `roots` and
// the store root synced, on every filesystem class). A retention id moves
// absent -> held -> released, or absent -> released, never back; a released
// document stays for good, so its id can never hold anything again.
//
// `retain_result` and `release_retention` hold a writer registration and
// the catalog's write lock over the derived rows for their whole run, so
// they never overlap each other, a derived commit or disposal, or a
// collection. The file-level functions take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/format/keys.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived::retention {

struct RetainedResult {
  std::string retention_id;
  std::string transaction_id;
  std::string receipt_digest;
  std::optional<ids::ObjectRef> manifest;  // required while not released
  std::optional<std::string> morvelin;     // writer version
  bool released = false;

  canon::Value to_value() const;
  bool operator==(const RetainedResult&) const = default;
};

// A fresh, unreleased result without manifest; MALFORMED_DIGEST for the
// first bad id (retention, transaction, receipt).
err::Result<RetainedResult> identity(std::string_view transaction_id, std::string_view receipt_digest,
                                     std::string_view retention_id);
err::Result<std::filesystem::path> path(const std::filesystem::path& root, std::string_view retention_id);
// None when no document exists. IO_FAILED "retained derived result: {}",
// the strict reader's refusals, WRONG_TYPE "retained result release must be
// boolean", MISSING_FIELD "held result has no manifest",
// NONCANONICAL_ENCODING, CROSS_SUBJECT_REPLAY "retention path names
// another owner".
err::Result<std::optional<RetainedResult>> read(const std::filesystem::path& root, std::string_view retention_id);
err::Result<void> write(const std::filesystem::path& root, const RetainedResult& result);
// Every retention, in directory order; the first bad document fails all.
err::Result<std::vector<RetainedResult>> all(const std::filesystem::path& root);
// The manifest of every unreleased retention, as a held key.
err::Result<std::vector<storage::HeldKey>> held_objects(const store::Store& store);
// The manifest's closure is resident and its parts and configs recorded.
err::Result<void> verify_manifest(const store::Store& store, const ids::ObjectRef& manifest);

err::Result<RetainedResult> retain_result(const store::Store& store, const meta::Meta& meta,
                                          std::string_view transaction_id, std::string_view receipt_digest,
                                          std::string_view retention_id);
err::Result<RetainedResult> release_retention(const store::Store& store, const meta::Meta& meta,
                                              std::string_view transaction_id, std::string_view receipt_digest,
                                              std::string_view retention_id);

}  // namespace morvelin_core::derived::retention
