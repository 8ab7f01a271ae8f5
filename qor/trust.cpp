#include "qor/trust.hpp"

#include "core/transport/http/http.hpp"

namespace qor {

std::optional<int> install_ca_file(const std::vector<std::string>& words, const Flags& flags) {
  if (!words.empty() && words[0] == "ensure") return std::nullopt;
  const std::optional<std::string> path = flag(flags, "ca-file");
  if (!path) return std::nullopt;
  auto bytes = read_whole(*path);
  if (!bytes)
    return bail(morvelin_core::err::Refusal{morvelin_core::err::Code::IO_FAILED,
                                            fmt::format("read {}: {}", *path, os_error(bytes.error()))});
  auto added = morvelin_core::transport::http::trust_roots(*bytes);
  if (!added) {
    morvelin_core::err::Refusal r = added.error();
    r.detail += fmt::format(" ({})", *path);
    return bail(r);
  }
  return std::nullopt;
}

}  // namespace qor
