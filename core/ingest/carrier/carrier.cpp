/*
 * Reads the header of a safetensors file into a list of typed tensor runs and maps each run to a
 * file offset, without reading tensor data. A file is first sniffed for foreign formats, then its
 * 8-byte length and JSON header are appended to a caller's buffer and parsed. Parsing tries a
 * quick scanner and falls back to a general JSON reader that words the refusals; both share the
 * key, dtype, run and region checks. An accepted header therefore has runs that cover its data
 * region exactly, which `resolve` relies on when it turns a run into a path and offset.
 */
#include "core/ingest/carrier/carrier.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>

#include "core/base/os/sys.hpp"
#include "core/ingest/carrier/plain_json.hpp"
#include "core/ingest/carrier/read_into.hpp"

namespace morvelin_core::ingest::carrier {

using err::Code;
using err::Result;
using jcs::Json;

namespace {

struct DtypeName {
  std::string_view name;
  dtype::Dtype dtype;
};
// Compared exactly: a carrier names its element type in these words only.
constexpr std::array<DtypeName, 14> kDtypes{{
    {"F64", dtype::Dtype::F64},      {"F32", dtype::Dtype::F32},
    {"F16", dtype::Dtype::F16},      {"BF16", dtype::Dtype::BF16},
    {"F8_E4M3", dtype::Dtype::F8E4M3FN}, {"F8_E4M3FN", dtype::Dtype::F8E4M3FN},
    {"F8_E5M2", dtype::Dtype::F8E5M2}, {"I64", dtype::Dtype::I64},
    {"I32", dtype::Dtype::I32},      {"I16", dtype::Dtype::I16},
    {"I8", dtype::Dtype::I8},        {"U8", dtype::Dtype::U8},
    {"BOOL", dtype::Dtype::Bool},    {"BYTES", dtype::Dtype::U8},
}};

// Several names may share a type: "BYTES" and "U8" both give U8, and both F8_E4M3 spellings give
// F8E4M3FN. An unlisted name, including a lower-case "f32", gives nothing, which the general
// reader reports as DTYPE_UNKNOWN.
std::optional<dtype::Dtype> carrier_dtype(std::string_view name) {
  for (const auto& d : kDtypes)
    if (d.name == name) return d.dtype;
  return std::nullopt;
}

// Accepts 1 to `kKeyCap` bytes, each from 0x20 to 0x7E, so a space passes while a tab, DEL or a
// byte of a UTF-8 sequence is refused. The key is quoted in the refusal because it may hold
// unprintable bytes.
Result<void> check_key(std::string_view key) {
  if (key.empty() || key.size() > kKeyCap)
    return err::refusef(Code::KEY_GRAMMAR, "carrier key length {} out of bounds", key.size());
  for (unsigned char c : key)
    if (c < 0x20 || c > 0x7E)
      return err::refusef(Code::KEY_GRAMMAR,
                          "carrier key {} is not printable ASCII; a VaskTensors key cannot name it",
                          err::quote(key));
  return {};
}

// The run checks shared by both readers of a tensor member, from the
// offsets on: direction, element count, run length.
Result<void> check_run(std::string_view key, dtype::Dtype dt, std::span<const std::uint64_t> shape,
                       std::uint64_t begin, std::uint64_t end) {
  // Direction comes first because the subtraction below would wrap for a run such as [8, 4).
  if (end < begin)
    return err::refusef(Code::CARRIER_GEOMETRY, "{}: data_offsets [{}, {}) runs backwards", key, begin, end);
  std::uint64_t elements = MV_TRY(dtype::checked_elements(key, shape));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, dt.size(), &bytes))
    return err::refusef(Code::ARITH_OVERFLOW, "{}: byte count overflow", key);
  // An F32 tensor of shape [2, 3] needs 6 x 4 = 24 bytes, so [8, 32) passes and [8, 30) is
  // refused.
  if (end - begin != bytes)
    return err::refusef(Code::CARRIER_GEOMETRY, "{}: declared run {} B != [{}] x {} = {} B", key, end - begin,
                        fmt::join(shape, ", "), dt.name(), bytes);
  return {};
}

