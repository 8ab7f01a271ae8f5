// Test helpers for the providers: a loopback provider (provider_server.py)
// serving a world of answers the test writes, plain or over TLS with a
// test CA the process trusts, and the sources and endpoints that point at
// it. Every answer is JSON text: {"status", "headers", "json" | "body" |
// "pattern", "ranges", "total", "head_only"}, "{base}" standing for the
// server's own base URL.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/format/jcs.hpp"
#include "core/providers/api.hpp"
#include "core/providers/source.hpp"
#include "core/transport/http/http.hpp"
#include "tests/core/transport/object_peer.hpp"
#include "tests/support/scratch.hpp"
#include "tests/support/servers.hpp"

namespace mvtest {

inline const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

inline std::string provider_script() {
  return (std::filesystem::path(MV_SOURCE_DIR) / "tests/core/providers/provider_server.py").string();
}

// The HuggingFace tree target of org/<repo> at kRevision.
inline std::string tree_target(const std::string& repo = "repo") {
  return "/api/models/org/" + repo + "/tree/" + kRevision + "?recursive=true";
}
// The file target of one member of org/<repo> at kRevision.
inline std::string file_target(const std::string& repo, std::string_view path) {
  return "/org/" + repo + "/resolve/" + kRevision + "/" + std::string(path);
}

inline std::string json_str(std::string_view text) {
  std::string out;
  morvelin_core::jcs::emit_str(text, out);
  return out;
}

// A tree answer of file rows, each given as its JSON object text.
inline std::string tree_json(const std::vector<std::string>& rows, const std::string& headers = "[]") {
  std::string body;
  for (const auto& r : rows) body += (body.empty() ? "" : ",") + r;
  return fmt::format(R"({{"headers": {}, "json": [{}]}})", headers, body);
}

// A file row with a stated LFS digest and size.
inline std::string lfs_row(std::string_view path, std::string_view sha, std::uint64_t size) {
  return fmt::format(R"({{"type": "file", "path": {}, "oid": "feed", "lfs": {{"oid": "sha256:{}", "size": {}}}}})",
                     json_str(path), sha, size);
}
// A file row without a digest.
inline std::string plain_row(std::string_view path, std::uint64_t size) {
  return fmt::format(R"({{"type": "file", "path": {}, "size": {}}})", json_str(path), size);
}

class Provider {
 public:
  explicit Provider(bool tls = false) : tls_(tls) {}

  void add(const std::string& target, const std::string& answer) { world_[target] = answer; }

  // Writes the world and starts the server; call once, after every add.
  void start() {
    std::string doc = "{";
    for (const auto& [target, answer] : world_) doc += (doc.size() > 1 ? ",\n" : "") + json_str(target) + ": " + answer;
    doc += "}";
    write_file(dir_ / "world.json", doc);
    std::vector<std::string> argv{"/usr/bin/python3", provider_script(), (dir_ / "world.json").string()};
    if (tls_) {
      ca_ = std::make_unique<TestCa>(dir_ / "ca");
      const std::string pem = read_all(ca_->ca_cert());
      EXPECT_TRUE(morvelin_core::transport::http::trust_roots(
          std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())));
      argv.push_back(ca_->server_cert().string());
      argv.push_back(ca_->server_key().string());
    }
    server_ = std::make_unique<ChildServer>(argv);
    ASSERT_GT(server_->port(), 0);
  }

  std::string base() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", server_->port()); }

  morvelin_core::providers::Endpoints endpoints() const {
    morvelin_core::providers::Endpoints e;
    e.huggingface = base();
    e.civitai = base();
    e.allow_local = true;
    return e;
  }

  // The request targets the server saw, in order, with their range headers.
  std::vector<std::pair<std::string, std::string>> log() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : entries()) {
      const auto* range = e.find("range")->as_string();
      out.emplace_back(*e.find("target")->as_string(), range ? *range : "");
    }
    return out;
  }
  // The body bytes the server has handed out answering requests for `target`.
  std::uint64_t served(const std::string& target) const {
    std::uint64_t n = 0;
    for (const auto& e : entries())
      if (*e.find("target")->as_string() == target) n += static_cast<std::uint64_t>(*e.find("sent")->as_number());
    return n;
  }
  // How many requests named `target`.
  std::size_t asked(const std::string& target) const {
    std::size_t n = 0;
    for (const auto& [t, r] : log()) n += t == target;
    return n;
  }

 private:
  morvelin_core::jcs::Array entries() const {
    namespace t = morvelin_core::transport;
    const t::hub::Anonymous anonymous;
    auto page = t::api::api_get(base() + "/__log", loopback_policy(), anonymous, 1 << 24, {}, t::ledger::Ledger());
    EXPECT_TRUE(page) << page.error().text();
    if (!page) return {};
    auto doc = morvelin_core::jcs::parse(page->body, 1 << 24);
    EXPECT_TRUE(doc && doc->as_array());
    return doc && doc->as_array() ? *doc->as_array() : morvelin_core::jcs::Array{};
  }

  bool tls_;
  Scratch dir_;
  std::map<std::string, std::string> world_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<ChildServer> server_;
};

inline morvelin_core::providers::SourceUri hf_source(const std::string& repo = "repo") {
  return *morvelin_core::providers::SourceUri::parse("hf://org/" + repo + "@" + kRevision);
}

}  // namespace mvtest
