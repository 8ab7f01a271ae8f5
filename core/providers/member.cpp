#include "core/providers/member.hpp"

#include <vector>

namespace morvelin_core::providers {

std::optional<std::string> join_member(std::string_view member, std::string_view reference) {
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
  if (!folder.empty()) push_segments(folder, false);
  if (!push_segments(reference, true) || kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace morvelin_core::providers
