/*
 * Uploads one object from the local store to a granted URL with a conditional PUT.
 * `UploadGrant::parse` turns the grant text into a destination and its signed headers;
 * `push_object` then proves the object's bytes, merges the headers and sends until it gets a final
 * answer or runs out of attempts. A 412 is a success that reports the object as already held. All
 * pushes in the process share one HTTP client.
 */
#include "core/transport/hub/push.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/values/sha256.hpp"
#include "core/format/manifest.hpp"
#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::push {

namespace {

using err::Code;

constexpr std::size_t kDiscardCap = 65536;
constexpr int kAttempts = 4;
// Multiplied by the ledger's resolution to give the write bound of a PUT.
constexpr std::int64_t kWriteBoundFactor = 6;

// Names only the exchange writes: they decide where the request goes and
// where its body ends, so a grant that set them could reshape the request.
constexpr std::array<std::string_view, 6> kExchangeOwned = {"host", "content-length", "transfer-encoding",
                                                           "connection", "te", "upgrade"};

// Accepts the characters of an HTTP token except upper-case letters, so "content-type" passes and
// "Content-Type" does not. Space and colon are refused as well.
bool canonical_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// A carriage return or line feed would end the header line early and let the value add lines of
// its own.
bool clean_value(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Returns the bytes unproven; `push_object` hashes them against the digest.
err::Result<std::string> read_manifest_bytes(const store::Store& store, std::string_view digest) {
  // From the store's root with no link followed, as every manifest read;
  // non-blocking, so a FIFO in its place is refused, never waited on.
  sys::Fd file = sys::open_below(store.root(), store::manifest_path(std::filesystem::path(), digest).c_str(),
                                 O_RDONLY | O_NOCTTY | O_NONBLOCK);
  const int fd = file.get();
  if (fd < 0)
    return err::refusef(Code::OBJECT_ABSENT, "manifest sha256:{}: {}", digest, err::IoError::last().text());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err::refusef(Code::OBJECT_ABSENT, "manifest sha256:{}: {}", digest, err::IoError::last().text());
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// The first non-blank line is the destination, which is only stored here; `push_object` puts it to
// the policy before each PUT. Blank lines are skipped anywhere, and both LF and CRLF endings are
// accepted.
err::Result<UploadGrant> UploadGrant::parse(std::string_view text) {
  if (text.size() > kByteCap)
    return err::refusef(Code::SIZE_CAP, "{} bytes is not an upload grant \u2014 one is a URL and a few headers",
                        text.size());
  UploadGrant grant;
  bool have_url = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (!have_url) {
      grant.url = std::string(line);
      have_url = true;
      continue;
    }
    // Splits at the first colon, so a value may contain more of them: "x-a: b:c" gives the name
    // x-a and the value b:c.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return err::refusef(Code::SOURCE_NOT_ALLOWED, "upload grant line {} is not `name: value`", err::quote(line));
    const std::string_view name = text::trim(line.substr(0, colon));
    const std::string_view value = text::trim(line.substr(colon + 1));
    if (!canonical_name(name) || !clean_value(value))
      return err::refusef(Code::SOURCE_NOT_ALLOWED,
                          "upload grant header {} is not one canonical lowercase name with a value \u2014 send the "
                          "grant's headers exactly as its signature spells them",
                          err::quote(name));
    // Exact comparison is enough, because names with upper-case letters have already been refused.
    for (const auto& [seen, v] : grant.headers)
      if (seen == name)
        return err::refusef(Code::SOURCE_NOT_ALLOWED, "upload grant repeats the signed header {}", err::quote(name));
    for (std::string_view owned : kExchangeOwned)
      if (name == owned)
        return err::refusef(Code::SOURCE_NOT_ALLOWED,
                            "upload grant header {} would set the request's framing or hop, which only the exchange "
                            "writes",
                            err::quote(name));
    grant.headers.emplace_back(std::string(name), std::string(value));
  }
  if (!have_url)
    return err::refuse(Code::SOURCE_NOT_ALLOWED,
                       "an upload grant is a destination on the first line, then one `name: value` per signed header");
  return grant;
}

http::Client& shared_client() {
  // C++ runs this initialiser once even when several threads arrive together.
  static http::Client* CLIENT = new http::Client;  // process-wide, never destroyed
  return *CLIENT;
}

err::Result<Pushed> push_object(const store::Store& store, std::string_view digest, bool manifest,
                                const UploadGrant& grant, const policy::SourcePolicy& policy,
                                const hub::CredentialProvider& credentials, std::string_view content_type,
                                const ledger::Deadline& deadline, const ledger::Ledger& ledger) {
  // The object is read and proven once, before any connection.
  std::string document;
  store::VerifiedFile blob;
  // Only borrows its content: a view of `document` or the descriptor held by `blob`. Both are
  // declared outside the loop so that they outlive every attempt.
  http::Body body;
  std::uint64_t length = 0;
  if (manifest) {
    document = MV_TRY(read_manifest_bytes(store, digest));
    const std::string hex = sha256::hex_digest(document);
    if (hex != digest) return err::refusef(Code::OBJECT_CORRUPT, "manifest sha256:{} re-hashes to {}", digest, hex);
    // The parsed result is dropped; the call is here to refuse a document that hashes correctly
    // but is not a manifest.
    MV_TRY(manifest::Manifest::parse(document));
    length = document.size();
    body = http::BytesBody{std::as_bytes(std::span<const char>(document))};
  } else {
    blob = MV_TRY(store.open_verified_reporting(digest));
    length = blob.length;
    body = http::FileBody{blob.file.get(), blob.length};
  }
  const Pushed done{ids::ObjectRef{std::string(digest), length}, length, 0, false};

  ledger::Duration::rep bound;
  // An overflowing product becomes the longest duration instead of a wrapped, possibly negative
  // one.
  const ledger::Duration write_bound = __builtin_mul_overflow(ledger.resolution().count(), kWriteBoundFactor, &bound)
                                           ? ledger::Duration::max()
                                           : ledger::Duration(bound);
  // `attempt` is the retry budget and can be given back, while `sent` counts every PUT and only
  // grows. The 412 case needs the second.
  int attempt = 0;
  int sent = 0;
  for (;;) {
    ++attempt;
    const policy::CheckedUrl checked = MV_TRY(policy.check(grant.url));
    http::Headers headers{{"content-type", content_type.empty() ? "application/octet-stream" : std::string(content_type)},
                          {"if-none-match", "*"}};
    for (auto& h : credentials.headers(checked.host)) headers.push_back(std::move(h));
    // Applied last, so the grant wins over the defaults and the credential. A signed content-type
    // replaces the one set above instead of being sent beside it.
    for (const auto& [name, value] : grant.headers) {
      auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return text::iequals(h.first, name); });
      if (it != headers.end()) it->second = value;
      else headers.emplace_back(name, value);
    }
    ++sent;
    auto response = http::send(shared_client(), checked, "PUT", headers, body, nullptr, deadline, ledger,
                               http::CallKind::Upload, write_bound, Code::TRANSFER_FAILED);
    if (!response) {
      // Only TRANSFER_FAILED is tried again, without a pause; the fourth such failure is returned
      // as it is.
      if (response.error().code == Code::TRANSFER_FAILED && attempt < kAttempts) continue;
      return std::unexpected(response.error());
    }
    const std::uint16_t status = response->status;
    // A redirect is never followed. An absolute location is still put to the policy, so a policy
    // refusal is reported in preference to REDIRECT_REFUSED.
    if (status >= 300 && status <= 399) {
      const std::string* location = response->header("location");
      if (location && location->find("://") != std::string::npos) MV_TRY(policy.check(*location));
      return err::refusef(Code::REDIRECT_REFUSED, "HTTP {} tried to replace the exact granted URL", status);
    }
    // Must be read before the next line moves the response away.
    const std::optional<std::uint64_t> stated = http::stated_wait(response->headers);
    MV_TRY(std::move(*response).read_capped(kDiscardCap));
    switch (status) {
      case 408: case 425: case 429: case 500: case 502: case 503: case 504: {
        const ledger::BusyWait busy = ledger::busy_wait(ledger, stated);
        // A busy answer that does not count gives its attempt back: attempt 2 drops to 1 and the
        // next PUT is number 2 again. Such waits are then ended by `ledger.pause` refusing, not by
        // kAttempts.
        if (!busy.counts) {
          --attempt;
        } else if (attempt >= kAttempts) {
          return err::refusef(Code::TRANSFER_FAILED, "the object store answered HTTP {} to every PUT", status);
        }
        MV_TRY(ledger.pause(busy.wait, deadline));
        continue;
      }
      // With "if-none-match: *" this status means that an object already exists at the
      // destination. After a second PUT it may be one that an earlier attempt stored before
      // failing, so the full length is then reported as transferred.
      case 412: {
        Pushed held = done;
        held.held = true;
        held.http_status = 412;
        // Only a first PUT proves the bytes were there before this push.
        held.transferred = sent == 1 ? 0 : length;
        return held;
      }
      default:
        break;
    }
    if (status >= 200 && status <= 299) {
      Pushed ok = done;
      ok.http_status = status;
      return ok;
    }
    // Any other status, such as 403, is final on its first appearance.
    return err::refusef(Code::TRANSFER_FAILED, "the object store answered HTTP {} to the PUT", status);
  }
}

}  // namespace morvelin_core::transport::push
