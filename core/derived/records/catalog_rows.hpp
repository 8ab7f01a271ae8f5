// Derived transaction and part rows in the catalog.
//
// One row of morvelin_derived_transactions per transaction (its document
// without parts, and the writer session that may write while it is open)
// and one row of morvelin_derived_parts per accepted part. Accepting a part
// costs one indexed lookup and one small insert, and the session test reads
// one integer column: the row document, up to 64 MiB, is parsed only when
// that column does not settle the question.
//
// Every function opens its own connection on the metadata's catalog path
// and closes it before it returns, except a `Txn`, which keeps its
// connection (and the catalog's write lock, BEGIN IMMEDIATE) until it is
// committed or dropped; dropping it uncommitted rolls back. A Txn belongs to
// one thread. Failed SQLite calls are refused under the phrase of their
// step, CAPACITY_EXHAUSTED when the disk is full and IO_FAILED otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/catalog/catalog.hpp"
#include "core/derived/records/rows.hpp"
#include "core/store/handle/meta.hpp"

namespace morvelin_core::meta {

// An update of derived rows in progress. The caller edits `rows` (adds,
// changes, removes) and commits; nothing is written before `commit`.
class Txn {
 public:
  Txn(Txn&&) noexcept = default;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  // Rolls back unless committed (the transaction ends before the
  // connection closes: members go in reverse order).
  ~Txn() = default;

  // Normalises and writes back every row (the whole table, or just the
  // scoped id) with its parts, then COMMIT. TRANSACTION_CONFLICT
  // "duplicate derived transaction id" or, for a scoped Txn holding another
  // row, "scoped transaction changed another writer". A refusal rolls back.
  err::Result<void> commit() &&;

  std::vector<derived::TransactionRow> rows;

 private:
  friend err::Result<Txn> txn(const Meta& meta);
  friend err::Result<Txn> txn_for(const Meta& meta, std::string_view id);
  Txn() = default;

  std::unique_ptr<catalog::Connection> conn_;  // stable address for txn_
  std::optional<catalog::Txn> txn_;
  std::optional<std::string> scope_;  // none: all rows
};

// Success when the transaction is open and `session` is its current
// session; otherwise the refusal of `derived::open_row` (ROOT_ABSENT,
// TRANSACTION_CLOSED, WRITER_FENCED).
err::Result<void> check_session(const Meta& meta, std::string_view id, std::uint64_t session);
// Accepts one part under the session test, in one BEGIN IMMEDIATE: true
// when the part row was inserted, false when the same bytes were already
// accepted; TRANSACTION_CONFLICT "added value {}/{}#{} differs from
// accepted bytes" for other bytes.
err::Result<bool> accept_part(const Meta& meta, std::string_view id, std::uint64_t session,
                              const derived::AddedPart& part);
// The row with its parts, or none.
err::Result<std::optional<derived::TransactionRow>> derived_row(const Meta& meta, std::string_view id);
// Number of part rows of a transaction.
err::Result<std::uint64_t> part_count(const Meta& meta, std::string_view id);
// A Txn over every row, or over the one row of `id` (none or one).
err::Result<Txn> txn(const Meta& meta);
err::Result<Txn> txn_for(const Meta& meta, std::string_view id);

// Readers on an open connection.
err::Result<std::optional<derived::TransactionRow>> read_derived_row(catalog::Connection& conn, std::string_view id);
err::Result<std::vector<derived::TransactionRow>> read_derived(catalog::Connection& conn);
err::Result<std::vector<derived::AddedPart>> read_parts(catalog::Connection& conn, std::string_view id);

}  // namespace morvelin_core::meta
