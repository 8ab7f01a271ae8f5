// Byte-layout fill transforms: fixed rearrangements of a source tensor's
// bytes that a stored part is made of (the halves of a fused tensor
// exchanged, one block cut out of every group of a fused projection, a
// matrix transposed), described purely by geometry.
//
// A transform decomposes into copy runs, each a contiguous source range
// copied to a contiguous destination range, in increasing destination
// order; a converter streams a stored part by reading the runs from the
// source in that order, so the output is written strictly sequentially.
// The run list is computed lazily from the geometry: it owns no storage
// whatever its length (a 16384 x 16384 two-byte transpose has 2^28 runs),
// each run is produced in constant time when it is visited, and a RunList
// is a small value that can be copied freely.
//
// Units are bytes; element types are unknown here. Builders keep the
// geometry's invariants: `part` is 0, 1 or 2, and every byte count of the
// table in `Xform` fits in 64 bits. Applying a transform checks both byte
// lengths before it touches memory, so geometry that breaks the second
// invariant is refused there rather than read out of bounds.
//
// Plain values; pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/values/err.hpp"

namespace morvelin_core::fill {

// One copy run.
struct Run {
  std::uint64_t src = 0;  // offset in the source
  std::uint64_t dst = 0;  // offset in the output
  std::uint64_t len = 0;  // byte length
  bool operator==(const Run&) const = default;
};

struct RunList;

struct Xform {
  // Output: the second half of the source, then the first.
  // Source and output: 2 * half bytes.
  struct SwapHalves {
    std::uint64_t half;
    bool operator==(const SwapHalves&) const = default;
  };
  // Source: `groups` consecutive groups of three blocks of widths[0],
  // widths[1] and widths[2] units of `unit` bytes. Output: block `part` of
  // every group, groups in order. A `part` above 2 selects an empty block.
  struct Split {
    std::uint8_t part;
    std::uint64_t groups;
    std::array<std::uint64_t, 3> widths;
    std::uint64_t unit;
    bool operator==(const Split&) const = default;
  };
  // Source: a rows x cols matrix of `elem`-byte elements. Output: the
  // cols x rows matrix whose row i, column t is the source's row t,
  // column i.
  struct Transpose {
    std::uint64_t rows;
    std::uint64_t cols;
    std::uint64_t elem;
    bool operator==(const Transpose&) const = default;
  };
  using Form = std::variant<SwapHalves, Split, Transpose>;

  Form form;

  Xform() = default;
  Xform(SwapHalves x) : form(x) {}  // NOLINT: implicit by design
  Xform(Split x) : form(x) {}       // NOLINT: implicit by design
  Xform(Transpose x) : form(x) {}   // NOLINT: implicit by design

  // The copy runs, in closed form and without reading any data.
  RunList runs() const;
  // BYTE_LENGTH_MISMATCH "{n} source bytes, the transform's geometry wants
  // {m}" unless `source_len` is the geometry's source byte count;
  // ARITH_OVERFLOW when that count does not fit in 64 bits.
  err::Result<void> check_in(std::uint64_t source_len) const;
  // The output byte count.
  std::uint64_t out_bytes() const;
  // Rearranges `src` into `dst`, a caller-owned buffer of exactly
  // `out_bytes`. Both lengths are checked before anything is copied
  // (`check_in`, then BYTE_LENGTH_MISMATCH "destination is {n} B, the
  // transform emits {m} B"), so a refusal leaves `dst` untouched. Returns
  // the runs copied; a transpose is copied by walking the source
  // sequentially and returns no runs, its byte count and `gather` true.
  err::Result<RunList> apply_into(std::span<const std::uint8_t> src,
                                  std::span<std::uint8_t> dst) const;
  // Appends the rearranged bytes to `out`. Refused before `out` grows:
  // `check_in`'s refusals, and CAPACITY_EXHAUSTED when the output cannot
  // be allocated.
  err::Result<void> apply(std::span<const std::uint8_t> src, std::vector<std::uint8_t>& out) const;
  // Whether the transform loses nothing on these bytes: applied with its
  // companions (the other blocks of a split) or its inverse it gives the
  // source back, and for a transpose every run holds. Refusals of the
  // applications (a source of the wrong length) are returned, not false.
  err::Result<bool> reassembles(std::span<const std::uint8_t> src) const;