// Steps after the members: the data region must be exactly the runs.
Result<SourceHeader> finish(SourceHeader h, bool sized, std::uint64_t file_len) {
  if (h.tensors.empty()) return err::refuse(Code::MISSING_FIELD, "carrier declares no tensors");
  std::uint64_t max_end = 0;
  for (const auto& t : h.tensors) max_end = std::max(max_end, t.end);
  // Without a known file size the region is taken to end at the furthest run, so truncation and
  // trailing bytes cannot be noticed; gaps between runs still are.
  std::uint64_t region = max_end;
  // A file shorter than its own header leaves a region of 0 instead of a wrapped difference.
  if (sized) region = file_len >= h.data_start ? file_len - h.data_start : 0;
  if (max_end > region)
    return err::refusef(Code::CARRIER_TRUNCATED,
                        "a run ends at {} but the data region holds {} B (file {} B, data starts at {})", max_end,
                        region, file_len, h.data_start);
  if (__builtin_add_overflow(h.data_start, region, &h.data_end))
    return err::refusef(Code::ARITH_OVERFLOW, "data region end overflow");
  // Sorts indices rather than tensors, so `h.tensors` keeps the order in which the reader filled
  // it.
  std::vector<std::uint32_t> order(h.tensors.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return h.tensors[a].begin < h.tensors[b].begin; });
  std::uint64_t cursor = 0;
  std::uint64_t gaps = 0;
  for (std::uint32_t i : order) {
    const auto& t = h.tensors[i];
    // Runs [0, 8) and [4, 12) fail at the second, since 4 is below the cursor of 8. Runs that
    // merely touch, such as [0, 8) and [8, 12), pass.
    if (t.begin < cursor)
      return err::refusef(Code::CARRIER_OVERLAP, "{}: run starts at {} inside the preceding run that ends at {}",
                          t.key, t.begin, cursor);
    gaps += t.begin - cursor;  // bounded by max_end: no overflow
    cursor = t.end;
  }
  // Adds the tail after the last run. The cursor is at most `max_end`, which was checked against
  // the region, so this cannot wrap. Runs [0, 8) and [12, 16) in a region of 20 leave 4 + 4 = 8
  // unclaimed bytes.
  gaps += region - cursor;
  if (gaps != 0)
    return err::refusef(Code::CARRIER_GEOMETRY,
                        "{} B of the {} B data region are claimed by no tensor — a safe carrier's region is "
                        "exactly its declared runs, with no padding and no gaps",
                        gaps, region);
  h.unclaimed = 0;
  return h;
}

// ---- The general reader: every refusal in its documented order --------

