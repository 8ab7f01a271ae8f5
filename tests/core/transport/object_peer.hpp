// Test helpers for object transfers: the scenario server's object store
// (every object is `pattern(length)`), a store to admit into, a loopback
// policy, and a road with a fine ledger resolution so waits stay short.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/format/ids.hpp"
#include "core/repository/fetch/fetch.hpp"
#include "core/transport/http/http.hpp"
#include "core/transport/hub/hub.hpp"
#include "core/transport/ledger/ledger.hpp"
#include "core/transport/http/policy.hpp"
#include "core/transport/objects/pull.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/servers.hpp"

namespace mvtest {

namespace transport = morvelin_core::transport;

// The bytes the scenario server serves for an object of `length`.
inline std::string pattern(std::size_t length) {
  std::string block(251, '\0');
  for (std::size_t i = 0; i < 251; ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
  std::string out;
  out.reserve(length + 251);
  while (out.size() < length) out += block;
  out.resize(length);
  return out;
}

inline morvelin_core::ids::ObjectRef pattern_ref(std::size_t length) {
  return morvelin_core::ids::ObjectRef::of(pattern(length));
}

inline transport::policy::SourcePolicy loopback_policy(std::uint32_t max_hops = 0) {
  transport::policy::SourcePolicy p;
  p.allow_local = true;
  p.allowed_hosts = {"127.0.0.1"};
  p.max_hops = max_hops;
  return p;
}

// A grant to admit `object` as a blob, as a pull's plan would mint it.
inline morvelin_core::fetch::DeliveryGrant blob_grant(const morvelin_core::ids::ObjectRef& object) {
  return morvelin_core::fetch::DeliveryGrant{"test", object, morvelin_core::fetch::Target::Blob};
}

// Everything one transfer needs, alive together.
struct Road {
  transport::policy::SourcePolicy policy = loopback_policy();
  transport::hub::Anonymous credential;
  transport::ledger::Deadline deadline;
  // A resolution fine enough for short waits, coarse enough that a busy
  // machine's slow answers are not cut as silence.
  transport::ledger::Ledger ledger = transport::ledger::Ledger::with_resolution(std::chrono::milliseconds(100));
  transport::pull::Road road() const { return {policy, credential, deadline, ledger}; }
};

// The scenario server, plain or over TLS (its CA then trusted process-wide).
class ObjectPeer {
 public:
  ObjectPeer()
      : server_({"/usr/bin/python3", (transport_scripts() / "scenario_server.py").string()}), scheme_("http") {}
  ObjectPeer(const TestCa& ca)
      : server_({"/usr/bin/python3", (transport_scripts() / "scenario_server.py").string(), "--tls",
                 ca.server_cert().string(), ca.server_key().string()}),
        scheme_("https") {}

  std::string base() const { return fmt::format("{}://127.0.0.1:{}", scheme_, server_.port()); }
  // How many requests of `method` the scenario received.
  std::size_t count(std::string_view scenario, std::string_view method) const {
    const std::string text = log(scenario);
    const std::string needle = fmt::format("\"method\": \"{}\"", method);
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  std::string url(std::string_view scenario, std::size_t length) const {
    return fmt::format("{}://127.0.0.1:{}/{}/obj/{}", scheme_, server_.port(), scenario, length);
  }
  // The raw JSON log of one scenario: every request with its headers.
  std::string log(std::string_view scenario) const {
    transport::http::Client client;
    const auto p = loopback_policy();
    auto checked = p.check(fmt::format("{}://127.0.0.1:{}/log/{}", scheme_, server_.port(), scenario));
    if (!checked) return "";
    auto r = transport::http::request(client, *checked, "GET", {}, std::nullopt, {}, {},
                                      transport::http::CallKind::Api, morvelin_core::err::Code::TRANSFER_FAILED);
    if (!r) return "";
    return std::move(*r).read_capped(1 << 24).value_or("");
  }
  // The range headers the scenario was asked, in order ("" for none).
  std::vector<std::string> ranges(std::string_view scenario) const {
    const std::string text = log(scenario);
    std::vector<std::string> out;
    const std::string method = "\"method\": \"GET\"";
    for (std::size_t at = text.find(method); at != std::string::npos; at = text.find(method, at + 1)) {
      const std::size_t next = text.find(method, at + 1);
      const std::string_view entry = std::string_view(text).substr(at, next == std::string::npos ? std::string::npos : next - at);
      const std::size_t r = entry.find("[\"range\", \"");
      if (r == std::string_view::npos) {
        out.emplace_back();
        continue;
      }
      const std::size_t b = r + 11;
      out.emplace_back(entry.substr(b, entry.find('"', b) - b));
    }
    return out;
  }

 private:
  ChildServer server_;
  std::string scheme_;
};

// Records what a transfer reports to its observer.
class FetchRecorder final : public transport::pull::FetchObserver {
 public:
  void hop(std::uint32_t attempt, std::string_view url, std::uint16_t status) override {
    std::lock_guard lock(mutex);
    hops.emplace_back(attempt, std::string(url), status);
  }
  void moved(std::uint64_t bytes) override {
    std::lock_guard lock(mutex);
    last_moved = bytes;
  }
  std::mutex mutex;
  std::vector<std::tuple<std::uint32_t, std::string, std::uint16_t>> hops;
  std::uint64_t last_moved = 0;
};

}  // namespace mvtest
