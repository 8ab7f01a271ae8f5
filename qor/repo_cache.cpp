// qor's repository-cache words.
#include "qor/repo_cache.hpp"

#include <filesystem>
#include <system_error>

#include "core/format/canon.hpp"
#include "core/repository/repo_cache.hpp"
#include "core/store/store.hpp"
#include "qor/admin.hpp"

namespace qor {

namespace {

namespace rc = morvelin_core::repo_cache;
using morvelin_core::store::Store;

// The word becomes a canon string value before it is written, so quoting is left to the writer;
// the word missing prints as {"status":"missing"}.
void print_outcome(std::string_view word) {
  const auto doc = morvelin_core::canon::Value::obj({{"status", morvelin_core::canon::Value::str(std::string(word))}});
  fmt::print("{}\n", morvelin_core::canon::write(doc));
}

// The cache of a command line: a relative root means the current directory's,
// as any path argument does; the core then checks it against the store.
rc::RepoObjectCache cache_at(const std::string& cache) {
  std::error_code ec;
  // The error_code overload reports failure in ec instead of throwing. The path need not exist:
  // cache run from /work becomes /work/cache.
  std::filesystem::path p = std::filesystem::absolute(cache, ec);
  // On failure p is empty, so the argument is passed on as typed rather than as an empty path.
  return rc::RepoObjectCache(ec ? std::filesystem::path(cache) : p);
}

// Shared frame of both words. The object words are parsed before the store is opened, so a
// malformed one is refused without touching the store. run borrows its three arguments for the
// length of the call only, and must return a result whose error bail can print and whose value
// rc::name can spell.
template <class Run>
int run_word(const std::string& cache, const std::string& root, const std::string& kind, const std::string& sha256,
             const std::string& length, Run&& run) {
  auto args = cache_args(kind, sha256, length);
  if (!args) return bail(args.error());
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  auto outcome = run(cache_at(cache), *store, *args);
  if (!outcome) return bail(outcome.error());
  print_outcome(rc::name(*outcome));
  return 0;
}

}  // namespace

int cmd_repo_cache_admit(const std::string& cache, const std::string& root, const std::string& kind,
                         const std::string& sha256, const std::string& length) {
  return run_word(cache, root, kind, sha256, length,
                  [](const rc::RepoObjectCache& c, const Store& s, const CacheArgs& a) {
                    return c.admit(s, a.kind, a.ref);
                  });
}

int cmd_repo_cache_backfill(const std::string& cache, const std::string& root, const std::string& kind,
                            const std::string& sha256, const std::string& length) {
  return run_word(cache, root, kind, sha256, length,
                  [](const rc::RepoObjectCache& c, const Store& s, const CacheArgs& a) {
                    return c.backfill_store(s, a.kind, a.ref);
                  });
}

// Each 5 is the operand count and has to match the highest index its lambda uses, w[4].
Routes repo_cache_routes() {
  return {
      {{"repo-cache", "admit"}, 5,
       [](Operands w, const Flags&) { return cmd_repo_cache_admit(w[0], w[1], w[2], w[3], w[4]); },
       "repo-cache admit <cache> <root> blob|manifest <sha256> <length>"},
      {{"repo-cache", "backfill"}, 5,
       [](Operands w, const Flags&) { return cmd_repo_cache_backfill(w[0], w[1], w[2], w[3], w[4]); },
       "repo-cache backfill <cache> <root> blob|manifest <sha256> <length>"},
  };
}

}  // namespace qor
