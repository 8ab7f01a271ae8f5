// Planning of H3 LoRA adapters: trainer (".lora_A"/".lora_B") and Kohya
// (".lora_down"/".lora_up") factors of the H3 transformer, checked against
// its fixed geometry and rekeyed onto the Diffusers module names. A fused
// QKV B factor is cut into contiguous thirds and a fused MLP B factor has
// its gate/value halves exchanged; A factors and alphas are copied to every
// target. Nothing is computed. Pure functions over a carrier header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/values/err.hpp"
#include "core/ingest/carrier/carrier.hpp"
#include "core/ingest/convert/convert.hpp"

namespace morvelin_core::ingest::h3_lora {

// The factors found for one module.
struct Pair {
  const carrier::SourceTensor* a = nullptr;
  const carrier::SourceTensor* b = nullptr;
  const carrier::SourceTensor* alpha = nullptr;
};

// Appends the adapter's ops to `plan` and adds the header length.
err::Result<void> plan(std::string_view component, const carrier::SourceHeader& header, std::uint64_t source,
                       const convert::Candidate& plain, convert::Plan& plan);

// One plain/1 op reading `tensor` under `key`, through `xform` when given.
convert::Op operation(std::string_view component, std::uint64_t source, const convert::Candidate& plain,
                      const carrier::SourceTensor& tensor, std::string key, std::vector<std::uint64_t> shape,
                      std::optional<fill::Xform> xform);

}  // namespace morvelin_core::ingest::h3_lora
