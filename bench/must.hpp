// The benchmark programs' way out: a failed step ends the run with its
// reason on standard error, since a benchmark that carries on past a failure
// measures something else.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace mvbench {

// "<program>: <what>" on standard error, exit status 1.
[[noreturn]] inline void die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// The value of `r`, or the run ends naming `what` and the error.
template <class T, class E>
T must(const char* program, std::expected<T, E> r, const char* what) {
  if (!r) {
    if constexpr (requires { r.error().display(); }) die(program, fmt::format("{}: {}", what, r.error().display()));
    else die(program, fmt::format("{}: {}", what, r.error().text()));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace mvbench
