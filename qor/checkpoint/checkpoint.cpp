/*
 * Writes a generated checkpoint into a new store, reads one back against the same regenerated
 * plan, summarises a header, and locates and fetches a byte range; two further commands build
 * headers purely in memory to measure their size and to probe the caps. Writing and reading both
 * derive their parts from `plan` and `layout`, so a read agrees only when it is given the flags
 * used for the write. Commands on an existing checkpoint start at `header_ref`, which opens the
 * store and turns a digest into a reference. The handlers print their own refusals and return an
 * exit status, and `routes` reaches them through wrappers that also turn memory exhaustion into a
 * refusal.
 */
#include "qor/checkpoint/checkpoint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/catalog/catalog.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/encoding/relation.hpp"
#include "core/base/values/sha256.hpp"
#include "core/store/handle/unsynced.hpp"

namespace qor::ckpt {

namespace {

using morvelin_core::ids::ObjectRef;
using morvelin_core::store::Store;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1048576.0;

// `VmHWM` is the kernel's high-water mark for the process in kB, so the figure covers the whole
// run up to now, not current use.
double peak_rss_mib() { return static_cast<double>(rss_kb("VmHWM")) / 1024.0; }

// Runs a handler; memory exhaustion inside it becomes a refusal line
// instead of an abort, so a caller sees exit 1 and a reason.
template <class F>
int guarded(std::string_view word, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Just the two exceptions that an oversized allocation raises are caught: `bad_alloc` when
    // memory runs out, and `length_error` when a container is asked for more than it can ever
    // hold. Any other exception passes through.
    return bail(err::Refusal{Code::CAPACITY_EXHAUSTED, fmt::format("{}: out of memory", word)});
  } catch (const std::length_error&) {
    return bail(err::Refusal{Code::CAPACITY_EXHAUSTED, fmt::format("{}: out of memory", word)});
  }
}

// A shape of 4096 by 8192 prints as "[4096, 8192]", and an empty one as "[]".
std::string shape_text(std::span<const std::uint64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Adds with an overflow check; false when the sum does not fit.
bool add_to(std::uint64_t& total, std::uint64_t n) { return !__builtin_add_overflow(total, n, &total); }

// Finds the component or appends an empty one, so components stand in order of first use. The
// reference is good until the next append to `h.components`, which may move the vector; use it at
// once, as the callers do.
header::Component& component_named(header::Header& h, const std::string& name) {
  for (header::Component& c : h.components)
    if (c.name == name) return c;
  h.components.push_back(header::Component{name, {}});
  return h.components.back();
}

// ---- checkpoint write -------------------------------------------------------

constexpr std::string_view kAssetName = "tokenizer/vocab.txt";
constexpr std::string_view kAssetBytes = "<pad>0</pad>\n<pad>1</pad>\n";
constexpr std::string_view kUnetConfig = R"({"block_out_channels":[320,640,1280],"in_channels":4})";
constexpr std::string_view kTextEncoderConfig = R"({"hidden_size":2048,"num_layers":32})";

int write(const std::string& root, const Flags& flags) {
  const std::uint64_t blocks = flag_num(flags, "blocks", 12);
  std::uint64_t scale = flag_num(flags, "scale", 1);
  // Zero is taken as 1 here and in `read` alike; if the two differed, a checkpoint written with
  // scale 0 would not match its own plan.
  if (scale == 0) scale = 1;
  const bool plain = flag_on(flags, "plain");

  // Everything the flags bound is checked before the store is created.
  auto items = plan(blocks, scale, plain);
  if (!items) return bail(items.error());
  const Specs specs;
  auto parts = layout(*items, specs);
  if (!parts) return bail(parts.error());
  if (auto caps = within_header_caps(*parts); !caps) return bail(caps.error());

  auto store = Store::init(root);
  if (!store)
    return bail(morvelin_core::store::with_init_advice(
        store.error(), "`qor checkpoint write` makes a new Store: name a folder that is absent or empty"));

  // The header grows in memory while parts go to the store. Nothing stored names those parts until
  // the header itself is put near the end, so a failure on the way leaves objects behind but no
  // checkpoint that refers to them.
  header::Header h;
  h.encodings = encodings_of(*items, specs);
  if (!flag_on(flags, "no-configs")) {
    for (auto [name, text] : {std::pair{"unet", kUnetConfig}, std::pair{"text_encoder", kTextEncoderConfig}}) {
      auto canonical = header::canonical_config("config", text);
      if (!canonical) return bail(canonical.error());
      h.configs.push_back(header::Config{name, std::move(*canonical)});
    }
    // The pairs above are listed with "unet" first; sorting by name puts "text_encoder" before it
    // in the header.
    std::sort(h.configs.begin(), h.configs.end(),
              [](const header::Config& a, const header::Config& b) { return a.name < b.name; });
  }

  // The reference is computed from the constant before the put. The asset's logical digest and
  // length come from it, while its one segment is recorded from what the store reported back.
  const ObjectRef asset_ref = ObjectRef::of(kAssetBytes);
  morvelin_core::store::BytesReader asset_reader(kAssetBytes);
  auto asset_put = store->put_stream_held(asset_reader, asset_ref, morvelin_core::store::Fault{}, std::nullopt);
  if (!asset_put) return bail(asset_put.error());
  h.assets.push_back(header::NamedAsset{
      std::string(kAssetName),
      header::Asset{asset_ref.sha256, asset_ref.length, "text/plain", {ObjectRef{asset_put->sha256, asset_put->length}}}});

  std::uint64_t tensor_bytes = 0, dedup_bytes = 0, segments = 0, inline_parts = 0;
  // The timed stretch runs until the final sync returns, so it covers generating the noise and
  // making the parts durable as well as writing them.
  const auto tensor_start = Clock::now();
  // Parts are written as one batch: their files and fan-out directories are
  // synced together when the last part is in (a marker covers them until
  // then), not one object at a time. Where the store has no such epoch
  // (an ephemeral filesystem, no boot id) every admission syncs as usual.
  auto epoch = morvelin_core::unsynced::Epoch::begin_every(*store, std::numeric_limits<std::uint64_t>::max());
  // Two levels are tested: the result may hold an error, which stops the command, or a missing
  // epoch, which is no error and is handled on the next line by writing through the plain store
  // handle.
  if (!epoch) return bail(epoch.error());
  const Store writer = *epoch ? store->syncing(*epoch) : *store;
  // An idle connection held for the whole write keeps each admission's own
  // connection from being the last one: closing the last one checkpoints
  // the write-ahead log and removes it, several syncs per object.
  auto kept = morvelin_core::catalog::connect(morvelin_core::catalog::Catalog::at(store->root()).path());
  // After this check `kept` is not used again; it matters only by staying open. It is declared
  // before `syncing`, so it is also destroyed after it. Moving it into a narrower scope would
  // bring back the per-object cost described above.
  if (!kept) return bail(kept.error());
  morvelin_core::unsynced::BackgroundSync syncing(*epoch, morvelin_core::unsynced::kBackgroundStretch);
  // Index into the flat part list, carried across items and never reset. It relies on `layout`
  // giving one part per role, in item and role order: an item with two roles takes parts 0 and 1,
  // and the next item starts at 2.
  std::size_t next = 0;
  for (const Item& item : *items) {
    header::Tensor t{item.dtype, item.shape, specs.get(item.encoding).object_id(), {}};
    const std::size_t roles = specs.get(item.encoding).roles.size();
    for (std::size_t r = 0; r < roles; ++r, ++next) {
      const PlannedPart& p = (*parts)[next];
      // Part bytes come from a generator seeded by the plan, which is why no source file is needed
      // and why `read` can work out the expected digests later.
      Noise noise = Noise::seeded(p.seed, p.bytes);
      auto stored = checkpoint::objectize_held(writer, p.label, p.dtype, p.shape, noise, std::nullopt);
      if (!stored) return bail(stored.error());
      // At most 100,000 parts of at most 128 MiB each: the sums fit.
      tensor_bytes += stored->bytes;
      // Counts the bytes the store already held, which the summary reports as dedup.
      dedup_bytes += stored->present_bytes;
      segments += stored->segment_count;
      // Only newly written bytes are reported to the background sync. A part of 128 MiB with 28
      // MiB already present counts as 100 MiB. The subtraction is unsigned, so it depends on
      // `present_bytes` never being above `bytes`.
      syncing.admitted(stored->bytes - stored->present_bytes);
      // A part without segments carries its bytes in the header itself.
      if (stored->segment_count == 0) ++inline_parts;
      t.parts.push_back(header::RolePart{p.role, header::Part{p.dtype, p.shape, std::move(stored->body)}});
    }
    // The tensor is added after all its roles are stored, and is moved in, so `t` must not be read
    // after this line.
    component_named(h, item.component).tensors.push_back(header::KeyedTensor{item.name, std::move(t)});
  }
  // The batch has to be finished before the header is put. Otherwise a header could be stored
  // while parts it names were still waiting for their sync.
  if (auto finished = syncing.finish(); !finished) return bail(finished.error());
  const double tensor_s = seconds_since(tensor_start);

  // Only the length of the encoding is reported; the bytes go with the scope.
  std::size_t header_len = 0;
  double encode_ms = 0;
  {
    const auto encode_start = Clock::now();
    auto canonical = h.canonical_bytes();
    encode_ms = seconds_since(encode_start) * 1000.0;
    if (!canonical) return bail(canonical.error());
    header_len = canonical->size();
  }
  // Validation comes before the put, so a header that breaks a rule is refused without being
  // stored.
  if (auto ok = h.validate(); !ok) return bail(ok.error());
  auto header_put = checkpoint::put_doc(*store, h);
  if (!header_put) return bail(header_put.error());
  const ObjectRef header_ref{header_put->sha256, header_put->length};
  // The manifest is built from the reference the store returned and is put last. An interrupted
  // run can thus leave a header without a manifest, but not a manifest whose header was never
  // stored.
  auto manifest = checkpoint::build_manifest(header_ref);
  if (!manifest) return bail(manifest.error());
  auto manifest_put = store->put_manifest(*manifest);
  if (!manifest_put) return bail(manifest_put.error());

  std::size_t tensors = 0, part_count = 0;
  for (const auto& entry : h.tensors()) {
    ++tensors;
    part_count += entry.tensor.parts.size();
  }
  const double tensor_mib = static_cast<double>(tensor_bytes) / kMiB;
  fmt::print("checkpoint written to {}\n", root);
  fmt::print("  header_digest   {}\n", header_ref.id());
  fmt::print("  manifest_id     sha256:{}\n", manifest_put->sha256);
  fmt::print("  tensor_schema_digest {}\n", h.tensor_schema_digest());
  fmt::print("  components {}  tensors {}  parts {}  segments {}  inline {}\n", h.components.size(), tensors,
             part_count, segments, inline_parts);
  fmt::print("  encodings {}  configs {}  assets {}  header {} B canonical (encode {:.1f} ms)\n", h.encodings.size(),
             h.configs.size(), h.assets.size(), header_len, encode_ms);
  fmt::print("  tensor bytes {} ({:.1f} MiB) in {:.2f}s = {:.1f} MiB/s\n", tensor_bytes, tensor_mib, tensor_s,
             tensor_mib / tensor_s);
  fmt::print("  byte-identical dedup: {} B ({:.1f} MiB) already installed\n", dedup_bytes,
             static_cast<double>(dedup_bytes) / kMiB);
  fmt::print("  peak RSS {:.1f} MiB\n", peak_rss_mib());
  return 0;
}

// ---- checkpoint read --------------------------------------------------------

int read(const std::string& root, const std::string& word, const Flags& flags) {
  auto opened = header_ref(root, word);
  // `header_ref` has already printed the refusal; its error is the exit status to pass on.
  if (!opened) return opened.error();
  const Store& store = opened->store;
  const ObjectRef& ref = opened->header;
  // The defaults equal those of `write`. With other values the plan differs from the checkpoint,
  // and sound parts are then reported as unexpected, mismatched or missing.
  const std::uint64_t blocks = flag_num(flags, "blocks", 12);
  std::uint64_t scale = flag_num(flags, "scale", 1);
  if (scale == 0) scale = 1;

  // Loading and validating are timed apart. The first figure includes fetching the header from the
  // store, not parsing alone.
  const auto parse_start = Clock::now();
  auto h = checkpoint::load_header(store, ref);
  const double parse_ms = seconds_since(parse_start) * 1000.0;
  if (!h) return bail(h.error());
  const auto validate_start = Clock::now();
  auto valid = h->validate();
  const double validate_ms = seconds_since(validate_start) * 1000.0;
  if (!valid) return bail(valid.error());

  auto items = plan(blocks, scale, flag_on(flags, "plain"));
  if (!items) return bail(items.error());
  const Specs specs;
  auto planned = layout(*items, specs);
  if (!planned) return bail(planned.error());
  // The vector keeps the plan's order for the missing-part report, and the map leads from a label
  // to its index there; `seen` below uses the same index.
  std::vector<std::pair<std::string, std::string>> expected;
  std::unordered_map<std::string, std::size_t> by_label;
  {
    // One chunk-sized buffer serves all the digests and is freed with this scope. The expected
    // digests are complete before the clock starts, so generating them does not slow the reported
    // read rate.
    std::vector<std::byte> buf(kChunk);
    for (const PlannedPart& p : *planned) {
      by_label.emplace(p.label, expected.size());
      expected.emplace_back(p.label, payload_digest(p, buf));
    }
  }

  std::uint64_t bytes = 0, identical = 0, mismatched = 0, assets = 0;
  std::vector<bool> seen(expected.size(), false);
  const auto start = Clock::now();
  for (const auto& entry : h->tensors()) {
    for (const header::RolePart& rp : entry.tensor.parts) {
      // The label is the join between header and plan and must be built in exactly the form
      // `layout` uses: component, slash, tensor key, hash sign, role.
      const std::string label = fmt::format("{}/{}#{}", entry.component, entry.key, rp.role);
      std::uint64_t counted = 0;
      Sink sink(counted);
      auto digest = checkpoint::materialize(store, label, rp.part, sink);
      // A part that cannot be rebuilt ends the command, whereas a part with the wrong digest is
      // counted and the loop goes on, so one run can list several mismatches.
      if (!digest) return bail(digest.error());
      // The tally starts at zero for each part and joins the total through a checked add, because
      // the sizes come from a stored header and not from the bounded plan.
      if (!add_to(bytes, counted))
        return bail(err::Refusal{Code::ARITH_OVERFLOW, "checkpoint read byte total overflows"});
      auto at = by_label.find(label);
      if (at == by_label.end()) {
        // An unexpected part raises the mismatch count but is not in `expected`, so that count can
        // exceed the number of planned parts printed at the end.
        ++mismatched;
        fmt::print(stderr, "UNEXPECTED PART {} — not in the regenerated plan\n", label);
        continue;
      }
      // Marked before the digests are compared: a part with wrong bytes is present, and must not
      // be counted a second time as missing.
      seen[at->second] = true;
      if (expected[at->second].second != *digest) {
        ++mismatched;
        fmt::print(stderr, "BYTE MISMATCH {}: want sha256:{} got sha256:{}\n", label, expected[at->second].second,
                   *digest);
      } else {
        ++identical;
      }
    }
  }
  // A planned part the header lacks is a checkpoint that does not hold
  // what the plan says it should; it fails the check like a wrong part.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (seen[i]) continue;
    ++mismatched;
    fmt::print(stderr, "MISSING PART {} — planned but not in the header\n", expected[i].first);
  }
  for (const header::NamedAsset& na : h->assets) {
    std::uint64_t counted = 0;
    Sink sink(counted);
    // Assets add to the byte total and the elapsed time but not to the identical or mismatched
    // counts; one that cannot be read ends the command.
    if (auto ok = checkpoint::read_asset(store, na.name, na.asset, sink); !ok) return bail(ok.error());
    if (!add_to(bytes, counted))
      return bail(err::Refusal{Code::ARITH_OVERFLOW, "checkpoint read byte total overflows"});
    ++assets;
  }
  const double secs = seconds_since(start);
  const double mib = static_cast<double>(bytes) / kMiB;
  fmt::print("checkpoint read back from {}\n", root);
  fmt::print("  header {} B, strict parse {:.1f} ms, validate {:.1f} ms\n", ref.length, parse_ms, validate_ms);
  fmt::print("  {} tensors, {} parts, {} assets, {} B ({:.1f} MiB) reconstructed in {:.2f}s = {:.1f} MiB/s\n",
             h->tensor_count(), expected.size(), assets, bytes, mib, secs, mib / secs);
  fmt::print("  byte-identical parts {}/{}, mismatched {}\n", identical, expected.size(), mismatched);
  fmt::print("  peak RSS {:.1f} MiB\n", peak_rss_mib());
  // Any mismatch gives status 1, though the full summary has been printed by then.
  return mismatched > 0 ? 1 : 0;
}

// ---- checkpoint info --------------------------------------------------------

int info(const std::string& root, const std::string& word) {
  // Loads the header and nothing else. Part sizes come from what the header declares, so the
  // listing says nothing about whether the segments are in the store.
  auto opened = header_ref(root, word);
  if (!opened) return opened.error();
  auto h = checkpoint::load_header(opened->store, opened->header);
  if (!h) return bail(h.error());
  fmt::print("header {} ({} B)\n", opened->header.id(), opened->header.length);
  for (const header::Config& c : h->configs) fmt::print("config {:<14} {} inline B\n", c.name, c.canonical_json.size());
  for (const EncodingSpec& s : h->encodings) fmt::print("encoding {} (inlined)\n", s.object_id());
  for (const header::Component& c : h->components) {
    std::uint64_t parts = 0, segments = 0, bytes = 0;
    for (const header::KeyedTensor& kt : c.tensors) {
      for (const header::RolePart& rp : kt.tensor.parts) {
        ++parts;
        // Inline parts have no segment list; they raise the part and byte counts and leave the
        // segment count as it is.
        if (const auto* seg = rp.part.body.if_segments()) segments += seg->refs.size();
        auto n = rp.part.nbytes(fmt::format("{}/{}#{}", c.name, kt.key, rp.role));
        if (!n) return bail(n.error());
        // The declared sizes are summed with a check, since a header may claim more than 64 bits
        // can hold.
        if (!add_to(bytes, *n))
          return bail(err::refusef(Code::ARITH_OVERFLOW, "component {}: byte total overflows", err::quote(c.name)).error());
      }
    }
    fmt::print("component {:<14} tensors {:<5} parts {:<5} segments {:<5} {:.1f} MiB\n", c.name, c.tensors.size(),
               parts, segments, static_cast<double>(bytes) / kMiB);
  }
  return 0;
}

// ---- checkpoint locate ------------------------------------------------------

// Every span's segment must be a stored file long enough for its window
// before the span is fetched: the fetch sizes its buffer from the header's
// declared range, which only the stored objects can vouch for.
err::Result<void> spans_resident(const Store& store, std::string_view label, const header::Located& where) {
  const auto* spans = std::get_if<header::Located::Spans>(&where.v);
  // An inline range lives in the header that is already loaded, so there is no file to look for.
  if (spans == nullptr) return {};
  for (const header::Span& s : spans->spans) {
    struct ::stat st;
    const std::string path = store.object_path(s.segment.sha256).string();
    // A span of 50 bytes at offset 100 needs a file of at least 150 bytes; a shorter one is
    // reported as if it were absent. The test looks at file type and size, not at content.
    const std::uint64_t end = s.offset + s.length;  // within the segment's declared length
    if (morvelin_core::sys::path_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < end)
      return err::refusef(Code::OBJECT_ABSENT, "{}: segment {} sha256:{} is absent or shorter than the {} B it holds",
                          label, s.index, s.segment.sha256, s.segment.length);
  }
  return {};
}
int locate(const std::string& root, const std::string& word, const std::string& component, const std::string& tensor,
           const std::string& role, std::uint64_t offset, std::uint64_t length, const Flags& flags) {
  // The work runs in a fixed order: find the part, derive the range from the header alone, check
  // that the files are there, then fetch. With a `seed` flag the fetched bytes are also compared
  // with regenerated ones, and a difference gives status 1.
  auto opened = header_ref(root, word);
  if (!opened) return opened.error();
  const Store& store = opened->store;
  auto h = checkpoint::load_header(store, opened->header);
  if (!h) return bail(h.error());

  // Points into `h`, which therefore has to stay alive and unchanged until the fetch is done.
  const header::Part* part = nullptr;
  for (const header::Component& c : h->components) {
    if (c.name != component) continue;
    auto kt = std::find_if(c.tensors.begin(), c.tensors.end(),
                           [&](const header::KeyedTensor& k) { return k.key == tensor; });
    // A component of the right name without the tensor does not end the search. Once the tensor is
    // found the loop stops, whether or not it has the role; a missing role leaves `part` null and
    // is refused below.
    if (kt == c.tensors.end()) continue;
    auto rp = std::find_if(kt->tensor.parts.begin(), kt->tensor.parts.end(),
                           [&](const header::RolePart& p) { return p.role == role; });
    if (rp != kt->tensor.parts.end()) part = &rp->part;
    break;
  }
  if (part == nullptr)
    return bail({err::Code::MISSING_TENSOR, fmt::format("no part {}/{}#{} in this header", component, tensor, role)});
  const std::string label = fmt::format("{}/{}#{}", component, tensor, role);
  auto nbytes = part->nbytes(label);
  if (!nbytes) return bail(nbytes.error());
  const auto* segs = part->body.if_segments();
  fmt::print("part {}: dtype {} shape {} nbytes {} segments {}\n", label, part->dtype.name(), shape_text(part->shape),
             *nbytes, segs == nullptr ? 0 : segs->refs.size());

  const auto t0 = Clock::now();
  // `locate` is given no store, which is what lets the line printed below speak of zero fetches.
  auto where = part->locate(label, offset, length);
  const double us = seconds_since(t0) * 1e6;
  if (!where) return bail(where.error());
  if (const auto* in = std::get_if<header::Located::Inline>(&where->v)) {
    fmt::print("  inline slice [{}, {})\n", in->offset, in->offset + in->length);
  } else {
    for (const header::Span& s : std::get<header::Located::Spans>(where->v).spans)
      fmt::print("  segment {:<4} sha256:{}  +{} .. +{}\n", s.index, std::string_view(s.segment.sha256).substr(0, 16),
                 s.offset, s.offset + s.length);
  }
  fmt::print("  offsets derived in {:.1f} us with zero fetches\n", us);

  // Has to come before `read_span`, which sizes its buffer from the requested range: a header
  // claiming huge segments would otherwise cause a huge allocation before anyone noticed they are
  // absent.
  if (auto ok = spans_resident(store, label, *where); !ok) return bail(ok.error());
  auto fetched = checkpoint::read_span(store, label, *part, offset, length);
  if (!fetched) return bail(fetched.error());
  fmt::print("  fetched {} B, sha256:{}\n", fetched->size(),
             sha256::hex_digest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(fetched->data()),
                                                              fetched->size())));
  if (auto seed = flag(flags, "seed")) {
    // The size is compared first, so a short fetch counts as different. The offset is passed on so
    // that the regenerated bytes are taken from the same place in the part, not from its start.
    const bool same = fetched->size() == length && matches_payload(*seed, offset, *fetched);
    fmt::print("  against the regenerated source: {}\n", same ? "IDENTICAL" : "DIFFERENT");
    if (!same) return 1;
  }
  return 0;
}

