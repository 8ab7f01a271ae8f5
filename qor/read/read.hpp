// qor's read words: they drive the core read path over one stored
// VaskTensors checkpoint (plan it, stream it through a slot ring, fill it
// into one buffer, lease it, prove its delivered bytes, read a span of it),
// print the fill-transform self-check, and project stored content out of
// the store (render, checkout, materialize). None of them changes the
// store; the ones that read tensor bytes do so under a read lease, which
// they release before they return (`read lease --drop-unreleased` drops it
// on purpose and leaves its marker to the reaper).
//
// Every handler returns the exit status: 0 success, 1 after a refusal line
// ("REFUSED <CODE>: <message>" on standard error) or a failed check. Report
// lines go to standard output, labels padded to 12 columns. A manifest or
// object word is 64 lowercase hex digits after any number of leading
// "sha256:" prefixes, and is refused as MALFORMED_DIGEST before any path is
// formed from it. Sizes from flags are checked for overflow and against the
// plan items they must hold before any buffer is allocated; a buffer that
// cannot be had is a refusal. Threads: `read stream` and `read fill` run
// reader threads inside the call and join them before it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/header/header.hpp"
#include "core/format/manifest.hpp"
#include "core/read/lease.hpp"
#include "core/read/plan.hpp"
#include "core/store/handle/store.hpp"
#include "qor/main.hpp"

namespace qor::rd {

// The core's names as the read words and the drills spell them.
namespace fs = std::filesystem;
namespace err = morvelin_core::err;
namespace read = morvelin_core::read;
namespace hdr = morvelin_core::header;
using err::Code;
using err::Refusal;
using morvelin_core::read::ReadLease;
using morvelin_core::read::ReadPlan;

// A checkpoint opened for reading: its store, its manifest and its decoded
// header.
struct Loaded {
  morvelin_core::store::Store store;
  morvelin_core::manifest::Manifest manifest;
  morvelin_core::header::Header header;
  // The header's digest when reading it had to rehash it; the lease taken
  // over this manifest reports it among its receipts.
  morvelin_core::read::Rehashed rehashed;
};

// The manifest's digest: `word` without its leading "sha256:" prefixes,
// checked as 64 lowercase hex (MALFORMED_DIGEST under the name "manifest").
morvelin_core::err::Result<std::string> manifest_digest(std::string_view word);

// Opens the store at `root`, reads the manifest the word names (its length
// taken from the manifest file's size) and its VaskTensors header. Refuses
// what the store, the manifest read and the header decode refuse, and
// ATTACHMENT_CARDINALITY for a manifest of plain files, which has no
// tensors to read.
morvelin_core::err::Result<Loaded> load(std::string_view root, std::string_view manifest);

// A read lease on every object the loaded checkpoint's header reaches (the
// header object, its asset segments and its part segments), taken under a
// read hold of the store's metadata; the caller releases it. Refuses what
// opening the metadata and read::acquire_vasktensors refuse.
morvelin_core::err::Result<morvelin_core::read::ReadLease> lease_of(const Loaded& loaded);

// Every tensor of the header as (component, tensor): components in header
// order, tensors in component order.
std::vector<morvelin_core::read::TensorName> construction_order(const morvelin_core::header::Header& header);
// Every component name, in header order.
std::vector<std::string> all_components(const morvelin_core::header::Header& header);

// The whole header planned in construction order, object items cut at the
// first --window (default 16 MiB; 0 keeps every segment whole). The
// planner's refusals pass through.
morvelin_core::err::Result<morvelin_core::read::ReadPlan> plan_of(const Loaded& loaded, const Flags& flags);

// The read clock of the ring words as printed: `read_ns` rounded once to
// the nearest whole millisecond, never 0 for a read of `bytes` > 0.
std::uint64_t read_clock_ms(std::uint64_t read_ns, std::uint64_t bytes);
// "throughput: {GB/s} GB/s ({MiB/s} MiB/s) over the disk leg\n" for
// `io_bytes` read in `read_ms` (the printed clock, so that the two lines
// agree); "inf", or "NaN" with no bytes either, for 0 ms.
std::string throughput_line(std::uint64_t io_bytes, std::uint64_t read_ms);

// `read plan <root> <manifest>` [--window]: the plan's totals, its first
// six items and whether a reversed traversal is planned in its own order;
// status 1 when it is not (the planner ignored its caller).
int cmd_plan(const std::string& root, const std::string& manifest, const Flags& flags);
// `read stream <root> <manifest>` [--workers --slots --slot-bytes --window
// --no-digest]: the checkpoint streamed through a ring of equal slots.
int cmd_stream(const std::string& root, const std::string& manifest, const Flags& flags);
// `read fill <root> <manifest>` [--workers --ring --window --direct
// --no-digest]: the checkpoint filled batch by batch into one buffer.
int cmd_fill(const std::string& root, const std::string& manifest, const Flags& flags);
// `read verify-fill <root> <manifest>` [--order reverse]: every part rebuilt
// from the store without a lease, hashed in construction order (or its
// reverse).
int cmd_verify_fill(const std::string& root, const std::string& manifest, const Flags& flags);
// `read lease <root> <manifest>` [--hold-secs --ready --drop-unreleased]:
// acquires a lease, reports it, optionally holds it, then releases or
// drops it. A ready file the shared-folder rules refuse (sys::open_output)
// releases the lease and refuses PERMISSION_DENIED "write {ready}: {why}".
int cmd_lease(const std::string& root, const std::string& manifest, const Flags& flags);
// `read prove <root> <manifest>` [--sample]: sampled parts' segments read
// through a lease and rehashed; status 1 on any mismatch.
int cmd_prove(const std::string& root, const std::string& manifest, const Flags& flags);
// `read span <root> <manifest> <component> <tensor> <role> <offset>
// <length>`: one byte range of one part through a lease, and its SHA-256.
int cmd_span(const std::string& root, const std::string& manifest, const std::string& component,
             const std::string& tensor, const std::string& role, std::uint64_t offset, std::uint64_t length);
// `read transform`: the copy runs of three fixed layouts and the
// block-granularity rule on three permute units. Always 0.
int cmd_transform();
// `render <root> <sha256>`: a stored document's human form and the two
// digests that show the pretty form is another object.
int cmd_render(const std::string& root, const std::string& object);
// `checkout <root> <manifest> <dest>` [--no-symlink]: the manifest laid out
// under <dest> as links into the store (or read-only copies).
int cmd_checkout(const std::string& root, const std::string& manifest, const std::string& dest,
                 const Flags& flags);
// `materialize <root> <manifest> <entry> <dest>`: one ordinary file of the
// manifest written atomically to <dest>.
int cmd_materialize(const std::string& root, const std::string& manifest, const std::string& entry,
                    const std::string& dest);

// The routes of the words above. `read span` takes an offset or length that
// is not an unsigned decimal as 0.
Routes routes();

}  // namespace qor::rd
