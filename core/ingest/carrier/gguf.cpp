#include "core/ingest/carrier/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/os/sys.hpp"
#include "core/base/values/decimal.hpp"
#include "core/base/values/utf8.hpp"
#include "core/base/work/pages.hpp"
#include "core/format/canon.hpp"

namespace morvelin_core::ingest::gguf {

using err::Code;
using err::Result;

namespace {

// The published ggml type list, ascending by id; the ids the format removed
// (4, 5 and 31 to 33) have no row.
constexpr GgmlType kTypes[] = {
    {"F32", 0, 1, 4},          {"F16", 1, 1, 2},          {"Q4_0", 2, 32, 18},     {"Q4_1", 3, 32, 20},
    {"Q5_0", 6, 32, 22},       {"Q5_1", 7, 32, 24},       {"Q8_0", 8, 32, 34},     {"Q8_1", 9, 32, 36},
    {"Q2_K", 10, 256, 84},     {"Q3_K", 11, 256, 110},    {"Q4_K", 12, 256, 144},  {"Q5_K", 13, 256, 176},
    {"Q6_K", 14, 256, 210},    {"Q8_K", 15, 256, 292},    {"IQ2_XXS", 16, 256, 66}, {"IQ2_XS", 17, 256, 74},
    {"IQ3_XXS", 18, 256, 98},  {"IQ1_S", 19, 256, 50},    {"IQ4_NL", 20, 32, 18},  {"IQ3_S", 21, 256, 110},
    {"IQ2_S", 22, 256, 82},    {"IQ4_XS", 23, 256, 136},  {"I8", 24, 1, 1},        {"I16", 25, 1, 2},
    {"I32", 26, 1, 4},         {"I64", 27, 1, 8},         {"F64", 28, 1, 8},       {"IQ1_M", 29, 256, 56},
    {"BF16", 30, 1, 2},        {"TQ1_0", 34, 256, 54},    {"TQ2_0", 35, 256, 66},
};

// The row index of a type id, or nothing.
std::optional<std::size_t> type_index(std::uint32_t id) {
  const auto* it = std::lower_bound(std::begin(kTypes), std::end(kTypes), id,
                                    [](const GgmlType& t, std::uint32_t v) { return t.id < v; });
  if (it == std::end(kTypes) || it->id != id) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kTypes));
}

// The plain element type that reviews a ggml type, for the four that have one.
std::optional<std::string_view> plain_dtype(std::string_view ggml) {
  if (ggml == "F32") return "f32";
  if (ggml == "F16") return "f16";
  if (ggml == "BF16") return "bf16";
  if (ggml == "F64") return "f64";
  return std::nullopt;
}

// First segments a key may have besides the declared architecture.
constexpr std::string_view kSharedScopes[] = {"general", "tokenizer", "split", "comfy", "config", "quantize"};

// Names from the file may hold control characters; messages show them on
// one line.
std::string shown(std::string_view name) { return err::one_line(name); }

