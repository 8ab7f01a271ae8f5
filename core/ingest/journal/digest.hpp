// The conversion plan digest: one SHA-256 over everything that decides
// which bytes a conversion stores (converter, each source carrier's exact
// geometry, every planned op down to its byte moves). Conversion journals
// and their cursors are named by it, so work journalled under one plan is
// never replayed into another: any change to a source's layout, a target
// encoding or the op list gives a new digest and a fresh journal.
//
// The byte stream is a stored format (journals on disk are found through
// it). Every field is its 8-byte little-endian length and its bytes; an
// integer is the length 8 and its 8 little-endian bytes; a list of
// dimensions is its integers with no count. Pure computation; any thread.
#pragma once

#include "core/base/values/sha256.hpp"

#include <span>
#include <string>
#include <string_view>

#include "core/ingest/carrier/source_file.hpp"
#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest::journal {

// The format word that opens the stream.
inline constexpr std::string_view kPlanDigestTag = "morvelin.conversion-journal/2";

// The digest of a stream of fields, each written as its 8-byte
// little-endian length and its bytes; a number as the length 8 and its 8
// little-endian bytes.
class FieldHash {
 public:
  FieldHash& field(std::string_view bytes);
  FieldHash& number(std::uint64_t n);
  // 64 lowercase hex digits; the hash is spent.
  std::string hex();

 private:
  void word(std::uint64_t n);
  sha256::Sha256 h_;
};

// 64 lowercase hex digits. Source paths enter as the operating system
// spells them; shard windows and metadata do not enter.
std::string plan_digest(const convert::Plan& plan, std::span<const transaction::SourceFile> sources);

}  // namespace morvelin_core::ingest::journal
