/*
 * Fetches one object over HTTP, retrying within an attempt budget that concurrent callers share.
 * fetch_with_attempts claims an attempt, asks the source for a URL and passes it to open_object,
 * which walks the redirects and sorts the final status into a body, a wait, a re-authorization or
 * a refusal. A body is read through Observed while the grant admits it to the store. Each outcome
 * either returns or sets up the next turn of the loop through the last refusal and the fresh flag.
 */
#include "core/transport/objects/pull.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::pull {

namespace {

using err::Code;

// Other server errors, such as 501, are not listed and so end the object without another attempt.
bool retryable(std::uint16_t status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

}  // namespace

UrlSource fixed_url(std::string url) {
  return [url = std::move(url)](bool fresh, const Ledger&) -> err::Result<std::string> {
    if (fresh)
      return err::refuse(Code::TRANSFER_FAILED,
                         "the object store refused this URL and the caller supplied only one \u2014 re-run with a "
                         "freshly minted URL");
    // The lambda is not mutable, so this copies the string and the source can be called again.
    return url;
  };
}

http::Client& shared_client() {
  // No destructor runs at exit, so threads still running then can go on using the client.
  static http::Client* CLIENT = new http::Client;  // process-wide, never destroyed
  return *CLIENT;
}

err::Refusal named(err::Refusal refusal, std::string_view name) {
  refusal.detail = fmt::format("{}: {}", name, refusal.detail);
  return refusal;
}

std::optional<std::string> absolute_location(const policy::CheckedUrl& current, std::string_view value) {
  value = text::trim(value);
  if (value.empty()) return std::nullopt;
  if (value.find("://") != std::string_view::npos) return std::string(value);
  const std::string_view scheme = current.tls ? "https" : "http";
  // A colon in the host means an IPv6 literal, which needs brackets to keep it apart from the
  // port.
  const bool bracket = current.host.find(':') != std::string::npos;
  const std::string host = bracket ? fmt::format("[{}]", current.host) : current.host;
  const bool default_port = current.port == (current.tls ? 443 : 80);
  const std::string origin = default_port ? fmt::format("{}://{}", scheme, host)
                                          : fmt::format("{}://{}:{}", scheme, host, current.port);
  // Tested before the single slash, which would match this form too and wrongly keep the current
  // host.
  if (value.starts_with("//")) {
    if (value.size() == 2) return std::nullopt;
    return fmt::format("{}://{}", scheme, value.substr(2));
  }
  if (value.starts_with('/')) return origin + std::string(value);
  std::string_view path = current.path;
  // The query goes first because it may hold slashes: from "/a/b?x=1/2", the value "c" gives
  // "/a/c".
  path = path.substr(0, path.find('?'));
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view("/") : path.substr(0, slash + 1);
  return fmt::format("{}{}{}", origin, dir, value);
}

err::Result<Opened> open_object(http::Client& client, std::string_view url, const policy::SourcePolicy& policy,
                                const hub::CredentialProvider& credential, const http::Headers& extra,
                                const Deadline& deadline, const Ledger& ledger, const HopRecorder& hops) {
  std::string current(url);
  std::uint32_t taken = 0;
  for (;;) {
    const policy::CheckedUrl checked = MV_TRY(policy.check(current));
    // Asked for again on every hop, so the credential's headers are chosen for the host about to
    // be contacted, not for the one that redirected.
    http::Headers headers = credential.headers(checked.host);
    headers.insert(headers.end(), extra.begin(), extra.end());
    http::Response response = MV_TRY(http::request(client, checked, "GET", headers, std::nullopt, deadline, ledger,
                                                   http::CallKind::Object, Code::TRANSFER_FAILED));
    const std::uint16_t status = response.status;
    // Runs before the status is sorted, so redirects and failures are recorded as well as bodies.
    if (hops) hops(checked, status);
    if (status == 200 || status == 206) {
      if (const auto& attempt = ledger.attempt()) {
        std::string origin = fmt::format("{}://{}:{}", checked.tls ? "https" : "http", checked.host, checked.port);
        attempt->with([&](ledger::AttemptData& d) { d.origin = std::move(origin); });
      }
      return Opened{std::move(response)};
    }
    if (status >= 300 && status <= 399) {
      const std::string* location = text::first(response.headers, "location");
      if (!location) return err::refuse(Code::REDIRECT_REFUSED, "origin redirected with no Location");
      std::optional<std::string> next = absolute_location(checked, *location);
      if (!next) return err::refuse(Code::REDIRECT_REFUSED, "origin redirected with an unusable Location");
      if (policy.max_hops == 0)
        return err::refuse(Code::REDIRECT_REFUSED,
                           "a presigned GET has no business redirecting, and following one would open a URL the "
                           "predicate never saw");
      // With max_hops 2, two redirects are followed and the third finds taken at 2 and is refused.
      if (taken >= policy.max_hops)
        return err::refusef(Code::REDIRECT_REFUSED,
                            "more than {} redirect hop(s); a longer chain is a loop or an evasion", policy.max_hops);
      // Discarded only now, because location points into this response's headers; next already
      // holds its own string.
      std::move(response).discard();
      ++taken;
      current = std::move(*next);
      continue;
    }
    if (retryable(status)) {
      // The headers must be read before the response is given up.
      std::optional<std::uint64_t> stated = http::stated_wait(response.headers);
      std::move(response).discard();
      return Opened{Retry{status, stated}};
    }
    std::move(response).discard();
    if (status == 401 || status == 403) return Opened{Reauthorize{status}};
    // Returned as a value, not as an error: the caller ends on this refusal at once, whereas a
    // TRANSFER_FAILED error from the request may be tried again.
    return Opened{err::Refusal{Code::TRANSFER_FAILED, fmt::format("the object store answered {}", status)}};
  }
}

err::Result<std::size_t> Observed::read(std::span<std::byte> buf) {
  const std::uint64_t remaining = length_ - std::min(count_, length_);
  // Asks for one byte more than is due, so an overlong body shows itself. With length 10 and 8
  // counted, a large buffer asks for 3; getting all 3 is a refusal.
  const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining + 1));
  const std::size_t n = MV_TRY(body_.read(buf.first(ask)));
  // The end of the body is passed on even when it comes early; the count then stays below the
  // declared length and the completion hook is not called.
  if (n == 0) return 0;
  if (n > remaining) {
    // Kept as well as returned, so fetch_with_attempts can report this cause whatever error the
    // admission gives.
    refusal_ = err::Refusal{Code::LENGTH_MISMATCH, "object response exceeds its declared length"};
    return std::unexpected(*refusal_);
  }
  count_ += n;
  if (observer_) observer_->moved(count_);
  // Cannot run twice, since any byte after this point is refused above. A zero-length object never
  // gets here.
  if (count_ == length_ && done_) done_(count_);
  return n;
}

