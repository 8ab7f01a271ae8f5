/*
 * Checks and normalizes the texts by which providers name members and digests, and turns a
 * relative reference into a member path. The path check only accepts or refuses, segment by
 * segment, while the join rewrites segments as it goes. Case is folded for ASCII letters only, so
 * results do not depend on a locale.
 */
#include "core/providers/member.hpp"

#include <cstdint>
#include <vector>

namespace morvelin_core::providers {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `path` is lowered, so `suffix` must be passed in lower case already.
bool ends_with_lower(std::string_view path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (lower(tail[i]) != suffix[i]) return false;
  return true;
}

}  // namespace

bool member_path(std::string_view path) {
  if (path.empty() || path.size() > 1024 || path.front() == '.' || path.front() == '/') return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '+' || c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  for (;;) {
    const std::size_t cut = path.find('/');
    const std::string_view seg = path.substr(0, cut);
    // A trailing slash is caught here too: "a/" leaves an empty view after the first cut, and its
    // empty segment is refused.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (cut == std::string_view::npos) return true;
    path.remove_prefix(cut + 1);
  }
}

std::optional<std::string> digest64(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // Lowering comes before the prefix test, so "SHA256:" is stripped just like "sha256:".
  for (char c : text) s.push_back(lower(c));
  std::string_view rest = s;
  if (rest.starts_with("sha256:")) rest.remove_prefix(7);
  if (rest.size() != 64) return std::nullopt;
  for (char c : rest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  // `rest` views the local `s`, so the result has to be a copy.
  return std::string(rest);
}

bool is_safetensors(std::string_view path) { return ends_with_lower(path, ".safetensors"); }

bool is_index(std::string_view path) { return ends_with_lower(path, ".safetensors.index.json"); }

std::optional<std::string> join_member(std::string_view member, std::string_view reference) {
  // Views into `member` and `reference`; no text is copied until the final join.
  std::vector<std::string_view> kept;
  auto slash = member.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : member.substr(0, slash);
  // The folder's own segments are taken as they stand: a member path is
  // already canonical, and only the reference can climb.
  auto push_segments = [&](std::string_view text, bool resolve) -> bool {
    while (true) {
      auto cut = text.find('/');
      std::string_view seg = text.substr(0, cut);
      if (!resolve) {
        if (!seg.empty()) kept.push_back(seg);
      } else if (seg.empty() || seg == ".") {
      } else if (seg == "..") {
        if (kept.empty()) return false;
        kept.pop_back();
      } else {
        kept.push_back(seg);
      }
      if (cut == std::string_view::npos) return true;
      text.remove_prefix(cut + 1);
    }
  };
  // The result can be ignored because only the resolving pass returns false.
  if (!folder.empty()) push_segments(folder, false);
  // For member "a/b/x.json" and reference "../y", the folder leaves "a" and "b", ".." drops "b",
  // and the result is "a/y".
  if (!push_segments(reference, true) || kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace morvelin_core::providers
