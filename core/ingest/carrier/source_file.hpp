// One source carrier file of a conversion: where it is and the header it
// was parsed into. Conversion planning indexes these by position, and both
// the planners and the bounded conversion read tensors out of them, so
// the type sits apart from either.
#pragma once

#include <filesystem>

#include "core/ingest/carrier/carrier.hpp"

namespace morvelin_core::ingest::transaction {

struct SourceFile {
  std::filesystem::path path;
  // Tensors are looked up by key through `header.get` or `header.index()`;
  // for a virtual carrier spread over shard files, `header.shards` lists
  // each shard's path and its window of the virtual byte space.
  carrier::SourceHeader header;
};

}  // namespace morvelin_core::ingest::transaction
