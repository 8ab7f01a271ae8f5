// Only for core/ingest/carrier: the scanner of the quick readers, which walk JSON
// of the one plain shape publishers write (printable ASCII texts without
// escapes, small decimal integers) straight into their results.
//
// Every step answers false or nothing at anything outside that shape, never
// a refusal: a quick reader then gives up and the general reader, which
// holds every refusal in its documented order, decides. A scanner borrows
// the text it walks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvelin_core::ingest::carrier {

class PlainJson {
 public:
  explicit PlainJson(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool at_end() const { return p_ == end_; }
  void ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string of printable ASCII without escapes.
  std::optional<std::string_view> text() {
    if (!eat('"')) return std::nullopt;
    const char* start = p_;
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view out(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return out;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return std::nullopt;
      ++p_;
    }
    return std::nullopt;
  }
  // A decimal integer of at most 15 digits, exact as a double.
  std::optional<std::uint64_t> integer() {
    const char* start = p_;
    std::uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    std::size_t n = static_cast<std::size_t>(p_ - start);
    if (n == 0 || n > 15 || (n > 1 && *start == '0')) return std::nullopt;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return std::nullopt;
    return v;
  }
  bool int_array(std::vector<std::uint64_t>& out) {
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    while (true) {
      ws();
      auto v = integer();
      if (!v) return false;
      out.push_back(*v);
      ws();
      if (eat(',')) continue;
      return eat(']');
    }
  }
  // An object of texts and integers, integers as their decimal text, in
  // the order written.
  bool metadata_object(std::vector<std::pair<std::string_view, std::string>>& md) {
    if (!eat('{')) return false;
    ws();
    if (eat('}')) return true;
    while (true) {
      ws();
      auto key = text();
      if (!key) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      if (p_ != end_ && *p_ == '"') {
        auto v = text();
        if (!v) return false;
        md.emplace_back(*key, std::string(*v));
      } else {
        auto v = integer();
        if (!v) return false;
        md.emplace_back(*key, std::to_string(*v));
      }
      ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  // Sorts an object's members by key as the general reader orders them
  // (bytewise is its order for printable ASCII); false for a key written
  // twice, which the general reader refuses.
  template <class Value>
  static bool sort_unique(std::vector<std::pair<std::string_view, Value>>& members) {
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(members.begin(), members.end(), by_key)) std::sort(members.begin(), members.end(), by_key);
    return std::adjacent_find(members.begin(), members.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }) == members.end();
  }

 protected:
  const char* p_;
  const char* end_;
};

}  // namespace morvelin_core::ingest::carrier
