// Narrowing f32 or bf16 tensor bytes to f16 while they stream into the
// store, so a conversion never holds a tensor in memory. Rounding is IEEE
// round-to-nearest-even; infinities stay infinities and NaNs stay NaNs
// (their top ten mantissa bits kept, never forced quiet, and a payload that
// would vanish becomes 0x7C01 so a NaN never turns into an infinity).
//
// A finite value that would become an infinity is data loss, never a
// rounding: the read that converts it fails ("value outside the f16 range")
// and `overflow()` names the element, counted from 0. Nothing of the batch
// holding it is delivered; every earlier batch is.
//
// A Narrow owns its inner reader and a fixed 1 MiB input buffer, and
// belongs to the one thread that reads it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/format/dtype.hpp"
#include "core/store/handle/store.hpp"

namespace morvelin_core::ingest::narrow {

static_assert(std::endian::native == std::endian::little, "f16 codes are written in host order");

// The f16 code of one f32 (given by its bits).
std::uint16_t f16_of(std::uint32_t f32_bits) noexcept;
// Whether a finite f32 narrows to an infinity.
bool overflows(std::uint32_t f32_bits) noexcept;

// Converts `n` elements of `in` (f32 or bf16, little-endian) into `out`.
// The index of the first overflowing element, or nothing.
std::optional<std::size_t> convert(const std::byte* in, std::size_t n, bool bf16, std::uint16_t* out) noexcept;

inline constexpr std::size_t kInputBytes = 1u << 20;

template <store::ByteReader R>
class Narrow {
 public:
  // A narrowing reader over `inner` for an f32 or bf16 source; nothing for
  // any other dtype (the inner reader, and its file, go with the call).
  static std::optional<Narrow> make(R inner, dtype::Dtype source) {
    if (source != dtype::Dtype::F32 && source != dtype::Dtype::BF16) return std::nullopt;
    return Narrow(std::move(inner), source == dtype::Dtype::BF16);
  }

  err::Result<std::size_t> read(std::span<std::byte> buf) {
    while (true) {
      if (overflow_) return fail();
      if (out_pos_ < out_len_) {
        std::size_t n = std::min(buf.size(), out_len_ - out_pos_);
        std::memcpy(buf.data(), reinterpret_cast<const std::byte*>(out_.data()) + out_pos_, n);
        out_pos_ += n;
        return n;
      }
      std::size_t got = MV_TRY(refill());
      if (got == 0) return std::size_t{0};
    }
  }

  // The element index of the first finite value that overflowed, if any.
  std::optional<std::uint64_t> overflow() const noexcept { return overflow_; }
  // Elements converted so far.
  std::uint64_t count() const noexcept { return count_; }

 private:
  Narrow(R inner, bool bf16)
      : inner_(std::move(inner)), width_(bf16 ? 2 : 4), bf16_(bf16),
        in_(std::make_unique<std::byte[]>(kInputBytes)) {
    out_.reserve(kInputBytes / 8);
  }

  static err::Result<std::size_t> fail() {
    return std::unexpected(store::io_refusal(err::IoError::other("value outside the f16 range")));
  }

  // Converts the next batch; the number of elements it holds.
  err::Result<std::size_t> refill() {
    while (true) {
      std::size_t got = MV_TRY(inner_.read(std::span(in_.get() + fill_, kInputBytes - fill_)));
      fill_ += got;
      if (got == 0 || fill_ >= width_) break;
    }
    std::size_t n = fill_ / width_;
    out_.resize(n);
    out_len_ = n * 2;
    out_pos_ = 0;
    if (n == 0) return std::size_t{0};
    auto first = convert(in_.get(), n, bf16_, out_.data());
    std::size_t used = n * width_;
    std::memmove(in_.get(), in_.get() + used, fill_ - used);
    fill_ -= used;
    if (first) {
      overflow_ = count_ + *first;
      out_len_ = 0;
    }
    count_ += n;
    return n;
  }

  R inner_;
  std::size_t width_;
  bool bf16_;
  std::unique_ptr<std::byte[]> in_;  // zero-filled when made
  std::size_t fill_ = 0;
  std::vector<std::uint16_t> out_;
  std::size_t out_len_ = 0;  // bytes of the current batch
  std::size_t out_pos_ = 0;  // bytes delivered from it
  std::uint64_t count_ = 0;
  std::optional<std::uint64_t> overflow_;
};

}  // namespace morvelin_core::ingest::narrow