// ---- checkpoint size --------------------------------------------------------

constexpr std::string_view kSizeSuffixes[6] = {"attn.to_q.weight",     "attn.to_k.weight",     "attn.to_v.weight",
                                               "attn.to_out.0.weight", "ff.net.0.proj.weight", "norm1.linear.weight"};

int size(std::uint64_t n) {
  // The header cannot carry more tensors than this; refuse before building
  // a header whose size the count alone would set.
  if (n > header::kTensorCap)
    return bail(err::refusef(Code::COUNT_CAP,
                             "checkpoint size: {} tensors pass the header's whole-document cap of {}; nothing was built",
                             n, header::kTensorCap)
                    .error());
  // Builds a header of `n` tensors with made-up references, then times encoding, parsing and
  // validation. No store is opened and no tensor data exists, so the digests name nothing that can
  // be fetched.
  const Specs specs;
  struct Kind {
    std::string_view component;
    std::string_view alias;
    std::uint64_t cols;
  };
  const Kind kinds[3] = {{"unet", "plain/1", 4096}, {"text_encoder", "fp8-rowwise/1", 4096},
                         {"vae", "nvfp4-w4a4/1", 8192}};
  // The pointers reach into `specs`, which must outlive them. `spec` and `ids` share the index
  // order of `kinds`.
  const EncodingSpec* spec[3] = {&specs.get(kinds[0].alias), &specs.get(kinds[1].alias), &specs.get(kinds[2].alias)};
  std::string ids[3];
  for (int k = 0; k < 3; ++k) ids[k] = spec[k]->object_id();

  header::Header h;
  for (const EncodingSpec* s : spec) h.encodings.push_back(*s);
  // Sorts the header's own copies by id. `spec` and `ids` are left in kind order, so indexing them
  // by `k` in the loop still picks the right encoding.
  std::stable_sort(h.encodings.begin(), h.encodings.end(),
                   [](const EncodingSpec& a, const EncodingSpec& b) { return a.object_id() < b.object_id(); });
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i % 3);
    const Kind& kind = kinds[k];
    const std::vector<std::uint64_t> shape{4096, kind.cols};
    // Logical element count of the tensor: 4096 * 4096 = 16777216 for the first two kinds, and
    // 4096 * 8192 = 33554432 for the third. Role shapes are evaluated from this and the logical
    // shape.
    const std::uint64_t elements = 4096 * kind.cols;
    header::Tensor t{Dtype::BF16, shape, ids[k], {}};
    for (const auto& [role_name, role] : spec[k]->roles) {
      auto role_shape = role.shape.eval(shape, elements);
      if (!role_shape) return bail(role_shape.error());
      const auto* set = std::get_if<morvelin_core::relation::Carrier::Set>(&role.carrier.form);
      // A role whose carrier is a set takes the first dtype of that set; any other form falls back
      // to BF16, the dtype given to the tensor itself.
      const Dtype dtype = set == nullptr ? Dtype(Dtype::BF16) : set->dtypes.front();
      auto bytes = morvelin_core::dtype::checked_bytes(fmt::format("transformer_blocks.{}#{}", i, role_name),
                                                       *role_shape, dtype);
      if (!bytes) return bail(bytes.error());
      header::Body body;
      if (*bytes <= checkpoint::kInlineLimit) {
        // Small parts carry real zero bytes, since inline data is part of the header and has to
        // count towards the measured size.
        body.v = header::Body::Inline{std::vector<std::uint8_t>(static_cast<std::size_t>(*bytes), 0)};
      } else {
        header::Body::Segments segs;
        // Division rounded up. With 10 bytes and segments of 4, it gives (10 + 3) / 4 = 3
        // segments: two of 4, and a last one of 10 - 8 = 2. An exact multiple ends in a full
        // segment, not an empty one.
        const std::uint64_t count = (*bytes + checkpoint::kSegmentSize - 1) / checkpoint::kSegmentSize;
        for (std::uint64_t s = 0; s < count; ++s) {
          const std::uint64_t len = s + 1 < count ? checkpoint::kSegmentSize : *bytes - s * checkpoint::kSegmentSize;
          // Hashing the tensor number, role and segment number gives each segment its own digest
          // without any data behind it.
          segs.refs.push_back(ObjectRef{sha256::hex_digest(fmt::format("{}:{}:{}", i, role_name, s)), len});
        }
        body.v = std::move(segs);
      }
      t.parts.push_back(header::RolePart{role_name, header::Part{dtype, std::move(*role_shape), std::move(body)}});
    }
    // Six consecutive tensors share a block number, while the component follows `i % 3`. For i = 7
    // that is the second kind, "text_encoder", and the name
    // "transformer_blocks.1.attn.to_k.weight". Block and suffix together determine `i`, so no name
    // occurs twice.
    component_named(h, std::string(kind.component))
        .tensors.push_back(header::KeyedTensor{fmt::format("transformer_blocks.{}.{}", i / 6, kSizeSuffixes[i % 6]),
                                               std::move(t)});
  }
  std::size_t tensors = 0, parts = 0;
  for (const auto& entry : h.tensors()) {
    ++tensors;
    parts += entry.tensor.parts.size();
  }

  auto t0 = Clock::now();
  auto bytes = h.canonical_bytes();
  const double encode_ms = seconds_since(t0) * 1000.0;
  if (!bytes) return bail(bytes.error());
  t0 = Clock::now();
  // Parses the bytes just encoded. The validation below then runs on the parsed header, not on the
  // one built in memory, so it times what a reader of these bytes would do.
  auto parsed = header::Header::parse(*bytes);
  const double parse_ms = seconds_since(t0) * 1000.0;
  if (!parsed) return bail(parsed.error());
  t0 = Clock::now();
  auto valid = parsed->validate();
  const double validate_ms = seconds_since(t0) * 1000.0;
  if (!valid) return bail(valid.error());

  fmt::print("uniform-form header, mixed tree: {} tensors, {} parts, {} components\n", tensors, parts,
             h.components.size());
  fmt::print("  {} B canonical ({:.2f} MiB) = {} B/tensor\n", bytes->size(), static_cast<double>(bytes->size()) / kMiB,
             bytes->size() / tensors);
  fmt::print("  encode {:.1f} ms   strict parse {:.1f} ms   validate {:.1f} ms\n", encode_ms, parse_ms, validate_ms);
  fmt::print("  tensor_schema_digest {}\n", parsed->tensor_schema_digest());
  fmt::print("  peak RSS {:.1f} MiB\n", peak_rss_mib());
  return 0;
}