std::string list(const std::vector<std::uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

template <class T>
T little_endian(std::string_view b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// Bytes of one value of a scalar metadata type; 0 for strings, arrays and
// types outside the table.
std::size_t fixed_width(std::uint32_t type) {
  constexpr std::size_t kWidths[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
  return type < std::size(kWidths) ? kWidths[type] : 0;
}

template <class F>
void append_float(std::string& out, F v) {
  // Positional notation of a double needs at most 1,075 characters (the
  // smallest subnormal), so this never runs short.
  std::array<char, 1100> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  out.append(buf.data(), r.ptr);
}

}  // namespace

Result<GgmlType> ggml_type(std::uint32_t id) {
  if (auto i = type_index(id)) return kTypes[*i];
  return err::refusef(Code::GGUF_TYPE_UNKNOWN,
                      "ggml type id {} is outside the closed table — an unnamed quant family has no block geometry, "
                      "so its byte length is not computable and a plan that guessed one would be fiction",
                      id);
}

// ---- Cursor -------------------------------------------------------------------

Result<std::string_view> Cursor::take(std::size_t n) {
  if (bytes_.size() - position_ < n)
    return err::refusef(Code::GGUF_METADATA_TRUNCATED,
                        "metadata region ends at {} and the next field needs {} more bytes — a bounded probe that "
                        "stops mid-table is a shorter probe, never a smaller file",
                        bytes_.size(), n);
  const std::string_view out = bytes_.substr(position_, n);
  position_ += n;
  return out;
}

Result<std::uint32_t> Cursor::u32() { return little_endian<std::uint32_t>(MV_TRY(take(4))); }
Result<std::uint64_t> Cursor::u64() { return little_endian<std::uint64_t>(MV_TRY(take(8))); }

Result<std::string_view> Cursor::str_view() {
  const std::uint64_t start = position_;
  auto text = [&]() -> Result<std::string_view> {
    const std::uint64_t len = MV_TRY(u64());
    if (len > kRegionCap)
      return err::refusef(Code::GGUF_METADATA_TRUNCATED, "a metadata string claims {} B — refused before allocating",
                          len);
    const std::string_view s = MV_TRY(take(static_cast<std::size_t>(len)));
    if (auto fault = utf8::first_fault(s))
      return err::refusef(Code::GGUF_METADATA_TRUNCATED, "metadata string is not UTF-8: {}", utf8::describe(*fault));
    return s;
  }();
  if (!text) position_ = start;
  return text;
}

Result<std::string> Cursor::str() { return std::string(MV_TRY(str_view())); }

Result<void> Cursor::charge(std::size_t n) {
  if (n > text_left_)
    return err::refusef(Code::SIZE_CAP, "metadata values render to more than {} B of text", kTextBudget);
  text_left_ -= n;
  return {};
}

Result<void> Cursor::walk(std::uint32_t type, std::string* out, std::size_t depth) {
  // Renders a number of T read from the region, when rendering at all.
  auto number = [&]<class T>(T) -> Result<void> {
    const T v = little_endian<T>(MV_TRY(take(sizeof(T))));
    if (out == nullptr) return {};
    const std::size_t before = out->size();
    if constexpr (sizeof(T) == 1) fmt::format_to(std::back_inserter(*out), "{}", static_cast<int>(v));
    else fmt::format_to(std::back_inserter(*out), "{}", v);
    return charge(out->size() - before);
  };
  auto floating = [&]<class F, class Bits>(F, Bits) -> Result<void> {
    const Bits bits = little_endian<Bits>(MV_TRY(take(sizeof(Bits))));
    if (out == nullptr) return {};
    F v;
    std::memcpy(&v, &bits, sizeof v);
    const std::size_t before = out->size();
    append_float(*out, v);
    return charge(out->size() - before);
  };
  switch (type) {
    case 0: return number(std::uint8_t{});
    case 1: return number(std::int8_t{});
    case 2: return number(std::uint16_t{});
    case 3: return number(std::int16_t{});
    case 4: return number(std::uint32_t{});
    case 5: return number(std::int32_t{});
    case 6: return floating(float{}, std::uint32_t{});
    case 7: {
      const bool v = MV_TRY(take(1))[0] != 0;
      if (out == nullptr) return {};
      MV_TRY(charge(v ? 4 : 5));
      out->append(v ? "true" : "false");
      return {};
    }
    case 8: {
      const std::string_view s = MV_TRY(str_view());
      if (out == nullptr) return {};
      MV_TRY(charge(s.size()));
      out->append(s);
      return {};
    }
    case 9: {
      // Each level recurses once; a chain of empty nested arrays costs only
      // 12 bytes a level, so the region alone would allow millions.
      if (depth >= kArrayDepthCap)
        return err::refusef(Code::DEPTH_CAP, "metadata arrays nest deeper than {} levels", kArrayDepthCap);
      const std::uint32_t element = MV_TRY(u32());
      const std::uint64_t count = MV_TRY(u64());
      if (out == nullptr && element == 8) return skip_strings(count);
      if (const std::size_t width = fixed_width(element); out == nullptr && width > 0) {
        // Unrendered scalars are only counted past; the first element that
        // does not fit fails as it would one by one.
        const std::uint64_t fit = (bytes_.size() - position_) / width;
        position_ += std::min(count, fit) * width;
        if (count > fit) MV_TRY(take(width));
        return {};
      }
      // Every element consumes at least one byte, so a lying count ends at
      // the region's end instead of sizing anything.
      for (std::uint64_t i = 0; i < count; ++i) {
        if (i > 0 && out != nullptr) {
          MV_TRY(charge(1));
          out->push_back(',');
        }
        MV_TRY(walk(element, out, depth + 1));
      }
      return {};
    }
    case 10: return number(std::uint64_t{});
    case 11: return number(std::int64_t{});
    case 12: return floating(double{}, std::uint64_t{});
    default:
      return err::refusef(Code::GGUF_TYPE_UNKNOWN, "metadata value type {} is outside GGUF v3's closed table", type);
  }
}

// A vocabulary is an array of a few hundred thousand short strings that
// planning only checks, so they are stepped over in one loop instead of a
// refusal-carrying call per element. The first string that fails is read
// again by `str_view`, which gives the refusal exactly as one by one would.
Result<void> Cursor::skip_strings(std::uint64_t count) {
  const char* base = bytes_.data();
  const std::size_t end = bytes_.size();
  std::size_t at = position_;
  for (std::uint64_t i = 0; i < count; ++i) {
    bool sound = end - at >= 8;
    std::uint64_t len = 0;
    if (sound) {
      len = little_endian<std::uint64_t>(std::string_view(base + at, 8));
      sound = len <= kRegionCap && end - at - 8 >= len;
    }
    if (sound) {
      const char* p = base + at + 8;
      std::uint64_t high = 0, k = 0;
      for (; k + 8 <= len; k += 8) high |= little_endian<std::uint64_t>(std::string_view(p + k, 8));
      for (; k < len; ++k) high |= static_cast<unsigned char>(p[k]);
      sound = (high & 0x8080808080808080ULL) == 0 ||
              utf8::valid(std::string_view(p, static_cast<std::size_t>(len)));
    }
    if (!sound) {
      position_ = at;
      MV_TRY(str_view());
      at = position_;
      continue;
    }
    at += 8 + static_cast<std::size_t>(len);
  }
  position_ = at;
  return {};
}

Result<std::string> Cursor::value(std::uint32_t type) {
  const std::uint64_t start = position_;
  const std::size_t budget = text_left_;
  std::string out;
  if (auto r = walk(type, &out, 0); !r) {
    position_ = start;
    text_left_ = budget;
    return std::unexpected(std::move(r).error());
  }
  return out;
}

Result<void> Cursor::skip(std::uint32_t type) {
  const std::uint64_t start = position_;
  auto r = walk(type, nullptr, 0);
  if (!r) position_ = start;
  return r;
}

// ---- Planning -----------------------------------------------------------------

namespace {

// One metadata entry, small because a region of empty keys holds millions:
// where its key string starts in the region and its place in the file.
struct Entry {
  std::uint32_t key_at;
  std::uint32_t index;
};

std::string_view key_of(std::string_view region, const Entry& e) {
  const auto len = little_endian<std::uint64_t>(region.substr(e.key_at, 8));
  return region.substr(e.key_at + 8, static_cast<std::size_t>(len));
}

// Sorts the entries by key (then file order) and refuses the key whose
// second appearance comes first in the file: the one a reader inserting in
// file order would have stopped at.
Result<void> sort_and_refuse_duplicates(std::string_view region, std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const auto ka = key_of(region, a), kb = key_of(region, b);
    return ka != kb ? ka < kb : a.index < b.index;
  });
  const Entry* first_repeat = nullptr;
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (key_of(region, entries[i]) == key_of(region, entries[i - 1]) &&
        (first_repeat == nullptr || entries[i].index < first_repeat->index))
      first_repeat = &entries[i];
  if (first_repeat != nullptr)
    return err::refusef(Code::DUPLICATE_KEY, "metadata key {} appears twice — the last one would silently win",
                        err::quote(key_of(region, *first_repeat)));
  return {};
}

// The metadata values planning consults, rendered; all others are only
// checked.
struct Consulted {
  std::optional<std::string> architecture, file_type, alignment;
  // (tensor name, recorded shape text), sorted by name once read.
  std::vector<std::pair<std::string_view, std::string>> orig_shapes;
};

// Reads the metadata section: every key with its value checked, the
// consulted ones rendered. Duplicates are refused before any later failure
// of the section, as a reader stopping at the first repeat would.
Result<Consulted> read_metadata(Cursor& c, std::string_view region, std::uint64_t kv_count,
                                std::vector<Entry>& entries) {
  Consulted out;
  auto section = [&]() -> Result<void> {
    for (std::uint64_t i = 0; i < kv_count; ++i) {
      const auto key_at = static_cast<std::uint32_t>(c.position());
      const std::string_view key = MV_TRY(c.str_view());
      const std::uint32_t type = MV_TRY(c.u32());
      std::optional<std::string>* slot = key == "general.architecture" ? &out.architecture
                                         : key == "general.file_type"  ? &out.file_type
                                         : key == "general.alignment"  ? &out.alignment
                                                                       : nullptr;
      if (slot != nullptr) {
        *slot = MV_TRY(c.value(type));
      } else if (key.starts_with(kOrigShapePrefix)) {
        out.orig_shapes.emplace_back(key.substr(kOrigShapePrefix.size()), MV_TRY(c.value(type)));
      } else {
        MV_TRY(c.skip(type));
      }
      entries.push_back(Entry{key_at, static_cast<std::uint32_t>(i)});
    }
    return {};
  }();
  MV_TRY(sort_and_refuse_duplicates(region, entries));
  if (!section) return std::unexpected(std::move(section).error());
  std::sort(out.orig_shapes.begin(), out.orig_shapes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Result<void> check_scopes(std::string_view region, const std::vector<Entry>& sorted, std::string_view arch) {
  for (const Entry& e : sorted) {
    const std::string_view key = key_of(region, e);
    const std::string_view segment = key.substr(0, key.find('.'));
    if (segment == arch || std::find(std::begin(kSharedScopes), std::end(kSharedScopes), segment) !=
                               std::end(kSharedScopes))
      continue;
    return err::refusef(Code::GGUF_ARCH_MIXED,
                        "declared architecture {} but key {} is scoped to {} — one carrier describing two graphs has "
                        "no single engine contract",
                        err::quote(arch), err::quote(key), err::quote(segment));
  }
  return {};
}

// A recorded original shape: comma-separated unsigned decimals, each
// trimmed of white space.
Result<std::vector<std::uint64_t>> parse_orig_shape(std::string_view name, std::string_view text) {
  std::vector<std::uint64_t> shape;
  for (std::size_t at = 0;;) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    std::string_view piece = text.substr(at, comma - at);
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    piece.remove_prefix(std::min(piece.find_first_not_of(kSpace), piece.size()));
    piece.remove_suffix(piece.size() - std::min(piece.find_last_not_of(kSpace) + 1, piece.size()));
    const auto n = decimal::parse_u64(piece);
    if (!n)
      return err::refusef(Code::WRONG_TYPE, "{}: {}… is not a list of integers", shown(name), kOrigShapePrefix);
    shape.push_back(*n);
    if (comma == text.size()) break;
    at = comma + 1;
  }
  return shape;
}

Result<GgufTensor> read_tensor(Cursor& c, const Consulted& meta, std::uint64_t alignment, std::uint64_t previous_end) {
  GgufTensor t;
  t.name = MV_TRY(c.str());
  const std::uint32_t rank = MV_TRY(c.u32());
  if (rank < 1 || rank > 4)
    return err::refusef(Code::RANK_CAP, "{}: GGUF declares {} dimensions; the format allows 1..=4", shown(t.name),
                        rank);
  t.dims.reserve(rank);
  for (std::uint32_t i = 0; i < rank; ++i) t.dims.push_back(MV_TRY(c.u64()));
  t.type_id = MV_TRY(c.u32());
  t.offset = MV_TRY(c.u64());
  const GgmlType type = MV_TRY(ggml_type(t.type_id));
  t.ggml_type = type.name;
  t.elements = 1;
  for (std::uint64_t d : t.dims)
    if (__builtin_mul_overflow(t.elements, d, &t.elements))
      return err::refusef(Code::ARITH_OVERFLOW, "{}: dimensions {} overflow u64", shown(t.name), list(t.dims));
  if (t.elements % type.block_elements != 0)
    return err::refusef(Code::DIVISION_REMAINDER,
                        "{}: {} elements is not a whole number of {} blocks ({} elements each) — the tensor and its "
                        "encoding disagree",
                        shown(t.name), t.elements, type.name, type.block_elements);
  t.blocks = t.elements / type.block_elements;
  if (__builtin_mul_overflow(t.blocks, type.block_bytes, &t.bytes))
    return err::refusef(Code::ARITH_OVERFLOW, "{}: byte length overflows", shown(t.name));
  if (t.offset % alignment != 0)
    return err::refusef(Code::GGUF_GEOMETRY, "{}: data offset {} is not a multiple of alignment {}", shown(t.name),
                        t.offset, alignment);
  if (t.offset < previous_end)
    return err::refusef(Code::CARRIER_OVERLAP,
                        "{}: data offset {} is behind the previous tensor's end {} — two tensors claiming the same "
                        "bytes is a lie multiplication catches",
                        shown(t.name), t.offset, previous_end);
  const auto orig = std::lower_bound(meta.orig_shapes.begin(), meta.orig_shapes.end(), std::string_view(t.name),
                                     [](const auto& e, std::string_view n) { return e.first < n; });
  if (orig != meta.orig_shapes.end() && orig->first == t.name) {
    t.shape = MV_TRY(parse_orig_shape(t.name, orig->second));
    t.shape_from_orig = true;
    std::uint64_t product = 1;
    for (std::uint64_t d : t.shape)
      if (__builtin_mul_overflow(product, d, &product)) product = UINT64_MAX;
    if (product != t.elements)
      return err::refusef(Code::SHAPE_MISMATCH,
                          "{}: the recorded original shape {} holds {} elements and the carrier holds {}",
                          shown(t.name), list(t.shape), product, t.elements);
  } else {
    t.shape.assign(t.dims.rbegin(), t.dims.rend());
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(t.offset, t.bytes, &end))
    return err::refusef(Code::ARITH_OVERFLOW, "{}: byte length overflows", shown(t.name));
  t.dtype = plain_dtype(t.ggml_type);
  return t;
}

}  // namespace

Result<GgufPlan> plan_region(std::string_view region, std::uint64_t file_len, bool probe) {
  region = region.substr(0, std::min(region.size(), kRegionCap));
  Cursor c(region);
  if (MV_TRY(c.take(4)) != "GGUF")
    return err::refuse(Code::GGUF_MAGIC_ABSENT,
                       "no GGUF magic: this planner classifies on the bytes, never on the extension");
  GgufPlan p;
  p.probe = probe;
  p.version = MV_TRY(c.u32());
  if (p.version != 3)
    return err::refusef(Code::GGUF_VERSION_UNSUPPORTED,
                        "GGUF v{}: only v3 is decoded, and a version is not a dialect to guess", p.version);
  const std::uint64_t tensor_count = MV_TRY(c.u64());
  p.kv_count = MV_TRY(c.u64());
  if (tensor_count > kTensorCap)
    return err::refusef(Code::COUNT_CAP, "{} tensors declared, cap is {}", tensor_count, kTensorCap);

  std::vector<Entry> entries;
  Consulted meta = MV_TRY(read_metadata(c, region, p.kv_count, entries));
  if (!meta.architecture)
    return err::refuse(Code::GGUF_ARCH_UNDECLARED,
                       "no `general.architecture`: an engine selects its graph by that key, and a carrier that does "
                       "not state one cannot be planned for any lane");
  p.architecture = std::move(*meta.architecture);
  MV_TRY(check_scopes(region, entries, p.architecture));
  entries = {};
  if (meta.alignment) {
    p.alignment = decimal::parse_u64(*meta.alignment).value_or(0);
    if (p.alignment == 0 || (p.alignment & (p.alignment - 1)) != 0)
      return err::refusef(Code::GGUF_GEOMETRY, "`general.alignment` = {}: not a power of two", p.alignment);
  }
  p.orig_shapes = meta.orig_shapes.size();

  p.tensors.reserve(static_cast<std::size_t>(tensor_count));
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    GgufTensor t = MV_TRY(read_tensor(c, meta, p.alignment, end));
    end = t.offset + t.bytes;  // checked by read_tensor
    p.tensors.push_back(std::move(t));
  }
  p.metadata_bytes = c.position();
  const std::uint64_t rem = p.metadata_bytes % p.alignment;
  // The position is under 64 MiB, so rounding up to any power of two fits.
  p.data_offset = rem == 0 ? p.metadata_bytes : p.metadata_bytes + (p.alignment - rem);
  p.data_bytes = end;
  std::uint64_t carrier = 0;
  if (__builtin_add_overflow(p.data_offset, p.data_bytes, &carrier))
    return err::refusef(Code::ARITH_OVERFLOW, "a data region of {} B at offset {} ends past u64", p.data_bytes,
                        p.data_offset);
  if (!probe && file_len < carrier)
    return err::refusef(Code::GGUF_CARRIER_TRUNCATED,
                        "the tensor table declares a {} B carrier and the file is {} B. A truncated download plans "
                        "exactly like a complete one, which is why presence is checked and not assumed; pass the "
                        "probe flag if this input is deliberately a bounded metadata probe",
                        carrier, file_len);
  p.file_type = std::move(meta.file_type);
  return p;
}