Result<SourceHeader> parse_general(std::string_view json, SourceHeader h, bool sized, std::uint64_t file_len) {
  // The cap is handed to the parser, so a text over it is refused here; the quick reader is not
  // tried on such a text.
  Json root = MV_TRY(jcs::parse(json, kHeaderCap));
  const jcs::Object* top = root.as_object();
  if (!top) return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", "carrier header", json_kind(root));
  // The count includes "__metadata__", as does the quick reader's member count.
  if (top->size() > kMemberCap)
    return err::refusef(Code::COUNT_CAP, "carrier header holds {} keys, cap {}", top->size(), kMemberCap);
  h.tensors.reserve(top->size());
  for (const auto& [key, value] : *top) {
    // Metadata never refuses a carrier: a value that is not an object is skipped, and so is an
    // entry that `metadata` cannot turn into text.
    if (key == "__metadata__") {
      if (const jcs::Object* md = value.as_object())
        for (const auto& [mk, mv] : *md)
          if (auto text = metadata(mv)) h.metadata.emplace_back(mk, std::move(*text));
      continue;
    }
    MV_TRY(check_key(key));
    const jcs::Object* obj = value.as_object();
    if (!obj) return err::refusef(Code::WRONG_TYPE, "{}: expected object, got {}", "carrier.tensor", json_kind(value));
    // The members are looked up in a fixed order, so a tensor lacking both "data_offsets" and
    // "dtype" is reported for "data_offsets". Other members are ignored here, whereas the quick
    // reader gives up on them.
    const Json* offsets = value.find("data_offsets");
    if (!offsets) return err::refusef(Code::MISSING_FIELD, "{}: missing {}", "carrier.tensor", "\"data_offsets\"");
    if (!offsets->as_array())
      return err::refusef(Code::WRONG_TYPE, "{}: expected array, got {}", "carrier.tensor.data_offsets",
                          json_kind(*offsets));
    const Json* dt = value.find("dtype");
    if (!dt) return err::refusef(Code::MISSING_FIELD, "{}: missing {}", "carrier.tensor", "\"dtype\"");
    if (!dt->as_string())
      return err::refusef(Code::WRONG_TYPE, "{}: expected string, got {}", "carrier.tensor.dtype", json_kind(*dt));
    auto d = carrier_dtype(*dt->as_string());
    if (!d)
      return err::refusef(Code::DTYPE_UNKNOWN, "{}: carrier dtype {} is outside the border's closed table", key,
                          err::quote(*dt->as_string()));
    const Json* shape = value.find("shape");
    if (!shape) return err::refusef(Code::MISSING_FIELD, "{}: missing {}", "carrier.tensor", "\"shape\"");
    if (!shape->as_array())
      return err::refusef(Code::WRONG_TYPE, "{}: expected array, got {}", "carrier.tensor.shape", json_kind(*shape));
    SourceTensor t{key, *d, {}, 0, 0};
    t.shape.reserve(shape->as_array()->size());
    for (const Json& e : *shape->as_array()) t.shape.push_back(MV_TRY(uint("carrier.tensor.shape", e)));
    const jcs::Array& offs = *offsets->as_array();
    // Checked before indexing: the two lines below read elements 0 and 1 directly.
    if (offs.size() != 2)
      return err::refusef(Code::CARRIER_GEOMETRY, "{}: data_offsets holds {} values, not 2", key, offs.size());
    t.begin = MV_TRY(uint("carrier.tensor.data_offsets", offs[0]));
    t.end = MV_TRY(uint("carrier.tensor.data_offsets", offs[1]));
    MV_TRY(check_run(key, t.dtype, t.shape, t.begin, t.end));
    h.tensors.push_back(std::move(t));
  }
  return finish(std::move(h), sized, file_len);
}

// ---- The quick reader ----------------------------------------------------
//
// Publishers write headers in one plain shape: printable ASCII keys and
// texts without escapes, small decimal integers, and tensor objects of
// exactly "dtype", "shape" and "data_offsets". The quick reader walks that
// shape straight into tensors without building a JSON tree, which keeps a
// 100,000-tensor header cheap. It gives up (nothing, never a refusal) at
// anything outside that shape and at any failed check, and the general
// reader then decides; whatever it accepts, the general reader accepts
// with the same result, so the two never disagree.

struct Draft {
  // A draft holds names as views and its shape as a position in a shared list, so scanning a
  // tensor makes no strings or vectors of its own. A position stays valid when that list grows and
  // moves; a pointer would not.
  std::string_view key;
  std::string_view dtype;
  std::uint32_t shape_at = 0;  // into the shared extent list
  std::uint32_t rank = 0;
  std::uint64_t offs[2] = {0, 0};
};

class Quick : PlainJson {
 public:
  explicit Quick(std::string_view s) : PlainJson(s) {}

