// Test helper for source planning: carrier files written by Python's
// struct and json modules the way publishers write them (single files,
// bare headers, shard indexes), and small fingerprint registries banking
// the key sets of those very files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/encoding/registry.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/convert/convert.hpp"
#include "core/ingest/fingerprint/fingerprint.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/scratch.hpp"

namespace mvtest::planning {

namespace fs = std::filesystem;
namespace fpr = morvelin_core::ingest::fingerprint;
namespace carrier = morvelin_core::ingest::carrier;
namespace convert = morvelin_core::ingest::convert;

// The defaults give 2 x 3 two-byte values, so 12 bytes of data. `dtype` must be a key of the
// `sizes` table in the Python writer; with another name the script stops and write_files fails.
struct Tensor {
  std::string key;
  std::string dtype = "F16";
  std::vector<std::uint64_t> shape = {2, 3};
};

struct File {
  std::string path;  // relative to the scratch directory
  std::vector<Tensor> tensors;
  // When this is not empty the writer puts out only the index and moves on, so `tensors`, `bare`
  // and `metadata` have no effect.
  std::vector<std::pair<std::string, std::string>> index;  // weight_map of a shard index
  bool bare = false;  // the JSON header alone, no prefix, no data
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Reads spec.json from the directory it runs in and treats paths as relative to it. A tensor's
// offsets are taken before its bytes are appended, so two default tensors get [0, 12] and [12,
// 24]. The data follows a fixed formula, so equal specs give equal files: tensor 0 starts with the
// bytes 1, 32, 63.
inline constexpr std::string_view kWriter = R"PY(
import json, os, struct
sizes = {'F32': 4, 'F16': 2, 'BF16': 2, 'U8': 1, 'I64': 8}
for f in json.load(open('spec.json')):
    os.makedirs(os.path.dirname(f['path']) or '.', exist_ok=True)
    if f['index']:
        with open(f['path'], 'w') as out:
            json.dump({'metadata': {'total_size': 0}, 'weight_map': dict(f['index'])}, out)
        continue
    header, data = {}, b''
    if f['metadata']:
        header['__metadata__'] = dict(f['metadata'])
    for i, (key, dtype, shape) in enumerate(f['tensors']):
        n = sizes[dtype]
        for d in shape:
            n *= d
        header[key] = {'dtype': dtype, 'shape': shape, 'data_offsets': [len(data), len(data) + n]}
        data += bytes((b * 31 + i * 7 + 1) & 0xFF for b in range(n))
    text = json.dumps(header, separators=(',', ':')).encode()
    with open(f['path'], 'wb') as out:
        if f['bare']:
            out.write(text)
        else:
            out.write(struct.pack('<Q', len(text)) + text + data)
)PY";

// Pairs are written as an array of two-element arrays, which Python's dict() accepts directly.
// They keep their order, and if a key repeats the last value wins.
inline std::string json_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> items;
  for (const auto& [k, v] : pairs) items.push_back(fmt::format("[{},{}]", json_text(k), json_text(v)));
  return fmt::format("[{}]", fmt::join(items, ","));
}

// Writes every file under `dir` with one Python run.
inline void write_files(const fs::path& dir, const std::vector<File>& files) {
  std::vector<std::string> specs;
  for (const File& f : files) {
    std::vector<std::string> tensors;
    for (const Tensor& t : f.tensors)
      tensors.push_back(fmt::format("[{},{},[{}]]", json_text(t.key), json_text(t.dtype), fmt::join(t.shape, ",")));
    // Doubled braces stand for single ones in fmt. The field names must match those that the
    // Python script looks up.
    specs.push_back(fmt::format(R"({{"path":{},"tensors":[{}],"index":{},"bare":{},"metadata":{}}})",
                                json_text(f.path), fmt::join(tensors, ","), json_pairs(f.index),
                                f.bare ? "true" : "false", json_pairs(f.metadata)));
  }
  // Each call replaces spec.json but leaves files from earlier calls in place, so a test can call
  // this again to add a carrier.
  write_file(dir / "spec.json", fmt::format("[{}]", fmt::join(specs, ",")));
  // A fatal check returns only from this function. The caller carries on, with the failure
  // recorded.
  ASSERT_EQ(run_python(dir, kWriter), 0);
}

