/*
 * Runs one unbudgeted conversion from plan to stored checkpoint. `execute` opens the session's
 * journal, passes it to `convert`, which fills the inputs of `convert_bounded`, and then gives the
 * same journal to `finalize`, which reads the finished parts back from it. The order matters, and
 * a refusal at any step returns at once and skips the later ones.
 */
#include "core/ingest/execute/execute.hpp"

#include <time.h>

#include "core/ingest/journal/digest.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::ingest::transaction {

err::Result<journal::Journal> journal_of(const std::filesystem::path& root, const convert::Plan& plan,
                                         std::span<const SourceFile> sources, std::string_view session) {
  // The name is checked before anything is derived from it, so a refused name creates no session
  // record and opens no journal.
  MV_TRY(check_name(session));
  MV_TRY(ensure_session_root(root, session, "_morvelin"));
  return journal::Journal::open(candidate_dir(root, session), journal::plan_digest(plan, sources));
}

err::Result<Progress> convert(const store::Store& store, const convert::Plan& plan,
                              std::span<const SourceFile> sources, journal::Journal& journal,
                              std::string_view session, const SourceAvailability& availability,
                              repo_cache::Mirror* mirror) {
  // A fresh custody record: only segments that still stand in this store
  // let a journalled op be resumed.
  const custody::Custody custody;
  // Fields not set here keep their defaults: no budget, so no op is deferred for its size, and no
  // `source_unchanged` check.
  ConvertInputs in;
  in.plan = &plan;
  in.sources = sources;
  in.session = session;
  in.availability = availability;
  in.custody = &custody;
  in.mirror = mirror;
  return convert_bounded(store, journal, in);
}

std::uint64_t elapsed_ms(std::uint64_t seconds, std::uint32_t nanos) { return seconds * 1000 + nanos / 1'000'000; }

err::Result<Outcome> execute(const store::Store& store, const convert::Plan& plan, std::span<const SourceFile> sources,
                             std::span<const spec::EncodingSpec> specs, std::span<const header::Config> configs,
                             std::string_view session, repo_cache::Mirror* mirror) {
  ::timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  journal::Journal journal = MV_TRY(journal_of(store.root(), plan, sources, session));
  const Progress progress = MV_TRY(convert(store, plan, sources, journal, session, AllPresent{}, mirror));
  ::timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t secs = now.tv_sec - start.tv_sec;
  std::int64_t nanos = now.tv_nsec - start.tv_nsec;
  // Borrows a second when the nanosecond parts subtract below zero: from 5 s 900,000,000 ns to 7 s
  // 100,000,000 ns gives 2 s and -800,000,000 ns, which becomes 1 s and 200,000,000 ns, or 1200
  // ms.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  const std::uint64_t ms =
      secs < 0 ? 0 : elapsed_ms(static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(nanos));
  return finalize(store, plan, journal, specs, configs, session, progress, ms, mirror);
}

}  // namespace morvelin_core::ingest::transaction
