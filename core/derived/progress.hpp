// Progress of a derived transaction as opening a transaction uses it: the
// accepted additions checked against the locked declaration, folded into a
// planned row keeping only parts whose bytes still stand, and the private
// root rewritten for the row's current sources.
//
// Touches the store's verification records (segments that stand) and the
// private root; safe on any thread for different transactions.
#pragma once

#include "core/base/err.hpp"
#include "core/derived/rows.hpp"
#include "core/store/store.hpp"

namespace morvelin_core::derived {

// Every added part names a declared, not grafted part of the same dtype and
// shape (else TRANSACTION_CONFLICT "progress contains an undeclared or
// changed tensor part"); every added config a declared add or derive config
// (else TRANSACTION_CONFLICT "progress contains an undeclared config").
err::Result<void> validate_additions(const TransactionRow& row);

// Keeps only the row's parts whose segments still stand (dropped silently)
// and sorts the row.
err::Result<void> merge_progress(const store::Store& store, TransactionRow& row);

// Writes a fresh private root for the row: its id, the manifests of its
// source facts, and the checkpoint the old root recorded (if any). Blobs,
// manifest, scratch name and restore epoch of the old root are dropped.
err::Result<void> retain_progress(const store::Store& store, const TransactionRow& row);

}  // namespace morvelin_core::derived
