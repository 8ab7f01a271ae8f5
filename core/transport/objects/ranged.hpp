// Ranged object reads: one object fetched from one URL with HTTP byte
// ranges, so a broken connection costs only the bytes not yet received and
// a large object can be read by several connections at once.
//
// - `content_range` is the one parser of a Content-Range value.
// - `Resumed` is a reader over one URL that asks for the object part by
//   part and resumes at the exact byte where a stream broke.
// - `assemble` reads one object through several range lanes that write
//   into a scratch file under the store's "tmp" (exclusively locked while it
//   exists, removed on every way out) while the admission reads its front.
// - `fetch_ranged` chooses between a whole GET, one resumed stream and an
//   assembly; `hedge` is the assembly a speculative racer runs.
//
// Every range ask goes through `pull::open_object`, so redirects pass the
// URL policy; every wait is a ledger pause, and a wait the origin states
// is waited whole and gives its ask back. A Resumed
// reader belongs to one thread; an assembly runs its lanes on threads of
// its own and joins them before it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/store/handle/store.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/objects/pull.hpp"

namespace morvelin_core::transport::ranged {

inline constexpr std::uint64_t kSmallestPart = 1'048'576;
inline constexpr std::uint64_t kLargestPart = 1'073'741'824;
inline constexpr std::uint64_t kMostLanes = 64;
inline constexpr std::uint32_t kMostAsks = 4;
inline constexpr std::size_t kLaneBuffer = 262'144;
// A held segment is split for a stealing lane only while this much is left.
inline constexpr std::uint64_t kSplitAtLeast = 1'048'576;

// (first, last, total) of a "bytes first-last/total" value; none for a
// missing or malformed value. No relation between the three is checked.
using ContentRange = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
std::optional<ContentRange> content_range(const std::string* value);
// "Some((first, last, total))" or "None", as messages show a parse.
std::string written(const std::optional<ContentRange>& parsed);

// A reader of one object over one URL by aligned range asks. Gives up
// after the fourth failed ask in a row (any byte resets the count) and
// keeps the refusal that ended it in `failure()`.
class Resumed {
 public:
  Resumed(http::Client& client, std::string url, const pull::Road& road, std::uint64_t length, std::uint64_t part,
          pull::FetchObserver* observer);

  err::Result<std::size_t> read(std::span<std::byte> buf);
  std::uint64_t position() const noexcept { return position_; }
  const std::optional<err::Refusal>& failure() const noexcept { return failure_; }

 private:
  // Opens the next part's body, or gives the refusal of one failed ask.
  std::optional<err::Refusal> ask();
  std::unexpected<err::Refusal> record(err::Refusal refusal);

  http::Client& client_;
  std::string url_;
  pull::Road road_;
  std::uint64_t length_;
  std::uint64_t part_;
  pull::FetchObserver* observer_;
  std::optional<http::Response> body_;
  std::uint64_t end_ = 0;  // last byte of the open body's range
  std::uint64_t position_ = 0;
  std::uint32_t asks_ = 0;  // failed asks in a row
  std::optional<err::Refusal> failure_;
};

// ---- Lane assembly ------------------------------------------------------------

// A running hedge's lane count, which speculative recovery may raise; set
// to kEnded when the racer is over.
using LaneCell = std::shared_ptr<std::atomic<std::uint64_t>>;
inline constexpr std::uint64_t kEnded = ~std::uint64_t{0};

struct Segment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;     // last byte; only shrinks (a split)
  std::uint64_t cursor = 0;  // next byte not yet written; only grows
  std::uint64_t holders = 0;
  bool done = false;
  bool failed = false;
};

// The shared bookkeeping of one assembly. All members are safe from any
// thread; one mutex guards the segments, the failure, the landed prefix and
// `closed`, and the hop list has its own; neither is held with the other.
class Wire {
 public:
  Wire(std::uint64_t length, std::uint64_t part);

