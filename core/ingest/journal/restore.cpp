/*
 * Reads a chain of links back from the cache and brings the objects it or a checkpoint names into
 * a store. `restore_objects` is the core: it sorts objects into held and wanted, lets `admit_all`
 * fetch the wanted ones in parallel, and tallies the outcomes in queue order. `restore_checkpoint`
 * calls it in stages, because each stage supplies what the next must read. `restore_conversion`
 * instead admits a single journal blob and installs it for a session. The cache used for
 * admissions is the one the store is bound to, while `chain` is given its cache.
 */
#include "core/ingest/journal/restore.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/checkpoint/checkpoint.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/roots/ingest_session.hpp"

namespace morvelin_core::durability {

namespace {

using err::Code;
using repo_cache::CacheAdmission;

// Enough admissions at once to keep hashing and syncing busy together.
constexpr std::size_t kAdmitThreads = 4;

err::Result<void> add(std::uint64_t& total, std::uint64_t n) {
  // The builtin writes the wrapped sum even when it overflows, so a total is unusable after a
  // refusal; callers return at once and drop the report.
  if (__builtin_add_overflow(total, n, &total)) return err::refuse(Code::ARITH_OVERFLOW, "restore report overflow");
  return {};
}

// Sums the counters only. `complete` is not merged, so whoever combines reports must set it
// afterwards, as `restore_checkpoint` does.
err::Result<void> add_report(RestoreReport& into, const RestoreReport& part) {
  MV_TRY(add(into.held, part.held));
  MV_TRY(add(into.restored, part.restored));
  MV_TRY(add(into.absent, part.absent));
  MV_TRY(add(into.corrupt, part.corrupt));
  MV_TRY(add(into.held_bytes, part.held_bytes));
  MV_TRY(add(into.restored_bytes, part.restored_bytes));
  return {};
}

err::Result<repo_cache::RepoObjectCache> bound_cache(const store::Store& store) {
  if (!store.repo_cache())
    return err::refusef(Code::MISSING_FIELD, "{} is bound to no repo cache; bind one with `qor store ensure --repo-cache`",
                        store.root().string());
  return repo_cache::RepoObjectCache(*store.repo_cache());
}

// Collects a verified object into memory for installation elsewhere.
struct StringWriter {
  std::string bytes;
  err::Result<void> write(std::span<const std::byte> chunk) {
    bytes.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  }
};

// Admits the queue from the cache on a few threads: one object's hashing
// overlaps another's write and sync (concurrent puts share their syncs),
// where one thread would leave the disk idle while it hashes. Outcomes come
// back in queue order, so the first refusal reported is the same whatever
// the threads did; once one is seen no further object is started.
std::vector<err::Result<CacheAdmission>> admit_all(
    const store::Store& store, const repo_cache::RepoObjectCache& cache,
    std::span<const std::pair<repo_cache::CacheKind, ObjectRef>> queue) {
  // Sized up front and never resized, so the threads can write to different slots without a lock.
  std::vector<err::Result<CacheAdmission>> outcomes(queue.size(), CacheAdmission::Missing);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> refused{false};
  auto work = [&] {
    for (;;) {
      if (refused.load(std::memory_order_relaxed)) return;
      // Each index goes to exactly one thread, in rising order, and a claimed index is always
      // carried through. If index 5 refuses, 0 to 4 are already claimed and will finish, which is
      // why the lowest refusal does not depend on timing. Relaxed order suffices, since the joins
      // make the outcomes visible to the caller.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= queue.size()) return;
      outcomes[i] = cache.admit(store, queue[i].first, queue[i].second);
      if (!outcomes[i]) refused.store(true, std::memory_order_relaxed);
    }
  };
  // The calling thread is one of the workers: a queue of 2 starts one extra thread, a queue of 10
  // starts three, and an empty one starts none.
  const std::size_t threads = std::min<std::size_t>(kAdmitThreads, queue.size());
  {
    // The inner scope joins the pool, so every started admission has written its slot before
    // `outcomes` is returned.
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  // Objects never started after a refusal stay out of the report: the
  // refusal ends the call before they are counted.
  return outcomes;
}

}  // namespace

err::Result<std::vector<Link>> chain(const repo_cache::RepoObjectCache& cache, const ObjectRef& head) {
  std::vector<Link> links;
  std::optional<ObjectRef> next = head;
  while (next) {
    // Checked before the read, so a chain of exactly 65536 links passes and only a further
    // predecessor is refused. This also bounds the loop, whatever the links claim.
    if (links.size() >= kChainCap)
      return err::refuse(Code::COUNT_CAP, "the journal chain is longer than 65536 links");
    const std::vector<std::uint8_t> bytes = MV_TRY(cache.read_blob(*next));
    Link link = MV_TRY(Link::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // Taken before the link is moved into the vector.
    next = link.prev;
    links.push_back(std::move(link));
  }
  std::ranges::reverse(links);
  // Links were gathered newest first; after the reversal the root must carry index 0 and each
  // later link one more, matching the way `keep_chain` numbers them.
  for (std::size_t i = 0; i < links.size(); ++i)
    if (links[i].index != i)
      return err::refusef(Code::SORT_ORDER, "journal link at position {} calls itself index {}", i, links[i].index);
  return links;
}

err::Result<RestoreReport> restore_objects(const store::Store& store, std::string_view session,
                                           std::span<const ObjectRef> blobs, std::span<const ObjectRef> manifests) {
  const repo_cache::RepoObjectCache cache = MV_TRY(bound_cache(store));
  RestoreReport report;
  std::vector<std::pair<repo_cache::CacheKind, ObjectRef>> queue;
  if (!blobs.empty()) {
    const fetch::FetchPlan plan = MV_TRY(fetch::FetchPlan::of_objects(store, session, blobs));
    for (const ObjectRef& held : plan.held) {
      MV_TRY(add(report.held, 1));
      MV_TRY(add(report.held_bytes, held.length));
    }
    for (const ObjectRef& wanted : plan.wanted) queue.emplace_back(repo_cache::CacheKind::Blob, wanted);
  }
  for (const ObjectRef& manifest : manifests) {
    const fetch::Presence presence = MV_TRY(fetch::manifest_presence(store, manifest));
    if (fetch::held(presence)) {
      MV_TRY(add(report.held, 1));
      MV_TRY(add(report.held_bytes, manifest.length));
    } else {
      queue.emplace_back(repo_cache::CacheKind::Manifest, manifest);
    }
  }
  const std::vector<err::Result<CacheAdmission>> outcomes = admit_all(store, cache, queue);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    // Walking in queue order meets a refusal before any slot that was never started, so a preset
    // `Missing` is not mistaken for an answer from the cache.
    switch (MV_TRY(outcomes[i])) {
      case CacheAdmission::Hit:
        MV_TRY(add(report.restored, 1));
        MV_TRY(add(report.restored_bytes, queue[i].second.length));
        break;
      // Both answers leave the object out of the store, so they share one counter and the loop
      // goes on.
      case CacheAdmission::Missing:
      case CacheAdmission::Unavailable:
        MV_TRY(add(report.absent, 1));
        break;
      case CacheAdmission::Corrupt:
        MV_TRY(add(report.corrupt, 1));
        break;
    }
  }
  report.complete = report.absent == 0 && report.corrupt == 0;
  return report;
}

err::Result<RestoreReport> restore_checkpoint(const store::Store& store, std::string_view session,
                                              const ObjectRef& manifest) {
  // The manifest has to be admitted first because the next line reads it from the store, not from
  // the cache.
  RestoreReport total = MV_TRY(restore_objects(store, session, {}, std::span(&manifest, 1)));
  const manifest::Manifest doc = MV_TRY(store.read_manifest(manifest));
  // The header first: the walk reads it to find the segments.
  const std::optional<ObjectRef> header = doc.header();
  if (header) MV_TRY(add_report(total, MV_TRY(restore_objects(store, session, std::span(&*header, 1), {}))));
  const checkpoint::Walk walk = MV_TRY(checkpoint::walk(store, doc));
  std::vector<ObjectRef> rest;
  for (const ObjectRef* object : MV_TRY(walk.distinct()))
    // The walk reaches the header again; counting it twice would report a
    // restored header as held too.
    if (!header || object->sha256 != header->sha256) rest.push_back(*object);
  MV_TRY(add_report(total, MV_TRY(restore_objects(store, session, rest, {}))));
  // Replaces the flag from the manifest's own restore with the walk's verdict, taken after all
  // admissions.
  total.complete = walk.require_resident(store).has_value();
  return total;
}

err::Result<void> restore_conversion(const store::Store& store, std::string_view session, std::string_view tenant,
                                     std::string_view plan, const ObjectRef& journal) {
  const repo_cache::RepoObjectCache cache = MV_TRY(bound_cache(store));
  // Anything but a hit ends the call here, ahead of the session steps below.
  if (MV_TRY(cache.admit(store, repo_cache::CacheKind::Blob, journal)) != CacheAdmission::Hit)
    return err::refusef(Code::OBJECT_ABSENT,
                        "the cache cannot answer for conversion journal sha256:{}; the objects restore and the "
                        "conversion re-derives what they mean",
                        journal.sha256);
  StringWriter bytes;
  MV_TRY(store.read_into(journal.sha256, bytes));
  // The session root is ensured before the install, which writes to that session's candidate
  // directory.
  MV_TRY(ingest::transaction::ensure_session_root(store.root(), session, tenant));
  return ingest::journal::install(ingest::transaction::candidate_dir(store.root(), session), plan, bytes.bytes);
}

}  // namespace morvelin_core::durability