// ---- checkpoint caps --------------------------------------------------------

header::Header caps_header(const EncodingSpec& spec) {
  // The smallest base for a cap probe: one encoding and one empty component.
  // `add_segmented_tensor` takes the front of both lists, so neither may be left out.
  header::Header h;
  h.encodings.push_back(spec);
  h.components.push_back(header::Component{"transformer", {}});
  return h;
}

void add_segmented_tensor(header::Header& h, std::string key, Dtype dtype, std::vector<std::uint64_t> shape,
                   std::vector<ObjectRef> refs) {
  // The shape is copied into the tensor here and moved into the part on the next statement;
  // swapping the two would leave the tensor with an emptied shape. Tensor and part share dtype and
  // shape, as their one role is the whole value.
  header::Tensor t{dtype, shape, h.encodings.front().object_id(), {}};
  t.parts.push_back(header::RolePart{"value", header::Part{dtype, std::move(shape),
                                                           header::Body{header::Body::Segments{std::move(refs)}}}});
  h.components.front().tensors.push_back(header::KeyedTensor{std::move(key), std::move(t)});
}

// Whether an arm's validation refused it with the cap it was built to pass.
bool bound_by(const err::Result<void>& result, Code cap) { return !result && result.error().code == cap; }

int caps() {
  const EncodingSpec spec = spec_of("plain/1");

  // The first arm exceeds the reference total by spreading 65536 + 1 = 65537 references over two
  // tensors. Lengths agree with shapes, 65536 * 1024 = 67108864 bytes for the first and 1024 for
  // the second, so a size disagreement is not what refuses the header.
  header::Header refs = caps_header(spec);
  {
    std::vector<ObjectRef> segs;
    segs.reserve(65536);
    for (std::uint64_t j = 0; j < 65536; ++j) segs.push_back(ObjectRef{sha256::hex_digest(fmt::format("seg{}", j)), 1024});
    add_segmented_tensor(refs, fmt::format("t{:04}.weight", 0), Dtype::U8, {67108864}, std::move(segs));
    add_segmented_tensor(refs, fmt::format("t{:04}.weight", 1), Dtype::U8, {1024},
                  {ObjectRef{sha256::hex_digest(fmt::format("seg{}", 65536)), 1024}});
  }
  // Counted from the finished header, so the printed total is what validation will see.
  std::uint64_t total = 0;
  for (const auto& entry : refs.tensors())
    for (const header::RolePart& rp : entry.tensor.parts)
      if (const auto* seg = rp.part.body.if_segments()) total += seg->refs.size();
  fmt::print("whole-document reference total: {} refs against a cap of {}\n", total, header::kRefCap);
  const auto refs_result = refs.validate();
  report(refs_result);

  header::Header huge = caps_header(spec);
  // The second arm declares 2^48 elements of 8 bytes, which is 2^51 bytes, and its single segment
  // states the same length. The sizes agree, leaving the total as the thing to refuse. Only a
  // reference is made, so no such memory is needed.
  const std::uint64_t declared = std::uint64_t{1} << 51;
  add_segmented_tensor(huge, "huge.weight", Dtype::F64, {std::uint64_t{1} << 48},
                {ObjectRef{sha256::hex_digest(std::string_view("huge")), declared}});
  fmt::print("whole-document byte total: {} B declared against a cap of {} B\n", declared, header::kByteCap);
  const auto bytes_result = huge.validate();
  report(bytes_result);

  // An arm that passes, or fails on another rule, means the cap it probes
  // is not what stops it: a defect to report, not a success.
  return bound_by(refs_result, Code::TOTAL_REFS_CAP) && bound_by(bytes_result, Code::TOTAL_BYTES_CAP) ? 0 : 1;
}

}  // namespace

