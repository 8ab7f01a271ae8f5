// Ending a derived transaction and managing its result.
//
// `commit` builds the target checkpoint from the locked declaration, the
// sources and the accepted additions, stores header, companions and
// manifest, proves everything the manifest reaches is held, makes every
// object the transaction adds durable, marks the private root pending and
// only then the catalog row committed, provided the additions did not
// change meanwhile (else TRANSACTION_CONFLICT; the row stays open and the
// writer retries). `fence` takes the writing right from a session;
// `abandon` ends an open transaction without a result; `adopt` binds a
// committed result to a scratch root name; `dispose` releases it; `lookup`
// recovers the state after a crash.
//
// Every state change runs in one BEGIN IMMEDIATE catalog transaction (over
// all rows for `adopt`), and the private root is written while that lock is
// held, so commits, fences, abandonments and adoptions of any process are
// ordered. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/derived/records/declaration.hpp"
#include "core/derived/records/rows.hpp"
#include "core/format/canon.hpp"
#include "core/format/ids.hpp"
#include "core/store/handle/meta.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::derived {

struct ReceiptFacts {
  std::string transaction_id;
  std::string declaration;  // the canonical text locked in the row
  std::vector<SourceFact> sources;
  ids::ObjectRef header;
  ids::ObjectRef manifest;
  std::vector<ids::ObjectRef> added_objects;
  std::uint64_t inherited_objects = 0;
  std::uint64_t inherited_bytes = 0;

  canon::Value to_value() const;
  bool operator==(const ReceiptFacts&) const = default;
};

struct DispositionResult {
  ReceiptFacts receipt;
  Disposition disposition;

  canon::Value to_value() const;
  canon::Value disposition_value() const { return disposition.to_value(); }
  bool operator==(const DispositionResult&) const = default;
};

struct Lookup {
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Open {
    std::optional<std::uint64_t> session;
    bool operator==(const Open&) const = default;
  };
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  std::variant<Absent, Open, DispositionResult, Abandoned> v;
  bool operator==(const Lookup&) const = default;
};

// The receipt of a committed row: MISSING_FIELD "transaction {} has no
// declaration", ARTIFACT_INCOMPLETE "committed transaction {} has no
// header" / "... has no manifest".
err::Result<ReceiptFacts> receipt_from(const TransactionRow& row);

// `writer` is the writer's store (its epoch is synced before the row says
// committed). Refusals: `open_row`'s, the source loading and header build
// (ARTIFACT_INCOMPLETE for a missing addition), the store's, the walk's,
// TRANSACTION_CONFLICT "the addition set changed while commit constructed
// the target; retry commit", the private root's.
err::Result<ReceiptFacts> commit(const store::Store& writer, const meta::Meta& meta, std::string_view id,
                                 std::uint64_t session);
// True when this call took the right away from the current `session`.
// ROOT_ABSENT "no derived transaction {}".
err::Result<bool> fence(const meta::Meta& meta, std::string_view id, std::uint64_t session);
// The receipt when the transaction turned out committed, else nothing.
// STORE_BUSY while a session is current; an unknown id becomes an
// abandoned row that no begin can open.
err::Result<std::optional<ReceiptFacts>> abandon(const store::Store& store, const meta::Meta& meta,
                                                 std::string_view id);
err::Result<DispositionResult> adopt(const store::Store& store, const meta::Meta& meta, std::string_view id,
                                     std::string_view scratch_root_id);
err::Result<DispositionResult> dispose(const store::Store& store, const meta::Meta& meta, std::string_view id);
err::Result<Lookup> lookup(const store::Store& store, const meta::Meta& meta, std::string_view id);

}  // namespace morvelin_core::derived
