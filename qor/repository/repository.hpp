// qor's repository words: commits of repository mutations against the bytes
// an operator observed, the local alias words, the read-only repository
// words (get, list, usage) and the store keys of objects and documents.
//
// Every handler returns the exit status: 0 success, 1 after a refusal line
// on standard error, 2 after a usage line (printed before anything is
// opened). Names and digests from the command line are checked before any
// path is formed from them, and every output file is written in place at
// the name given (sys::open_output), so that a link, a FIFO or a device
// named as the output receives the bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/repository/census/census.hpp"
#include "core/repository/documents/repository.hpp"
#include "core/store/handle/store.hpp"
#include "qor/main.hpp"

namespace qor::repo {

// A digest as operators paste it, without any number of leading "sha256:".
std::string_view strip_prefixes(std::string_view text);

// The whole file, when it holds at most `cap` bytes: sys::read_file.
morvelin_core::err::Result<std::string> read(const std::string& path, std::size_t cap);
// Creates the parent chain (sys::open_output_dir), then writes `bytes` to
// `path` in place (sys::write_output: created or truncated, a link written
// through, a FIFO or device fed, a file with another name, or another
// user's link, FIFO or file in a shared folder, refused PERMISSION_DENIED);
// a failed step is classified (classify_io: CAPACITY_EXHAUSTED for a full
// disk, PERMISSION_DENIED for a denied directory, else IO_FAILED) under
// "mkdir {dir}" or "write {path}", and the file may then hold a prefix of
// `bytes`. Nothing is made or written in the stores a word has open
// (`stores`, see sys::open_output).
morvelin_core::err::Result<void> write(const std::string& path, std::string_view bytes,
                                       const morvelin_core::sys::StoreRoots& stores = {});
// JSON-lines rows, each followed by a line feed, written as `write` does;
// rows that a word reads back under `cap` are refused past it before a
// byte is written (sys::fits_reader).
morvelin_core::err::Result<void> write_rows(const std::string& path, std::span<const std::string> rows,
                                            const morvelin_core::sys::StoreRoots& stores = {},
                                            std::uint64_t cap = UINT64_MAX);

// The catalog projection rows of one repository document: the "repo" row
// (the digest of exactly `bytes`), a "checkpoint" row per checkpoint, a
// "release" row per lane of each release, in document order.
std::vector<std::string> repo_rows(const morvelin_core::repository::Repository& repo, std::string_view bytes);

// The rows of one checkpoint's closure: "checkpoint_facts", then a
// "checkpoint_object" row per closure object, a "checkpoint_encoding" row
// per embedded encoding and seed alias, a "checkpoint_component" row per
// component.
std::vector<std::string> checkpoint_fact_rows(const morvelin_core::repository::Repository& repo,
                                              const morvelin_core::ids::ObjectRef& manifest,
                                              morvelin_core::storage::CheckpointFacts facts);

// The local row of an alias document: {"manifest_digest", "manifest_length",
// "name", "repository_digest", "source_selection"}, or the alias refusal.
morvelin_core::err::Result<std::string> local_row(const morvelin_core::repository::Repository& repo);
// The stored bytes of alias `name` when they are the ones `observed`
// ("sha256:<document digest>") names; none for "absent".
morvelin_core::err::Result<std::optional<std::string>> observed_local(const morvelin_core::store::Store& store,
                                                                     std::string_view name,
                                                                     std::string_view observed);

int cmd_repo_apply(Operands w, const Flags& flags);
int cmd_repo_commit(Operands w, const Flags& flags);
int cmd_repo_get(Operands w, const Flags& flags);
int cmd_repo_list(Operands w, const Flags& flags);
int cmd_repo_usage(Operands w, const Flags& flags);
int cmd_repo_inspect(Operands w, const Flags& flags);
int cmd_key(Operands w);
int cmd_local_resolve(Operands w);
int cmd_local_remove(Operands w, const Flags& flags);
int cmd_local_replace(Operands w, const Flags& flags);

// The routes of the words above.
Routes routes();

}  // namespace qor::repo

namespace qor::snap {
// The manifest words: get, show, walk, admit and verify
// (qor/repository/manifest.cpp).
Routes routes();
}  // namespace qor::snap
