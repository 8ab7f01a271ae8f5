/*
 * Reads the PEM bundle under a size cap and hands its bytes to the HTTP transport, turning a
 * failure of either step into an exit status through bail.
 */
#include "qor/trust.hpp"

#include "core/transport/http/http.hpp"

namespace qor {

std::optional<int> install_ca_file(const std::vector<std::string>& words, const Flags& flags) {
  if (!words.empty() && words[0] == "ensure") return std::nullopt;
  const std::optional<std::string> path = flag(flags, "ca-file");
  if (!path) return std::nullopt;
  auto bytes = morvelin_core::sys::read_file(*path, morvelin_core::transport::http::kTrustRootsCap);
  if (!bytes) return bail(bytes.error());
  auto added = morvelin_core::transport::http::trust_roots(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!added) {
    // Copied so the path can be appended: trust_roots is given only bytes and cannot name the
    // file.
    morvelin_core::err::Refusal r = added.error();
    r.detail += fmt::format(" ({})", *path);
    return bail(r);
  }
  return std::nullopt;
}

}  // namespace qor