  bool operator==(const Xform&) const = default;
};

// The copy runs of a transform as a lazy sequence: run k is computed from
// the geometry when asked for. Random access by index, forward iteration
// in increasing destination order.
class Runs {
  enum class Shape : std::uint8_t { None, Swap, Strided, Transpose };

 public:
  class Iterator;

  // No runs.
  Runs() = default;

  std::uint64_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Run k, for k below size().
  Run operator[](std::uint64_t k) const noexcept;
  Iterator begin() const noexcept;
  Iterator end() const noexcept;

 private:
  friend struct Xform;

  Runs(Shape shape, std::uint64_t count, std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept
      : shape_(shape), count_(count), a_(a), b_(b), c_(c) {}

  Shape shape_ = Shape::None;
  std::uint64_t count_ = 0;
  // Swap: a = half. Strided: run k is (a + k * b, k * c, c).
  // Transpose: a = rows, b = cols, c = elem.
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::uint64_t c_ = 0;
};

class Runs::Iterator {
 public:
  using iterator_concept = std::forward_iterator_tag;
  using iterator_category = std::input_iterator_tag;
  using value_type = Run;
  using difference_type = std::ptrdiff_t;
  using reference = Run;

  Iterator() = default;
  Run operator*() const noexcept { return cur_; }
  Iterator& operator++() noexcept {
    ++k_;
    if (k_ < runs_.count_) step();
    return *this;
  }
  Iterator operator++(int) noexcept {
    Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Iterator& o) const noexcept { return k_ == o.k_; }

 private:
  friend class Runs;
  Iterator(const Runs& runs, std::uint64_t k) noexcept;
  // Moves cur_ to run k_ (below the count) from run k_ - 1.
  void step() noexcept {
    switch (runs_.shape_) {
      case Shape::Strided:
        cur_.src += runs_.b_;
        cur_.dst += runs_.c_;
        return;
      case Shape::Transpose:
        cur_.dst += runs_.c_;
        if (++col_ == runs_.a_) {
          col_ = 0;
          ++row_;
          cur_.src = row_ * runs_.c_;
        } else {
          cur_.src += runs_.b_ * runs_.c_;
        }
        return;
      case Shape::Swap:
      case Shape::None:
        cur_ = runs_[k_];
        return;
    }
  }

  // A copy of the geometry, so an iterator never outlives what it walks.
  Runs runs_;
  std::uint64_t k_ = 0;
  // The run at k_, while k_ is below the count; a transpose also keeps
  // its output row and column so that stepping needs no division.
  Run cur_;
  std::uint64_t row_ = 0;
  std::uint64_t col_ = 0;
};

inline Runs::Iterator Runs::begin() const noexcept { return Iterator(*this, 0); }
inline Runs::Iterator Runs::end() const noexcept { return Iterator(*this, count_); }

struct RunList {
  // Tiles the output exactly, in increasing destination order.
  Runs runs;
  // The sum of the run lengths: the output byte count.
  std::uint64_t bytes = 0;
  // Many small reads: the mean run length (bytes / run count) is below
  // 4096, or there are no runs. Such a list is real work, never a free copy.
  bool gather = true;
};

// Whether a permute of `unit` elements can be done by moving carrier bytes
// of a block-quantized encoding whose scales cover `block` elements each:
// only when every permuted unit is made of whole blocks. Accepts any unit
// when the block is below 2 elements (nothing is shared between elements),
// else a non-zero whole multiple of the block. Otherwise
// PERMUTE_NOT_BLOCK_GRANULAR "{name}: a permute unit of {unit} elements is
// not a whole multiple of the carrier's {block}-element quantization block
// — an element-level permute needs dequant→requant, which is an AOT job,
// never fill".
err::Result<void> guard_block_granular(std::string_view name, std::uint64_t unit, std::uint64_t block);

}  // namespace morvelin_core::fill
