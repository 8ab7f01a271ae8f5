// Model sources and the provider endpoints they are read from. A source is
// a HuggingFace repository pinned to one immutable 40-hex revision, or a
// Civitai model version named by its numeric id; `SourceUri` parses and
// prints the one text form every document and digest names it by.
// `Endpoints` holds the base URLs of the two providers (a mirror or a
// loopback server may stand in for either) and builds the URL policy that
// every provider read of one operation runs under.
//
// Everything here is a plain value and a pure function: no request is
// made, nothing is locked; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/values/err.hpp"
#include "core/transport/http/policy.hpp"

namespace morvelin_core::providers {

// The provider hosts the policy of each provider admits, kept in one place
// so the policy and the default endpoints cannot disagree.
inline constexpr std::string_view kHuggingFaceHost = "huggingface.co";
inline constexpr std::string_view kHuggingFaceShortHost = "hf.co";
inline constexpr std::string_view kCivitaiHost = "civitai.com";
// The object-storage bucket Civitai's downloads redirect to.
inline constexpr std::string_view kCivitaiDeliveryHost =
    "civitai-delivery-worker-prod.5ac0637cfd0766c97916cefa3764fbdf.r2.cloudflarestorage.com";
// Redirect hops every provider read may take.
inline constexpr std::uint32_t kProviderHops = 5;

struct HuggingFace {
  std::string org;
  std::string repo;
  std::string revision;  // 40 lower-case hex digits
  bool operator==(const HuggingFace&) const = default;
};

struct Civitai {
  std::uint64_t model_version_id = 0;  // never 0
  bool operator==(const Civitai&) const = default;
};

class SourceUri {
 public:
  // "hf://<org>/<repo>@<40-hex revision>" or "civitai://<id>" (one leading
  // "+" allowed, no leading zero). Makes no request, trims nothing; every
  // refusal is SOURCE_NOT_ALLOWED.
  static err::Result<SourceUri> parse(std::string_view text);

  // The canonical text: "hf://{org}/{repo}@{revision}" or "civitai://{id}".
  std::string text() const;
  bool is_huggingface() const noexcept { return std::holds_alternative<HuggingFace>(v_); }
  const HuggingFace* huggingface() const noexcept { return std::get_if<HuggingFace>(&v_); }
  const Civitai* civitai() const noexcept { return std::get_if<Civitai>(&v_); }
  bool operator==(const SourceUri&) const = default;

  explicit SourceUri(HuggingFace hf) : v_(std::move(hf)) {}
  explicit SourceUri(Civitai c) : v_(c) {}

 private:
  std::variant<HuggingFace, Civitai> v_;
};

struct Endpoints {
  std::string huggingface = "https://" + std::string(kHuggingFaceHost);
  std::string civitai = "https://" + std::string(kCivitaiHost);
  // Whether requests may reach loopback, private and link-local addresses
  // (and plaintext http).
  bool allow_local = false;

  // The base URL of the source's own provider, every trailing "/" removed.
  std::string base(const SourceUri& source) const;
  // The policy of every request made for `source`: the provider's host
  // list plus the host of its configured base URL (when that URL splits),
  // five redirect hops, allow_local, and a fresh resolution cache. A base
  // URL that does not split adds nothing; requests to it are then refused
  // by the policy's own check.
  transport::policy::SourcePolicy policy(const SourceUri& source) const;
};

}  // namespace morvelin_core::providers
