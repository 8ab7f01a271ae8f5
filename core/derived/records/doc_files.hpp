// For core/derived only: the file steps the derived documents share (private
// roots, parts journals, retained results). Each refusal is IO_FAILED
// "{label}: {os text}", the label naming the document kind.
//
// No state; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/os/owned.hpp"
#include "core/base/os/sys.hpp"
#include "core/base/values/err.hpp"

namespace morvelin_core::derived::doc_files {

std::unexpected<err::Refusal> io(std::string_view label, const err::IoError& e);
std::unexpected<err::Refusal> io_last(std::string_view label);

// Opens `p` for reading without following a link; none when it does not
// exist; IO_FAILED "{label}: {p} is not a regular file" for anything else.
err::Result<std::optional<sys::Fd>> open_regular(std::string_view label, const std::filesystem::path& p);

// Creates `temp` exclusively, writes `bytes`, syncs it when asked and
// renames it over `final_path`. A failure after the create leaves the
// temporary, which no reader considers. The file is the store `owner`'s.
err::Result<void> replace_file(std::string_view label, const std::filesystem::path& temp,
                               const std::filesystem::path& final_path, std::string_view bytes, bool sync,
                               const owned::Owner& owner);

// The names in `dir`, in directory order; none when it does not exist.
err::Result<std::vector<std::string>> entries(std::string_view label, const std::filesystem::path& dir);

// Syncs one directory.
err::Result<void> sync_dir(std::string_view label, const std::filesystem::path& dir);

}  // namespace morvelin_core::derived::doc_files
