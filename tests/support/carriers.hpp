// Test helper: source carriers in the safetensors layout, written the way
// publishers write them (an 8-byte little-endian header length, the JSON
// header, the runs back to back in the order the tensors are given), and
// running a Python snippet to make or judge files with real tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/scratch.hpp"

namespace mvtest {

struct CarrierTensor {
  std::string key;
  std::string dtype;  // the carrier's own name, e.g. "F32"
  std::vector<std::uint64_t> shape;
  std::string data;   // empty: a deterministic fill of the right size
};

inline std::uint64_t carrier_dtype_size(std::string_view d) {
  if (d == "F64" || d == "I64") return 8;
  if (d == "F32" || d == "I32") return 4;
  if (d == "F16" || d == "BF16" || d == "I16") return 2;
  return 1;
}

// A JSON text of the characters a header key may hold, escaped as JSON.
inline std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The header JSON and the data region of `tensors`; `metadata` is the
// whole "__metadata__" value (JSON) or empty for none.
struct CarrierParts {
  std::string json;
  std::string data;
};
inline CarrierParts carrier_parts(std::vector<CarrierTensor> tensors, std::string_view metadata = "") {
  CarrierParts out;
  out.json = "{";
  if (!metadata.empty()) out.json += fmt::format("\"__metadata__\":{}", metadata);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    auto& t = tensors[i];
    std::uint64_t n = carrier_dtype_size(t.dtype);
    for (auto d : t.shape) n *= d;
    if (t.data.empty())
      for (std::uint64_t b = 0; b < n; ++b) t.data.push_back(static_cast<char>((b * 31 + i * 7 + 1) & 0xFF));
    if (out.json.size() > 1) out.json += ',';
    out.json += fmt::format("{}:{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", json_text(t.key),
                            t.dtype, fmt::join(t.shape, ","), at, at + t.data.size());
    at += t.data.size();
    out.data += t.data;
  }
  out.json += "}";
  return out;
}

// A whole file: length prefix, `json`, then `data`.
inline std::string carrier_file(std::string_view json, std::string_view data) {
  std::string out;
  std::uint64_t n = json.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += json;
  out += data;
  return out;
}
inline std::string carrier(std::vector<CarrierTensor> tensors, std::string_view metadata = "") {
  auto p = carrier_parts(std::move(tensors), metadata);
  return carrier_file(p.json, p.data);
}

// Runs /usr/bin/python3 on `script` (written to a file in `dir`) with
// `dir` as its working directory; its exit status (-1 if it could not run).
inline int run_python(const std::filesystem::path& dir, std::string_view script) {
  write_file(dir / "script.py", script);
  std::string cmd = fmt::format("cd '{}' && /usr/bin/python3 script.py", dir.string());
  int rc = std::system(cmd.c_str());
  return rc == -1 ? -1 : WEXITSTATUS(rc);
}

}  // namespace mvtest
