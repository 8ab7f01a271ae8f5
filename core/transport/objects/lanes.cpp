// The range lane assembly of core/transport/objects/ranged.hpp.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/base/os/sys.hpp"
#include "core/store/handle/steps.hpp"
#include "core/transport/objects/ranged.hpp"

namespace morvelin_core::transport::ranged {

namespace {

using err::Code;

// The scratch file the lanes write into; removed (then closed) when dropped.
class Scratch {
 public:
  static err::Result<Scratch> create(const store::Store& store, std::uint64_t length) {
    // Locked before it has its name, and the owner's, so that a reaper
    // (the owner's too) never takes a live assembly's file.
    auto temp = MV_TRY(store::steps::create_temp(store.root() / "tmp", "put-range-", O_RDWR));
    Scratch s;
    s.path_ = std::move(temp.path);
    s.fd_ = std::move(temp.fd);
    // The file gets its full length at once, so lanes can write at their own offsets in any order.
    // On failure the destructor of s removes it.
    if (::ftruncate(s.fd_.get(), static_cast<off_t>(length)) != 0)
      return err::refusef(Code::IO_FAILED, "size scratch to {} B: {}", length, err::IoError::last().text());
    return s;
  }
  Scratch() = default;
  // The source's path must end up empty, or its destructor would unlink the file the new object
  // now owns.
  Scratch(Scratch&& o) noexcept : path_(std::exchange(o.path_, {})), fd_(std::move(o.fd_)) {}
  Scratch& operator=(Scratch&&) = delete;
  ~Scratch() {
    if (!path_.empty()) sys::path_unlink(path_.c_str());
  }
  int fd() const noexcept { return fd_.get(); }

