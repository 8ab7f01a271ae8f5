#include "core/ingest/execute/bounded.hpp"

#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base/work/in_order.hpp"
#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/ingest/carrier/region.hpp"
#include "core/ingest/execute/narrow.hpp"
#include "core/ingest/journal/keeper.hpp"
#include "core/store/handle/unsynced.hpp"

namespace morvelin_core::ingest::transaction {

namespace fs = std::filesystem;
using err::Code;

namespace {

using TensorIndex = std::unordered_map<std::string_view, const carrier::SourceTensor*>;

// The store's occupancy as this call sees it: measured once, then grown by
// what the call itself admits.
struct Occupancy {
  std::optional<std::uint64_t> measured;
  std::uint64_t added = 0;
};

// A role's source tensor and the file that holds its run.
struct Located {
  const carrier::SourceTensor* tensor = nullptr;
  std::uint64_t source = 0;
  fs::path file;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

err::Result<Located> locate(const convert::Op& op, std::uint64_t source, std::string_view key,
                            std::span<const SourceFile> sources, std::span<const TensorIndex> index) {
  if (source >= sources.size())
    return err::refusef(Code::MISSING_TENSOR, "{}/{}: source key {} names source {} of {}", op.component, op.key,
                        err::quote(key), source, sources.size());
  auto it = index[source].find(key);
  if (it == index[source].end())
    return err::refusef(Code::MISSING_TENSOR, "{}/{}: source key {} is absent", op.component, op.key,
                        err::quote(key));
  const carrier::SourceTensor* t = it->second;
  const SourceFile& file = sources[source];
  if (file.header.shards.empty()) return Located{t, source, file.path};
  for (const carrier::Shard& shard : file.header.shards) {
    if (shard.window_start <= t->begin && t->end - shard.window_start <= shard.window_len)
      return Located{t, source, shard.path};
  }
  return err::refusef(Code::CARRIER_GEOMETRY, "{}: virtual run [{}, {}) lies in no shard's window", t->key,
                      t->begin, t->end);
}

bool available(const SourceAvailability& availability, const std::vector<Located>& files) {
  if (const auto* by_index = std::get_if<ByIndex>(&availability)) {
    return std::all_of(files.begin(), files.end(), [&](const Located& f) {
      return f.source < by_index->present.size() && by_index->present[f.source];
    });
  }
  if (const auto* by_path = std::get_if<ByPath>(&availability)) {
    return std::all_of(files.begin(), files.end(),
                       [&](const Located& f) { return by_path->present.contains(f.file); });
  }
  return true;
}

err::Result<std::uint64_t> op_bytes(const convert::Op& op) {
  std::uint64_t total = 0;
  for (const convert::RolePlan& role : op.roles) {
    if (std::holds_alternative<convert::Inherit>(role.bytes)) continue;
    const std::uint64_t elements = MV_TRY(dtype::checked_elements("conversion op", role.shape));
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(elements, role.dtype.size(), &bytes))
      return err::refuse(Code::ARITH_OVERFLOW, "conversion op: byte count overflow");
    if (__builtin_add_overflow(total, bytes, &total))
      return err::refuse(Code::COUNT_CAP, "conversion op byte count overflows");
  }
  return total;
}

// Whether the budget admits an op of `bytes`; updates the budget.
bool admit(WriteBudget& budget, std::uint64_t bytes) {
  if (budget.exhausted) return false;
  if (budget.is_explicit && budget.used == 0 && bytes > budget.limit) {
    budget.required_write_bytes = bytes;
    budget.exhausted = true;
    return false;
  }
  const std::uint64_t room = budget.used > budget.limit ? 0 : budget.limit - budget.used;
  if (budget.used != 0 && bytes > room) {
    budget.exhausted = true;
    return false;
  }
  budget.used = saturating_add(budget.used, bytes);
  return true;
}

bool stands(const store::Store& store, const custody::Custody* custody, const header::Part& part) {
  const auto* segs = part.body.if_segments();
  if (segs == nullptr) return true;
  const bool custodied = custody != nullptr && std::all_of(segs->refs.begin(), segs->refs.end(), [&](const auto& s) {
                           auto it = custody->objects.find(s.sha256);
                           return it != custody->objects.end() && it->second.first == s.length;
                         });
  return custodied || journal::segments_still_stand(store, part);
}

// Checks every segment of an inherited part as the store holds it now.
err::Result<void> check_inherited(const store::Store& store, std::string_view label, const header::Part& part) {
  const auto* segs = part.body.if_segments();
  if (segs == nullptr) return {};
  for (const ids::ObjectRef& seg : segs->refs) {
    auto record = store.record_valid(seg.sha256);
    if (!record) {
      auto pinned = store.verify_pinned(seg.sha256, false);
      if (!pinned)
        return err::refusef(pinned.error().code, "{}: inherit-by-reference: {}", label, pinned.error().detail);
      if (const auto* removed = std::get_if<store::verdict::CorruptRemoved>(&pinned->verdict))
        return err::refusef(Code::OBJECT_CORRUPT,
                            "{}: inherit-by-reference names sha256:{} whose bytes disagree with their id and were "
                            "removed: {}",
                            label, seg.sha256, removed->why);
      pinned->file.reset();
      record = store.record_valid(seg.sha256);
      if (!record)
        return err::refusef(Code::OBJECT_CORRUPT, "{}: sha256:{} rehashed clean but its record does not stand: {}",
                            label, seg.sha256, record.error());
    }
    if (record->length != seg.length)
      return err::refusef(Code::LENGTH_MISMATCH,
                          "{}: inherit-by-reference declares sha256:{} at {} B; the verified store object is {} B",
                          label, seg.sha256, seg.length, record->length);
  }
  return {};
}

struct Stored {
  header::Part part;
  std::uint64_t bytes = 0;
  std::uint64_t deduped = 0;
  std::uint64_t inherited = 0;
};

// Stores a part from `reader`, narrowing to the role's dtype when the
// source's differs.
template <store::ByteReader R>
err::Result<Stored> store_from(const store::Store& store, std::string_view label, const convert::RolePlan& role,
                               dtype::Dtype source, R reader, const ConvertInputs& in) {
  auto finish = [&](err::Result<checkpoint::StoredPart> put) -> err::Result<Stored> {
    if (!put) return std::unexpected(std::move(put.error()));
    return Stored{header::Part{put->dtype, std::move(put->shape), std::move(put->body)}, put->bytes,
                  put->present_bytes};
  };
  if (source == role.dtype)
    return finish(checkpoint::store_part_held(store, label, role.dtype, role.shape, reader, in.session, in.fault));
  std::optional<narrow::Narrow<R>> narrowed;
  if (role.dtype == dtype::Dtype::F16) narrowed = narrow::Narrow<R>::make(std::move(reader), source);
  if (!narrowed)
    return err::refusef(Code::DTYPE_MISMATCH, "{}: no reviewed narrowing from {} to {}", label, source.name(),
                        role.dtype.name());
  auto put = checkpoint::store_part_held(store, label, role.dtype, role.shape, *narrowed, in.session, in.fault);
  if (!put && narrowed->overflow())
    return err::refusef(Code::NUMBER_RANGE, "{}: element {} is a finite {} value outside the f16 range", label,
                        *narrowed->overflow(), source.name());
  return finish(std::move(put));
}

err::Result<Stored> convert_role(const store::Store& store, const convert::Op& op, const convert::RolePlan& role,
                                 const Located* at, const ConvertInputs& in) {
  const std::string label = part_label(op.component, op.key, role.role);
  if (const auto* inherit = std::get_if<convert::Inherit>(&role.bytes)) {
    MV_TRY(check_inherited(store, label, inherit->part));
    const std::uint64_t elements = MV_TRY(dtype::checked_elements(label, role.shape));
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(elements, role.dtype.size(), &bytes))
      return err::refusef(Code::ARITH_OVERFLOW, "{}: byte count overflow", label);
    store.moved(bytes);
    return Stored{inherit->part, 0, 0, bytes};
  }
  const carrier::SourceTensor& t = *at->tensor;
  const SourceFile& source = in.sources[at->source];
  const auto [file, offset] = MV_TRY(carrier::resolve(source.path, source.header, t));
  const std::uint64_t length = t.end - t.begin;
  if (std::holds_alternative<convert::Stream>(role.bytes))
    return store_from(store, label, role, t.dtype, MV_TRY(carrier::Region::open(file, offset, length)), in);
  const auto& permute = std::get<convert::Permute>(role.bytes);
  MV_TRY(convert::check_permute_size(label, length));
  if (std::holds_alternative<fill::Xform::Transpose>(permute.xform.form)) {
    std::vector<std::uint8_t> src(static_cast<std::size_t>(length));
    {
      const sys::Fd fd = sys::open(file, O_RDONLY);
      const ssize_t got = fd.valid() ? sys::pread_full(fd.get(), std::as_writable_bytes(std::span(src)), offset) : -1;
      if (got < 0) return err::refusef(Code::IO_FAILED, "{}: read: {}", label, err::IoError::last().text());
      if (static_cast<std::uint64_t>(got) != length)
        return err::refusef(Code::IO_FAILED, "{}: read: the carrier ends {} B into a {} B run", label, got, length);
    }
    std::vector<std::uint8_t> out;
    MV_TRY(permute.xform.apply(src, out));
    src = {};
    return store_from(store, label, role, t.dtype, store::BytesReader(std::as_bytes(std::span(out))), in);
  }
  MV_TRY(permute.xform.check_in(length));
  const fill::RunList list = permute.xform.runs();
  std::vector<fill::Run> runs;
  runs.reserve(static_cast<std::size_t>(list.runs.size()));
  for (std::uint64_t k = 0; k < list.runs.size(); ++k) runs.push_back(list.runs[k]);
  return store_from(store, label, role, t.dtype, MV_TRY(carrier::RunRegion::open(file, offset, std::move(runs))), in);
}

// Refuses an op that would take the store past its disk budget. Ops still
// being stored count at their full size (`in_flight`); an op refused while
// any are in flight is asked again by the caller once they have landed,
// when what they found already stored no longer counts.
err::Result<void> check_disk(const store::Store& store, Occupancy& occupancy, std::uint64_t in_flight,
                             std::uint64_t bytes) {
  const auto budget = store.disk_budget();
  if (!budget) return {};
  if (!occupancy.measured) occupancy.measured = MV_TRY(store.occupancy());
  const std::uint64_t holds = saturating_add(saturating_add(*occupancy.measured, occupancy.added), in_flight);
  const std::uint64_t after = saturating_add(holds, bytes);
  if (after > *budget)
    return err::refusef(Code::CAPACITY_EXHAUSTED,
                        "this store holds {} B and this admission would add {} B, which is {} B past its {} B disk "
                        "budget",
                        holds, bytes, after - *budget, *budget);
  return {};
}

// Where finished ops wait until their objects are durable. Under a
// deferred-sync epoch (a persistent filesystem) segments are written
// unsynced and a helper thread syncs them in batches while the conversion
// goes on; an op's journal record is staged and written only once a batch
// that began after its objects were admitted has synced them, so no record
// on disk ever names an object a power cut could take. Without an epoch
// every put syncs itself and each op is journalled at once.
class Settle {
 public:
  Settle(const store::Store& store, journal::Journal& journal, const ConvertInputs& in)
      : store_(store), writer_(store), journal_(journal), in_(in) {}
  Settle(const Settle&) = delete;
  Settle& operator=(const Settle&) = delete;

