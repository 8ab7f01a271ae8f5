# Precompiled headers: the standard, POSIX and fmt headers that most
# translation units include, parsed once per set of compile flags instead of
# once per file. Only headers from outside the project go in: a project header
# here would rebuild every object whenever it changed, and would hide an
# include that a file forgot. Included from the end of CMakeLists.txt, after
# every target exists; targets are named, never their sources.
#
# GCC takes a precompiled header only where it was made with the same
# settings (optimisation level, -fPIC against -fPIE, sanitizers), and says so
# through -Winvalid-pch, which -Werror turns into a failed build. Every
# target makes its own (the test programs at -O0, the Python module with
# pybind11 first, as Python.h must precede the standard headers).

set(MV_PCH_COMMON
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <condition_variable> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <expected> <filesystem> <functional> <limits> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <system_error> <thread> <tuple> <unordered_map>
  <utility> <variant> <vector>
  <fcntl.h> <sys/stat.h> <unistd.h>
  <fmt/format.h>)

# Each library makes its own: sharing the core's would make the others wait
# for the whole core library before compiling (a few processor-seconds of
# header against most of a minute of waiting).
foreach(t morvelin_core qor_lib morvelin_plane)
  if(TARGET ${t})
    target_precompile_headers(${t} PRIVATE ${MV_PCH_COMMON})
  endif()
endforeach()

if(TARGET quill_objects)
  target_precompile_headers(quill_objects PRIVATE <pybind11/pybind11.h> ${MV_PCH_COMMON})
endif()

if(TARGET morvelin_tests)
  target_precompile_headers(morvelin_tests PRIVATE ${MV_PCH_COMMON} <fstream> <gtest/gtest.h>)
  target_precompile_headers(quill_tests PRIVATE <pybind11/embed.h> ${MV_PCH_COMMON} <gtest/gtest.h>)
endif()
if(TARGET fuzz_replay)
  target_precompile_headers(fuzz_replay PRIVATE ${MV_PCH_COMMON})
endif()