 private:
  std::filesystem::path path_;
  sys::Fd fd_;
};

// What the lanes of one assembly borrow. The referenced objects must outlive the lane threads,
// which assemble ensures by joining them in an inner scope.
struct Lanes {
  const store::Store& store;
  const pull::UrlSource& source;
  http::Client& client;
  const pull::Road& road;
  Wire& wire;
  int fd;
  bool steal;
};

err::Refusal part_refusal(std::size_t index, std::string_view range, const err::Refusal& r) {
  return err::Refusal{r.code, fmt::format("part {} ({}): {}", index, range, r.detail)};
}

// Fetches the claimed segment `index` from `first` on. True when this lane
// completed the segment.
err::Result<bool> part(const Lanes& c, std::size_t index, std::uint64_t first) {
  const ledger::Ledger& ledger = c.road.ledger;
  const std::uint64_t length = c.wire.length();
  std::uint64_t cursor = first;
  // Asks used up. A busy answer with a stated wait leaves this unchanged, so the loop can turn
  // more than kMostAsks times and number can repeat.
  std::uint32_t counted = 0;
  std::optional<err::Refusal> remembered;
  bool fresh = false;
  std::vector<std::byte> buf;
  while (counted < kMostAsks) {
    const std::uint32_t number = counted + 1;
    const bool last_ask = number >= kMostAsks;
    MV_TRY(ledger.check_running());
    if (c.wire.closed()) return false;
    // Read again before every ask, because a stealing lane may have shortened the segment since
    // the last one. The range starts at cursor, so bytes already written are not asked for twice
    // by this lane.
    std::optional<std::uint64_t> end = c.wire.wants(index);
    if (!end) return false;
    if (*end < cursor) return true;
    const std::string range = fmt::format("bytes={}-{}", cursor, *end);
    // True for just the one ask after a Reauthorize answer; it is cleared as soon as the source
    // has been called.
    const std::string url = MV_TRY(c.source(fresh, ledger));
    fresh = false;
    auto opened = pull::open_object(c.client, url, c.road.policy, c.road.credential, {{"range", range}},
                                    c.road.deadline, ledger,
                                    [&](const policy::CheckedUrl& u, std::uint16_t s) { c.wire.hop(number, u.url(), s); });
    if (!opened) {
      // Only TRANSFER_FAILED is worth another ask here; any other code ends the part at once.
      if (last_ask || opened.error().code != Code::TRANSFER_FAILED) return std::unexpected(part_refusal(index, range, opened.error()));
      remembered = std::move(opened).error();
      ++counted;
      continue;
    }
    if (auto* refused = std::get_if<err::Refusal>(&*opened)) {
      if (last_ask) return std::unexpected(part_refusal(index, range, *refused));
      remembered = std::move(*refused);
      ++counted;
      continue;
    }
    if (auto* retry = std::get_if<pull::Retry>(&*opened)) {
      remembered = err::Refusal{Code::TRANSFER_FAILED, fmt::format("part {}: the origin answered {}", index, retry->status)};
      const ledger::BusyWait busy = ledger::busy_wait(ledger, retry->stated);
      // Only a counted answer can exhaust the asks. A stated wait is slept even on the last ask,
      // and the same ask is then repeated.
      if (busy.counts && last_ask)
        return err::refusef(Code::TRANSFER_FAILED, "part {}: the origin answered {} on every one of {} asks for {}",
                            index, retry->status, kMostAsks, range);
      MV_TRY(ledger.pause(busy.wait, c.road.deadline));
      if (busy.counts) ++counted;
      continue;
    }
    if (auto* again = std::get_if<pull::Reauthorize>(&*opened)) {
      if (last_ask)
        return err::refusef(Code::TRANSFER_FAILED, "part {}: the origin answered {} on every one of {} asks for {}",
                            index, again->status, kMostAsks, range);
      remembered = err::Refusal{Code::TRANSFER_FAILED, fmt::format("part {}: the origin answered {}", index, again->status)};
      fresh = true;
      ++counted;
      continue;
    }
    http::Response& response = std::get<http::Response>(*opened);
    // A 200 carries the object from its first byte, so writing its body at cursor would put the
    // wrong bytes there.
    if (response.status == 200)
      return err::refusef(Code::TRANSFER_FAILED,
                          "part {}: asked for {} and the origin answered 200 \u2014 it stopped honouring ranges "
                          "mid-object, which is a fact about the origin and not something a re-ask can fix",
                          index, range);
    const auto parsed = content_range(response.header("content-range"));
    // Start and total must match exactly. The answered end is not compared: the read loop stops at
    // the segment's end, and an answer that stops earlier shows up as a short one and is asked for
    // again from the new cursor.
    if (!parsed || std::get<0>(*parsed) != cursor || std::get<2>(*parsed) != length)
      return err::refusef(Code::TRANSFER_FAILED, "part {}: asked for {} of {} B and the origin answered Content-Range {}",
                          index, range, length, written(parsed));
    if (buf.empty()) buf.resize(kLaneBuffer);
    std::optional<err::Refusal> broke;
    std::uint64_t want_end = *end;
    bool segment_done = false;
    while (cursor <= want_end && !c.wire.closed()) {
      // Both ends are inclusive, hence the + 1: cursor 100 with end 149 leaves 50 bytes.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(want_end - cursor + 1, kLaneBuffer));
      auto n = response.body.read_refusing(std::span(buf).first(want));
      if (!n) {
        broke = std::move(n).error();
        break;
      }
      if (*n == 0) {
        broke = err::Refusal{Code::TRANSFER_FAILED,
                             fmt::format("the origin closed a ranged answer {} B short", want_end - cursor + 1)};
        break;
      }
      // The bytes must be in the file before advance publishes the new front, because the
      // admission reader reads up to that front without further checks.
      if (!sys::pwrite_all(c.fd, std::span<const std::byte>(buf).first(*n), cursor)) {
        broke = err::Refusal{Code::IO_FAILED, fmt::format("write scratch at {}: {}", cursor, err::IoError::last().text())};
        break;
      }
      cursor += *n;
      // Counts every write, including bytes two lanes fetched twice, so the sum can exceed the
      // object's length.
      c.wire.written.fetch_add(*n);
      const std::optional<std::uint64_t> now_end = c.wire.advance(index, cursor);
      if (!now_end) {
        segment_done = true;
        break;
      }
      // If the tail was split off meanwhile, the lane stops at the nearer end instead of fetching
      // what the thief now fetches.
      want_end = *now_end;
    }
    if (broke) {
      // Stopping the transfer can itself break a read, so the stop is reported first rather than
      // counted as a failed ask.
      MV_TRY(ledger.check_running());
      if (last_ask) return std::unexpected(part_refusal(index, range, *broke));
      remembered = std::move(broke);
      ++counted;
      continue;
    }
    const std::optional<std::uint64_t> still = c.wire.wants(index);
    // A false here loses nothing: advance has already marked the segment done, and the result only
    // decides whether lane calls landed.
    if (!still) return segment_done && cursor > want_end;
    if (*still < cursor) return true;
    if (c.wire.closed()) return false;
    ++counted;
  }
  if (remembered)
    return std::unexpected(part_refusal(index, fmt::format("bytes={}-", cursor), *remembered));
  return err::refusef(Code::TRANSFER_FAILED, "part {} (bytes={}-): the origin did not answer", index, cursor);
}

// Each claim is paired with one leave, which keeps the holder counts right. A failed part does not
// end the lane; it goes on to claim other work until claim has none to give.
void lane(const Lanes& c) {
  for (;;) {
    const auto claimed = c.wire.claim(c.steal);
    if (!claimed) break;
    const auto [index, first] = *claimed;
    auto result = part(c, index, first);
    if (result && *result) c.wire.landed(index);
    c.wire.leave(index, result ? std::nullopt : std::optional<err::Refusal>(std::move(result).error()));
  }
  c.wire.lane_ended();
}

// The reader admission consumes: the landed prefix of the scratch file.
class Assembled {
 public:
  Assembled(Wire& wire, int fd, ledger::Duration wait, pull::FetchObserver* observer)
      : wire_(wire), fd_(fd), wait_(wait), observer_(observer) {}

