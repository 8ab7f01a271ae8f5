// Test helpers for retention roots: source trees written as local files,
// their manifests and import lists, owner ids, and the root files a store
// holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/format/manifest.hpp"
#include "core/roots/source_artifact.hpp"
#include "tests/support/objects.hpp"

namespace mvtest {

namespace sa = morvelin_core::source_artifact;

// "sha256:" and 64 hex digits made of `seed`.
inline std::string owner_id(unsigned seed) { return "sha256:" + oracle_hex(fmt::format("owner-{}", seed)); }
inline std::string hex_of(const std::string& owner) { return owner.substr(7); }

// A tree of local files: member path -> bytes, written under `dir`.
struct LocalTree {
  std::filesystem::path dir;
  std::vector<std::pair<std::string, std::string>> members;  // sorted by path
  std::optional<morvelin_core::manifest::Manifest> manifest;
  sa::ImportFiles files;

  ids::ObjectRef manifest_ref() const { return manifest->object_ref(); }
  // The distinct references of the first `n` members in manifest order,
  // sorted as a root keeps them: what an import has held when it stops there.
  std::vector<ids::ObjectRef> first_refs(std::size_t n) const {
    std::vector<ids::ObjectRef> out;
    for (std::size_t i = 0; i < n && i < members.size(); ++i) out.push_back(ref_of(members[i].second));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::filesystem::path local(const std::string& member) const { return dir / member; }
};

// Writes the members under `dir` and builds their ordinary-file manifest.
inline LocalTree local_tree(const std::filesystem::path& dir, std::vector<std::pair<std::string, std::string>> members) {
  LocalTree t;
  t.dir = dir;
  std::sort(members.begin(), members.end());
  t.members = std::move(members);
  std::vector<std::pair<std::string, ids::ObjectRef>> refs;
  for (const auto& [path, bytes] : t.members) {
    write_file(dir / path, bytes);
    refs.emplace_back(path, ref_of(bytes));
    t.files.emplace_back(path, dir / path);
  }
  auto m = morvelin_core::manifest::Manifest::from_files(std::move(refs));
  EXPECT_TRUE(m) << (m ? "" : m.error().text());
  t.manifest = std::move(*m);
  return t;
}

// A diffusers-style folder: configs, a shard index, safetensors carriers
// with real 8-byte header lengths and JSON headers, and a tokenizer file.
inline std::vector<std::pair<std::string, std::string>> diffusers_members(std::size_t shards, std::uint64_t seed) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("model_index.json", R"({"_class_name":"StableDiffusionPipeline"})");
  out.emplace_back("unet/config.json", R"({"sample_size":64})");
  out.emplace_back("tokenizer/vocab.json", payload(300, seed));
  std::string index = R"({"metadata":{},"weight_map":{)";
  for (std::size_t i = 0; i < shards; ++i) {
    const std::string name = fmt::format("diffusion_pytorch_model-{:05}-of-{:05}.safetensors", i + 1, shards);
    const std::string header = fmt::format(R"({{"w{}":{{"dtype":"U8","shape":[64],"data_offsets":[0,64]}}}})", i);
    std::string carrier(8, '\0');
    for (int b = 0; b < 8; ++b) carrier[b] = static_cast<char>((header.size() >> (8 * b)) & 0xff);
    carrier += header + payload(64, seed + i);
    out.emplace_back("unet/" + name, std::move(carrier));
    index += fmt::format(R"({}"w{}":"{}")", i ? "," : "", i, name);
  }
  out.emplace_back("unet/diffusion_pytorch_model.safetensors.index.json", index + "}}");
  return out;
}

// The names under `roots/trees`, sorted.
inline std::vector<std::string> tree_files(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root / "roots" / "trees", ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace mvtest
