/*
 * Turns refusal codes, I/O failures and outside text into message text. The name table expands the
 * same macro list as the enum, so a code's ordinal is its index, and lookups in both directions go
 * through that table. The quoting functions decode UTF-8 one character at a time and pass each
 * valid scalar to one shared escaper; they differ in the delimiter and in how they show ill-formed
 * bytes. The option and list forms build on the quoted literal. For I/O errors, a nonzero os_code
 * selects the system's text and zero the program's own message.
 */
#include "core/base/values/err.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include "core/base/values/utf8.hpp"

namespace morvelin_core::err {

namespace {

constexpr std::array<std::string_view, kCodeCount> kNames = {
#define MV_CODE_NAME(name) std::string_view(#name),
    MV_REFUSAL_CODES(MV_CODE_NAME)
#undef MV_CODE_NAME
};

static_assert(kNames.size() == kCodeCount);
// A list shorter than kCodeCount would leave empty views at the end, which the size check cannot
// notice; the name expected at 151 does.
static_assert(kNames[0] == "NONCANONICAL_ENCODING" && kNames[151] == "RELEASE_ABSENT");

// Characters outside ASCII count as printable except the C1 controls, the
// format and separator characters that would reorder or hide text, and
// noncharacters.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  // ASCII has been settled above, so the first test covers only 0x80 to 0x9F.
  if (cp <= 0x9F || cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF)
    return false;
  // The mask drops the plane bits and the lowest bit, so the last two code points of every plane
  // match: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  return true;
}

}  // namespace

std::string_view as_str(Code code) noexcept {
  auto i = static_cast<std::size_t>(code);
  // The enum's byte can hold values past the last ordinal through a cast; those get a fallback
  // that code_from_name does not map back.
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
  // Only the literal's own delimiter is escaped, so an apostrophe stays bare inside double quotes
  // and a double quote stays bare in a character literal.
  if (cp == static_cast<char32_t>(delim)) {
    out.push_back('\\');
    out.push_back(delim);
  } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || !printable(cp)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
  } else {
    utf8::append(out, cp);
  }
}

}  // namespace

// Only builds the refusal; the comparison is the caller's. With 70, 64 and "header" the detail
// reads "header: 70 bytes exceeds cap 64".
Refusal over_cap(std::uint64_t n, std::uint64_t cap, std::string_view context) {
  if (context.empty()) return Refusal{Code::SIZE_CAP, fmt::format("{} bytes exceeds cap {}", n, cap)};
  return Refusal{Code::SIZE_CAP, fmt::format("{}: {} bytes exceeds cap {}", context, n, cap)};
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // An ill-formed sequence is shown byte by byte, so nothing is lost.
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) {
      // Advancing by one byte, not by d.length, lets the next byte be decoded afresh. A literal
      // backslash is doubled, so \x{ff} in the output can only mean a raw byte.
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    escape_into(out, d.scalar, '"');
    i += d.length;
  }
  out.push_back('"');
  return out;
}

IoError IoError::last() noexcept {
  int code = errno;
  return IoError{code, false, {}};
}

bool IoError::is_permission_denied() const noexcept {
  // With an errno present, the denied flag is ignored.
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
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (d.valid) out.append(s.substr(i, d.length));
    else out += "\xEF\xBF\xBD";  // one U+FFFD per maximal subpart
    // Ill-formed input advances by d.length too, so the loop relies on decode reporting a nonzero
    // length for it.
    i += d.length;
  }
  return out;
}

std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (!d.valid) out += "\xEF\xBF\xBD";
    // No delimiter to escape: NUL, the one passed, is escaped before it.
    else escape_into(out, d.scalar, '\0');
    i += d.length;
  }
  return out;
}

std::string quote_char(char32_t ch) {
  std::string out = "'";
  escape_into(out, ch, '\'');
  out.push_back('\'');
  return out;
}

// A present but empty string gives Some(""), distinct from None.
std::string debug_option_str(const std::optional<std::string>& v) {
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
