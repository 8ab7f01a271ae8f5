// qor's repository-cache words.
#include "qor/repository/cache.hpp"

#include <filesystem>
#include <system_error>

#include "core/checkpoint/durability.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/journal/restore.hpp"
#include "core/repository/cache/repo_cache.hpp"
#include "core/store/handle/store.hpp"
#include "qor/store/admin.hpp"

namespace qor {

namespace {

namespace rc = morvelin_core::repo_cache;
using morvelin_core::store::Store;

// Only the outcome words use this JSON line; chain, resume and restore print padded text lines
// instead.
void print_outcome(std::string_view word) {
  const auto doc = morvelin_core::canon::Value::obj({{"status", morvelin_core::canon::Value::str(std::string(word))}});
  fmt::print("{}\n", morvelin_core::canon::write(doc));
}

// The cache of a command line: a relative root means the current directory's,
// as any path argument does; the core then checks it against the store.
rc::RepoObjectCache cache_at(const std::string& cache) {
  // Taking an error_code keeps a failed lookup of the current directory from throwing out of the
  // command; the typed path is used then.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(cache, ec);
  return rc::RepoObjectCache(ec ? std::filesystem::path(cache) : p);
}

// Carries admit and backfill, which differ only in the call run makes. Each step returns on its
// first refusal, so run sees only parsed object words and an open store, and a status line is
// printed only when run gave an outcome.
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

// Strips repeated prefixes, so sha256:sha256:ab yields ab, and a word without one comes back
// unchanged. The result is a view into the argument, whose string must outlive it.
std::string_view without_prefixes(std::string_view plan) {
  while (plan.starts_with("sha256:")) plan.remove_prefix(7);
  return plan;
}

}  // namespace

// Last step of both resume and restore. The counts are printed in either case, but complete alone
// decides the status: 0 when set, otherwise a refusal with status 1, even if some objects were
// restored.
int print_restore(const morvelin_core::durability::RestoreReport& r) {
  fmt::print("held         {} object(s), {} B \u2014 NOT restored\n", r.held, r.held_bytes);
  fmt::print("restored     {} object(s), {} B \u2014 from the cache, verified into this Store\n", r.restored,
             r.restored_bytes);
  fmt::print("absent       {} object(s) the cache could not answer for, {} corrupt\n", r.absent, r.corrupt);
  if (r.complete) {
    fmt::print("complete     every declared object is resident and verified\n");
    return 0;
  }
  // The refusal goes to standard error, so the buffered counts are flushed first to keep them
  // ahead of it when both streams share one output.
  std::fflush(stdout);
  return bail(morvelin_core::err::Refusal{morvelin_core::err::Code::OBJECT_ABSENT,
                                          "the cache did not hold the whole declared set; what it held is now local "
                                          "and proved, and the rest has to be produced again"});
}

// Prints a chain without opening a store. The kind is fixed to blob because the digest and length
// given here name the chain's blob, not a manifest.
int cmd_repo_cache_chain(const std::string& cache, const std::string& sha256, const std::string& length) {
  auto args = cache_args("blob", sha256, length);
  if (!args) return bail(args.error());
  auto links = morvelin_core::durability::chain(cache_at(cache), args->ref);
  if (!links) return bail(links.error());
  // The last column is the size of the whole chain, not of the link: in a chain of three, each row
  // ends with length 3.
  for (const auto& link : *links)
    fmt::print("{:<6} {} {} B durable, {} blob(s), {} manifest(s), plan {}, length {}\n", link.index,
               link.object_id(), link.bytes, link.blobs.size(), link.manifests.size(), link.plan, links->size());
  // front() needs a non-empty vector, so a successful chain() must carry at least one link.
  fmt::print("operation    {}\n", links->front().operation);
  return 0;
}

// Walks the chain in the store's bound cache, folds it against the caller's plan, restores the
// objects it declares, then tries to install the latest journal snapshot. The order matters: a
// refused fold or a failed object restore returns before the journal is touched.
int cmd_repo_cache_resume(const std::string& root, const std::string& sha256, const std::string& length,
                          const Flags& flags) {
  namespace durability = morvelin_core::durability;
  using morvelin_core::err::Code;
  // Checked before the digest is parsed or the store opened, so a call without a plan is refused
  // with no other work done.
  const std::optional<std::string> plan = flag(flags, "plan");
  if (!plan)
    return bail({Code::MISSING_FIELD,
                 "resume requires --plan <sha256:...>, the digest of the plan re-derived from these sources; without "
                 "it a chain cannot be shown to be this conversion's"});
  auto args = cache_args("blob", sha256, length);
  if (!args) return bail(args.error());
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  // One session name serves both the object restore and the journal install below; keep them the
  // same.
  const std::string session = flag(flags, "session").value_or("resume");
  // The cache root comes from the store's own binding, not from the command line, and this check
  // is what makes the dereference below valid.
  if (!store->repo_cache())
    return bail({Code::MISSING_FIELD,
                 fmt::format("{} is bound to no repo cache; bind one with `qor store ensure --repo-cache <root>`", root)});
  auto links = durability::chain(rc::RepoObjectCache(*store->repo_cache()), args->ref);
  if (!links) return bail(links.error());
  // fold gets the plan as typed, prefixes included, while restore_conversion further down gets the
  // bare digest.
  auto folded = durability::fold(*links, *plan);
  if (!folded) {
    // A read failure says nothing about whether the chain fits the plan, so it is returned as a
    // refusal. Any other code is taken as a verdict on the chain.
    if (folded.error().code == Code::IO_FAILED) return bail(folded.error());
    fmt::print("chain        DISCARDED {}: {} \u2014 nothing restored; the conversion starts a new chain\n",
               morvelin_core::err::as_str(folded.error().code), folded.error().detail);
    // A discarded chain is an answer, not an error, so the status is 0 as it is after a full
    // restore; a script has to read the line to tell them apart.
    return 0;
  }
  fmt::print("chain        {} link(s) over operation {} \u2014 {} B declared durable\n", folded->links,
             folded->operation, folded->bytes);
  auto report = durability::restore_objects(*store, session, folded->blobs, folded->manifests);
  if (!report) return bail(report.error());
  // With --no-journal only the objects are restored; the final report and status are formed the
  // same way.
  if (!flag_on(flags, "no-journal")) {
    // This test also guards back() below, which needs at least one entry.
    if (folded->progress.empty()) {
      fmt::print("conversion   no journal snapshot is durable; every op re-converts\n");
    } else {
      // Only the last snapshot is installed: of three progress entries, the third is used and the
      // first two are ignored. The reference points into folded, which lives to the end of the
      // function.
      const morvelin_core::ids::ObjectRef& snapshot = folded->progress.back();
      auto installed = durability::restore_conversion(*store, session, flag(flags, "tenant").value_or("dev"),
                                                       without_prefixes(*plan), snapshot);
      // A refused install is printed but not returned. If the objects are complete, the command
      // still ends with status 0.
      if (installed)
        fmt::print("conversion   {} installed under session {} \u2014 the ops it names are re-checked, never trusted\n",
                   snapshot.id(), session);
      else
        fmt::print("conversion   REFUSED {} \u2014 the objects stand and the conversion re-derives what they mean\n",
                   refusal_text(installed.error()));
    }
  }
  return print_restore(*report);
}

// Takes no cache word: restore_checkpoint receives only the store, the session and the manifest
// reference, so the cache has to be reached through the store.
int cmd_repo_cache_restore(const std::string& root, const std::string& sha256, const std::string& length,
                           const Flags& flags) {
  auto args = cache_args("manifest", sha256, length);
  if (!args) return bail(args.error());
  auto store = Store::open(root);
  if (!store) return bail(store.error());
  auto report = morvelin_core::durability::restore_checkpoint(*store, flag(flags, "session").value_or("restore"),
                                                              args->ref);
  if (!report) return bail(report.error());
  return print_restore(*report);
}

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

// The first operand differs by word: admit, backfill and chain start with the cache root, resume
// and restore with the store root. Only resume and restore pass their flags on. Each count must
// cover the highest index its lambda reads, such as 3 for w[2].
Routes repo_cache_routes() {
  return {
      {{"repo-cache", "admit"}, 5,
       [](Operands w, const Flags&) { return cmd_repo_cache_admit(w[0], w[1], w[2], w[3], w[4]); },
       "repo-cache admit <cache> <root> blob|manifest <sha256> <length>"},
      {{"repo-cache", "backfill"}, 5,
       [](Operands w, const Flags&) { return cmd_repo_cache_backfill(w[0], w[1], w[2], w[3], w[4]); },
       "repo-cache backfill <cache> <root> blob|manifest <sha256> <length>"},
      {{"repo-cache", "chain"}, 3, [](Operands w, const Flags&) { return cmd_repo_cache_chain(w[0], w[1], w[2]); },
       "repo-cache chain <cache> <sha256> <length>"},
      {{"repo-cache", "resume"}, 3,
       [](Operands w, const Flags& f) { return cmd_repo_cache_resume(w[0], w[1], w[2], f); },
       "repo-cache resume <root> <sha256> <length>"},
      {{"repo-cache", "restore"}, 3,
       [](Operands w, const Flags& f) { return cmd_repo_cache_restore(w[0], w[1], w[2], f); },
       "repo-cache restore <root> <sha256> <length>"},
  };
}

}  // namespace qor