  // Hands out whatever prefix is ready, up to the buffer's size, and blocks while there is none.
  // Zero means the full length was read, or an empty buffer. A failure is looked for first, so
  // after one even landed bytes are withheld.
  err::Result<std::size_t> read(std::span<std::byte> buf) {
    if (buf.empty() || position_ == wire_.length()) return 0;
    for (;;) {
      report();
      if (auto failure = wire_.failure()) return std::unexpected(std::move(*failure));
      const std::uint64_t landed = wire_.landed_bytes();
      if (position_ < landed) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(landed - position_, buf.size()));
        const ssize_t got = sys::pread_full(fd_, buf.first(n), position_);
        if (got < 0)
          return err::refusef(Code::IO_FAILED, "read scratch at {}: {}", position_, err::IoError::last().text());
        if (got == 0) return err::refusef(Code::IO_FAILED, "read scratch at {}: the file ended early", position_);
        position_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
      }
      wire_.wait_change(wait_);
    }
  }

  // Lanes only queue hops and add to a counter; the observer is called from here, with the running
  // total rather than the increase, and only when that total changed.
  void report() {
    if (!observer_) return;
    for (auto& [attempt, url, status] : wire_.take_hops()) observer_->hop(attempt, url, status);
    const std::uint64_t written = wire_.written.load();
    if (written != reported_) {
      reported_ = written;
      observer_->moved(written);
    }
  }

 private:
  Wire& wire_;
  int fd_;
  ledger::Duration wait_;
  pull::FetchObserver* observer_;
  std::uint64_t position_ = 0;
  std::uint64_t reported_ = 0;
};

}  // namespace

// ---- Wire ------------------------------------------------------------------------

Wire::Wire(std::uint64_t length, std::uint64_t part) : length_(length) {
  part = std::max<std::uint64_t>(part, 1);
  // A length of 10 with part 4 gives 0-3, 4-7 and 8-9; a length of 0 gives no segments. The wrap
  // test ends the loop when start + part would overflow.
  for (std::uint64_t start = 0; start < length; start = start + part < start ? length : start + part) {
    const std::uint64_t stop = length - start > part ? start + part : length;
    segments_.push_back(Segment{start, stop - 1, start, 0, false, false});
  }
  // Fixes how many segments claim hands out in order. Tails appended later are born with a holder
  // and must not be handed out that way.
  planned_ = segments_.size();
}