// A component's tensors: `n` two-by-three f16 weights under `prefix`.
inline std::vector<Tensor> layers(std::string_view prefix, int n, std::vector<std::uint64_t> shape = {2, 3}) {
  std::vector<Tensor> out;
  // `prefix` is used as it is, so the caller supplies the dot: "enc." with n = 3 gives
  // enc.layers.0.weight to enc.layers.2.weight.
  for (int i = 0; i < n; ++i) out.push_back(Tensor{fmt::format("{}layers.{}.weight", prefix, i), "F16", shape});
  return out;
}

// Takes the fingerprint of a whole file, or, when `cut` names a converter, of only the part which
// that converter assigns to the component. The checks are EXPECT because the fatal kind cannot be
// used in a function that returns a value.
inline fpr::Fingerprint fingerprint_of(const fs::path& file, std::string_view component,
                                       std::optional<std::string_view> cut = std::nullopt) {
  auto header = carrier::read_header(file);
  EXPECT_TRUE(header) << header.error().text();
  if (cut) {
    // The first star unwraps the lookup's result, the second follows the pointer to the
    // converter's row.
    auto part = convert::single_file_component(**convert::converter(*cut), component, *header);
    EXPECT_TRUE(part) << part.error().text();
    // From here on the header holds just the component's tensors, so other parts of the same file
    // do not enter its fingerprint.
    header = std::move(*part);
  }
  auto fp = fpr::fingerprint(component, *header);
  EXPECT_TRUE(fp) << fp.error().text();
  return *fp;
}

// The keys a plan of this converter writes, in header (key) order.
inline std::vector<std::string> keys_of(const fs::path& file, std::string_view strip = "") {
  // `strip` both selects and shortens: with "first_stage_model." the key
  // first_stage_model.layers.0.weight becomes layers.0.weight, and keys without that prefix are
  // dropped.
  std::vector<std::string> out;
  const auto header = carrier::read_header(file);
  EXPECT_TRUE(header) << header.error().text();
  for (const auto& t : header->tensors)
    if (t.key.starts_with(strip)) out.push_back(t.key.substr(strip.size()));
  return out;
}

// A registry under construction.
struct Registry {
  fpr::FingerprintRegistry reg;

  // Banks `fp` for its component; `schema` overrides the tensor schema
  // digest (a near entry).
  std::string bank(const fpr::Fingerprint& fp, std::string_view converter = "diffusers.identity/1",
                   std::optional<std::string> schema = std::nullopt) {
    // A converter name that the table does not know is still banked, with "safetensors" as its
    // dialect.
    auto row = convert::converter(converter);
    const std::string dialect(row ? (*row)->source_dialect : std::string_view("safetensors"));
    reg.merge(fpr::Banked{fp.component, std::string(converter), dialect, fp.keyset_digest, fp.logical_keys,
                          fpr::Provenance{"synthetic", "test", "test", std::nullopt},
                          schema.value_or(fp.tensor_schema_digest)});
    // A profile's variants refer to a banked entry by this digest, so callers keep it to build
    // their profile.
    return fp.keyset_digest;
  }
  // With `auto_select` false the profile is planned only when the caller names it.
  void profile(std::string name, std::vector<fpr::SourceProfileComponent> components, bool auto_select = true) {
    reg.merge_source_profile(fpr::SourceProfile{std::move(name), std::move(components), auto_select});
  }
  // The planner is given this text and not the object, so tests also go through writing and
  // parsing the registry.
  std::string bytes() const { return reg.to_bytes(); }
};

inline fpr::SourceProfileComponent component(std::string name, std::vector<fpr::SourceProfileVariant> variants,
                                             std::optional<std::string> member = std::nullopt,
                                             std::optional<std::string> prefix = std::nullopt) {
  // Variants are put in digest order here, so callers can list them in any order and still get the
  // same component.
  std::sort(variants.begin(), variants.end(),
            [](const auto& a, const auto& b) { return a.keyset_digest < b.keyset_digest; });
  return fpr::SourceProfileComponent{std::move(name), "plain/1", std::move(variants), std::move(member),
                                     std::move(prefix)};
}

}  // namespace mvtest::planning
