// The err module's one-line form of outside text, for logs and event
// streams: invalid UTF-8 as U+FFFD (as `err::lossy`), the backslash doubled
// and control characters written as \t, \r, \n, \0 or \u{hex}, so a
// peer's text can neither end a line nor pass for an escape. Non-ASCII text
// stays. Kept apart from err.hpp so only its users depend on it.
#pragma once

#include <string>
#include <string_view>

namespace morvelin_core::err {

std::string one_line(std::string_view bytes);

}  // namespace morvelin_core::err
