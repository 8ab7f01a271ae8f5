// The shared text block and the extents' heap spill.
#include "core/ingest/convert/compact.hpp"

#include <cstring>
#include <new>
#include <ostream>

namespace morvelin_core::ingest::convert {

Text::Text(std::string_view text) {
  if (text.empty()) return;
  void* block = ::operator new(sizeof(Rep) + text.size());
  rep_ = new (block) Rep{{1}, text.size()};
  std::memcpy(static_cast<char*>(block) + sizeof(Rep), text.data(), text.size());
}

void Text::release() noexcept {
  // The last owner frees the block; acquire-release so that every other
  // owner's reads happen before it.
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(rep_);
  }
  rep_ = nullptr;
}

void PrintTo(const Text& text, std::ostream* out) { *out << '"' << text.view() << '"'; }

void Extents::assign(std::span<const std::uint64_t> dims) {
  if (dims.size() > kInline) {
    heap_ = new std::uint64_t[dims.size()];
    std::copy(dims.begin(), dims.end(), heap_);
  } else {
    std::copy(dims.begin(), dims.end(), inline_);
  }
  size_ = dims.size();
}

void PrintTo(const Extents& extents, std::ostream* out) {
  *out << '[';
  for (std::size_t i = 0; i < extents.size(); ++i) *out << (i ? ", " : "") << extents[i];
  *out << ']';
}

}  // namespace morvelin_core::ingest::convert
