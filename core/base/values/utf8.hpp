// UTF-8: the one reader and the one writer, so that "valid UTF-8" means the
// same thing everywhere.
//
// Well-formed means RFC 3629: every Unicode scalar value in its shortest
// form, nothing else. By lead byte, the bytes that may follow:
//
//   scalars              lead     second   third    fourth
//   U+0000..U+007F       00..7F
//   U+0080..U+07FF       C2..DF   80..BF
//   U+0800..U+0FFF       E0       A0..BF   80..BF
//   U+1000..U+CFFF       E1..EC   80..BF   80..BF
//   U+D000..U+D7FF       ED       80..9F   80..BF            (no surrogates)
//   U+E000..U+FFFF       EE..EF   80..BF   80..BF
//   U+10000..U+3FFFF     F0       90..BF   80..BF   80..BF
//   U+40000..U+FFFFF     F1..F3   80..BF   80..BF   80..BF
//   U+100000..U+10FFFF   F4       80..8F   80..BF   80..BF   (nothing above)
//
// C0, C1 (overlong two-byte forms), F5..FF and a continuation byte in lead
// position never begin a scalar. An ill-formed sequence is reported with
// the length of its maximal subpart: the longest start of it that the table
// allows (1 to 3 bytes), which is how far a reader that replaces each
// ill-formed sequence by one U+FFFD moves on.
//
// Stateless and allocation-free except `append`; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvelin_core::utf8 {

// One read at an offset.
struct Decoded {
  char32_t scalar = 0;     // the scalar value; 0 when ill-formed
  std::size_t length = 0;  // bytes read: the scalar's encoding, or the maximal subpart (at least 1)
  bool valid = false;
  // Ill-formed only because the input ended inside a sequence that the
  // table allows so far.
  bool truncated = false;
};

// Reads the sequence that starts at `s[at]`; `at` must be below s.size().
Decoded decode(std::string_view s, std::size_t at) noexcept;

// Where a text stops being well formed.
struct Fault {
  std::size_t at = 0;       // offset of the ill-formed sequence's first byte
  std::size_t length = 0;   // its maximal subpart (at least 1)
  bool truncated = false;   // the input ended inside it
};

// The first ill-formed sequence of `s`; none when all of it is well formed.
std::optional<Fault> first_fault(std::string_view s) noexcept;

// The decoder's words for a fault: "invalid utf-8 sequence of N bytes from
// index I", or "incomplete utf-8 byte sequence from index I" when the input
// ended inside it.
std::string describe(const Fault& fault);

// Whether all of `s` is well formed.
inline bool valid(std::string_view s) noexcept { return !first_fault(s); }

// Whether `b` continues a sequence (10xxxxxx) rather than starting one.
constexpr bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Appends the encoding of `scalar`, which must be a Unicode scalar value.
void append(std::string& out, char32_t scalar);

}  // namespace morvelin_core::utf8