  // A fresh segment, or with `steal` the one with the most bytes left:
  // split in halves when it is held and at least 1 MiB is left, else joined.
  std::optional<std::pair<std::size_t, std::uint64_t>> claim(bool steal);
  // The segment's end, or none when it is done.
  std::optional<std::uint64_t> wants(std::size_t index) const;
  // A lane wrote up to `cursor`: the segment's cursor rises to it (done
  // once past the end); gives the end still wanted, none once done.
  std::optional<std::uint64_t> advance(std::size_t index, std::uint64_t cursor);
  void landed(std::size_t index);
  // Gives up a lane's hold; a refusal from a segment's last holder, while
  // it is not done, becomes the assembly's failure (the first one wins).
  void leave(std::size_t index, const std::optional<err::Refusal>& failure);
  // A lane thread ends; the last one records that bytes are missing.
  void lane_ended();
  void lane_started() { lanes_.fetch_add(1); }
  void close();
  void fail(err::Refusal refusal);

  bool closed() const;
  std::optional<err::Refusal> failure() const;
  std::uint64_t landed_bytes() const;
  std::vector<Segment> segments() const;
  // Waits at most `wait` for a change of the landed prefix, the failure,
  // the lanes or `closed`.
  void wait_change(ledger::Duration wait) const;

  void hop(std::uint32_t attempt, std::string url, std::uint16_t status);
  std::vector<std::tuple<std::uint32_t, std::string, std::uint16_t>> take_hops();

  std::uint64_t length() const noexcept { return length_; }
  std::atomic<std::uint64_t> written{0};

 private:
  void recount_locked();

  const std::uint64_t length_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Segment> segments_;       // guarded by mutex_
  std::optional<err::Refusal> failure_;  // guarded by mutex_
  std::size_t next_ = 0;                 // guarded by mutex_
  std::size_t planned_ = 0;
  std::uint64_t landed_ = 0;  // guarded by mutex_
  bool closed_ = false;       // guarded by mutex_
  std::atomic<std::uint64_t> lanes_{0};
  std::mutex hops_mutex_;
  std::vector<std::tuple<std::uint32_t, std::string, std::uint16_t>> hops_;  // guarded by hops_mutex_
};

// Reads `grant`'s object through `lanes` range lanes of `part` bytes each
// and admits it. With a lane cell, lanes steal work and one grower thread
// starts a lane for each unit the cell rises by. Refusals: the scratch
// file's ("create temp {path}: …" or "lock temp" as the filesystem's error
// classifies it, IO_FAILED "size scratch to {} B: …"), a lane's "part {i} …"
// refusal, TRANSFER_FAILED "every stream stopped with {} of {} bytes
// assembled", or the admission's own.
err::Result<pull::Fetched> assemble(const store::Store& store, const fetch::DeliveryGrant& grant,
                                    const pull::UrlSource& source, http::Client& client, const pull::Road& road,
                                    std::uint64_t lanes, std::uint64_t part, const LaneCell& cell,
                                    pull::FetchObserver* observer);

// One object from one fixed URL: whole for a manifest, no lanes, or an
// object under two parts; else probed with "bytes=0-0" and, when the origin
// honours ranges, read by one resumed stream (lanes 1) or an assembly.
// LENGTH_MISMATCH when the origin's total disagrees with the grant.
err::Result<pull::Fetched> fetch_ranged(const store::Store& store, const fetch::DeliveryGrant& grant,
                                        std::string_view url, const pull::Road& road, std::uint64_t lanes,
                                        std::uint64_t part, pull::FetchObserver* observer);

// A speculative racer's assembly on a client of its own: the cell's lanes
// (at least 2), parts of a quarter of the object per lane (at least 1 MiB).
err::Result<pull::Fetched> hedge(const store::Store& store, const fetch::DeliveryGrant& grant,
                                 const pull::UrlSource& source, const pull::Road& road, const LaneCell& cell);

}  // namespace morvelin_core::transport::ranged
