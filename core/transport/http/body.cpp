// Response bodies: framed reads under the ledger, the pool return of a
// completely read body, and the helpers callers use on a response.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/transport/http/http.hpp"
#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::http {

namespace {

// Turns raw bytes from a connection into body bytes, and reads the waits and dates that headers
// state. Socket data enters through fill_raw, which refills one buffer that starts out holding
// whatever followed the response head; read_framed cuts that buffer by the framing, using raw_line
// for chunk lines. read_refusing adds ledger credit and drops the return ticket on a refusal, read
// also keeps the refusal, and the Response helpers loop over these. The connection leaves for the
// pool only when a length-framed body has nothing remaining and the buffer is empty, so pos_,
// filled_ and framing_.remaining must move together. The date helpers stand apart from the reader.
constexpr std::size_t kBodyBuffer = 65536;
constexpr std::size_t kLineCap = 1024;
constexpr std::size_t kDiscardStep = 4096;
constexpr std::size_t kDiscardCap = 65536;

std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Tested before the shift: if the top four bits are in use, another digit would push them out.
    // "1a" gives 1, then 16 + 10 = 26; leading zeros never trip the test.
    if (v >> 60) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = text::parse_u64(s);
  // One sign was already removed, so a plus still in front means input such as "++5" or "-+5",
  // refused whatever parse_u64 makes of it.
  if (!magnitude || s.starts_with('+')) return std::nullopt;
  if (negative) {
    // The negative side reaches one further, to 2^63. Subtracting from zero in unsigned arithmetic
    // gives that minimum its bit pattern, where negating a signed value would overflow.
    if (*magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// Days from 1970-01-01 to the first of the month (proleptic Gregorian).
std::optional<std::int64_t> days_to_month(std::int64_t y, unsigned m) {
  // The bound keeps the products below well inside 64 bits, so they need no overflow checks.
  if (y < -1'000'000'000'000 || y > 1'000'000'000'000) return std::nullopt;
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years, so yoe stays within 0 to
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Days from 1 March to the first of the month: March gives 2 / 5 = 0, April 155 / 5 = 31. For
  // January 1970, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 =
  // 0.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// filled_ is initialised from buffer_ and call_start_ from last_progress_, so the class must keep
// declaring each pair in that order.
BodyReader::BodyReader(Wire wire, std::vector<std::byte> start, Framing framing, Ledger ledger, Deadline deadline,
                       CallKind kind, err::Code failure, std::optional<ReturnTicket> ticket)
    : buffer_(std::move(start)),
      filled_(buffer_.size()),
      wire_(std::move(wire)),
      last_progress_(ledger::Clock::now()),
      call_start_(last_progress_),
      deadline_(deadline),
      framing_(framing),
      ledger_(std::move(ledger)),
      ticket_(std::move(ticket)),
      kind_(kind),
      failure_(failure) {
  // An empty body with no bytes behind it gives its connection back here, before the caller reads
  // anything.
  recycle_if_consumed();
}

BodyReader::~BodyReader() { recycle_if_consumed(); }

void BodyReader::recycle_if_consumed() {
  if (framing_.mode != Framing::Mode::Length || framing_.remaining != 0 || pos_ != filled_) return;
  // A peer that sent more than it declared loses its connection here.
  std::optional<ReturnTicket> ticket = std::exchange(ticket_, std::nullopt);
  // A moved-from reader still holds an engaged ticket, but its pool pointer is null, so its
  // destructor stops here and returns nothing twice.
  if (!ticket || !ticket->pool || !wire_.valid()) return;
  ticket->pool->put(std::move(ticket->key), std::move(wire_));
}

// Returns how many unread bytes the buffer holds, reading from the wire only when there are none;
// 0 means the stream ended. Each round waits one short step, then judges stop signals, deadline
// and silence again.
err::Result<std::size_t> BodyReader::fill_raw() {
  if (pos_ < filled_) return filled_ - pos_;
  // The initial buffer is only as large as the leftover of the head read. It grows once those
  // bytes are consumed, so no unread data is involved.
  if (buffer_.size() != kBodyBuffer) buffer_.resize(kBodyBuffer);
  pos_ = filled_ = 0;
  // Silence is counted from this call, so time the caller spends between reads is not held against
  // the peer.
  last_progress_ = ledger::Clock::now();
  const std::shared_ptr<ledger::Attempt>& attempt = ledger_.attempt();
  const bool watched = kind_ == CallKind::Object && attempt;
  for (;;) {
    MV_TRY(ledger_.check_running());
    const Duration wait = MV_TRY(step_wait(ledger_, deadline_));
    wire_.read_timeout(wait);
    const Instant t0 = ledger::Clock::now();
    if (watched) attempt->with([](ledger::AttemptData& d) { d.in_read = true; });
    auto n = wire_.read_step(buffer_, ledger_);
    if (watched) {
      const Duration spent = ledger::Clock::now() - t0;
      attempt->with([&](ledger::AttemptData& d) {
        // The sum stops at Duration::max() instead of overflowing.
        d.read_time = d.read_time > Duration::max() - spent ? Duration::max() : d.read_time + spent;
        d.in_read = false;
      });
    }
    if (n) {
      if (*n > 0 && kind_ == CallKind::Object) {
        const Instant now = ledger::Clock::now();
        ledger_.taught(now - last_progress_);
        last_progress_ = now;
      }
      filled_ = *n;
      return *n;
    }
    // A refusal met inside the read is passed on unchanged, not rewrapped with failure_.
    if (n.error().kind == WireError::Kind::Refused) return std::unexpected(*n.error().refusal);
    if (n.error().kind != WireError::Kind::WouldBlock)
      return err::refusef(failure_, "the connection failed mid-body: {}", n.error().text);
    // Record bytes that arrived without finishing a record are no silence:
    // a body that trickles in keeps moving, however its records are cut.
    if (const Instant in = wire_.last_in(); in > last_progress_) {
      if (kind_ == CallKind::Object) ledger_.taught(in - last_progress_);
      last_progress_ = in;
    }
    MV_TRY(transfer_verdict(kind_, ledger_, call_start_, "a response body"));
    const Duration silent = ledger::Clock::now() - last_progress_;
    const Duration patience = ledger_.patience();
    if (silent <= patience) continue;
    // Set before the refusal is returned, so cut() tells a silent peer from other failures.
    cut_ = true;
    wire_.shutdown();
    if (kind_ == CallKind::Object || kind_ == CallKind::Upload) {
      ledger_.count_stall();
      return err::refusef(err::Code::TRANSFER_FAILED,
                          "the stream stopped moving bytes: silent {} s against the {} s this pull's own measured "
                          "pace allows (8 times its longest gap, floored at the sampling noise)",
                          ledger::secs(silent), ledger::secs(patience));
    }
    return err::refusef(failure_, "the peer was silent {} s during a response body against the {} s this pull's "
                                  "measured pace allows",
                        ledger::secs(silent), ledger::secs(patience));
  }
}

// Takes one byte at a time and refills when the buffer runs dry, so a line may straddle two socket
// reads. A bare LF ends a line as well as CR LF does.
err::Result<std::string> BodyReader::raw_line() {
  std::string line;
  for (;;) {
    if (pos_ == filled_ && MV_TRY(fill_raw()) == 0)
      return err::refuse(failure_, "the body ended inside its chunked framing");
    const char c = static_cast<char>(buffer_[pos_++]);
    if (c == '\n') break;
    // Tested before the append: 1024 bytes ahead of the LF pass, a CR included, and one more is
    // refused.
    if (line.size() >= kLineCap) return err::refuse(failure_, "chunked framing line over 1 KiB");
    line.push_back(c);
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (err::lossy(line) != line) return err::refuse(failure_, "chunked framing line is not ASCII");
  return line;
}

// May deliver less than dst holds: a call stops at the end of the buffered bytes, of the chunk or
// of the body. An empty dst also returns 0, so callers that take 0 as the end must pass a
// non-empty span.
err::Result<std::size_t> BodyReader::read_framed(std::span<std::byte> dst) {
  if (dst.empty()) return 0;
  auto copy = [&](std::uint64_t limit) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>({dst.size(), limit, filled_ - pos_}));
    std::memcpy(dst.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  };
  switch (framing_.mode) {
    case Framing::Mode::Length: {
      if (framing_.remaining == 0) return 0;
      if (pos_ == filled_ && MV_TRY(fill_raw()) == 0)
        return err::refuse(failure_,
                           "the body ended short of its declared content-length \u2014 a short read is a refusal, "
                           "not an empty file");
      const std::size_t n = copy(framing_.remaining);
      framing_.remaining -= n;
      // The last bytes are already in dst, so the connection can leave before the caller sees
      // them.
      recycle_if_consumed();
      return n;
    }
    case Framing::Mode::UntilClose: {
      // With no declared length, the end of the stream is the end of the body, so 0 is not a
      // refusal here as it is in the other modes.
      if (pos_ == filled_ && MV_TRY(fill_raw()) == 0) return 0;
      return copy(std::numeric_limits<std::uint64_t>::max());
    }
    case Framing::Mode::Chunked: {
      if (framing_.done) return 0;
      // Nothing left in a chunk means the next bytes are a size line. Anything from a semicolon on
      // is cut off, so "1a;x=y" announces 26 bytes.
      if (framing_.remaining == 0) {
        const std::string line = MV_TRY(raw_line());
        const std::string_view size_text = text::trim(std::string_view(line).substr(0, line.find(';')));
        auto size = parse_hex(size_text);
        if (!size) return err::refusef(failure_, "chunk size {} is not hex", err::quote(size_text));
        if (*size == 0) {
          // Trailer fields are read and dropped.
          while (!MV_TRY(raw_line()).empty()) {
          }
          // Later calls then return 0 at once instead of waiting for another size line.
          framing_.done = true;
          return 0;
        }
        framing_.remaining = *size;
      }
      if (pos_ == filled_ && MV_TRY(fill_raw()) == 0) return err::refuse(failure_, "the body ended inside a chunk");
      const std::size_t n = copy(framing_.remaining);
      framing_.remaining -= n;
      // The line end after the data is consumed along with the chunk's last bytes, so the next
      // call starts exactly at a size line.
      if (framing_.remaining == 0 && !MV_TRY(raw_line()).empty())
        return err::refuse(failure_, "chunk did not end at its own CRLF");
      return n;
    }
  }
  return 0;
}

err::Result<std::size_t> BodyReader::read_refusing(std::span<std::byte> dst) {
  auto n = read_framed(dst);
  if (!n) {
    ticket_.reset();
    return n;
  }
  if (*n > 0) {
    if (kind_ == CallKind::Object) ledger_.moved(*n);
    else ledger_.advance();
  }
  return n;
}

err::Result<std::size_t> BodyReader::read(std::span<std::byte> dst) {
  auto n = read_refusing(dst);
  if (!n) refusal_ = n.error();
  return n;
}

const std::string* Response::header(std::string_view name) const { return text::first(headers, name); }

err::Result<std::string> Response::read_capped(std::size_t cap) && {
  BodyReader reader = std::move(body);
  std::string out;
  std::vector<std::byte> chunk(kBodyBuffer);
  for (;;) {
    const std::size_t n = MV_TRY(reader.read_refusing(chunk));
    if (n == 0) return out;
    // Tested before the append, so out never exceeds the cap, and a body of exactly cap bytes
    // passes. With a cap of 10 and 8 bytes held, 3 more are refused.
    if (out.size() + n > cap)
      return err::refusef(err::Code::SIZE_CAP, "response body passed the {} B cap and was cut there", cap);
    out.append(reinterpret_cast<const char*>(chunk.data()), n);
  }
}

void Response::discard() && {
  BodyReader reader = std::move(body);
  std::byte chunk[kDiscardStep];
  std::size_t total = 0;
  while (total < kDiscardCap) {
    // read_framed is used so that thrown-away bytes are not credited as payload. The minimum
    // shortens the last step so the total cannot pass the cap.
    auto n = reader.read_framed(std::span<std::byte>(chunk, std::min(kDiscardStep, kDiscardCap - total)));
    if (!n || *n == 0) break;
    total += *n;
  }
}

std::optional<std::uint64_t> stated_wait(const Headers& headers) {
  const std::string* retry = text::first(headers, "retry-after");
  if (!retry) return std::nullopt;
  if (auto n = text::parse_u64(text::trim(*retry))) return n;
  auto at = http_date(*retry);
  if (!at) return std::nullopt;
  const std::string* date = text::first(headers, "date");
  if (!date) return std::nullopt;
  auto now = http_date(*date);
  if (!now) return std::nullopt;
  // A date no later than the answer's own gives 0, which is still a stated wait, unlike nullopt.
  return *at > *now ? static_cast<std::uint64_t>(*at - *now) : 0;
}

std::optional<std::int64_t> http_date(std::string_view s) {
  const std::vector<std::string_view> tokens = text::words(s);
  // The weekday token is not compared, and words after the sixth are ignored.
  if (tokens.size() < 6 || tokens[5] != "GMT") return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (tokens[2] == kMonths[i]) month = i + 1;
  auto day = parse_i64(tokens[1]);
  auto year = parse_i64(tokens[3]);
  if (month == 0 || !day || !year) return std::nullopt;
  std::int64_t hms[3];
  std::string_view t = tokens[4];
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = t.find(':');
    // The first two parts need a colon after them and the third must have none, so "08:49" fails
    // at its second part and "08:49:37:1" at its third.
    if ((i < 2) != (colon != std::string_view::npos)) return std::nullopt;
    auto v = parse_i64(t.substr(0, colon));
    if (!v) return std::nullopt;
    hms[i] = *v;
    if (i < 2) t.remove_prefix(colon + 1);
  }
  auto days = days_to_month(*year, month);
  if (!days) return std::nullopt;
  std::int64_t r = 0, part = 0;
  // parse_i64 bounds these fields only to 64 bits, so every step is checked. "Tue, 02 Jan 2024
  // 00:01:05 GMT" gives 19723 days to the month plus 1, times 86400, plus 65, which is 1704153665.
  if (__builtin_sub_overflow(*day, 1, &part) || __builtin_add_overflow(*days, part, &r) || __builtin_mul_overflow(r, 86400, &r) ||
      __builtin_mul_overflow(hms[0], 3600, &part) || __builtin_add_overflow(r, part, &r) ||
      __builtin_mul_overflow(hms[1], 60, &part) || __builtin_add_overflow(r, part, &r) ||
      __builtin_add_overflow(r, hms[2], &r))
    return std::nullopt;
  if (r < 0) return std::nullopt;
  return r;
}

}  // namespace morvelin_core::transport::http
