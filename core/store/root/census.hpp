// The store's census of partial source downloads and the check every
// admission of new bytes makes: the room the store keeps, and its disk
// budget against its occupancy.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/values/err.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::store {

// Bytes held by partial source downloads: the allocated part (blocks x
// 512, at most the size) of every regular
// `roots/source-downloads/<owner>/<object>/bytes.part`, looked at without
// following a link at its name; 0 without the directory. IO_FAILED "source
// prefix: {os text}" for an owner entry that cannot be listed,
// ARITH_OVERFLOW "prefix bytes overflow".
err::Result<std::uint64_t> partial_download_bytes(const std::filesystem::path& root);

// The judgement of room of catalog::vfs::room_for for `adding` bytes
// (step "admit {adding} B"), then CAPACITY_EXHAUSTED "this store holds {} B
// and this admission would add {} B, which is {} B past its {} B disk
// budget" when the store has a disk budget and its occupancy and `adding`
// (saturating) would pass it.
err::Result<void> admits(const Store& store, std::uint64_t adding);

}  // namespace morvelin_core::store
