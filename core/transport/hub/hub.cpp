/*
 * Exchanges canonical JSON documents with the hub over POST and turns the answers into checked
 * structures: a closure of object references, or a list of presigned URLs. A request body goes out
 * through `call`, the answer is converted from outside JSON by `read_json::value`, and the page
 * and presign parsers then read it field by field without touching the network. `closure_all`
 * repeats `closure`, using the last digest it holds as cursor, until a page says it is complete.
 * Retrying happens only inside `call`; the routines keep no state between calls.
 */
#include "core/transport/hub/hub.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/transport/http/text.hpp"

namespace morvelin_core::transport::hub {

namespace {

constexpr std::size_t kAnswerCap = 64u << 20;
// An error answer larger than this is not parsed and so counts as having no envelope, which makes
// it retryable whatever its status.
constexpr std::size_t kEnvelopeCap = 65536;
constexpr int kAsks = 4;
// Counted in object rows, not bytes. It is tested before another page is asked for, so a last page
// that completes the closure may take the total past it.
constexpr std::size_t kGatherCap = 65536;

using err::Code;

// The first match wins. The pointer refers into the caller's value, which must outlive it.
// `read_json::value` drops nulls, so in a hub answer a null field looks the same as an absent one.
const canon::Value* member(std::span<const canon::Member> members, std::string_view key) {
  for (const canon::Member& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

err::Result<const canon::Value*> required(std::span<const canon::Member> members, std::string_view what,
                                          std::string_view key) {
  if (const canon::Value* v = member(members, key)) return v;
  return err::refusef(Code::HUB_REFUSED, "the {} response carries no {} field; update Kestrovin", what,
                      err::quote(key));
}

std::optional<std::uint64_t> non_negative(const canon::Value* v) {
  if (!v || !v->if_int() || *v->if_int() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*v->if_int());
}

struct Envelope {
  std::string code;
  std::string message;
  std::string remedy;
};

// An answer counts as the hub's own only when `error` is an object whose `code` is a non-empty
// string. A missing or non-string message or remedy becomes an empty string, which `call` tests
// for.
std::optional<Envelope> envelope_of(const canon::Value& top) {
  const auto* members = top.if_obj();
  if (!members) return std::nullopt;
  const canon::Value* error = member(*members, "error");
  if (!error || !error->if_obj()) return std::nullopt;
  auto text = [&](std::string_view key) {
    const canon::Value* v = member(*error->if_obj(), key);
    return v && v->if_str() ? *v->if_str() : std::string();
  };
  Envelope e{text("code"), text("message"), text("remedy")};
  if (e.code.empty()) return std::nullopt;
  return e;
}

std::optional<canon::Value> parse_answer(std::string_view bytes, std::size_t cap) {
  auto json = jcs::parse(bytes, cap);
  if (!json) return std::nullopt;
  return read_json::value(*json);
}

bool retryable(std::uint16_t status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

// One ask's outcome when it is to be asked again, after `wait`.
struct Retry {
  err::Refusal refusal;
  ledger::Duration wait;
};

std::string without_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

// An empty host list matches nothing. Because the result is a copy, `call` can move the pairs out
// of it on each ask without emptying the provider.
http::Headers ScopedHeaders::headers(std::string_view host) const {
  for (const std::string& h : hosts_)
    if (text::iequals(h, host)) return headers_;
  return {};
}

// The word count and the first word, compared case-sensitively, decide the form: "bearer abc" is
// accepted, while "Bearer abc", "bearer" and "bearer a b" fall through to the refusal.
err::Result<ScopedHeaders> credential_from_spec(std::string_view spec, std::vector<std::string> hosts) {
  const std::vector<std::string_view> words = text::words(spec);
  if (words.empty()) return ScopedHeaders(std::move(hosts), {});
  if (words.size() == 3 && words[0] == "worker")
    return ScopedHeaders(std::move(hosts), {{"x-vask-worker-id", std::string(words[1])},
                                            {"x-vask-worker-token", std::string(words[2])}});
  if (words.size() == 2 && words[0] == "bearer")
    return ScopedHeaders(std::move(hosts), {{"authorization", "Bearer " + std::string(words[1])}});
  return err::refuse(Code::CREDENTIAL_REQUIRED,
                     "a credential is `bearer <token>`, `worker <id> <token>` or empty \u2014 one scoped value, "
                     "passed explicitly");
}

namespace read_json {

// Recursive: arrays and objects convert their items through this same function and leave out those
// that give nullopt. [1, null, 2.5, 3] becomes [1, 3], so array positions can shift.
std::optional<canon::Value> value(const jcs::Json& json) {
  switch (json.kind()) {
    case jcs::Json::Kind::Null:
      return std::nullopt;
    case jcs::Json::Kind::Boolean:
      return canon::Value::boolean(*json.as_bool());
    case jcs::Json::Kind::Number: {
      const double x = *json.as_number();
      // NaN differs from itself, so it leaves here too; infinities pass and are saturated below.
      if (x != std::trunc(x)) return std::nullopt;
      // As a double the literal rounds to 2^63, one past the largest int64. Values from there up
      // must be caught before the cast, which would be undefined for them; the next double below,
      // 2^63 - 1024, fits.
      if (x >= 9223372036854775807.0) return canon::Value::integer(std::numeric_limits<std::int64_t>::max());
      if (x <= -9223372036854775808.0) return canon::Value::integer(std::numeric_limits<std::int64_t>::min());
      return canon::Value::integer(static_cast<std::int64_t>(x));
    }
    case jcs::Json::Kind::String:
      return canon::Value::str(*json.as_string());
    case jcs::Json::Kind::Array: {
      canon::Value::Arr items;
      for (const jcs::Json& item : *json.as_array())
        if (auto v = value(item)) items.push_back(std::move(*v));
      return canon::Value::arr(std::move(items));
    }
    case jcs::Json::Kind::Object: {
      canon::Value::Obj members;
      for (const auto& [key, item] : *json.as_object())
        if (auto v = value(item)) members.push_back(canon::Member{key, std::move(*v)});
      return canon::Value::from_members(std::move(members));
    }
  }
  return std::nullopt;
}

}  // namespace read_json

// Each ask runs the lambda below, which either yields a value or sets `failed`: a plain refusal
// ends the call, a Retry leads to a pause and another ask. With kAsks = 4 there are at most three
// pauses. `body` is sent again on each ask, so the caller must keep it alive throughout.
err::Result<canon::Value> call(http::Client& client, std::string_view base, std::string_view path,
                               std::string_view body, const CredentialProvider& credentials,
                               const policy::SourcePolicy& policy, const ledger::Deadline& deadline,
                               const ledger::Ledger& ledger) {
  const std::string url = without_trailing_slashes(base) + std::string(path);
  // Sorts a failed exchange by its code: only HUB_UNREACHABLE is worth another ask, and any other
  // refusal is passed on unchanged and becomes final.
  auto transport = [&](const err::Refusal& r) -> std::variant<err::Refusal, Retry> {
    if (r.code != Code::HUB_UNREACHABLE) return r;
    return Retry{err::Refusal{Code::HUB_UNREACHABLE,
                              fmt::format("the hub at {} did not answer {} \u2014 {}; artifacts already in the local "
                                          "store are usable offline",
                                          base, path, r.detail)},
                 ledger.patience()};
  };
  for (int ask = 1;; ++ask) {
    // Checked afresh on each ask, and a refusal leaves the loop at once. The credential lookup
    // below uses the checked host, not text cut from `base`.
    const policy::CheckedUrl checked = MV_TRY(policy.check(url));
    http::Headers headers{{"content-type", "application/json"}};
    for (auto& h : credentials.headers(checked.host)) headers.push_back(std::move(h));
    // Each path in the lambda that returns nullopt assigns this first, so the empty refusal is
    // never reported.
    std::variant<err::Refusal, Retry> failed = err::Refusal{};
    auto answer = [&]() -> std::optional<canon::Value> {
      auto response = http::request(client, checked, "POST", headers, std::as_bytes(std::span(body)), deadline,
                                    ledger, http::CallKind::Hub, Code::HUB_UNREACHABLE);
      if (!response) {
        failed = transport(response.error());
        return std::nullopt;
      }
      const std::uint16_t status = response->status;
      // The body can still fail after the status has arrived, so its error is sorted like that of
      // a failed request. `status` is copied beforehand because the response is moved from here.
      auto bytes = std::move(*response).read_capped(kAnswerCap);
      if (!bytes) {
        failed = transport(bytes.error());
        return std::nullopt;
      }
      if (status >= 200 && status <= 299) {
        auto json = jcs::parse(*bytes, kAnswerCap);
        if (!json) {
          failed = err::Refusal{Code::HUB_REFUSED, fmt::format("the hub's {} answer is not readable JSON: {}", path,
                                                               json.error().text())};
          return std::nullopt;
        }
        // A top-level null or fraction converts to nothing and is replaced by an empty object, so
        // the parsers then refuse it for a named missing field.
        return read_json::value(*json).value_or(canon::Value::obj({}));
      }
      const std::optional<canon::Value> top =
          bytes->size() <= kEnvelopeCap ? parse_answer(*bytes, kEnvelopeCap) : std::nullopt;
      const std::optional<Envelope> env = top ? envelope_of(*top) : std::nullopt;
      // Without an envelope the status is not interpreted: a bare 404 is asked again and never
      // becomes REF_NOT_FOUND.
      if (!env) {
        failed = Retry{err::Refusal{Code::HUB_UNREACHABLE,
                                    fmt::format("{}{} answered HTTP {} with no hub envelope, so the hub did not write "
                                                "it; artifacts already in the local store are usable offline",
                                                base, path, status)},
                       ledger.patience()};
        return std::nullopt;
      }
      std::string text = env->code + ": " +
                         (env->message.empty() ? fmt::format("the hub answered HTTP {} to {}", status, path)
                                               : env->message);
      Code code = Code::HUB_REFUSED;
      if (status == 401 || status == 403) {
        code = Code::CREDENTIAL_REQUIRED;
        if (env->remedy.empty()) text += " \u2014 supply the credential and re-run; never a prompt";
      } else if (status == 404) {
        code = Code::REF_NOT_FOUND;
      }
      if (!env->remedy.empty()) text += " \u2014 " + env->remedy;
      err::Refusal refusal{code, std::move(text)};
      // The code chosen above matters only for final answers. A retryable one passes on just its
      // text, which goes into the HUB_UNREACHABLE message after the last ask.
      if (!retryable(status)) {
        failed = std::move(refusal);
        return std::nullopt;
      }
      // The hub's own clock difference; the local clock is never consulted.
      // The hub knows when it will be ready, so its stated wait is kept
      // whole: only the caller's deadline (in the pause) cuts it short.
      const auto* members = top->if_obj();
      const auto retry_at = non_negative(member(*members, "retry_after_unix"));
      const auto server_at = non_negative(member(*members, "server_time_unix"));
      std::optional<std::uint64_t> stated;
      // For example, retry_after_unix 1030 and server_time_unix 1000 state a wait of 30. Equal or
      // reversed times leave `stated` empty, which also keeps the unsigned subtraction from
      // wrapping.
      if (retry_at && server_at && *retry_at > *server_at) stated = *retry_at - *server_at;
      failed = Retry{std::move(refusal), ledger::busy_wait(ledger, stated).wait};
      return std::nullopt;
    }();
    if (answer) return std::move(*answer);
    if (auto* final_refusal = std::get_if<err::Refusal>(&failed)) return std::unexpected(std::move(*final_refusal));
    Retry& retry = std::get<Retry>(failed);
    // Tested before the pause, so the fourth failure returns at once.
    if (ask == kAsks)
      return err::refusef(Code::HUB_UNREACHABLE, "{} \u2014 on all {} asks", retry.refusal.detail, kAsks);
    MV_TRY(ledger.pause(retry.wait, deadline));
  }
}

// Both fields must be present before either is decoded, so a row with a malformed digest and no
// length is refused for the length.
err::Result<ids::ObjectRef> object_row(std::string_view ctx, const canon::Value& value) {
  const auto members = MV_TRY(canon::as_obj(ctx, "row", value));
  const canon::Value* sha = member(members, "sha256");
  if (!sha) return err::refusef(Code::HUB_REFUSED, "{}: row carries no sha256", ctx);
  const canon::Value* length = member(members, "length");
  if (!length) return err::refusef(Code::HUB_REFUSED, "{}: row carries no length", ctx);
  const std::string_view hex = MV_TRY(canon::as_str(ctx, "sha256", *sha));
  ids::ObjectRef ref;
  ref.sha256 = MV_TRY(ids::hex64(ctx, hex));
  ref.length = MV_TRY(canon::as_uint(ctx, "length", *length));
  return ref;
}

// After the sort, equal digests are neighbours, so one pass over adjacent pairs is enough. (a,5),
// (b,7), (a,5) becomes (a,5), (b,7), while (a,5), (a,6) is refused.
err::Result<std::vector<ids::ObjectRef>> sorted_unique(std::vector<ids::ObjectRef> rows) {
  // Equal keys are equal rows, so an unstable sort gives the same order.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].sha256 == rows[i - 1].sha256)
      return err::refusef(Code::HUB_REFUSED, "closure names sha256:{} at {} B and at {} B", rows[i].sha256,
                          rows[i - 1].length, rows[i].length);
  return rows;
}

// Stops at the first field that is absent or of the wrong type. Strings are copied out, so the
// Closure does not depend on `answer` afterwards.
err::Result<Closure> closure_page(const canon::Value& answer) {
  const auto members = MV_TRY(canon::as_obj("closure", "response", answer));
  auto field = [&](std::string_view key) { return required(members, "closure", key); };
  Closure c;
  c.manifest = MV_TRY(object_row("closure.manifest", *MV_TRY(field("manifest"))));
  const auto rows = MV_TRY(canon::as_arr("closure", "objects", *MV_TRY(field("objects"))));
  for (const canon::Value& row : rows) {
    ids::ObjectRef ref = MV_TRY(object_row("closure.objects", row));
    if (ref.sha256 != c.manifest.sha256) c.objects.push_back(std::move(ref));
  }
  // The order matters beyond this page: `closure_all` takes the last element as the page's
  // greatest digest and asks for the next page from it.
  c.objects = MV_TRY(sorted_unique(std::move(c.objects)));
  c.scope = std::string(MV_TRY(canon::as_str("closure", "scope", *MV_TRY(field("scope")))));
  if (c.scope != "runtime")
    return err::refusef(Code::HUB_REFUSED, "closure scope {} is not one this build proves; runtime only",
                        err::quote(c.scope));
  const canon::Value* complete = MV_TRY(field("complete"));
  if (!complete->if_bool())
    return err::refusef(Code::HUB_REFUSED, "closure.complete is {}, not a boolean", err::quote(canon::write(*complete)));
  c.complete = *complete->if_bool();
  c.presign_max_digests = MV_TRY(canon::as_uint("closure", "presign_max_digests", *MV_TRY(field("presign_max_digests"))));
  if (c.presign_max_digests == 0)
    return err::refuse(Code::HUB_REFUSED, "the hub declared presign_max_digests = 0, which authorizes no ask at all");
  c.model = std::string(MV_TRY(canon::as_str("closure", "model", *MV_TRY(field("model")))));
  c.release = std::string(MV_TRY(canon::as_str("closure", "release", *MV_TRY(field("release")))));
  c.lane = std::string(MV_TRY(canon::as_str("closure", "lane", *MV_TRY(field("lane")))));
  return c;
}

err::Result<Closure> closure(http::Client& client, std::string_view base, std::string_view reference,
                             std::string_view lane, std::optional<std::string_view> after,
                             const CredentialProvider& credentials, const policy::SourcePolicy& policy,
                             const ledger::Deadline& deadline, const ledger::Ledger& ledger) {
  std::vector<canon::Pair> pairs;
  if (after && !after->empty()) pairs.push_back({"after", canon::Value::str(*after)});
  pairs.push_back({"lane", canon::Value::str(lane)});
  pairs.push_back({"ref", canon::Value::str(reference)});
  const std::string body = canon::write(canon::Value::obj(std::move(pairs)));
  const canon::Value answer = MV_TRY(call(client, base, kClosurePath, body, credentials, policy, deadline, ledger));
  return closure_page(answer);
}

// The first page supplies the identity and the other fields of the result; later pages add only
// objects. The loop ends because each incomplete page must finish on a greater digest than the
// cursor, and the gathered total is capped.
err::Result<Closure> closure_all(http::Client& client, std::string_view base, std::string_view reference,
                                 std::string_view lane, const CredentialProvider& credentials,
                                 const policy::SourcePolicy& policy, const ledger::Deadline& deadline,
                                 const ledger::Ledger& ledger) {
  Closure first = MV_TRY(closure(client, base, reference, lane, std::nullopt, credentials, policy, deadline, ledger));
  if (first.complete) return first;
  std::vector<ids::ObjectRef> gathered = first.objects;
  for (;;) {
    // Can be true only on the first pass, since an incomplete later page must bring objects.
    if (gathered.empty())
      return err::refuse(Code::HUB_REFUSED, "the closure is incomplete and its page is empty \u2014 paging cannot advance");
    const std::string cursor = gathered.back().sha256;
    if (gathered.size() >= kGatherCap)
      return err::refusef(Code::TOTAL_REFS_CAP,
                          "the closure reached {} objects, this build's whole-document reference total, and is still "
                          "not complete",
                          kGatherCap);
    Closure page = MV_TRY(closure(client, base, reference, lane, cursor, credentials, policy, deadline, ledger));
    // Pages are separate requests, so the reference may come to name another tree between two of
    // them; mixing their objects would give a closure that belongs to neither.
    if (page.model != first.model || page.scope != first.scope || !(page.manifest == first.manifest))
      return err::refusef(Code::HUB_REFUSED,
                          "the closure changed identity between pages: {} sha256:{} became {} sha256:{} \u2014 a paged "
                          "answer describes ONE tree",
                          first.model, first.manifest.sha256, page.model, page.manifest.sha256);
    // Pages are sorted, so comparing the last digest is enough to show progress. An incomplete
    // page that ends on the cursor itself is refused, as the same request would otherwise repeat;
    // a complete page may be empty.
    if (!page.complete && (page.objects.empty() || !(page.objects.back().sha256 > cursor)))
      return err::refusef(Code::HUB_REFUSED, "the closure page after {} does not advance past it", cursor);
    gathered.insert(gathered.end(), page.objects.begin(), page.objects.end());
    if (page.complete) break;
  }
  // Pages may overlap. Merging here removes repeated rows and refuses a digest given two lengths
  // on different pages, which the per-page check cannot see.
  first.objects = MV_TRY(sorted_unique(std::move(gathered)));
  first.complete = true;
  return first;
}

// The result follows the order of `digests`, and URLs for digests that were not asked about are
// ignored.
err::Result<Presigned> presign_answer(const canon::Value& answer, const std::vector<std::string>& digests) {
  const auto members = MV_TRY(canon::as_obj("presign", "response", answer));
  auto field = [&](std::string_view key) { return required(members, "presign", key); };
  const auto urls = MV_TRY(canon::as_obj("presign", "urls", *MV_TRY(field("urls"))));
  const std::uint64_t expires = MV_TRY(canon::as_uint("presign", "expires_at_unix", *MV_TRY(field("expires_at_unix"))));
  const std::uint64_t server = MV_TRY(canon::as_uint("presign", "server_time_unix", *MV_TRY(field("server_time_unix"))));
  Presigned out;
  // Both times come from the hub, so the local clock plays no part: expires 1600 and server 1000
  // give 600. An expiry at or before the server time gives 0, where the subtraction would wrap.
  out.lifetime_seconds = expires > server ? expires - server : 0;
  for (const std::string& digest : digests) {
    const canon::Value* url = member(urls, digest);
    if (!url)
      return err::refusef(Code::HUB_REFUSED,
                          "sha256:{}: asked for and not answered \u2014 presign authorizes every digest it was asked "
                          "or refuses, never a silent subset",
                          digest);
    out.urls.emplace_back(digest, std::string(MV_TRY(canon::as_str("presign.urls", digest, *url))));
  }
  return out;
}

err::Result<Presigned> presign(http::Client& client, std::string_view base, const std::vector<std::string>& digests,
                               const CredentialProvider& credentials, const policy::SourcePolicy& policy,
                               const ledger::Deadline& deadline, const ledger::Ledger& ledger) {
  canon::Value::Arr items;
  for (const std::string& d : digests) items.push_back(canon::Value::str(d));
  const std::string body = canon::write(canon::Value::obj({{"digests", canon::Value::arr(std::move(items))}}));
  const canon::Value answer = MV_TRY(call(client, base, kPresignPath, body, credentials, policy, deadline, ledger));
  return presign_answer(answer, digests);
}

}  // namespace morvelin_core::transport::hub
