/*
 * Rearranges bytes by one of three geometries: swapping two halves, extracting one of three
 * interleaved blocks from each group, or transposing a matrix. Runs computes the k-th copy from a
 * few numbers, so no list of copies is stored. apply_into checks the geometry and performs the
 * copies, apply appends the output to a vector, and reassembles undoes the transform to compare it
 * with the source. The length check has to come first, because runs and out_bytes multiply without
 * overflow checks.
 */
#include "core/encoding/fill.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

namespace morvelin_core::fill {

using err::Code;
using err::Result;

namespace {

// Mean run length below which a run list counts as a gather.
constexpr std::uint64_t kLongRun = 4096;

// A part index of 3 or more has width zero, which makes its output empty rather than reading past
// the widths.
std::uint64_t block_width(const Xform::Split& s) { return s.part < 3 ? s.widths[s.part] : 0; }

// Units that lie before the selected block within a group: widths 2, 3, 4 give 0, 2 and 5 for
// parts 0, 1 and 2. The clamp keeps the loop inside the three widths.
std::uint64_t block_offset_units(const Xform::Split& s) {
  std::uint64_t units = 0;
  for (std::uint8_t k = 0; k < std::min<std::uint8_t>(s.part, 3); ++k) units += s.widths[k];
  return units;
}

// The source byte count of the geometry, or nullopt when it passes 64 bits.
std::optional<std::uint64_t> source_bytes(const Xform& x) {
  std::uint64_t n = 0;
  if (const auto* s = std::get_if<Xform::SwapHalves>(&x.form)) {
    if (__builtin_mul_overflow(s->half, 2, &n)) return std::nullopt;
  } else if (const auto* p = std::get_if<Xform::Split>(&x.form)) {
    // The source holds all three blocks whichever part is selected. Widths 2, 1, 1 with 3 groups
    // and a unit of 8 bytes need 3 * 4 * 8 = 96 bytes.
    std::uint64_t w = 0;
    if (__builtin_add_overflow(p->widths[0], p->widths[1], &w) ||
        __builtin_add_overflow(w, p->widths[2], &w) ||
        __builtin_mul_overflow(p->groups, w, &n) || __builtin_mul_overflow(n, p->unit, &n))
      return std::nullopt;
  } else {
    const auto& t = std::get<Xform::Transpose>(x.form);
    if (__builtin_mul_overflow(t.rows, t.cols, &n) || __builtin_mul_overflow(n, t.elem, &n))
      return std::nullopt;
  }
  return n;
}

// Scatters a rows x cols matrix of E-byte elements into its transpose,
// reading the source strictly in order. A fixed element size lets the
// compiler turn each copy into one load and one store.
template <std::size_t E>
void transpose_fixed(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t rows,
                     std::uint64_t cols) {
  // Source row t fills column t of the output, so writing starts t elements in and advances by one
  // output row, which is rows elements long. With 2 rows and 3 columns, abcdef becomes adbecf.
  for (std::uint64_t t = 0; t < rows; ++t) {
    std::uint8_t* out = dst + t * E;
    for (std::uint64_t i = 0; i < cols; ++i) {
      std::memcpy(out, src, E);
      src += E;
      out += rows * E;
    }
  }
}

void transpose_bytes(const std::uint8_t* src, std::uint8_t* dst, std::uint64_t rows,
                     std::uint64_t cols, std::uint64_t elem) {
  // Other element sizes fall through to the general loop below, which computes the same placement
  // with a length known at run time.
  switch (elem) {
    case 1: return transpose_fixed<1>(src, dst, rows, cols);
    case 2: return transpose_fixed<2>(src, dst, rows, cols);
    case 4: return transpose_fixed<4>(src, dst, rows, cols);
    case 8: return transpose_fixed<8>(src, dst, rows, cols);
    default: break;
  }
  for (std::uint64_t t = 0; t < rows; ++t) {
    for (std::uint64_t i = 0; i < cols; ++i) {
      std::memcpy(dst + (i * rows + t) * elem, src, elem);
      src += elem;
    }
  }
}

// The four-iterator form compares lengths as well, so a shorter buffer is unequal and is not read
// past its end.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// Runs

Run Runs::operator[](std::uint64_t k) const noexcept {
  switch (shape_) {
    case Shape::Swap:
      return k == 0 ? Run{a_, 0, a_} : Run{0, a_, a_};
    case Shape::Strided:
      // With a start of 16, a stride of 32 and a length of 8, run 2 copies 8 bytes from source
      // offset 80 to output offset 16: the source skips the other blocks while the output stays
      // packed.
      return Run{a_ + k * b_, k * c_, c_};
    case Shape::Transpose: {
      // Output row i holds source column i; its t-th element is source row t.
      std::uint64_t rows = a_, cols = b_, elem = c_;
      // Guards the division below; a matrix without rows yields the empty run.
      if (rows == 0) break;
      // Runs follow output order. For 2 rows and 3 columns, k = 3 gives i = 1 and t = 1, so it
      // reads source element 4, the e of abcdef.
      std::uint64_t i = k / rows, t = k % rows;
      return Run{(t * cols + i) * elem, k * elem, elem};
    }
    case Shape::None:
      break;
  }
  return Run{};
}

Runs::Iterator::Iterator(const Runs& runs, std::uint64_t k) noexcept : runs_(runs), k_(k) {
  // An iterator at or past the end keeps its default run. The test also protects the divisions: a
  // transpose's count is rows times columns, so k_ below it means a_ is not zero.
  if (k_ < runs_.count_) {
    cur_ = runs_[k_];
    if (runs_.shape_ == Shape::Transpose) {
      row_ = k_ / runs_.a_;
      col_ = k_ % runs_.a_;
    }
  }
}

// ---------------------------------------------------------------------------
// Xform

RunList Xform::runs() const {
  RunList out;
  if (const auto* s = std::get_if<SwapHalves>(&form)) {
    out.runs = Runs(Runs::Shape::Swap, 2, s->half, 0, 0);
    out.bytes = 2 * s->half;
    // The runs of a geometry share one length, so that length is also their mean. Halves of 4095
    // bytes count as a gather, halves of 4096 do not.
    out.gather = s->half < kLongRun;
  } else if (const auto* p = std::get_if<Split>(&form)) {
    std::uint64_t w = p->widths[0] + p->widths[1] + p->widths[2];
    std::uint64_t len = block_width(*p) * p->unit;
    out.runs = Runs(Runs::Shape::Strided, p->groups, block_offset_units(*p) * p->unit, w * p->unit,
                    len);
    out.bytes = p->groups * len;
    out.gather = p->groups == 0 || len < kLongRun;
  } else {
    const auto& t = std::get<Transpose>(form);
    std::uint64_t count = t.rows * t.cols;
    out.runs = Runs(Runs::Shape::Transpose, count, t.rows, t.cols, t.elem);
    out.bytes = count * t.elem;
    out.gather = count == 0 || t.elem < kLongRun;
  }
  return out;
}

Result<void> Xform::check_in(std::uint64_t source_len) const {
  std::optional<std::uint64_t> want = source_bytes(*this);
  if (!want)
    return err::refuse(Code::ARITH_OVERFLOW,
                       "the transform's source byte count does not fit in 64 bits");
  if (source_len != *want)
    return err::refusef(Code::BYTE_LENGTH_MISMATCH,
                        "{} source bytes, the transform's geometry wants {}", source_len, *want);
  return {};
}

// Gives the same number as the bytes field of runs(), with the same unchecked products, so it can
// be relied on once check_in has passed.
std::uint64_t Xform::out_bytes() const {
  if (const auto* s = std::get_if<SwapHalves>(&form)) return 2 * s->half;
  if (const auto* p = std::get_if<Split>(&form)) return p->groups * block_width(*p) * p->unit;
  const auto& t = std::get<Transpose>(form);
  return t.rows * t.cols * t.elem;
}

Result<RunList> Xform::apply_into(std::span<const std::uint8_t> src,
                                  std::span<std::uint8_t> dst) const {
  MV_TRY(check_in(src.size()));
  // The output never exceeds the source, whose count was just checked, so
  // out_bytes cannot have wrapped.
  std::uint64_t out = out_bytes();
  if (dst.size() != out)
    return err::refusef(Code::BYTE_LENGTH_MISMATCH, "destination is {} B, the transform emits {} B",
                        dst.size(), out);
  if (const auto* t = std::get_if<Transpose>(&form)) {
    // An empty output is skipped, which keeps possibly null data pointers away from memcpy.
    if (!dst.empty()) transpose_bytes(src.data(), dst.data(), t->rows, t->cols, t->elem);
    // The transpose is done directly, so the returned list carries the byte count and the gather
    // flag but no runs; runs() gives those.
    RunList done;
    done.bytes = dst.size();
    done.gather = true;
    return done;
  }
  RunList list = runs();
  // The buffers must not overlap, as memcpy requires; a swap done in place would overwrite the
  // half it has yet to read.
  for (Run r : list.runs)
    if (r.len != 0) std::memcpy(dst.data() + r.dst, src.data() + r.src, r.len);
  return list;
}

Result<void> Xform::apply(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& out) const {
  MV_TRY(check_in(src.size()));
  std::uint64_t n = out_bytes();
  // Output goes after what the vector already holds, and this size is the point to roll back to.
  // The source must not view the same vector, since resizing may move its storage.
  std::size_t base = out.size();
  try {
    out.resize(base + n);
  } catch (const std::bad_alloc&) {
    return err::refusef(Code::CAPACITY_EXHAUSTED, "cannot allocate {} B for the transform's output",
                        n);
  } catch (const std::length_error&) {
    return err::refusef(Code::CAPACITY_EXHAUSTED, "cannot allocate {} B for the transform's output",
                        n);
  }
  auto tail = std::span<std::uint8_t>(out).subspan(base);
  if (auto r = apply_into(src, tail); !r) {
    out.resize(base);
    return std::unexpected(std::move(r).error());
  }
  return {};
}

Result<bool> Xform::reassembles(std::span<const std::uint8_t> src) const {
  // Swapping is its own inverse, so a second application has to restore the source.
  if (std::holds_alternative<SwapHalves>(form)) {
    std::vector<std::uint8_t> once, twice;
    MV_TRY(apply(src, once));
    MV_TRY(apply(once, twice));
    return same_bytes(twice, src);
  }
  if (const auto* p = std::get_if<Split>(&form)) {
    std::array<std::vector<std::uint8_t>, 3> blocks;
    for (std::uint8_t k = 0; k < 3; ++k) {
      // The three blocks are extracted by copies that differ just in part, so the answer covers
      // the whole split, not the one part this transform selects.
      Split companion = *p;
      companion.part = k;
      MV_TRY(Xform(companion).apply(src, blocks[k]));
    }
    // Interleave the blocks group by group back into the source's order.
    std::vector<std::uint8_t> rebuilt;
    rebuilt.reserve(src.size());
    for (std::uint64_t g = 0; g < p->groups; ++g) {
      for (std::size_t k = 0; k < 3; ++k) {
        std::uint64_t len = p->widths[k] * p->unit;
        // Each extracted block is packed, so group g starts at g times that block's own length,
        // not at the group stride of the source.
        auto from = blocks[k].begin() + static_cast<std::ptrdiff_t>(g * len);
        rebuilt.insert(rebuilt.end(), from, from + static_cast<std::ptrdiff_t>(len));
      }
    }
    return same_bytes(rebuilt, src);
  }
  const auto& t = std::get<Transpose>(form);
  std::vector<std::uint8_t> there, back;
  MV_TRY(apply(src, there));
  // The inverse of a transpose is a transpose with rows and columns exchanged.
  MV_TRY(Xform(Transpose{t.cols, t.rows, t.elem}).apply(there, back));
  if (!same_bytes(back, src)) return false;
  // apply_into does not use the run list for a transpose, so the round trip alone would not test
  // it. Each run is compared here with the bytes the direct copy produced.
  for (Run r : runs().runs)
    if (r.len != 0 && std::memcmp(there.data() + r.dst, src.data() + r.src, r.len) != 0)
      return false;
  return true;
}

// Block sizes 0 and 1 impose no grouping and pass. For a block of 32, a unit of 64 passes, while
// 48 would cut through a block and is refused, as is a unit of 0.
err::Result<void> guard_block_granular(std::string_view name, std::uint64_t unit, std::uint64_t block) {
  if (block < 2) return {};
  if (unit != 0 && unit % block == 0) return {};
  return err::refusef(err::Code::PERMUTE_NOT_BLOCK_GRANULAR,
                      "{}: a permute unit of {} elements is not a whole multiple of the carrier's {}-element "
                      "quantization block \u2014 an element-level permute needs dequant\u2192requant, which is an "
                      "AOT job, never fill",
                      name, unit, block);
}

}  // namespace morvelin_core::fill