  // Works in two passes: the scan fills drafts, extents and metadata, and only a fully scanned
  // text is then checked and copied into `h`. Results of the shared checks are tested for success
  // alone, since their refusals are worded again by the general reader.
  std::optional<SourceHeader> run(SourceHeader h, bool sized, std::uint64_t file_len) {
    std::vector<Draft> drafts;
    std::vector<std::uint64_t> extents;
    std::vector<std::pair<std::string_view, std::string>> md;
    bool md_seen = false;
    std::size_t members = 0;
    ws();
    if (!eat('{')) return std::nullopt;
    ws();
    // An empty object is left to the general reader, which refuses it for declaring no tensors.
    if (eat('}')) return std::nullopt;
    // A sizing guess of one tensor per 96 bytes of remaining text, so 960 bytes reserve 11 drafts.
    // A wrong guess costs only a reallocation or some spare room.
    drafts.reserve(static_cast<std::size_t>(end_ - p_) / 96 + 1);
    while (true) {
      ws();
      auto key = text();
      if (!key) return std::nullopt;
      ws();
      if (!eat(':')) return std::nullopt;
      ws();
      if (++members > kMemberCap) return std::nullopt;
      if (*key == "__metadata__") {
        if (md_seen || !metadata_object(md)) return std::nullopt;
        md_seen = true;
      } else {
        Draft d;
        d.key = *key;
        if (!tensor(d, extents)) return std::nullopt;
        drafts.push_back(d);
      }
      ws();
      // The next turn demands a key, so a comma directly before the closing brace makes the reader
      // give up.
      if (eat(',')) continue;
      if (eat('}')) break;
      return std::nullopt;
    }
    ws();
    // Anything but whitespace after the closing brace is left to the general reader.
    if (p_ != end_) return std::nullopt;
    // Drafts store their shape positions in 32 bits. A longer extent list would have cut them
    // short, so it is rejected here, before a position is used.
    if (drafts.empty() || extents.size() > UINT32_MAX) return std::nullopt;

    // Sorting brings equal keys together, so comparing neighbours finds every repeat.
    std::sort(drafts.begin(), drafts.end(), [](const Draft& a, const Draft& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < drafts.size(); ++i)
      if (drafts[i].key == drafts[i - 1].key) return std::nullopt;
    if (md_seen) {
      if (!sort_unique(md)) return std::nullopt;
      // A top-level key equal to "__metadata__" twice, or a tensor key equal
      // to it, is ruled out above; metadata keys need no other check.
      for (auto& [k, v] : md) h.metadata.emplace_back(std::string(k), std::move(v));
    }
    h.tensors.reserve(drafts.size());
    for (const Draft& d : drafts) {
      if (!check_key(d.key)) return std::nullopt;
      auto dt = carrier_dtype(d.dtype);
      if (!dt) return std::nullopt;
      // Taken only now that the extent list has stopped growing, so the pointer stays valid while
      // the shape is checked and copied.
      std::span<const std::uint64_t> shape(extents.data() + d.shape_at, d.rank);
      if (!check_run(d.key, *dt, shape, d.offs[0], d.offs[1])) return std::nullopt;
      h.tensors.push_back(SourceTensor{std::string(d.key), *dt, {shape.begin(), shape.end()}, d.offs[0], d.offs[1]});
    }
    auto done = finish(std::move(h), sized, file_len);
    if (!done) return std::nullopt;
    return std::move(*done);
  }

 private:
  // Reads one tensor object, with its members in whatever order they come. A repeated member fails
  // its `seen` test and falls through to the final branch, as an unknown name does, so both make
  // the reader give up.
  bool tensor(Draft& d, std::vector<std::uint64_t>& extents) {
    if (!eat('{')) return false;
    bool seen_dtype = false, seen_shape = false, seen_offsets = false;
    while (true) {
      ws();
      auto name = text();
      if (!name) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (*name == "dtype" && !seen_dtype) {
        auto v = text();
        if (!v) return false;
        d.dtype = *v;
        seen_dtype = true;
      } else if (*name == "shape" && !seen_shape) {
        // This tensor's extents are appended after those of earlier tensors, and the rank is how
        // far the list grew: a list of 5 that becomes 7 gives position 5 and rank 2.
        d.shape_at = static_cast<std::uint32_t>(extents.size());
        if (!int_array(extents)) return false;
        d.rank = static_cast<std::uint32_t>(extents.size() - d.shape_at);
        seen_shape = true;
      } else if (*name == "data_offsets" && !seen_offsets) {
        // Cleared first because `int_array` appends, and the previous tensor's offsets would still
        // be there.
        offs_.clear();
        if (!int_array(offs_) || offs_.size() != 2) return false;
        d.offs[0] = offs_[0];
        d.offs[1] = offs_[1];
        seen_offsets = true;
      } else {
        return false;
      }
      ws();
      if (eat(',')) continue;
      if (!eat('}')) return false;
      // The object has closed, but the draft counts only if all three members appeared; a missing
      // one is left for the general reader to name.
      return seen_dtype && seen_shape && seen_offsets;
    }
  }
  std::vector<std::uint64_t> offs_;  // reused for every tensor's offsets
};

}  // namespace

