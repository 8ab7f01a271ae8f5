/*
 * Reads one object over HTTP byte ranges, either as a single stream that re-asks after a break or
 * as an assembly of several lanes. fetch_ranged probes the URL with a one-byte range and picks the
 * route from the answer, while hedge goes straight to an assembly. In a Resumed reader, read draws
 * from the open body and calls ask whenever there is none, so position_ decides where the next
 * request starts. ask reports one failure at a time and read does the counting in asks_.
 */
#include "core/transport/objects/ranged.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::ranged {

namespace {

using err::Code;

std::optional<std::uint64_t> number(std::string_view s) { return text::parse_u64(text::trim(s)); }

// The first byte past the multiple of `part` above `position`, saturating.
std::uint64_t part_end(std::uint64_t position, std::uint64_t part, std::uint64_t length) {
  // With part 1,048,576 and position 1,500,000, position / part + 1 is 2, next is 2,097,152 and
  // the result is 2,097,151, the last byte to ask for. An ask that resumes inside a part therefore
  // stops at the same boundary. The length must be above zero or the subtraction wraps; read
  // returns before asking once position_ equals length_.
  std::uint64_t next;
  if (__builtin_mul_overflow(position / part + 1, part, &next)) next = std::numeric_limits<std::uint64_t>::max();
  return std::min(length, next) - 1;
}

}  // namespace