Result<GgufPlan> plan(const std::filesystem::path& path, bool probe) {
  const sys::Fd fd = sys::open(path, O_RDONLY | O_NOCTTY);
  if (!fd.valid()) {
    const auto e = err::IoError::last();
    return err::refusef(Code::IO_FAILED, "open {}: {}", sys::show(path), e.text());
  }
  struct ::stat st {};
  const std::uint64_t file_len = ::fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Huge pages where the kernel offers them: fresh 4 KiB pages cost a fault
  // each, which on the machines this runs on costs more than the reading.
  // Pages past what is read are never committed.
  auto made = pages::Buffer::make(kRegionCap, "the GGUF metadata region");
  // Memory that cannot be had is a file that cannot be held, refused as
  // every reader of a whole file refuses it: by the file's name.
  if (!made) return err::refusef(Code::CAPACITY_EXHAUSTED, "read {}: {}", sys::show(path), made.error().detail);
  const pages::Buffer buffer = std::move(*made);
  const std::span<std::byte> bytes = buffer.span();
  // Most files state their table in the first few MiB: the region is read
  // in growing steps and planned again after each, until the plan no longer
  // runs past its end. A plan over a prefix that ends short of the table
  // fails only by running past it, so the last plan is the one a single
  // read of the whole region would give, at a fraction of the reading.
  std::size_t have = 0;
  for (std::size_t want = std::min<std::size_t>(1 << 20, kRegionCap);; want = std::min(want * 4, kRegionCap)) {
    const ssize_t got = sys::read_full(fd.get(), bytes.subspan(have, want - have));
    if (got < 0) {
      const auto e = err::IoError::last();
      return err::refusef(Code::IO_FAILED, "read {}: {}", sys::show(path), e.text());
    }
    have += static_cast<std::size_t>(got);
    const bool whole = have < want || have == kRegionCap;
    auto p = plan_region(std::string_view(reinterpret_cast<const char*>(bytes.data()), have), file_len, probe);
    if (p || whole || p.error().code != Code::GGUF_METADATA_TRUNCATED) return p;
  }
}