std::string_view json_kind(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Boolean: return "bool";
    case Json::Kind::Number: return "number";
    case Json::Kind::String: return "string";
    case Json::Kind::Array: return "array";
    case Json::Kind::Object: return "object";
  }
  return "null";
}

// Scans the whole list and returns null when the key is absent. For many lookups `index` avoids
// repeating the scan.
const SourceTensor* SourceHeader::get(std::string_view key) const {
  for (const auto& t : tensors)
    if (t.key == key) return &t;
  return nullptr;
}

// The map borrows both its keys and its pointers from `tensors`, so it must not outlive this
// header or be used after that vector changes. Of two equal keys the first would be kept.
std::unordered_map<std::string_view, const SourceTensor*> SourceHeader::index() const {
  std::unordered_map<std::string_view, const SourceTensor*> out;
  out.reserve(tensors.size());
  for (const auto& t : tensors) out.emplace(t.key, &t);
  return out;
}

// Accepts a number by value, not by spelling: 3.0 gives 3, while 1.5, -1 and a NaN are refused as
// WRONG_TYPE.
Result<std::uint64_t> uint(std::string_view field, const Json& value) {
  auto x = value.as_number();
  if (!x) return err::refusef(Code::WRONG_TYPE, "{}: expected non-negative integer, got {}", field, json_kind(value));
  if (*x < 0 || std::trunc(*x) != *x)
    return err::refusef(Code::WRONG_TYPE, "{}: expected non-negative integer, got {}", field, "number");
  // Converting a floating-point value of 2^64 or more to this type is undefined, so it saturates.
  // A huge offset or extent thus still reaches the run checks as a number.
  if (*x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*x);
}

// Text passes unchanged and a non-negative whole number becomes its decimal digits, so 7.0 gives
// "7". Values such as 1.5, true, null or an array give nothing.
std::optional<std::string> metadata(const Json& value) {
  if (const std::string* s = value.as_string()) return *s;
  if (value.as_number()) {
    auto n = uint("metadata", value);
    if (n) return std::to_string(*n);
  }
  return std::nullopt;
}

err::Refusal io(std::string_view context, const err::IoError& error) {
  return err::Refusal{Code::IO_FAILED, fmt::format("{}: {}", context, error.text())};
}

err::Refusal over_header_cap(const std::filesystem::path& file, std::uint64_t length) {
  return err::over_cap(length, kHeaderCap, fmt::format("read {}", sys::show(file)));
}

// Looks for opening bytes distinctive enough to refuse on their own, before the first 8 bytes are
// read as a length. Each pattern checks `n` first, so a very short file is not indexed past its
// end.
std::optional<err::Refusal> sniff(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n < 2) return std::nullopt;
  if (n >= 4 && b[0] == 'P' && b[1] == 'K' &&
      ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 1 && b[3] == 2)))
    return err::Refusal{Code::ARCHIVE_REFUSED,
                        "zip archive (a pickled `.pt`/`.bin` object graph): normal ingest opens no archive and "
                        "imports no publisher class; the remedy is a safe-carrier export of the same weights"};
  if (n >= 4 && b[0] == 'G' && b[1] == 'G' && b[2] == 'U' && b[3] == 'F')
    return err::Refusal{Code::GGUF_REFUSED, "GGUF: a GGUF file is never ingested; `qor gguf plan` and `qor gguf admit` judge it (man qor)"};
  bool compressed = (b[0] == 0x1F && b[1] == 0x8B) || (n >= 3 && b[0] == 'B' && b[1] == 'Z' && b[2] == 'h') ||
                    (n >= 5 && b[0] == 0xFD && b[1] == '7' && b[2] == 'z' && b[3] == 'X' && b[4] == 'Z');
  if (compressed)
    return err::Refusal{Code::ARCHIVE_REFUSED,
                        "compressed stream: the border decompresses nothing (an unbounded expansion is a resource "
                        "claim the caller never made)"};
  return std::nullopt;
}

