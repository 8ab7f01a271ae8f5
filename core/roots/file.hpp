// What the small durable documents of the store share about their files
// (the three kinds of retention root, the ingest session record). A document is read whole under a small byte cap
// through a descriptor opened without following a link at its own name,
// written through a temporary beside it that is synced and renamed over it
// (so a reader sees the earlier document or the new one, never a mixture),
// and guarded by a lock file in the store's private lock folder, out of
// every other user's reach. A planted link must never make this code
// create, truncate or lock a file somewhere else.
//
// Every failed system call becomes IO_FAILED "{prefix}{os text}", the
// prefix naming the kind ("source artifact: ", "checkpoint root: ",
// "keyed root: "). Stateless; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"
#include "core/store/handle/paths.hpp"

namespace morvelin_core::root_file {

// IO_FAILED "{prefix}{os text}".
std::unexpected<err::Refusal> io(std::string_view prefix, const err::IoError& e);

// Whether a read goes through a link at the document's own name.
enum class Link : bool { Refuse, Follow };

// The bytes of the file at `path`, at most `cap` + 1 of them (so that a
// caller's cap check sees an oversized file as such); none when the file or
// a directory above it does not exist. A link at the file's own name fails
// the open unless `link` follows it; anything but a regular file is refused
// NOT_REGULAR_FILE.
err::Result<std::optional<std::string>> read(const std::filesystem::path& path, std::size_t cap,
                                             std::string_view prefix, Link link = Link::Refuse);

// What a write does with its temporary name once it is over.
enum class Temp : bool { Keep, Remove };

// Writes `bytes` as the whole document at `path` (its directory must exist):
// a new temporary "{stem}.tmp-{stamp}" created exclusively (mode 0666 before
// the umask), written, synced whatever the filesystem class, renamed over
// `path`; then the directory is synced with its chain up to `store_root`.
// `before_rename` is hit after the temporary is synced, for crash tests.
err::Result<void> write(const std::filesystem::path& store_root, const std::filesystem::path& path,
                        std::string_view bytes, std::string_view prefix, Temp temp,
                        const store::Fault& fault = {}, std::string_view before_rename = {});

// Makes `dir` and its missing parents, the store owner's.
err::Result<void> make_dir(const std::filesystem::path& store_root, const std::filesystem::path& dir,
                           std::string_view prefix);

// Opens the lock file `name` of the store at `store_root`'s private lock
// folder (catalog::store_lock::lock_dir: no other user can open it) and
// locks it exclusively, waiting as catalog::store_lock::lock_file does:
// STORE_BUSY at once for holders that are stopped and at the lock wait
// bound for others. The lock lives as long as the descriptor. Refusals
// under "{prefix}lock".
err::Result<sys::Fd> lock(const std::filesystem::path& store_root, std::string_view name, std::string_view prefix);
// The same without waiting: none while another holder has the lock, in
// this process or another.
err::Result<std::optional<sys::Fd>> try_lock(const std::filesystem::path& store_root, std::string_view name,
                                             std::string_view prefix);

// The names in `dir`, in directory order; none when it does not exist.
err::Result<std::optional<std::vector<std::string>>> names(const std::filesystem::path& dir,
                                                            std::string_view prefix);

}  // namespace morvelin_core::root_file
