/*
 * Turns refusal codes, refusals and system errors into text, and makes arbitrary bytes printable.
 * One name table serves both directions of the code lookup, so its order must match the
 * enumerators. Quoted output passes through a strict UTF-8 decoder and then one shared escaper,
 * which keeps strings, single characters, options and lists consistent. The lossy path instead
 * keeps well-formed text unchanged and puts replacement characters where bytes are malformed.
 * Apart from the constant table the functions share no state, but a system error has to be
 * captured before another call changes errno.
 */
#include "core/base/err.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace morvelin_core::err {

namespace {

constexpr std::array<std::string_view, kCodeCount> kNames = {
#define MV_CODE_NAME(name) std::string_view(#name),
    MV_REFUSAL_CODES(MV_CODE_NAME)
#undef MV_CODE_NAME
};

static_assert(kNames.size() == kCodeCount);
// Pins both ends of a range: an entry inserted or removed between them moves RELEASE_ABSENT away
// from 151 and stops the build.
static_assert(kNames[0] == "NONCANONICAL_ENCODING" && kNames[151] == "RELEASE_ABSENT");

// Decodes one UTF-8 scalar at s[i]; returns its length or 0 when invalid.
std::size_t utf8_scalar(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) { out = c; return 1; }
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which
  // already have a one-byte form.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // decodes to 0xD800. On every failure out stays unwritten, so callers must test the length
  // first.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return n;
}

// Characters outside ASCII count as printable except the C1 controls, the
// format and separator characters that would reorder or hide text, and
// noncharacters.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F || cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  // The mask catches the last two code points of every plane, for example 0x1FFFF & 0xFFFE ==
  // 0xFFFE.
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  return true;
}

}  // namespace

std::string_view as_str(Code code) noexcept {
  auto i = static_cast<std::size_t>(code);
  // An enum can hold a value outside the table when cast from an integer, hence the bound check.
  return i < kCodeCount ? kNames[i] : std::string_view("UNKNOWN_CODE");
}

std::optional<Code> code_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kCodeCount; ++i)
    if (kNames[i] == name) return static_cast<Code>(i);
  return std::nullopt;
}

std::string Refusal::text() const {
  std::string out;
  auto name = as_str(code);
  out.reserve(name.size() + 2 + detail.size());
  out.append(name).append(": ").append(detail);
  return out;
}

std::string Refusal::debug() const {
  return fmt::format("Refusal {{ code: {}, detail: {} }}", as_str(code), quote(detail));
}

namespace {


// One character of a quoted literal whose delimiter is `delim`; both literal
// forms (texts and single characters) escape through here so they agree.
void escape_into(std::string& out, char32_t cp, char delim) {
  switch (cp) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  // Only the delimiter in use is escaped, so an apostrophe inside a double-quoted text stays bare.
  if (cp == static_cast<char32_t>(delim)) {
    out.push_back('\\');
    out.push_back(delim);
  } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || !printable(cp)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  } else {
    append_utf8(out, cp);
  }
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = utf8_scalar(s, i, cp);
    if (n == 0) {
      // Consumes a single byte, so decoding resumes at the very next one; a stray 0xFF becomes
      // \x{ff}.
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    escape_into(out, cp, '"');
    i += n;
  }
  out.push_back('"');
  return out;
}

IoError IoError::last() noexcept {
  int code = errno;
  return IoError{code, false, {}};
}

bool IoError::is_permission_denied() const noexcept {
  // A nonzero OS code decides alone; the denied flag counts only for errors that carry no code.
  if (os_code != 0) return os_code == EACCES || os_code == EPERM;
  return denied;
}

std::string IoError::text() const {
  if (os_code == 0) return message;
  char buf[256];
  // GNU strerror_r: thread-safe, returns the text (maybe not in buf).
  const char* desc = strerror_r(os_code, buf, sizeof buf);
  return fmt::format("{} (os error {})", desc, os_code);
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = b(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need;
    // Narrowing the second byte rules out overlong forms (E0, F0), surrogates (ED) and values
    // above 0x10FFFF (F4) without computing the code point.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    while (k < need && i + k < s.size()) {
      unsigned char d = b(i + k);
      bool ok = k == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == need) out.append(s.substr(i, need));
    else out += "\xEF\xBF\xBD";
    // k is at least 1, so the loop advances, and the byte that broke a sequence is read again as a
    // new start: E2 82 41 gives one replacement character, then "A".
    i += k;
  }
  return out;
}

std::string quote_char(char32_t ch) {
  std::string out = "'";
  escape_into(out, ch, '\'');
  out.push_back('\'');
  return out;
}

std::string debug_option_str(const std::optional<std::string>& v) {
  // A present but empty string prints as Some(""), distinct from None.
  return v ? fmt::format("Some({})", quote(*v)) : std::string("None");
}

namespace {
template <class S>
std::string debug_list_impl(std::span<const S> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote(items[i]);
  }
  out += "]";
  return out;
}
}  // namespace

std::string debug_list(std::span<const std::string> items) { return debug_list_impl(items); }
std::string debug_list(std::span<const std::string_view> items) { return debug_list_impl(items); }

}  // namespace morvelin_core::err