std::optional<ContentRange> content_range(const std::string* value) {
  if (!value) return std::nullopt;
  std::string_view v = text::trim(*value);
  if (!v.starts_with("bytes")) return std::nullopt;
  v.remove_prefix(5);
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view left = v.substr(0, slash);
  const std::size_t dash = left.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(left.substr(0, dash));
  const auto last = number(left.substr(dash + 1));
  const auto total = number(v.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string written(const std::optional<ContentRange>& parsed) {
  if (!parsed) return "None";
  const auto& [first, last, total] = *parsed;
  return fmt::format("Some(({}, {}, {}))", first, last, total);
}

// ---- Resumed -------------------------------------------------------------------

Resumed::Resumed(http::Client& client, std::string url, const pull::Road& road, std::uint64_t length,
                 std::uint64_t part, pull::FetchObserver* observer)
    : client_(client),
      url_(std::move(url)),
      road_(road),
      length_(length),
      part_(std::max<std::uint64_t>(part, 1)),
      observer_(observer) {}

std::unexpected<err::Refusal> Resumed::record(err::Refusal refusal) {
  // A copy stays behind in failure_ because the admission that drives read may return a refusal of
  // its own; fetch_ranged prefers this one.
  failure_ = refusal;
  return std::unexpected(std::move(refusal));
}

std::optional<err::Refusal> Resumed::ask() {
  end_ = part_end(position_, part_, length_);
  const std::string range = fmt::format("bytes={}-{}", position_, end_);
  for (;;) {
    std::vector<std::pair<std::string, std::uint16_t>> hops;
    auto opened = pull::open_object(client_, url_, road_.policy, road_.credential, {{"range", range}},
                                    road_.deadline, road_.ledger,
                                    [&](const policy::CheckedUrl& u, std::uint16_t s) { hops.emplace_back(u.url(), s); });
    if (observer_)
      for (const auto& [u, s] : hops) observer_->hop(asks_ + 1, u, s);
    if (!opened) return std::move(opened).error();
    if (auto* response = std::get_if<http::Response>(&*opened)) {
      if (response->status == 206) {
        const auto parsed = content_range(response->header("content-range"));
        // The answer must start at the byte still missing and state the expected total, or bytes
        // would land at the wrong offset. Its last byte is not compared: read caps what it takes
        // at end_ and treats an early end as a failed ask.
        if (parsed && std::get<0>(*parsed) == position_ && std::get<2>(*parsed) == length_) {
          body_.emplace(std::move(*response));
          return std::nullopt;
        }
        std::move(*response).discard();
        return err::Refusal{Code::TRANSFER_FAILED,
                            fmt::format("asked for {} of {} B and the origin answered Content-Range {}", range,
                                        length_, written(parsed))};
      }
      // A response other than 206 is taken as the object from byte 0, so it is usable only when
      // this range was the whole object, such as 0-99 of 100 bytes.
      if (position_ == 0 && end_ + 1 == length_) {
        body_.emplace(std::move(*response));
        return std::nullopt;
      }
      std::move(*response).discard();
      return err::Refusal{Code::TRANSFER_FAILED,
                          fmt::format("asked for {} and the origin answered 200 \u2014 it stopped honouring ranges "
                                      "mid-object, which no re-ask can fix",
                                      range)};
    }
    if (auto* retry = std::get_if<pull::Retry>(&*opened)) {
      const ledger::BusyWait busy = ledger::busy_wait(road_.ledger, retry->stated);
      // The last counted ask ends the read at once: no ask follows it.
      if (!busy.counts || asks_ < kMostAsks - 1) {
        if (auto paused = road_.ledger.pause(busy.wait, road_.deadline); !paused) return paused.error();
      }
      if (!busy.counts) continue;
      return err::Refusal{Code::TRANSFER_FAILED, fmt::format("the origin answered {} to {}", retry->status, range)};
    }
    if (auto* again = std::get_if<pull::Reauthorize>(&*opened))
      return err::Refusal{Code::TRANSFER_FAILED, fmt::format("the origin answered {} to {}", again->status, range)};
    return std::get<err::Refusal>(std::move(*opened));
  }
}

err::Result<std::size_t> Resumed::read(std::span<std::byte> buf) {
  if (buf.empty() || position_ == length_) return 0;
  for (;;) {
    if (!body_) {
      if (auto failed = ask()) {
        // When check_running refuses, its refusal replaces the ask's own and no further ask is
        // made.
        if (auto running = road_.ledger.check_running(); !running) return record(running.error());
        if (++asks_ >= kMostAsks) return record(std::move(*failed));
        continue;
      }
    }
    // At most the rest of the open range is read, so position_ can pass end_ by exactly one, which
    // is the sign that the part is finished.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - position_ + 1, buf.size()));
    auto n = body_->body.read_refusing(buf.first(want));
    // A zero from the body at this point is not the object's end. It becomes a refusal below and
    // the rest is asked for again from position_, since returning zero would tell the caller that
    // the object is complete.
    if (n && *n > 0) {
      position_ += *n;
      asks_ = 0;
      if (position_ > end_) body_.reset();
      if (observer_) observer_->moved(position_);
      return *n;
    }
    err::Refusal failed =
        n ? err::Refusal{Code::TRANSFER_FAILED,
                         fmt::format("the origin closed {} B short of the range it promised, on every one of {} asks",
                                     end_ - position_ + 1, kMostAsks)}
          : std::move(n).error();
    body_.reset();
    if (auto running = road_.ledger.check_running(); !running) return record(running.error());
    if (++asks_ >= kMostAsks) return record(std::move(failed));
  }
}

// ---- Entries ---------------------------------------------------------------------

err::Result<pull::Fetched> fetch_ranged(const store::Store& store, const fetch::DeliveryGrant& grant,
                                        std::string_view url, const pull::Road& road, std::uint64_t lanes,
                                        std::uint64_t part, pull::FetchObserver* observer) {
  part = std::min(std::max(part, kSmallestPart), kLargestPart);
  lanes = std::min(lanes, kMostLanes);
  const std::uint64_t length = grant.object.length;
  std::atomic<std::uint32_t> attempts{0};
  const pull::UrlSource source = pull::fixed_url(std::string(url));
  auto whole = [&] {
    return pull::fetch_with_attempts(store, grant, source, road, observer, attempts, true, pull::shared_client());
  };
  // With the smallest part, 1,048,576, an object of 2,097,151 bytes is fetched whole (half is
  // 1,048,575) and one of 2,097,152 is probed.
  if (grant.target == fetch::Target::Manifest || lanes == 0 || length / 2 < part) return whole();

  auto probe = MV_TRY(pull::open_object(pull::shared_client(), url, road.policy, road.credential,
                                        {{"range", "bytes=0-0"}}, road.deadline, road.ledger, {}));
  std::optional<ContentRange> parsed;
  bool ranges = false;
  if (auto* response = std::get_if<http::Response>(&probe)) {
    if (response->status == 206) {
      parsed = content_range(response->header("content-range"));
      // Only a 206 for exactly byte 0 of a non-empty object counts as proof that ranges work.
      // Another status, a retry answer or a malformed header leaves ranges false and leads to the
      // whole fetch.
      ranges = parsed && std::get<0>(*parsed) == 0 && std::get<1>(*parsed) == 0 && std::get<2>(*parsed) != 0;
    }
    std::move(*response).discard();
  }
  if (!ranges) return whole();
  if (std::get<2>(*parsed) != length)
    return err::refusef(Code::LENGTH_MISMATCH,
                        "sha256:{}: the plan declares {} B and the origin's Content-Range says {} B \u2014 the two "
                        "halves of an identity may not disagree",
                        grant.object.sha256, length, std::get<2>(*parsed));
  if (lanes == 1) {
    Resumed reader(pull::shared_client(), std::string(url), road, length, part, observer);
    auto admitted = grant.admit(store, reader);
    if (!admitted) return std::unexpected(reader.failure() ? *reader.failure() : std::move(admitted).error());
    return pull::Fetched{std::move(*admitted), reader.position()};
  }
  return assemble(store, grant, source, pull::shared_client(), road, lanes, part, nullptr, observer);
}

err::Result<pull::Fetched> hedge(const store::Store& store, const fetch::DeliveryGrant& grant,
                                 const pull::UrlSource& source, const pull::Road& road, const LaneCell& cell) {
  const std::uint64_t lanes = std::max<std::uint64_t>(cell->load(), 1);
  const std::uint64_t length = grant.object.length;
  std::uint64_t quarter_lanes;
  if (__builtin_mul_overflow(lanes, 4u, &quarter_lanes)) quarter_lanes = std::numeric_limits<std::uint64_t>::max();
  // Rounds up so that four parts per lane cover the object: 100 MiB with 2 lanes is 104,857,600 /
  // 8 = 13,107,200 bytes a part. For 10 MiB and 4 lanes the quotient, 655,360, is raised to
  // 1,048,576. The size stays fixed even if the cell rises later.
  const std::uint64_t part = std::max(length / quarter_lanes + (length % quarter_lanes != 0), kSmallestPart);
  http::Client client;
  return assemble(store, grant, source, client, road, lanes, part, cell, nullptr);
}

}  // namespace morvelin_core::transport::ranged