// These openings can also be the low bytes of a genuine header length: 640 begins 0x80 0x02, and
// 296 begins 0x28. The result is therefore only a suspicion, which `append_carrier` reports if the
// file fails to read as a carrier.
std::optional<err::Refusal> sniff_weak(std::uint8_t b0, std::uint8_t b1, std::size_t n) {
  if (n == 0) return std::nullopt;
  if (b0 == 0x80 && n >= 2) {
    if (b1 >= 2 && b1 <= 5)
      return err::Refusal{Code::PICKLE_REFUSED,
                          "pickle PROTO opcode: refused on the magic, with no opcode interpreted and no publisher "
                          "class imported"};
    return std::nullopt;
  }
  if (b0 == 0x28 || b0 == 0x5D || b0 == 0x7D || b0 == 0x63)
    return err::Refusal{Code::PICKLE_REFUSED,
                        "protocol-0/1 pickle opening opcode: refused on the magic, nothing interpreted"};
  return std::nullopt;
}

// `data_start` counts the 8-byte length prefix, so a start of 108 means a header of 100 bytes; a
// start below 8 gives a length of 0.
Result<SourceHeader> parse_header(std::string_view json, std::uint64_t data_start, bool sized, std::uint64_t file_len) {
  SourceHeader h;
  h.header_len = data_start >= 8 ? data_start - 8 : 0;
  h.data_start = data_start;
  // The quick reader gets a copy of `h`, so whatever it filled in before giving up is dropped and
  // the general reader starts from a clean one.
  if (json.size() <= kHeaderCap)
    if (auto quick = Quick(json).run(h, sized, file_len)) return std::move(*quick);
  return parse_general(json, std::move(h), sized, file_len);
}

namespace {

// Appends the length prefix and header text to `raw`. On a refusal it may leave partial bytes
// there, which `read_carrier_into` cuts off.
Result<SourceHeader> append_carrier(const std::filesystem::path& path, std::string& raw) {
  sys::Fd fd = sys::open(path, O_RDONLY);
  if (!fd.valid()) return std::unexpected(io(fmt::format("open {}", sys::show(path)), err::IoError::last()));
  // Every refusal of the file names it: a source may hold many carriers.
  const std::string step = fmt::format("read {}", sys::show(path));
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(io(fmt::format("stat {}", sys::show(path)), err::IoError::last()));
  const std::uint64_t file_len = static_cast<std::uint64_t>(st.st_size);
  std::array<std::uint8_t, 16> opening{};
  ssize_t got = sys::read_full(fd.get(), std::as_writable_bytes(std::span(opening)));
  if (got < 0) return std::unexpected(io(step, err::IoError::last()));
  const auto n = static_cast<std::size_t>(got);
  if (auto r = sniff(std::span(opening).first(n))) return std::unexpected(std::move(*r));
  // Held back rather than returned; the failure branches for size, cap, length and parsing below
  // give it precedence over their own refusal.
  auto weak = sniff_weak(opening[0], opening[1], n);
  if (n < 8) {
    if (weak) return std::unexpected(std::move(*weak));
    return err::refusef(Code::CARRIER_TRUNCATED, "{} is not a safetensors file: {} bytes, too short to carry an "
                        "8-byte header length", sys::show(path), n);
  }
  std::uint64_t header_len = 0;
  // The length is little-endian, so the loop starts at the highest byte: 28 01 followed by six
  // zero bytes gives 0x128, or 296.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | opening[static_cast<std::size_t>(i)];
  // Tested before 8 is added below: a claimed length close to 2^64 would wrap there and pass as a
  // small one.
  if (header_len > kHeaderCap) {
    if (weak) return std::unexpected(std::move(*weak));
    return err::refusef(Code::CARRIER_HEADER_CAP,
                        "{} is not a safetensors file: its first 8 bytes, read as a header length, claim {} B, past "
                        "the cap of {} B (refused before allocating)",
                        sys::show(path), header_len, kHeaderCap);
  }
  if (header_len + 8 > file_len) {
    if (weak) return std::unexpected(std::move(*weak));
    return err::refusef(Code::CARRIER_TRUNCATED,
                        "{} is not a safetensors file, or not a whole one: its header claims {} B but the file holds "
                        "{} B in total",
                        sys::show(path), header_len, file_len);
  }
  // The header is read straight into place: filling it with zeros first
  // would write megabytes only to overwrite them.
  // The callback's length may be the grown capacity rather than the size
  // asked for, so the read takes exactly the header's own length: a read
  // of the capacity would run into the data and look like a short file.
  const std::size_t at = raw.size();
  const auto want = static_cast<std::size_t>(header_len);
  ssize_t r = 0;
  int error = 0;
  raw.resize_and_overwrite(at + 8 + want, [&](char* p, std::size_t) {
    std::memcpy(p + at, opening.data(), 8);
    // Reads at file offset 8 explicitly, because the opening read has already moved the file
    // position past the start of the header.
    r = sys::pread_full(fd.get(), std::as_writable_bytes(std::span(p + at + 8, want)), 8);
    // Saved at once, since later calls may change `errno` before the failure is reported.
    error = errno;
    // Only bytes really filled may count towards the string's new length; a failed read, which is
    // negative, counts as none.
    return at + 8 + static_cast<std::size_t>(std::max<ssize_t>(r, 0));
  });
  const std::string header_step = fmt::format("{}: {} header bytes", step, header_len);
  if (r < 0) return std::unexpected(io(header_step, err::IoError::os(error)));
  if (static_cast<std::uint64_t>(r) != header_len)
    return std::unexpected(io(header_step, err::IoError::other("the file ended early")));
  // The view skips earlier contents of `raw` and this file's own 8-byte prefix, leaving the JSON
  // text alone.
  auto parsed = parse_header(std::string_view(raw).substr(at + 8), header_len + 8, true, file_len);
  if (!parsed) {
    if (weak) return std::unexpected(std::move(*weak));
    return err::refusef(parsed.error().code, "{}: {}", step, parsed.error().detail);
  }
  return std::move(*parsed);
}

}  // namespace

