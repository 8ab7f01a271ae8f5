// Source carriers: model files in the safetensors layout (an 8-byte
// little-endian header length, a JSON header naming every tensor's element
// type, shape and byte run, then the runs back to back), and shard indexes
// that spread one such source over several files.
//
// This is the border of ingest: a header is trusted only after every check
// here has passed, and every other kind of file (zip archives, GGUF,
// compressed streams, pickles) is refused by its opening bytes before a
// byte of it is interpreted. An accepted data region is exactly its runs:
// no gap, no overlap, no padding. Nothing here writes anything; the readers
// open, read and close their files on every path, and hold no state
// between calls, so they may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/dtype.hpp"
#include "core/format/jcs.hpp"

namespace morvelin_core::ingest::carrier {

// The largest JSON header a carrier may declare; a larger claim is refused
// before anything is allocated for it.
inline constexpr std::uint64_t kHeaderCap = 16'777'216;
// The most members a header's top object may hold ("__metadata__" included).
inline constexpr std::size_t kMemberCap = 100'000;
// The longest tensor key, in bytes.
inline constexpr std::size_t kKeyCap = 4096;

struct SourceTensor {
  std::string key;  // 1..4096 bytes of printable ASCII
  dtype::Dtype dtype;
  std::vector<std::uint64_t> shape;
  // The run [begin, end) relative to the data region (for a sharded
  // source, to the virtual region of all shards end to end).
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool operator==(const SourceTensor&) const = default;
};

// One shard of a sharded source: where its data region starts in its own
// file and which window of the virtual region it covers.
struct Shard {
  std::filesystem::path path;
  std::uint64_t data_start = 0;
  std::uint64_t window_start = 0;
  std::uint64_t window_len = 0;
  bool operator==(const Shard&) const = default;
};

struct SourceHeader {
  // One file: ascending key order. Sharded: shard by shard in shard-name
  // order, each in key order. Never empty.
  std::vector<SourceTensor> tensors;
  // The usable "__metadata__" entries, in key order.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<Shard> shards;  // empty for one file
  std::uint64_t header_len = 0;  // the JSON header's length (sum over shards)
  std::uint64_t data_start = 0;  // header_len + 8; 0 for a sharded source
  std::uint64_t data_end = 0;
  std::uint64_t unclaimed = 0;  // 0 in every accepted header

  // The first tensor with exactly this key, by a linear scan.
  const SourceTensor* get(std::string_view key) const;
  // Key to tensor over all tensors; the pointers live as long as *this
  // is not changed.
  std::unordered_map<std::string_view, const SourceTensor*> index() const;
};

// A header as read from its file, with the bytes it was parsed from: the
// 8-byte length prefix and the JSON header exactly as they stand in the
// file. Sharded: the identity bytes of the whole set (below).
struct Read {
  SourceHeader header;
  std::string raw;
};

// The strong test of a file's opening bytes (up to 16): zip archives and
// GGUF (ARCHIVE_REFUSED / GGUF_REFUSED, 4 bytes needed), gzip, bzip2 and
// xz streams (ARCHIVE_REFUSED). Nothing for anything else.
std::optional<err::Refusal> sniff(std::span<const std::uint8_t> opening);
// The weak pickle test, used only once a file has failed as a carrier,
// because a valid length prefix can open with the same bytes: PICKLE_REFUSED
// for a PROTO opcode (0x80 then 2..5) or a protocol-0/1 opening ("(", "]",
// "}", "c"). `n` is how many opening bytes were read.
std::optional<err::Refusal> sniff_weak(std::uint8_t b0, std::uint8_t b1, std::size_t n);

// Opens, sniffs and reads the carrier at `path` and validates its header
// against the file's length. The first failing check decides; a file that
// fails as a carrier but opens like a pickle is PICKLE_REFUSED instead. A
// file whose framing cannot be a safetensors file's says so by its name:
// CARRIER_TRUNCATED "{path} is not a safetensors file: {n} bytes, too short
// to carry an 8-byte header length" or "{path} is not a safetensors file, or
// not a whole one: its header claims {n} B but the file holds {len} B in
// total"; CARRIER_HEADER_CAP "{path} is not a safetensors file: its first 8
// bytes, read as a header length, claim {n} B, past the cap of {cap} B
// (refused before allocating)". A file that cannot be read, and a header
// that parse_header refuses, are named too: "read {path}: {error}" (IO_FAILED
// "read {path}: Is a directory (os error 21)" for a folder), "read {path}:
// {n} header bytes: {error}", and parse_header's code with "read {path}: "
// before its message.
err::Result<SourceHeader> read_header(const std::filesystem::path& path);
// As read_header, keeping the prefix and JSON bytes that were checked, so
// an identity taken from them names exactly the header that was accepted.
err::Result<Read> read_carrier(const std::filesystem::path& path);

// Validates JSON header bytes read elsewhere. `data_start` is the absolute
// offset of the data region (JSON length + 8). Sized: the region runs to
// `file_len` and must be exactly the runs. Unsized (a header kept without
// its data): the region ends where the last run ends.
err::Result<SourceHeader> parse_header(std::string_view json, std::uint64_t data_start, bool sized,
                                       std::uint64_t file_len);

// The file holding `tensor`'s first byte and its absolute offset there.
// With shards: the first shard whose window holds the whole run, else
// CARRIER_GEOMETRY.
err::Result<std::pair<std::filesystem::path, std::uint64_t>> resolve(const std::filesystem::path& path,
                                                                     const SourceHeader& header,
                                                                     const SourceTensor& tensor);

// A JSON value read as a non-negative integer (values of 2^64 and above
// saturate); WRONG_TYPE "{field}: expected non-negative integer, got {kind}".
err::Result<std::uint64_t> uint(std::string_view field, const jcs::Json& value);
// The usable text of one metadata value: a string as it is, a number that
// `uint` accepts in decimal; nothing for any other value.
std::optional<std::string> metadata(const jcs::Json& value);
// The word a refusal uses for a JSON value's kind: "null", "bool",
// "number", "string", "array" or "object".
std::string_view json_kind(const jcs::Json& value);
// IO_FAILED "{context}: {error text}".
err::Refusal io(std::string_view context, const err::IoError& error);
// SIZE_CAP "read {file}: {length} bytes exceeds cap {kHeaderCap}": a bare
// header or an index of `length` bytes refused before it is read whole, by
// the JSON reader's cap, naming the file as every capped read does.
err::Refusal over_header_cap(const std::filesystem::path& file, std::uint64_t length);

// Where the shards of an index are found when the index is a member of a
// model source: the index's own member path and the files of the source's
// members by exact member path. Both are borrowed for the call.
struct MemberContext {
  std::string_view member;
  const std::map<std::string, std::filesystem::path>* carriers = nullptr;
};

// Reads a shard index ("weight_map": tensor key to shard name) and every
// shard it names, as one header over the shards' data regions laid end to
// end in ascending shard-name order. The raw bytes are the set's identity
// bytes: the index's length (8 bytes, little-endian), the index, then each
// shard's length prefix and JSON header in order. Without a context the
// shards lie beside the index file and must be bare file names.
err::Result<Read> read_sharded(const std::filesystem::path& index,
                               const std::optional<MemberContext>& context);

}  // namespace morvelin_core::ingest::carrier
