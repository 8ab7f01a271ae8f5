// Small value types a conversion plan's ops are made of: texts that the
// places naming one tensor share, and shapes held in place.
//
// An op built from std::string and std::vector members costs several heap
// blocks, and for a plan of 100,000 tensors making and freeing them cost
// more than reading the header the plan is computed from. A `Text` is an
// immutable text whose copies share one block (a plain op's key and the key
// of the run it streams are one block); an `Extents` keeps a shape of up to
// five extents in place. Both are values: a copy lives on without its
// source, and copies of one value may be made, read and dropped on several
// threads at once. Assigning to one object from two threads is a race, as
// for a std::string.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace morvelin_core::ingest::convert {

// An immutable text; copies share its bytes. Converts to a string_view for
// readers (valid while some copy lives) and by `str()` to an owned string.
class Text {
 public:
  Text() noexcept = default;
  Text(std::string_view text);
  Text(const char* text) : Text(std::string_view(text)) {}
  Text(const std::string& text) : Text(std::string_view(text)) {}
  Text(const Text& other) noexcept : rep_(other.rep_) { retain(); }
  Text(Text&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  Text& operator=(const Text& other) noexcept {
    Text copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    Text taken(std::move(other));
    std::swap(rep_, taken.rep_);
    return *this;
  }
  ~Text() { release(); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(reinterpret_cast<const char*>(rep_ + 1), rep_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.rep_ == b.rep_ || a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }

 private:
  // The block: this header, then the bytes.
  struct Rep {
    std::atomic<std::size_t> refs;
    std::size_t size;
  };
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;  // null for the empty text
};
// For test failure messages: the text, quoted.
void PrintTo(const Text& text, std::ostream* out);

// A tensor shape: up to kInline extents in place, a heap block past that.
// Converts to a span for readers and by `vec()` to an owned vector.
class Extents {
 public:
  static constexpr std::size_t kInline = 5;
  using value_type = std::uint64_t;
  using const_iterator = const std::uint64_t*;
  using iterator = const_iterator;

  Extents() noexcept : inline_{} {}
  Extents(std::span<const std::uint64_t> dims) { assign(dims); }
  Extents(const std::vector<std::uint64_t>& dims) { assign(dims); }
  Extents(std::initializer_list<std::uint64_t> dims) { assign({dims.begin(), dims.size()}); }
  Extents(const Extents& other) { assign(other); }
  Extents(Extents&& other) noexcept { take(other); }
  Extents& operator=(const Extents& other) {
    if (this != &other) {
      Extents copy(other);
      free();
      take(copy);
    }
    return *this;
  }
  Extents& operator=(Extents&& other) noexcept {
    if (this != &other) {
      free();
      take(other);
    }
    return *this;
  }
  ~Extents() { free(); }

  const std::uint64_t* data() const noexcept { return size_ > kInline ? heap_ : inline_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  std::uint64_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::uint64_t front() const noexcept { return data()[0]; }
  std::uint64_t back() const noexcept { return data()[size_ - 1]; }
  operator std::span<const std::uint64_t>() const noexcept { return {data(), size_}; }
  std::vector<std::uint64_t> vec() const { return {begin(), end()}; }

  friend bool operator==(const Extents& a, std::span<const std::uint64_t> b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Extents& a, const Extents& b) noexcept { return a == std::span(b.begin(), b.end()); }
  friend bool operator==(const Extents& a, const std::vector<std::uint64_t>& b) noexcept {
    return a == std::span(b.begin(), b.end());
  }

 private:
  // Sets the extents of an object that owns no block.
  void assign(std::span<const std::uint64_t> dims);
  // Takes `other`'s extents (and block), leaving it empty.
  void take(Extents& other) noexcept {
    size_ = other.size_;
    if (size_ > kInline) {
      heap_ = other.heap_;
      other.size_ = 0;
    } else {
      std::copy(other.inline_, other.inline_ + size_, inline_);
    }
  }
  void free() noexcept {
    if (size_ > kInline) delete[] heap_;
    size_ = 0;
  }

  std::size_t size_ = 0;
  union {
    std::uint64_t inline_[kInline];
    std::uint64_t* heap_;  // past kInline extents
  };
};
// For test failure messages: [a, b, c].
void PrintTo(const Extents& extents, std::ostream* out);

}  // namespace morvelin_core::ingest::convert

template <>
struct fmt::formatter<morvelin_core::ingest::convert::Text> : fmt::formatter<std::string_view> {
  auto format(const morvelin_core::ingest::convert::Text& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
