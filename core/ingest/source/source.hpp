// Carrier inputs of source planning: how a planner names a carrier (a local
// path and, for a carrier of a model source, its member path), where the
// shards of a shard index are found, how one carrier is read into its parsed
// header and its raw bounded header bytes, and the identity digest that names
// a carrier by those bytes and its geometry alone.
//
// The readers open, read and close their files on every path and keep no
// state, so any thread may call them; nothing is written anywhere. A file is
// never read beyond its header: bare headers are capped like carrier headers
// before a byte of them is read.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/base/values/err.hpp"
#include "core/ingest/carrier/carrier.hpp"

namespace morvelin_core::ingest::source {

// One carrier as a planner names it. `member` is the carrier's path inside
// its model source ("text_encoder/model.safetensors"); planning from a
// remote selection or staged heads always gives it.
struct CarrierInput {
  std::filesystem::path path;
  std::optional<std::string> member;
  bool operator==(const CarrierInput&) const = default;
};

// Member path to local file, ordered bytewise by member: where a shard
// index that is itself a member finds the shards it names.
struct CarrierSet {
  std::map<std::string, std::filesystem::path> members;

  // Inputs without a member are skipped; for a member named twice the
  // later input's path wins.
  static CarrierSet of(std::span<const CarrierInput> inputs);
};

// Reads one carrier, deciding its kind by its name (the member when there
// is one, else the file name): "*.index.json" is a shard index (its shards
// found in `set` by member when the input has a member, else beside it),
// other "*.json" a bare header, anything else a carrier file. The raw
// bytes are exactly the bytes the header was parsed from.
err::Result<carrier::Read> read_carrier(const CarrierInput& input, const CarrierSet& set);

// A bare JSON header file standing for a carrier without its data. Its raw
// header is the file's length as 8 little-endian bytes followed by the
// file, the same form a carrier's own prefix and header have. A file over
// the carrier header cap is refused before it is read with the JSON
// reader's SIZE_CAP "{} bytes exceeds cap {}", and no more than the cap and
// one byte is ever read (a staged member may be a sparse file of the
// member's full length).
err::Result<carrier::Read> read_header_only(const std::filesystem::path& path);

// A file given by path only, read against an empty carrier set.
err::Result<carrier::Read> read_carrier_at(const std::filesystem::path& path);

// "sha256:" + hex of the carrier identity document {carrier_header_sha256,
// data_start, file_len, tensors}: equal header bytes and geometry give one
// identity whatever the path or member.
std::string source_digest(const carrier::SourceHeader& header, std::string_view raw);

}  // namespace morvelin_core::ingest::source
