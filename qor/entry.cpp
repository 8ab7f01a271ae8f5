#include "core/catalog/catalog.hpp"
#include "qor/convert/run.hpp"
#include "qor/main.hpp"

namespace {

// Runs before the libraries' own constructors, and so before anything
// else of this process: the ingest worker, which root may have started
// under another user's ids, is out of that user's reach before it reads a
// byte.
__attribute__((no_sanitize("address", "undefined"))) void first_step(int argc, char** argv, char**) {
  constexpr char kWorker[] = "ingest-worker";
  if (argc < 2) return;
  for (std::size_t i = 0; i < sizeof kWorker; ++i)
    if (argv[1][i] != kWorker[i]) return;
  qor::ingest::worker_first_step();
}

__attribute__((section(".preinit_array"), used)) void (*kFirstStep)(int, char**, char**) = first_step;

}  // namespace

int main(int argc, char** argv) {
  morvelin_core::catalog::prefer_lazy_page_cache();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qor::run_process(args);
}
