// GGUF v3 files, read and planned, never converted or stored.
//
// A plan is made from the first 64 MiB of a file only (the header, the
// metadata section and the tensor table must fit there), so a partial
// download that holds the table is enough when the caller says it is a
// bounded probe. Every tensor row is checked against its neighbours and the
// ggml type table: a plan either describes a self-consistent carrier or is
// a refusal, never a guess. Admission says whether every tensor's type has a
// reviewed encoding here (only the four plain floating types do).
//
// Memory stays a small multiple of the 64 MiB region whatever the file
// claims: strings are checked against their cap before they are copied,
// array counts never size an allocation, metadata keys are borrowed from
// the region, and only the values planning consults are rendered to text
// (at most 64 MiB of it per plan). Plain values; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::ingest::gguf {

// The most of a file that planning reads, and the longest string it takes.
inline constexpr std::size_t kRegionCap = 64ull << 20;
// Tensor rows a plan may hold.
inline constexpr std::uint64_t kTensorCap = 100'000;
// How deeply metadata arrays may nest; each level recurses once.
inline constexpr std::size_t kArrayDepthCap = 64;
// The most text the rendered values of one cursor may add up to.
inline constexpr std::size_t kTextBudget = 64ull << 20;
// Keys beginning with this carry a tensor's original shape, as its producer
// recorded it before reshaping.
inline constexpr std::string_view kOrigShapePrefix = "comfy.gguf.orig_shape.";

// One row of the ggml type table: a block of `block_elements` elements takes
// `block_bytes` bytes.
struct GgmlType {
  std::string_view name;
  std::uint32_t id = 0;
  std::uint64_t block_elements = 0;
  std::uint64_t block_bytes = 0;
};

// The row of a type id; GGUF_TYPE_UNKNOWN for ids the format removed (4, 5,
// 31 to 33) and every id above 35.
err::Result<GgmlType> ggml_type(std::uint32_t id);

// A read position over the metadata region. Integers are little-endian.
// Every read checks that the whole field fits before it consumes anything;
// a failed read leaves the position where it was.
class Cursor {
 public:
  // Borrows `bytes`, which must outlive the cursor.
  explicit Cursor(std::string_view bytes) noexcept : bytes_(bytes) {}

  // The next `n` bytes, borrowed from the region.
  err::Result<std::string_view> take(std::size_t n);
  err::Result<std::uint32_t> u32();
  err::Result<std::uint64_t> u64();
  // A string (8-byte length, then its bytes) as owned text. Refusals, all
  // GGUF_METADATA_TRUNCATED: a length over 64 MiB (before anything is
  // allocated), bytes past the region, bytes that are not UTF-8.
  err::Result<std::string> str();
  // As `str`, the text borrowed from the region.
  err::Result<std::string_view> str_view();
  // One metadata value of type `type`, rendered as text: integers in
  // decimal, floats as the shortest positional decimal that reads back to
  // the same value, BOOL as true/false, strings as themselves, arrays as
  // their elements joined by "," (nested arrays flatten into the same list).
  // GGUF_TYPE_UNKNOWN for a type above 12 (an array's element type is
  // checked only when an element is read); DEPTH_CAP for arrays nested
  // deeper than kArrayDepthCap; SIZE_CAP when this cursor's rendered text
  // would pass kTextBudget.
  err::Result<std::string> value(std::uint32_t type);
  // Checks and consumes one value exactly as `value` would, without
  // rendering it (so without drawing on the text budget).
  err::Result<void> skip(std::uint32_t type);

  std::uint64_t position() const noexcept { return position_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  err::Result<void> walk(std::uint32_t type, std::string* out, std::size_t depth);
  err::Result<void> skip_strings(std::uint64_t count);
  err::Result<void> charge(std::size_t n);

  std::string_view bytes_;
  std::uint64_t position_ = 0;
  std::size_t text_left_ = kTextBudget;
};

// One row of the tensor table.
struct GgufTensor {
  std::string name;
  // As stored: the innermost dimension first.
  std::vector<std::uint64_t> dims;
  // The logical shape: `dims` reversed, or the recorded original shape.
  std::vector<std::uint64_t> shape;
  bool shape_from_orig = false;
  std::string_view ggml_type;
  std::uint32_t type_id = 0;
  // "f32", "f16", "bf16" or "f64" for the four plain types.
  std::optional<std::string_view> dtype;
  std::uint64_t elements = 0;
  std::uint64_t blocks = 0;
  // Counted from the start of the data region.
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

// One row of a type histogram.
struct TypeCount {
  std::string_view ggml_type;
  std::uint64_t tensors = 0;
  std::uint64_t bytes = 0;
};

struct GgufPlan {
  std::uint32_t version = 3;
  std::string architecture;
  // Recorded and shown, never consulted.
  std::optional<std::string> file_type;
  std::uint64_t kv_count = 0;
  std::uint64_t orig_shapes = 0;
  std::uint64_t alignment = 32;
  // Header, metadata section and tensor table.
  std::uint64_t metadata_bytes = 0;
  // `metadata_bytes` rounded up to the alignment: where the data starts.
  std::uint64_t data_offset = 0;
  // The last tensor's end, counted from `data_offset`.
  std::uint64_t data_bytes = 0;
  std::vector<GgufTensor> tensors;
  bool probe = false;

  // The carrier's declared size; planning refuses a plan where this sum
  // would overflow, so it never does.
  std::uint64_t carrier_bytes() const noexcept { return data_offset + data_bytes; }

  // One row per type present, in ggml type id order.
  std::vector<TypeCount> type_histogram() const;
  // Nothing when every tensor is F32, F16, BF16 or F64; otherwise
  // GGUF_ENCODING_NOT_REVIEWED naming the lowest other type.
  err::Result<void> admission() const;
};

// Plans the file at `path` from its first 64 MiB. `probe` says the file is
// deliberately only a leading part of a GGUF file, which turns off the check
// that the file holds every byte the table declares. IO_FAILED when the
// file cannot be opened or read; CAPACITY_EXHAUSTED "read {path}: the GGUF
// metadata region of {n} B cannot be allocated: {error}" when the memory to
// read it into cannot be had.
err::Result<GgufPlan> plan(const std::filesystem::path& path, bool probe);

// Plans the leading `region` of a file of `file_len` bytes (at most
// kRegionCap of it is looked at).
err::Result<GgufPlan> plan_region(std::string_view region, std::uint64_t file_len, bool probe);

// Compares every planned tensor's logical shape with the twin document (a
// JSON object with "component", "provenance" and "tensors": [{"key",
// "shape"}]); the number of tensors compared. MISSING_TENSOR for a tensor
// the twin lacks, GGUF_SHAPE_UNRECOVERABLE for one whose shape differs.
err::Result<std::uint64_t> check_twin(const GgufPlan& plan, std::string_view twin);

}  // namespace morvelin_core::ingest::gguf