  // The handle the conversion stores through.
  const store::Store& writer() const noexcept { return writer_; }

  // Before the first op that reads a file: the epoch its objects go under.
  // A store that carries its caller's epoch keeps it, synced before every
  // commit instead of by a helper of this call.
  err::Result<void> storing() {
    if (begun_) return {};
    begun_ = true;
    // An idle catalog connection held for the whole call keeps each
    // admission's own connection from being the last one, whose close
    // checkpoints the write-ahead log with syncs of its own. Only a saving:
    // a connection that does not open changes nothing else.
    if (auto kept = catalog::connect(catalog::Catalog::at(store_.root()).path())) kept_.emplace(std::move(*kept));
    if (store_.epoch()) return {};
    auto epoch = MV_TRY(unsynced::Epoch::begin_every(store_, UINT64_MAX));
    if (!epoch) return {};
    writer_ = store_.syncing(epoch);
    background_.emplace(std::move(epoch), unsynced::kBackgroundStretch);
    return {};
  }

  // One op's parts, stored (`fresh` of their bytes newly admitted).
  err::Result<void> done(const convert::Op& op, const journal::RoleParts& parts, std::uint64_t fresh) {
    Pending pending{{}, fresh, 0};
    // Kept only to be offered to a mirror once journalled.
    if (in_.mirror != nullptr)
      for (const auto& [role, part] : parts)
        if (const auto* segs = part.body.if_segments())
          pending.segments.insert(pending.segments.end(), segs->refs.begin(), segs->refs.end());
    MV_TRY(journal_.stage(op.component, op.key, parts));
    if (!writer_.epoch()) {
      pending_.push_back(std::move(pending));
      return commit(1);
    }
    if (background_) {
      background_->admitted(fresh);
      pending.mark = background_->mark();
    }
    pending_.push_back(std::move(pending));
    return commit_synced();
  }