// ---- Shared pieces -------------------------------------------------------------

void report(const err::Result<void>& result) {
  // This only prints. For the cap probes acceptance is the bad outcome, and `caps` decides the
  // exit status separately, through `bound_by`.
  if (result)
    fmt::print("  ACCEPTED — the cap did not bind (arm is not red)\n");
  else
    fmt::print("  REFUSED {}\n", refusal_text(result.error()));
}

std::expected<Opened, int> header_ref(const std::string& root, std::string_view word) {
  auto store = Store::open(root);
  // The refusal is printed here and its status becomes the error value, so callers just return it
  // and must not print again.
  if (!store) return std::unexpected(bail(store.error()));
  auto absent = [&](int e) {
    return std::unexpected(bail({err::Code::OBJECT_ABSENT, fmt::format("{}: {}", word, os_error(e))}));
  };
  // The header is named by its bare digest, as `checkpoint write` prints it
  // after "sha256:". Any other word names no stored object, and it never
  // becomes part of a path.
  if (!morvelin_core::ids::is_hex64(word)) return absent(ENOENT);
  struct ::stat st;
  const std::string path = store->object_path(word).string();
  // `errno` is passed on straight away, before another call can overwrite it. A malformed word is
  // given `ENOENT` above and so reads like a header that is not there.
  if (morvelin_core::sys::path_stat(path.c_str(), &st) != 0) return absent(errno);
  // The length is the file's size on disk, and the content is not read here, so a returned
  // reference shows that something is stored under that name, not that it is a header.
  return Opened{std::move(*store), ObjectRef{std::string(word), static_cast<std::uint64_t>(st.st_size)}};
}

