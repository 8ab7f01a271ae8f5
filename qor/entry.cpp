#include "core/catalog/catalog.hpp"
#include "qor/main.hpp"

int main(int argc, char** argv) {
  morvelin_core::catalog::prefer_lazy_page_cache();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qor::run_process(args);
}