// On failure `raw` returns to its earlier length, so bytes appended by previous calls survive and
// no partial header stays behind.
Result<SourceHeader> read_carrier_into(const std::filesystem::path& path, std::string& raw) {
  const std::size_t at = raw.size();
  auto header = append_carrier(path, raw);
  if (!header) raw.resize(at);
  return header;
}

Result<Read> read_carrier(const std::filesystem::path& path) {
  Read out;
  out.header = MV_TRY(read_carrier_into(path, out.raw));
  return out;
}


// The raw bytes are dropped on return. The header stays usable because its keys and metadata are
// strings of their own, not views into the text.
Result<SourceHeader> read_header(const std::filesystem::path& path) {
  Read r = MV_TRY(read_carrier(path));
  return std::move(r.header);
}

// Without shards the run's offset counts from `data_start` in `path` itself. With shards it is a
// position in one virtual region, and `path` is not used.
Result<std::pair<std::filesystem::path, std::uint64_t>> resolve(const std::filesystem::path& path,
                                                                const SourceHeader& header,
                                                                const SourceTensor& tensor) {
  if (header.shards.empty()) {
    std::uint64_t at = 0;
    if (__builtin_add_overflow(header.data_start, tensor.begin, &at))
      return err::refusef(Code::ARITH_OVERFLOW, "{}: run offset overflow", tensor.key);
    return std::pair{path, at};
  }
  // With a window starting at 100, 50 bytes long, and a shard whose data starts at 72, the run
  // [110, 130) maps to 72 + 10 = 82 in that shard's file. A run that crosses from one window into
  // the next fits neither and is refused below.
  for (const Shard& s : header.shards) {
    // begin <= end in every accepted header, so neither difference wraps.
    if (s.window_start <= tensor.begin && tensor.end - s.window_start <= s.window_len)
      return std::pair{s.path, s.data_start + (tensor.begin - s.window_start)};
  }
  return err::refusef(Code::CARRIER_GEOMETRY, "{}: virtual run [{}, {}) lies in no shard's window", tensor.key,
                      tensor.begin, tensor.end);
}

}  // namespace morvelin_core::ingest::carrier