// The public entry points add nothing but `guarded`; a new handler should be wrapped the same way,
// or running out of memory in it would end the process without a refusal line.
int cmd_write(const std::string& root, const Flags& flags) {
  return guarded("checkpoint write", [&] { return write(root, flags); });
}

int cmd_read(const std::string& root, const std::string& header, const Flags& flags) {
  return guarded("checkpoint read", [&] { return read(root, header, flags); });
}

int cmd_info(const std::string& root, const std::string& header) {
  return guarded("checkpoint info", [&] { return info(root, header); });
}

int cmd_locate(const std::string& root, const std::string& header, const std::string& component,
               const std::string& tensor, const std::string& role, std::uint64_t offset, std::uint64_t length,
               const Flags& flags) {
  return guarded("checkpoint locate",
                 [&] { return locate(root, header, component, tensor, role, offset, length, flags); });
}

int cmd_size(std::uint64_t n) {
  return guarded("checkpoint size", [&] { return size(n); });
}

int cmd_caps() {
  return guarded("checkpoint caps", [&] { return caps(); });
}

Routes routes() {
  // The tensor count of `checkpoint size` without a (parsable) count.
  static constexpr std::uint64_t kDefaultSizeTensors = 3699;
  // The number beside the words is the operand count, and it is what makes the `w[...]` indexes
  // below valid. "checkpoint size" is listed twice, once without operands and once with one.
  return {
      {{"checkpoint", "write"}, 1, [](Operands w, const Flags& f) { return cmd_write(w[0], f); },
       "checkpoint write <root>"},
      {{"checkpoint", "read"}, 2, [](Operands w, const Flags& f) { return cmd_read(w[0], w[1], f); },
       "checkpoint read <root> <header>"},
      {{"checkpoint", "info"}, 2, [](Operands w, const Flags&) { return cmd_info(w[0], w[1]); },
       "checkpoint info <root> <header>"},
      {{"checkpoint", "locate"}, 7,
       [](Operands w, const Flags& f) {
         // Both numbers are parsed before the store is opened, so a mistyped offset or length is
         // refused without touching it.
         const auto offset = number("offset", w[5]);
         if (!offset) return bail(offset.error());
         const auto length = number("length", w[6]);
         if (!length) return bail(length.error());
         return cmd_locate(w[0], w[1], w[2], w[3], w[4], *offset, *length, f);
       },
       "checkpoint locate <root> <header> <component> <tensor> <role> <offset> <length>"},
      {{"checkpoint", "size"}, 0, [](Operands, const Flags&) { return cmd_size(kDefaultSizeTensors); },
       "checkpoint size [<n>]"},
      {{"checkpoint", "size"}, 1,
       [](Operands w, const Flags&) {
         // A count that does not parse is refused here; the default applies when no operand is
         // given.
         const auto n = number("tensor count", w[0]);
         return n ? cmd_size(*n) : bail(n.error());
       },
       "checkpoint size [<n>]"},
      {{"checkpoint", "caps"}, 0, [](Operands, const Flags&) { return cmd_caps(); }, "checkpoint caps"},
  };
}

}  // namespace qor::ckpt