std::optional<std::pair<std::size_t, std::uint64_t>> Wire::claim(bool steal) {
  std::lock_guard lock(mutex_);
  if (failure_ || closed_) return std::nullopt;
  if (next_ < planned_) {
    Segment& s = segments_[next_];
    ++s.holders;
    return std::pair{next_++, s.cursor};
  }
  if (!steal) return std::nullopt;
  std::optional<std::size_t> best;
  std::uint64_t most = 0;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& s = segments_[i];
    // A segment some lane gave up on is not offered for stealing again.
    if (s.done || s.failed || s.cursor > s.end) continue;
    const std::uint64_t left = s.end - s.cursor + 1;
    // The segment with the most left wins, and on a tie the later one.
    if (!best || left >= most) {
      best = i;
      most = left;
    }
  }
  if (!best) return std::nullopt;
  Segment& s = segments_[*best];
  // A big enough remainder that someone holds is halved. With cursor 2000, end 2999 and a
  // threshold of at most 1000, the holder keeps 2000-2499 and the thief gets 2500-2999. The holder
  // learns of its new end from its next advance or wants.
  if (s.holders > 0 && most >= kSplitAtLeast) {
    const std::uint64_t half = most / 2;
    const Segment tail{s.cursor + half, s.end, s.cursor + half, 1, false, false};
    s.end = s.cursor + half - 1;
    // May reallocate the list and leave s dangling, so the old segment is shortened beforehand and
    // not touched afterwards.
    segments_.push_back(tail);
    return std::pair{segments_.size() - 1, tail.cursor};
  }
  // Too small to split, or held by nobody: the lane joins from the current cursor. Two lanes may
  // then write the same offsets, and whichever finishes first completes the segment.
  ++s.holders;
  return std::pair{*best, s.cursor};
}

std::optional<std::uint64_t> Wire::wants(std::size_t index) const {
  std::lock_guard lock(mutex_);
  const Segment& s = segments_[index];
  if (s.done) return std::nullopt;
  return s.end;
}

std::optional<std::uint64_t> Wire::advance(std::size_t index, std::uint64_t cursor) {
  bool done = false;
  std::optional<std::uint64_t> end;
  {
    std::lock_guard lock(mutex_);
    Segment& s = segments_[index];
    // With two lanes on one segment the slower one must not pull the front back.
    s.cursor = std::max(s.cursor, cursor);
    if (s.cursor > s.end) s.done = true;
    done = s.done;
    if (!done) end = s.end;
    recount_locked();
  }
  changed_.notify_all();
  if (done) return std::nullopt;
  return end;
}

// Call with mutex_ held, after any change to a cursor or a done flag. If 0-3 is done, 4-7 has its
// cursor at 6 and 8-9 is done, the landed prefix is 6: the gap at 6 hides the later segment.
void Wire::recount_locked() {
  // The prefix is walked over a start-ordered copy: lanes hold indices into
  // the list, so the list itself never moves. A segment's written front
  // counts too, so admission follows the lanes byte by byte.
  std::vector<const Segment*> order;
  order.reserve(segments_.size());
  for (const Segment& s : segments_) order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const Segment* a, const Segment* b) { return a->start < b->start; });
  std::uint64_t landed = 0;
  for (const Segment* s : order) {
    if (s->start != landed) break;
    if (s->done) {
      landed = s->end + 1;
      continue;
    }
    // The cap keeps a cursor that ran past a shortened end from claiming bytes of the next
    // segment.
    landed = std::max(landed, std::min(s->cursor, s->end + 1));
    break;
  }
  landed_ = landed;
}

// Counts the segment as landed to its end whatever its cursor says, so call it only once all its
// bytes are in the file.
void Wire::landed(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    segments_[index].done = true;
    recount_locked();
  }
  changed_.notify_all();
}

void Wire::leave(std::size_t index, const std::optional<err::Refusal>& failure) {
  bool woke = false;
  {
    std::lock_guard lock(mutex_);
    Segment& s = segments_[index];
    if (s.holders > 0) --s.holders;
    // One lane's failure becomes the assembly's only when no other holder is left and the segment
    // is unfinished, since a second lane may still complete it. The first refusal recorded is
    // kept.
    if (failure) {
      s.failed = true;
      if (s.holders == 0 && !s.done && !failure_) {
        failure_ = *failure;
        woke = true;
      }
    }
  }
  if (woke) changed_.notify_all();
}

