// The dispatcher's trust step: the first --ca-file flag names a PEM bundle
// whose CA certificates every later TLS connection of the process trusts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qor/main.hpp"

namespace qor {

// Installs the roots of the first "ca-file" flag, unless the first word is
// "ensure" (that command installs them itself). Nothing when there is no
// such flag or the roots were added; otherwise the exit status 1, after the
// refusal line: "IO_FAILED: read {path}: {error}" for an unreadable file,
// the trust-roots refusal followed by " ({path})" for an unusable bundle.
std::optional<int> install_ca_file(const std::vector<std::string>& words, const Flags& flags);

}  // namespace qor
