// qor's read-path drills, run against a real stored VaskTensors checkpoint
// after any change to the read path.
//
// `read arms` takes a real read lease and plants a fixed series of wrong
// requests (bad buffers and ranges, objects outside the lease, malformed
// construction-order plans, traversals with a tensor or component too many
// or too few, an element-level permute, a pretty header handed to the
// decoder, an object never stored); one line per arm says whether it
// provoked its exact refusal, two GREEN controls prove correct requests
// still succeed. It changes nothing in the store.
//
// `read tear` and `read swap` damage one leased segment file on disk (cut by
// one byte in place; different bytes renamed over it), read the object
// through the lease and put the file back. They write into the store's
// object files and are meant for test stores. What they guarantee about
// the stored object, whatever happens in between:
//   - nothing is changed unless the object's file has exactly one link and
//     the bytes read through the lease's pinned descriptor hash to the
//     object's digest at its length (those bytes are what is put back);
//   - a failed change of the file is no verdict: the file is put back and
//     the word refuses;
//   - the put-back is proven by reading the file at the object's path again
//     and hashing it (mode 0444, one link, the object's length and digest),
//     while the lease's hold still keeps collection and rebuild out; a
//     put-back that cannot be proven is a refusal naming the damaged object.
//
// Every handler returns the exit status: 0 when every arm fired and every
// control passed, 1 after a missed or wrong arm or a "REFUSED <CODE>:
// <message>" line on standard error. All handlers run on the calling thread
// (`execute` runs its own readers inside the call).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/values/err.hpp"
#include "core/read/execute.hpp"
#include "core/read/lease.hpp"
#include "core/read/plan.hpp"
#include "qor/main.hpp"
#include "qor/read/read.hpp"

namespace qor::rd {

// A plan of inline items named "planted#{n}" (n from 0 in input order),
// each at the given destination offset with a copy of its bytes, over a
// destination of `destination` bytes; io_bytes 0, inline_parts the item
// count. Nothing is validated: items may overlap, leave gaps or run past
// the destination.
morvelin_core::read::ReadPlan inline_plan(std::span<const std::pair<std::uint64_t, std::string_view>> items,
                                          std::uint64_t destination);

// Where a drill writes: report lines to `out`, "REFUSED" lines to `err`.
struct Out {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The read-path calls `read arms` plants its requests on. The word always
// runs `core()`; a test hands in a weakened copy to prove that the drill
// notices a read path that stopped refusing.
struct ReadPath {
  std::function<morvelin_core::err::Result<void>(const morvelin_core::read::ReadLease&,
                                                 const morvelin_core::read::ObjectRange&, std::span<std::byte>)>
      read_into;
  std::function<morvelin_core::err::Result<morvelin_core::read::Stats>(
      const morvelin_core::read::ReadLease&, const morvelin_core::read::ReadPlan&, std::span<std::byte>,
      std::size_t)>
      execute;
  std::function<morvelin_core::err::Result<morvelin_core::read::ReadPlan>(
      const morvelin_core::header::Header&, std::span<const morvelin_core::read::TensorName>,
      std::span<const std::string>, std::uint64_t)>
      plan_for_traversal;
  std::function<morvelin_core::err::Result<void>(std::string_view, std::uint64_t, std::uint64_t)>
      guard_block_granular;
  std::function<morvelin_core::err::Result<morvelin_core::header::Header>(std::span<const std::uint8_t>)>
      parse_header;
  std::function<morvelin_core::err::Result<std::uint64_t>(const morvelin_core::store::Store&,
                                                           const morvelin_core::ids::ObjectRef&,
                                                           const std::filesystem::path&)>
      materialize;

  // The core's own calls.
  static ReadPath core();
};

// The tally of `read arms`: every arm adds one to `fired` or `missed`; a
// control adds one to `missed` only when it fails.
class Arms {
 public:
  Arms(const ReadPath& path, std::FILE* out) : path_(path), out_(out) {}

  // Tallies a plain success-or-refusal: FIRED when it refused with
  // `expected`, MISSED when it succeeded, WRONG for another refusal.
  template <class T>
  void arm(std::string_view label, morvelin_core::err::Code expected, const morvelin_core::err::Result<T>& result) {
    tally(label, expected, result ? nullptr : &result.error());
  }
  // A planted traversal, which must refuse TRAVERSAL_INCOMPLETE.
  void arm(std::string_view label, const morvelin_core::err::Result<morvelin_core::read::ReadPlan>& plan);
  // Executes a malformed plan into a destination of its stated length filled
  // with 0xA5: FIRED only for RANGE_BOUNDS with the destination unchanged.
  void malformed_plan(std::string_view label, const morvelin_core::read::ReadLease& lease,
                      const morvelin_core::read::ReadPlan& plan);

  std::uint64_t fired = 0;
  std::uint64_t missed = 0;

 private:
  void tally(std::string_view label, morvelin_core::err::Code expected, const morvelin_core::err::Refusal* refusal);
  const ReadPath& path_;
  std::FILE* out_;
};

// `read arms` on a loaded checkpoint through `path`; the exit status.
int run_arms(const Loaded& loaded, const ReadPath& path, Out out = {});
// `read arms <root> <manifest>`.
int cmd_arms(const std::string& root, const std::string& manifest);

// The file steps of `read tear` and `read swap`. Before each step the hook,
// when set, is called with the step's name ("save": reading the bytes to
// put back through the lease; "mode", "truncate", "write swap", "rename",
// "restore mode", "restore write", "restore seal", "restore sync",
// "restore check") and may do anything to the store; a non-zero return is
// the errno the step then fails with, without running.
// The words never set it; tests do.
struct FileSteps {
  std::function<int(std::string_view step)> before;
};

// `read tear` / `read swap` on a loaded checkpoint; the exit status.
int run_tear(const Loaded& loaded, const FileSteps& steps, Out out = {});
int run_swap(const Loaded& loaded, const FileSteps& steps, Out out = {});
// `read tear <root> <manifest>` and `read swap <root> <manifest>`.
int cmd_tear(const std::string& root, const std::string& manifest);
int cmd_swap(const std::string& root, const std::string& manifest);

// The routes of the three drills.
Routes drill_routes();

}  // namespace qor::rd