// ---- Histogram, admission, twin -----------------------------------------------

std::vector<TypeCount> GgufPlan::type_histogram() const {
  std::array<TypeCount, std::size(kTypes)> rows{};
  for (const GgufTensor& t : tensors) {
    // Every planned tensor's type has a row.
    TypeCount& row = rows[*type_index(t.type_id)];
    row.ggml_type = t.ggml_type;
    ++row.tensors;
    row.bytes += t.bytes;  // tensors neither overlap nor pass 2^64 - 1
  }
  std::vector<TypeCount> out;
  for (const TypeCount& row : rows)
    if (row.tensors > 0) out.push_back(row);
  return out;
}

Result<void> GgufPlan::admission() const {
  for (const TypeCount& row : type_histogram()) {
    if (plain_dtype(row.ggml_type)) continue;
    return err::refusef(Code::GGUF_ENCODING_NOT_REVIEWED,
                        "{} tensors carry ggml {} and no reviewed EncodingSpec describes it: a spec is a digest "
                        "identity and needs producer-mined vectors plus a lane that names the exact per-tensor "
                        "encodings it executes. The carrier facts above are real; admission is not open (qor-011)",
                        row.tensors, row.ggml_type);
  }
  return {};
}

Result<std::uint64_t> check_twin(const GgufPlan& plan, std::string_view twin) {
  const canon::Value doc = MV_TRY(canon::parse_with_depth(twin, kRegionCap, 8));
  canon::Fields top = MV_TRY(canon::Fields::open("rows", doc));
  MV_TRY(top.req_str("component"));
  MV_TRY(top.req_str("provenance"));
  const auto rows = MV_TRY(canon::as_arr("rows", "tensors", *MV_TRY(top.req("tensors"))));
  // A later row with the same key replaces an earlier one.
  std::map<std::string_view, std::vector<std::uint64_t>, std::less<>> shapes;
  for (const canon::Value& row : rows) {
    canon::Fields f = MV_TRY(canon::Fields::open("row", row));
    const std::string_view key = MV_TRY(f.req_str("key"));
    const auto dims = MV_TRY(canon::as_arr("row", "shape", *MV_TRY(f.req("shape"))));
    std::vector<std::uint64_t> shape;
    shape.reserve(dims.size());
    for (const canon::Value& d : dims) {
      const std::int64_t* n = d.if_int();
      if (n == nullptr || *n < 0) return err::refusef(Code::WRONG_TYPE, "{}: shape is not u64s", shown(key));
      shape.push_back(static_cast<std::uint64_t>(*n));
    }
    shapes.insert_or_assign(key, std::move(shape));
  }
  for (const GgufTensor& t : plan.tensors) {
    const auto it = shapes.find(t.name);
    if (it == shapes.end())
      return err::refusef(Code::MISSING_TENSOR,
                          "{}: the carrier holds it and the named twin does not — the two artifacts do not have the "
                          "same tensor schema",
                          shown(t.name));
    if (it->second != t.shape)
      return err::refusef(Code::GGUF_SHAPE_UNRECOVERABLE,
                          "{}: planned {} from {}, twin declares {}. GGUF stores the reshaped-and-reversed carrier "
                          "geometry; when the producer's `{}` key is absent the original shape is not in the file at "
                          "all, and the carrier's own table stays internally consistent while describing a different "
                          "tensor",
                          shown(t.name), list(t.shape), t.shape_from_orig ? "the orig_shape KV" : "reversed dims",
                          list(it->second), kOrigShapePrefix);
  }
  return plan.tensors.size();
}

}  // namespace morvelin_core::ingest::gguf
