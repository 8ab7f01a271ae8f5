#include "qor/cli.hpp"

#include <cstdio>
#include <string_view>

namespace qor {

namespace {
constexpr std::string_view kVersion = "0.3.84";

int usage() {
  std::fprintf(stderr, "usage: qor version\n");
  return 2;
}
}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") {
    std::printf("qor %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  return usage();
}

}  // namespace qor