  // Makes every stored object durable, then commits what waits for that;
  // also after a refusal, so that the journal keeps every op finished
  // before it. When the sync is refused nothing waiting is journalled.
  err::Result<void> finish() {
    err::Result<void> synced;
    if (background_) {
      auto finished = background_->finish();
      if (!finished) synced = std::unexpected(std::move(finished).error());
    } else if (writer_.epoch()) {
      synced = writer_.epoch()->sync_batch(true);
    }
    if (!synced) {
      journal_.unstage();
      pending_.clear();
      return synced;
    }
    return commit(pending_.size());
  }

 private:
  struct Pending {
    std::vector<ids::ObjectRef> segments;  // with a mirror only
    std::uint64_t fresh = 0;
    std::uint64_t mark = 0;
  };

  // The ops whose objects a finished batch covers, once they hold enough
  // bytes that a journal sync is worth what a crash would redo.
  err::Result<void> commit_synced() {
    if (!background_) return {};
    std::size_t n = 0;
    std::uint64_t bytes = 0;
    while (n < pending_.size() && background_->synced(pending_[n].mark))
      bytes = saturating_add(bytes, pending_[n++].fresh);
    if (n == 0 || bytes < kCommitStretch) return {};
    return commit(n);
  }

  // The first `n` waiting ops into the journal, then their segments offered
  // to the mirror and a progress snapshot when it is due.
  err::Result<void> commit(std::size_t n) {
    n = std::min(n, pending_.size());
    if (n == 0) return {};
    // A refused commit forgets what it took, here as in the journal.
    auto committed = journal_.commit(n);
    const auto taken = pending_.begin() + static_cast<std::ptrdiff_t>(n);
    if (committed && in_.mirror != nullptr) {
      for (auto it = pending_.begin(); it != taken; ++it)
        for (const ids::ObjectRef& seg : it->segments) in_.mirror->offer(repo_cache::CacheKind::Blob, seg);
    }
    pending_.erase(pending_.begin(), taken);
    MV_TRY(committed);
    if (in_.mirror != nullptr) {
      if (in_.mirror->progress_due().first)
        MV_TRY(durability::snapshot_conversion(store_, *in_.mirror, journal_, in_.session));
      in_.mirror->at_unit();
    }
    return {};
  }