err::Result<Fetched> fetch_with_attempts(const store::Store& store, const fetch::DeliveryGrant& grant,
                                         const UrlSource& source, const Road& road, FetchObserver* observer,
                                         std::atomic<std::uint32_t>& attempts, bool retry, http::Client& client,
                                         const Observed::Completion& done) {
  const std::string name = "sha256:" + grant.object.sha256;
  std::optional<err::Refusal> last;
  bool fresh = false;
  std::uint16_t refused_with = 0;
  std::uint32_t stalls = 0;
  for (;;) {
    MV_TRY(road.ledger.check_running());
    std::uint32_t seen = attempts.load();
    do {
      if (seen >= kAttempts) {
        if (last) return std::unexpected(*last);
        return err::refusef(Code::TRANSFER_FAILED, "{}: the object store did not answer", name);
      }
    } while (!attempts.compare_exchange_weak(seen, seen + 1));
    const std::uint32_t number = seen + 1;
    const bool final = number >= kAttempts || !retry;
    if (const auto& attempt = road.ledger.attempt()) attempt->reset();

    auto url = source(fresh, road.ledger);
    if (!url) {
      if (fresh)
        return err::refusef(Code::TRANSFER_FAILED,
                            "{}: the object store answered {} and re-authorizing was refused \u2014 {}", name,
                            refused_with, url.error().detail);
      return std::unexpected(url.error());
    }
    // A later retry for another reason may then use a cached URL again.
    fresh = false;
    std::vector<std::pair<std::string, std::uint16_t>> answers;
    auto opened = open_object(client, *url, road.policy, road.credential, {}, road.deadline, road.ledger,
                              [&](const policy::CheckedUrl& u, std::uint16_t s) { answers.emplace_back(u.url(), s); });
    if (observer)
      for (const auto& [u, s] : answers) observer->hop(number, u, s);
    if (!opened) {
      // Checked first, so a stop is reported as the ledger's own refusal and not as a failed
      // transfer.
      MV_TRY(road.ledger.check_running());
      // Policy and redirect refusals carry other codes and end the object at once.
      if (opened.error().code == Code::TRANSFER_FAILED && !final) {
        last = named(opened.error(), name);
        continue;
      }
      return std::unexpected(named(std::move(opened).error(), name));
    }
    if (auto* r = std::get_if<Retry>(&*opened)) {
      const ledger::BusyWait busy = ledger::busy_wait(road.ledger, r->stated);
      if (!retry || (number >= kAttempts && busy.counts))
        return err::refusef(Code::TRANSFER_FAILED, "{}: the object store answered {} on every attempt", name,
                            r->status);
      // A fourth attempt that does not count takes the counter from 4 back to 3, so the loop can
      // claim number 4 again. Another racer may claim it during the pause; this call then returns
      // the refusal stored in last.
      if (!busy.counts) attempts.fetch_sub(1);
      last = err::Refusal{Code::TRANSFER_FAILED, fmt::format("{}: the object store answered {}", name, r->status)};
      MV_TRY(road.ledger.pause(busy.wait, road.deadline));
      continue;
    }
    if (auto* a = std::get_if<Reauthorize>(&*opened)) {
      if (final)
        return err::refusef(Code::TRANSFER_FAILED,
                            "{}: the object store answered {} on every attempt, re-authorizing between them", name,
                            a->status);
      fresh = true;
      refused_with = a->status;
      continue;
    }
    if (auto* refused = std::get_if<err::Refusal>(&*opened)) return std::unexpected(named(std::move(*refused), name));

    http::Response& response = std::get<http::Response>(*opened);
    Observed reader(response.body, grant.object.length, observer, done);
    auto admitted = grant.admit(store, reader);
    if (admitted) return Fetched{std::move(*admitted), reader.count()};
    // The most specific cause wins: the length check, then the body's own failure, then what
    // admission reported.
    err::Refusal effective = reader.refusal()          ? *reader.refusal()
                             : response.body.refusal() ? *response.body.refusal()
                                                       : std::move(admitted).error();
    // Counted before the retry decision, so the final message includes cuts from earlier attempts
    // and from this one.
    if (response.body.cut()) ++stalls;
    MV_TRY(road.ledger.check_running());
    // Other codes, such as LENGTH_MISMATCH, are not retried even when attempts remain.
    const bool transient = effective.code == Code::IO_FAILED || effective.code == Code::TRANSFER_FAILED;
    if (transient && !final) {
      last = named(std::move(effective), name);
      continue;
    }
    if (effective.code == Code::TRANSFER_FAILED && stalls > 0)
      return err::refusef(Code::TRANSFER_FAILED,
                          "{}: the stream stopped moving bytes {} time(s) of {} asks, each judged against the {} s "
                          "this pull's own measured pace allowed ({} times its longest gap) \u2014 this link drops "
                          "streams rather than slowing them; re-run the pull, and if it repeats the route between "
                          "this machine and the object store is the subject, not the artifact",
                          name, stalls, kAttempts, ledger::secs(road.ledger.patience()), 8);
    return std::unexpected(named(std::move(effective), name));
  }
}

}  // namespace morvelin_core::transport::pull
