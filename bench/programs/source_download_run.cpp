// bench/source_download.sh's program: one source member materialised into a
// store under a tree root as the Python binding runs it (16 workers, a
// durable checkpoint every 64 MiB), verified and admitted; prints the bytes
// it moved and the seconds the core call took (the store's opening and the
// program's start left out, so bench/py_materialize.sh can set the binding's
// call beside it). With --ca-file the PEM bundle is trusted first, for an
// origin with a private CA.
//
// usage: source_download_run <store> <url> <sha256> <length> [--ca-file pem]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "bench/must.hpp"
#include "core/providers/materialize.hpp"
#include "core/transport/http/http.hpp"

using namespace morvelin_core;

int main(int argc, char** argv) {
  constexpr const char* kProgram = "source_download_run";
  if (argc < 5) {
    std::fprintf(stderr, "usage: source_download_run <store> <url> <sha256> <length> [--ca-file pem]\n");
    return 2;
  }
  for (int i = 5; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--ca-file") {
      std::ifstream pem(argv[i + 1], std::ios::binary);
      const std::vector<std::uint8_t> bundle((std::istreambuf_iterator<char>(pem)), {});
      mvbench::must(kProgram, transport::http::trust_roots(bundle), "trust the CA file");
    }
  const store::Store store = mvbench::must(kProgram, store::Store::ensure(argv[1]), "open the store");
  providers::ResolvedMember member;
  member.path = "model.safetensors";
  member.sha256 = argv[3];
  member.length = std::strtoull(argv[4], nullptr, 10);
  member.url = argv[2];
  member.selectable = true;
  providers::Resolution selection;
  selection.members.push_back(member);
  transport::policy::SourcePolicy policy;
  policy.allowed_hosts = {"127.0.0.1"};
  policy.max_hops = 5;
  policy.allow_local = true;
  transport::prefix::SourceDownload options;
  options.part_bytes = 67'108'864;
  options.streams = 16;
  // As the binding hands it over: a cancellation flag of the call's own.
  options.cancel = std::make_shared<transport::ledger::PullCancellation>();
  const transport::hub::Anonymous anonymous;
  const auto t0 = std::chrono::steady_clock::now();
  const providers::Materialized got = mvbench::must(
      kProgram,
      providers::materialize_selected_with_options(store, "sha256:" + std::string(64, 'b'), selection, policy,
                                                   anonymous, {}, {}, options),
      "materialize");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  std::printf("%llu %.3f\n", static_cast<unsigned long long>(got.members.front().fetched), took.count());
  return 0;
}