  // Bytes of synced ops worth one journal sync: a crash redoes no more.
  static constexpr std::uint64_t kCommitStretch = 4 * unsynced::kBackgroundStretch;

  const store::Store& store_;
  store::Store writer_;
  journal::Journal& journal_;
  const ConvertInputs& in_;
  bool begun_ = false;
  std::optional<catalog::Connection> kept_;
  std::optional<unsynced::BackgroundSync> background_;
  std::vector<Pending> pending_;  // in step with the journal's staged records
};

}  // namespace

std::string part_label(std::string_view component, std::string_view key, std::string_view role) {
  return fmt::format("{}/{}#{}", component, key, role);
}

namespace {

// An op whose parts a worker is storing, and what came of it.
struct Flight {
  const convert::Op* op = nullptr;
  std::vector<Located> files;
  std::vector<std::optional<std::size_t>> file_of;  // per role: its entry in `files`
  std::uint64_t bytes = 0;                          // counted against the disk budget meanwhile
  err::Result<void> outcome;
  journal::RoleParts parts;
  std::uint64_t written = 0;
  std::uint64_t deduped = 0;
  std::uint64_t inherited = 0;
};

// Ops stored at the same time. Each large put copies into its own file on
// its own thread; one thread copying into the page cache is slower than
// the disk behind it, and a put's hashing lane is slower still. Results
// are settled in plan order on the caller's thread, so the journal and
// every count read as they would after one op at a time.
constexpr std::size_t kOpsInFlight = 4;

// Whether an op reorders a whole tensor in memory: such ops run alone, so
// that no more than one tensor's copies are held at once.
bool in_memory(const convert::Op& op) {
  return std::any_of(op.roles.begin(), op.roles.end(), [](const convert::RolePlan& r) {
    const auto* p = std::get_if<convert::Permute>(&r.bytes);
    return p != nullptr && std::holds_alternative<fill::Xform::Transpose>(p->xform.form);
  });
}

void store_parts(const store::Store& writer, Flight& f, const ConvertInputs& in) {
  const convert::Op& op = *f.op;
  f.parts.reserve(op.roles.size());
  for (std::size_t i = 0; i < op.roles.size(); ++i) {
    const Located* at = f.file_of[i] ? &f.files[*f.file_of[i]] : nullptr;
    auto stored = convert_role(writer, op, op.roles[i], at, in);
    if (!stored) {
      f.outcome = std::unexpected(std::move(stored).error());
      return;
    }
    if (__builtin_add_overflow(f.inherited, stored->inherited, &f.inherited)) {
      f.outcome = err::refusef(Code::ARITH_OVERFLOW, "{}: byte count overflow",
                               part_label(op.component, op.key, op.roles[i].role));
      return;
    }
    f.written += stored->bytes;
    f.deduped += stored->deduped;
    f.parts.emplace_back(op.roles[i].role, std::move(stored->part));
  }
}

err::Result<void> convert_ops(const store::Store& store, Settle& settle, journal::Journal& journal,
                              const ConvertInputs& in, std::span<const TensorIndex> index, Progress& progress) {
  Occupancy occupancy;
  // Declared before the workers, whose end waits for every job: a job
  // writes into its flight until then.
  std::deque<Flight> flights;
  sys::InOrder workers(kOpsInFlight);

  // Set once a flight is refused: the ones after it are never settled,
  // as an op after a refused one was never stored.
  bool sunk = false;

  // A landed flight, settled: journalled and counted, or its refusal.
  const auto settle_one = [&](Flight& f) -> err::Result<void> {
    MV_TRY(f.outcome);
    const std::uint64_t fresh = f.written - f.deduped;
    occupancy.added = saturating_add(occupancy.added, fresh);
    progress.bytes_written += f.written;
    progress.bytes_hashed += f.written;
    progress.bytes_deduped += f.deduped;
    if (__builtin_add_overflow(progress.bytes_inherited, f.inherited, &progress.bytes_inherited))
      return err::refusef(Code::ARITH_OVERFLOW, "{}/{}: byte count overflow", f.op->component, f.op->key);
    if (in.source_unchanged)
      for (const Located& file : f.files) MV_TRY(in.source_unchanged(file.file));
    MV_TRY(settle.done(*f.op, f.parts, fresh));
    progress.roles_converted += f.parts.size();
    if (in.budget != nullptr) in.budget->largest_op_bytes = std::max(in.budget->largest_op_bytes, f.written);
    return {};
  };
  const auto land = [&]() -> err::Result<void> {
    workers.take();
    Flight f = std::move(flights.front());
    flights.pop_front();
    auto settled = settle_one(f);
    if (!settled) sunk = true;
    return settled;
  };
  const auto land_all = [&]() -> err::Result<void> {
    while (!flights.empty() && !sunk) MV_TRY(land());
    return {};
  };

  std::vector<std::string> roles;
  const auto step = [&](const convert::Op& op) -> err::Result<void> {
    roles.clear();
    for (const auto& r : op.roles) roles.push_back(r.role);
    if (auto done = journal.op(op.component, op.key, roles)) {
      const bool all = std::all_of(done->begin(), done->end(),
                                   [&](const auto& rp) { return stands(store, in.custody, rp.second); });
      if (all) {
        journal.add_resumed(roles.size());
        progress.roles_resumed += roles.size();
        return {};
      }
    }
    // Where each role's bytes come from (null for an inherited role).
    Flight f;
    f.op = &op;
    f.file_of.resize(op.roles.size());
    for (std::size_t i = 0; i < op.roles.size(); ++i) {
      const auto& bytes = op.roles[i].bytes;
      if (const auto* s = std::get_if<convert::Stream>(&bytes)) {
        f.files.push_back(MV_TRY(locate(op, s->source, s->key, in.sources, index)));
      } else if (const auto* p = std::get_if<convert::Permute>(&bytes)) {
        f.files.push_back(MV_TRY(locate(op, p->source, p->key, in.sources, index)));
      } else {
        continue;
      }
      f.file_of[i] = f.files.size() - 1;
    }
    f.bytes = MV_TRY(op_bytes(op));
    const bool ready = f.files.empty() || available(in.availability, f.files);
    if (!ready || (in.budget != nullptr && !admit(*in.budget, f.bytes))) {
      for (const Located& file : f.files) progress.needed_files.insert(file.file);
      progress.ops_deferred += 1;
      return {};
    }
    std::uint64_t in_flight = 0;
    for (const Flight& other : flights) in_flight = saturating_add(in_flight, other.bytes);
    auto fits = check_disk(store, occupancy, in_flight, f.bytes);
    if (!fits && !flights.empty()) {
      MV_TRY(land_all());
      fits = check_disk(store, occupancy, 0, f.bytes);
    }
    MV_TRY(fits);
    if (!f.files.empty()) MV_TRY(settle.storing());

    const bool alone = in_memory(op);
    if (alone) MV_TRY(land_all());
    while (flights.size() >= kOpsInFlight) MV_TRY(land());
    Flight& flight = flights.emplace_back(std::move(f));
    // The handle by value: `storing` may change the settle's own while
    // this job runs.
    workers.give([&flight, writer = settle.writer(), &in] { store_parts(writer, flight, in); });
    if (alone) MV_TRY(land());
    return {};
  };
  for (const convert::Op& op : in.plan->ops) {
    if (auto stepped = step(op); !stepped) {
      // What was stored before this op is settled first, as it would have
      // been one op at a time; a refusal among it comes first.
      MV_TRY(land_all());
      return stepped;
    }
  }
  return land_all();
}

}  // namespace

err::Result<Progress> convert_bounded(const store::Store& store, journal::Journal& journal, const ConvertInputs& in) {
  const convert::Plan& plan = *in.plan;
  if (!plan.ordered)
    return err::refuse(Code::CONSTRUCTION_ORDER_REQUIRED,
                       "artifact execution received a plan with no bound construction traversal");
  std::vector<TensorIndex> index;
  index.reserve(in.sources.size());
  for (const SourceFile& f : in.sources) index.push_back(f.header.index());

  Progress progress;
  Settle settle(store, journal, in);
  auto converted = convert_ops(store, settle, journal, in, index, progress);
  // What was finished before a refusal is journalled all the same.
  auto settled = settle.finish();
  if (!converted) return std::unexpected(std::move(converted).error());
  MV_TRY(settled);
  if (in.mirror != nullptr && progress.roles_converted > 0) {
    MV_TRY(durability::snapshot_conversion(store, *in.mirror, journal, in.session));
    in.mirror->at_unit();
  }
  return progress;
}

}  // namespace morvelin_core::ingest::transaction
