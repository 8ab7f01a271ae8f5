/*
 * Turns a GGUF file into a printed plan, a digest of that plan and an admission verdict. The
 * carrier library makes the plan; report renders it into one string, and that string is both
 * printed and digested, so the digest covers what the reader saw. An optional twin comparison
 * follows, then the verdict. The two words share one handler and differ in a bool that decides
 * whether a closed admission is a printed line or a refusal. Nothing is kept between calls.
 */
#include "qor/ingest/gguf.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/format/ids.hpp"
#include "core/ingest/carrier/gguf.hpp"

namespace qor::ingest {

namespace err = morvelin_core::err;
namespace gguf = morvelin_core::ingest::gguf;

namespace {

std::string dims(const std::vector<std::uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

// The report a plan digest covers, every line ended by a line feed.
std::string report(const gguf::GgufPlan& p, std::uint64_t rows) {
  std::string out;
  // Each call appends one formatted line and its line feed to `out`, so no line of the digested
  // text can miss its ending.
  auto line = [&out]<class... A>(fmt::format_string<A...> f, A&&... a) {
    fmt::format_to(std::back_inserter(out), f, std::forward<A>(a)...);
    out.push_back('\n');
  };
  line("plan         GGUF v{}, {} tensors, alignment {}", p.version, p.tensors.size(), p.alignment);
  line("architecture {} — DECLARED by the producer, never admission evidence", err::quote(p.architecture));
  line("labels       file_type {} — recorded, never consulted; the histogram below is measured off the tensor info "
       "table",
       p.file_type ? err::one_line(*p.file_type) : std::string("(absent)"));
  line("metadata     {} B, {} KV of which {} orig_shape", p.metadata_bytes, p.kv_count, p.orig_shapes);
  line("carrier blob {} B whole, opaque, streamed by a path-consuming engine{}", p.carrier_bytes(),
       p.probe ? " (DERIVED: the input is a bounded metadata probe, bytes not present)" : " (present on disk)");
  line("decomposed   {} objects over a {} B data region at offset {}", p.tensors.size(), p.data_bytes, p.data_offset);
  // The other count is what is left over: of 10 tensors with 3 shapes taken from orig_shape, 7 are
  // reported as coming from reversed dims.
  std::uint64_t from_orig = 0;
  for (const auto& t : p.tensors) from_orig += t.shape_from_orig ? 1 : 0;
  line("shapes       {} from reversed dims, {} from the producer's orig_shape KV", p.tensors.size() - from_orig,
       from_orig);
  for (const gguf::TypeCount& row : p.type_histogram()) {
    // The first tensor of the type names the dtype that reviews it.
    std::optional<std::string_view> dtype;
    for (const auto& t : p.tensors)
      if (t.ggml_type == row.ggml_type) {
        dtype = t.dtype;
        break;
      }
    line("  {:<8} {:>5} tensors {:>15} B  {}", row.ggml_type, row.tensors, row.bytes,
         dtype ? fmt::format("plain/1 {}", *dtype) : std::string("UNREVIEWED — no EncodingSpec describes it"));
  }
  // Both bounds are needed: rows of 0 lists nothing, and a count above the number of tensors lists
  // them all.
  for (std::size_t i = 0; i < p.tensors.size() && i < rows; ++i) {
    const auto& t = p.tensors[i];
    // Offsets are shown in the file: the plan never lets the data region pass 2^64 - 1.
    line("  {:<52} {:<7} carrier {} -> logical {} {} blocks @{} +{}", err::one_line(t.name), t.ggml_type,
         dims(t.dims), dims(t.shape), t.blocks, p.data_offset + t.offset, t.bytes);
  }
  return out;
}

// The bytes are written with their length and not used as a format, so braces in a name from the
// file have no effect.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int cmd_gguf_plan(std::string_view path, bool admit, const Flags& flags) {
  auto planned = gguf::plan(std::string(path), flag_on(flags, "probe"));
  if (!planned) return bail(planned.error());
  const gguf::GgufPlan& p = *planned;
  // A missing, zero, malformed or overflowing count lists nothing.
  const std::uint64_t rows = flag_num(flags, "tensors", 0);
  // The listed rows are part of the digested text, so digests compare only between runs that list
  // the same rows. The twin and admission lines are printed apart and stay outside it.
  const std::string text = report(p, rows);
  print(text);
  print(fmt::format("plan digest  {}\n", morvelin_core::ids::object_id(text)));
  // The twin is checked before the verdict, so an unreadable or disagreeing one ends both words
  // with status 1, even where `plan` would report a closed admission and return 0.
  if (auto twin_path = flag(flags, "twin")) {
    auto twin = morvelin_core::sys::read_capped(*twin_path, gguf::kRegionCap);
    if (!twin) return bail(twin.error().refusal(fmt::format("read {}", err::one_line(*twin_path))));
    auto agreed = gguf::check_twin(p, *twin);
    if (!agreed) return bail(agreed.error());
    print(fmt::format("twin         {} logical shapes agree with {}\n", *agreed, err::one_line(*twin_path)));
  }
  auto verdict = p.admission();
  if (verdict) {
    print("admission    every tensor is described by a reviewed spec\n");
    return 0;
  }
  if (admit) return bail(verdict.error());
  print(fmt::format("admission    NOT OPEN — {}\n", refusal_text(verdict.error())));
  return 0;
}

Routes gguf_routes() {
  Routes out;
  // The lambda captures the flag by value, because the loop variable is gone by the time a route
  // is called.
  for (const bool admit : {false, true})
    out.push_back({{"gguf", admit ? "admit" : "plan"}, 1,
                   [admit](Operands w, const Flags& f) { return cmd_gguf_plan(w[0], admit, f); },
                   "gguf plan|admit <path>"});
  return out;
}

}  // namespace qor::ingest
