// Only for core/format/: the sinks one walk of a canonical writer writes
// into, so that the same walk appends the bytes, counts them, or compares
// them with stored bytes without building a second copy of a large
// document. A sink is a plain value used by one thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "core/format/canon.hpp"

namespace morvelin_core::canon {

// Appends the bytes to `out`.
struct AppendSink {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void append(std::string_view s) { out.append(s); }
  // A whole value in its canonical form.
  void value(const Value& v) { emit(v, out); }
  bool ok() const { return true; }
};

// Counts the bytes.
struct CountSink {
  std::size_t n = 0;
  void put(char) { ++n; }
  void append(std::string_view s) { n += s.size(); }
  void value(const Value& v) { n += write(v).size(); }
  bool ok() const { return true; }
};

// Compares the bytes with `expect` from its start: `ok` turns false at the
// first byte that differs (or runs past the end), and `matched` also asks
// that every expected byte came.
struct MatchSink {
  std::string_view expect;
  std::size_t pos = 0;
  bool same = true;
  void put(char c) {
    if (same && pos < expect.size() && expect[pos] == c)
      ++pos;
    else
      same = false;
  }
  void append(std::string_view s) {
    if (same && expect.size() - pos >= s.size() && std::memcmp(expect.data() + pos, s.data(), s.size()) == 0)
      pos += s.size();
    else
      same = false;
  }
  void value(const Value& v) {
    if (!same) return;
    std::string bytes;
    emit(v, bytes);
    append(bytes);
  }
  bool ok() const { return same; }
  bool matched() const { return same && pos == expect.size(); }
};

}  // namespace morvelin_core::canon