void Wire::lane_ended() {
  // The last lane to stop with bytes outstanding must leave a failure behind, or the reader would
  // go on waiting for bytes nobody fetches.
  if (lanes_.fetch_sub(1) == 1) {
    std::lock_guard lock(mutex_);
    if (!failure_ && !closed_ && landed_ < length_)
      failure_ = err::Refusal{Code::TRANSFER_FAILED, fmt::format("every stream stopped with {} of {} bytes assembled",
                                                                 landed_, length_)};
  }
  changed_.notify_all();
}

void Wire::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void Wire::fail(err::Refusal refusal) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(refusal);
  }
  changed_.notify_all();
}

bool Wire::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<err::Refusal> Wire::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::uint64_t Wire::landed_bytes() const {
  std::lock_guard lock(mutex_);
  return landed_;
}

std::vector<Segment> Wire::segments() const {
  std::lock_guard lock(mutex_);
  return segments_;
}

void Wire::wait_change(ledger::Duration wait) const {
  std::unique_lock lock(mutex_);
  // There is no predicate: a change just before the wait goes unnoticed and a wake-up may be
  // spurious. Callers therefore loop and test again, and wait bounds the delay.
  changed_.wait_for(lock, wait);
}

void Wire::hop(std::uint32_t attempt, std::string url, std::uint16_t status) {
  std::lock_guard lock(hops_mutex_);
  hops_.emplace_back(attempt, std::move(url), status);
}

std::vector<std::tuple<std::uint32_t, std::string, std::uint16_t>> Wire::take_hops() {
  std::lock_guard lock(hops_mutex_);
  return std::exchange(hops_, {});
}

// ---- Assembly --------------------------------------------------------------------

err::Result<pull::Fetched> assemble(const store::Store& store, const fetch::DeliveryGrant& grant,
                                    const pull::UrlSource& source, http::Client& client, const pull::Road& road,
                                    std::uint64_t lanes, std::uint64_t part, const LaneCell& cell,
                                    pull::FetchObserver* observer) {
  const std::uint64_t length = grant.object.length;
  Scratch scratch = MV_TRY(Scratch::create(store, length));
  Wire wire(length, part);
  // Stealing is enabled only when there is a cell.
  const Lanes ctx{store, source, client, road, wire, scratch.fd(), cell != nullptr};
  const std::uint64_t first_lanes = std::min<std::uint64_t>(std::max<std::uint64_t>(lanes, 1), wire.segments().size());
  err::Result<fetch::Admitted> admitted = std::unexpected(err::Refusal{Code::TRANSFER_FAILED, "not admitted"});
  {
    std::vector<std::jthread> threads;
    auto start_lane = [&](std::vector<std::jthread>& into) {
      // Counted before the thread exists, so a lane that ends at once cannot lower the count
      // before it was raised.
      wire.lane_started();
      into.emplace_back([&ctx] { lane(ctx); });
    };
    for (std::uint64_t i = 0; i < first_lanes; ++i) start_lane(threads);
    if (cell)
      threads.emplace_back([&] {
        std::vector<std::jthread> grown;
        std::uint64_t started = first_lanes;
        // Adds lanes while the cell asks for more than were started: from 2, a value of 4 starts
        // two, and a later 3 starts none and stops none. The added lanes are joined when this
        // thread ends.
        while (!wire.closed() && !wire.failure() && wire.landed_bytes() < length) {
          const std::uint64_t want = cell->load();
          for (; want != kEnded && want > started; ++started) start_lane(grown);
          wire.wait_change(road.ledger.resolution());
        }
      });
    Assembled reader(wire, scratch.fd(), road.ledger.resolution(), observer);
    // Admission consumes the landed prefix on this thread while the lanes are still writing behind
    // it.
    admitted = grant.admit(store, reader);
    // Must come before the scope ends, where the threads are joined: after an early refusal the
    // lanes would otherwise go on fetching the rest first.
    wire.close();
    reader.report();
  }
  if (!admitted) {
    // The wire's failure is preferred, because admission's refusal may be no more than its
    // consequence.
    if (auto failure = wire.failure()) return std::unexpected(std::move(*failure));
    return std::unexpected(std::move(admitted).error());
  }
  return pull::Fetched{std::move(*admitted), std::min(length, wire.written.load())};
}

}  // namespace morvelin_core::transport::ranged
