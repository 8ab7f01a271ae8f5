// The read-path drills of qor: red arms under a live lease, and a leased
// segment torn or swapped on disk.
#include "qor/read/drill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/base/os/sys.hpp"
#include "core/base/os/temp_dir.hpp"
#include "core/base/values/sha256.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/project.hpp"
#include "core/encoding/fill.hpp"
#include "core/format/ids.hpp"

namespace qor::rd {

namespace {

namespace sys = morvelin_core::sys;
using morvelin_core::ids::ObjectRef;

// Documents the drill reads whole (the header, its rendering) stop here.
constexpr std::uint64_t kDocCap = 67'108'864;
// Component-scoped plans are cut at 1 MiB, not the read words' 16 MiB, so a
// traversal of a large component still plans in several windows.
constexpr std::uint64_t kArmWindow = 1'048'576;
constexpr std::size_t kArmReaders = 4;

void refused(const Out& out, const Refusal& r) { fmt::print(out.err, "REFUSED {}\n", refusal_text(r)); }

std::string first12(std::string hex) { return hex.substr(0, 12); }

}  // namespace

ReadPlan inline_plan(std::span<const std::pair<std::uint64_t, std::string_view>> items, std::uint64_t destination) {
  std::vector<read::PlanItem> planted;
  planted.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [at, text] = items[i];
    read::InlineBytes bytes{std::vector<std::uint8_t>(text.begin(), text.end())};
    planted.push_back(read::PlanItem{fmt::format("planted#{}", i), std::move(bytes), at, text.size()});
  }
  const std::uint64_t count = planted.size();
  return ReadPlan::stated(std::move(planted), destination, 0, count);
}

ReadPath ReadPath::core() {
  return ReadPath{
      read::read_into,
      read::execute,
      read::plan_for_traversal,
      morvelin_core::fill::guard_block_granular,
      hdr::Header::parse,
      morvelin_core::project::materialize,
  };
}

// ---- read arms ---------------------------------------------------------------------

void Arms::tally(std::string_view label, Code expected, const Refusal* refusal) {
  if (refusal == nullptr) {
    ++missed;
    fmt::print(out_, "  MISSED {}: wanted {}, the call SUCCEEDED\n", label, expected);
  } else if (refusal->code == expected) {
    ++fired;
    fmt::print(out_, "  FIRED  {}: {}\n", label, expected);
  } else {
    ++missed;
    fmt::print(out_, "  WRONG  {}: wanted {}, got {}\n", label, expected, refusal->text());
  }
}

void Arms::arm(std::string_view label, const err::Result<ReadPlan>& plan) {
  tally(label, Code::TRAVERSAL_INCOMPLETE, plan ? nullptr : &plan.error());
}

void Arms::malformed_plan(std::string_view label, const ReadLease& lease, const ReadPlan& plan) {
  // The drill's own plans state a few bytes at most.
  std::vector<std::byte> destination(static_cast<std::size_t>(plan.bytes()), std::byte{0xA5});
  const std::vector<std::byte> before = destination;
  auto result = path_.execute(lease, plan, destination, kArmReaders);
  if (result) {
    ++missed;
    fmt::print(out_, "  MISSED {}: malformed plan SUCCEEDED\n", label);
  } else if (result.error().code != Code::RANGE_BOUNDS) {
    ++missed;
    fmt::print(out_, "  WRONG  {}: wanted RANGE_BOUNDS, got {}\n", label, refusal_text(result.error()));
  } else if (destination != before) {
    ++missed;
    fmt::print(out_, "  WRONG  {}: RANGE_BOUNDS after mutating the destination\n", label);
  } else {
    ++fired;
    fmt::print(out_, "  FIRED  {}: RANGE_BOUNDS, destination untouched\n", label);
  }
}

namespace {

// Arms 1 to 4: ranges on the lease's first object and on objects it does
// not cover.
void range_arms(Arms& arms, const ReadPath& path, const ReadLease& lease, const ObjectRef& first) {
  const std::string& d = first.sha256;
  const std::uint64_t n = first.length;
  std::vector<std::byte> eight(8), sixteen(16);
  arms.arm("buffer smaller than the range", Code::BUFFER_SIZE, path.read_into(lease, {{d, n}, 0, 16}, eight));
  arms.arm("range past the object's declared end", Code::RANGE_BOUNDS,
           path.read_into(lease, {{d, n}, n, 16}, sixteen));
  arms.arm("object outside the lease", Code::LEASE_NOT_COVERED,
           path.read_into(lease, {{std::string(64, '0'), 16}, 0, 16}, sixteen));
  // A store object is far below 2^64 - 1 bytes; the saturation only keeps
  // the arithmetic checked.
  std::uint64_t longer = 0;
  if (__builtin_add_overflow(n, 1, &longer)) longer = n;
  arms.arm("lease digest with a different declared length", Code::LEASE_NOT_COVERED,
           path.read_into(lease, {{d, longer}, 0, 16}, sixteen));
}

// Arms 5 to 9 and the control of a valid disjoint plan.
void plan_arms(Arms& arms, const ReadPath& path, const ReadLease& lease, std::FILE* out) {
  using Items = std::vector<std::pair<std::uint64_t, std::string_view>>;
  arms.malformed_plan("construction-order destination gap", lease, inline_plan(Items{{0, "ab"}, {3, "d"}}, 4));
  arms.malformed_plan("construction-order destination overlap", lease, inline_plan(Items{{0, "ab"}, {1, "cd"}}, 4));
  arms.malformed_plan("construction-order trailing destination byte", lease, inline_plan(Items{{0, "abc"}}, 4));
  arms.malformed_plan("construction-order item past destination", lease, inline_plan(Items{{0, "abcde"}}, 4));
  std::vector<read::PlanItem> overflow;
  overflow.push_back(read::PlanItem{"planted-overflow", read::InlineBytes{}, 0, UINT64_MAX});
  arms.malformed_plan("construction-order item with unaddressable length", lease,
                      ReadPlan::stated(std::move(overflow), 0, 0, 1));

  const ReadPlan valid = inline_plan(Items{{0, "ab"}, {2, "cd"}}, 4);
  std::vector<std::byte> dest(4, std::byte{0});
  auto stats = path.execute(lease, valid, dest, kArmReaders);
  const std::byte abcd[] = {std::byte{'a'}, std::byte{'b'}, std::byte{'c'}, std::byte{'d'}};
  if (!stats) {
    ++arms.missed;
    fmt::print(out, "  MISSED valid disjoint plan refused: {}\n", refusal_text(stats.error()));
  } else if (std::memcmp(dest.data(), abcd, 4) == 0 && stats->items == 2) {
    fmt::print(out, "  GREEN  one issue cursor with concurrent disjoint completions covers abcd\n");
  } else {
    ++arms.missed;
    std::vector<unsigned> values;
    for (std::byte b : dest) values.push_back(std::to_integer<unsigned>(b));
    fmt::print(out, "  MISSED valid disjoint plan: destination [{}], items {}\n", fmt::join(values, ", "),
               stats->items);
  }
}

// Arms 10 to 15: traversals with a tensor or a component too many or too
// few, and the control of a component-complete traversal.
void scope_arms(Arms& arms, const ReadPath& path, const hdr::Header& header, std::FILE* out) {
  const std::vector<read::TensorName> all = construction_order(header);
  const std::vector<std::string> names = all_components(header);
  const std::string first = names.empty() ? std::string() : names.front();
  std::vector<read::TensorName> of_first;
  for (const read::TensorName& p : all)
    if (p.first == first) of_first.push_back(p);
  const std::vector<std::string> just_first{first};
  auto plan = [&](std::span<const read::TensorName> traversal, std::span<const std::string> components) {
    return path.plan_for_traversal(header, traversal, components, kArmWindow);
  };
  auto without_last = [](std::vector<read::TensorName> v) {
    if (!v.empty()) v.pop_back();
    return v;
  };

  arms.arm("traversal missing a tensor", plan(without_last(all), names));

  auto scoped = plan(of_first, just_first);
  if (scoped)
    fmt::print(out, "  GREEN  a component-complete traversal of 1 of {} components admits: {} item(s), {} B\n",
               names.size(), scoped->items().size(), scoped->bytes());
  else {
    ++arms.missed;
    fmt::print(out, "  MISSED component-scoped plan should admit, got {}\n", refusal_text(scoped.error()));
  }

  if (of_first.size() >= 2) arms.arm("a tensor missing WITHIN a requested component", plan(without_last(of_first), just_first));

  std::vector<read::TensorName> stray = of_first;
  auto other = std::find_if(all.begin(), all.end(), [&](const read::TensorName& p) { return p.first != first; });
  if (other != all.end())
    stray.push_back(*other);
  else
    stray.emplace_back("a_sibling_component", of_first.empty() ? std::string() : of_first.front().second);
  arms.arm("a tensor from a component the plan did not request", plan(stray, just_first));

  const std::vector<std::string> absent{"not_a_component"};
  arms.arm("a requested component the header does not carry", plan(of_first, absent));
  arms.arm("an empty requested component set", plan(of_first, {}));
}

// Arm 18 materialises into a private directory of its own, so nothing of
// another user or run in the shared temporary directory can stand at, or be
// replaced through, its destination.
err::Result<void> materialize_arm(Arms& arms, const ReadPath& path, const morvelin_core::store::Store& store) {
  const fs::path dir = MV_TRY(sys::make_private_temp_dir("qor-arm-"));
  std::error_code ec;
  const ObjectRef never = ObjectRef::of(std::string_view("a carrier this store has never seen"));
  arms.arm("materialize a non-retained carrier", Code::OBJECT_ABSENT, path.materialize(store, never, dir / "qor-arm-blob"));
  fs::remove_all(dir, ec);
  return {};
}

}  // namespace

int run_arms(const Loaded& loaded, const ReadPath& path, Out out) {
  auto lease = lease_of(loaded);
  if (!lease) {
    refused(out, lease.error());
    return 1;
  }
  // Every checkpoint lease holds at least its header object.
  const ObjectRef first = lease->objects().front();
  fmt::print(out.out, "read-path red arms, planted live:\n");
  Arms arms(path, out.out);
  range_arms(arms, path, *lease, first);
  plan_arms(arms, path, *lease, out.out);
  scope_arms(arms, path, loaded.header, out.out);
  arms.arm("element-level permute over 32-element blocks", Code::PERMUTE_NOT_BLOCK_GRANULAR,
           path.guard_block_granular("qkv", 16, 32));

  // The header's pretty form is another object, and no decoder admits it.
  const ObjectRef head = *loaded.manifest.header();
  // A refusal here ends the drill; the lease is released first, as every
  // read word does, rather than left to the reaper.
  auto end_with = [&](const Refusal& why) {
    (void)std::move(*lease).release();
    refused(out, why);
    return 1;
  };
  auto stored = morvelin_core::checkpoint::read_object(loaded.store, head, kDocCap);
  if (!stored) return end_with(stored.error());
  auto pretty = morvelin_core::project::render(*stored, kDocCap);
  if (!pretty) return end_with(pretty.error());
  const std::span<const std::uint8_t> pretty_bytes(reinterpret_cast<const std::uint8_t*>(pretty->data()),
                                                   pretty->size());
  arms.arm("pretty header decoded as a document", Code::MALFORMED_CBOR, path.parse_header(pretty_bytes));
  fmt::print(out.out, "         canonical sha256:{} vs pretty sha256:{} \u2014 different objects\n",
             first12(morvelin_core::sha256::hex_digest(*stored)), first12(morvelin_core::sha256::hex_digest(*pretty)));

  if (auto released = std::move(*lease).release(); !released) {
    refused(out, released.error());
    return 1;
  }
  if (auto made = materialize_arm(arms, path, loaded.store); !made) {
    refused(out, made.error());
    return 1;
  }
  fmt::print(out.out, "\n{} fired, {} missed\n", arms.fired, arms.missed);
  return arms.missed == 0 ? 0 : 1;
}

int cmd_arms(const std::string& root, const std::string& manifest) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  return run_arms(*loaded, ReadPath::core());
}

// ---- read tear and read swap -----------------------------------------------------------

namespace {

// One file step of a drill: the test hook first, then the step itself
// (0, or -1 with errno set); a failure is classified under "{step} {path}".
template <class Body>
err::Result<void> file_step(const FileSteps& steps, std::string_view name, const fs::path& path, Body&& body) {
  int injected = steps.before ? steps.before(name) : 0;
  if (injected == 0 && body() == 0) return {};
  const err::IoError e = injected != 0 ? err::IoError::os(injected) : err::IoError::last();
  return sys::classify_io(fmt::format("{} {}", name, sys::show(path)), e);
}

// Sets the mode of the file at `path` itself: a symbolic link planted at
// the object's name is refused (ELOOP), never followed to another file.
int chmod_nofollow(const fs::path& path, mode_t mode) {
  const sys::Fd fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  return fd.valid() ? ::fchmod(fd.get(), mode) : -1;
}

// The segment the drills damage: the shortest segment object of any part,
// the first in header order on equal lengths.
std::optional<ObjectRef> target_of(const hdr::Header& header) {
  std::optional<ObjectRef> best;
  for (const hdr::Component& c : header.components)
    for (const hdr::KeyedTensor& kt : c.tensors)
      for (const hdr::RolePart& rp : kt.tensor.parts)
        if (const auto* segs = rp.part.body.if_segments())
          for (const ObjectRef& seg : segs->refs)
            if (!best || seg.length < best->length) best = seg;
  return best;
}

// What the drills hold while the file is damaged.
struct Leased {
  ObjectRef object;
  fs::path path;
  ReadLease lease;
  // The object's bytes as the lease verified them: what is put back.
  std::vector<std::byte> saved;
};

// The common preparation: the target chosen, its file checked to be the
// store's own, the lease taken and the bytes to put back read through the
// lease's pinned descriptor and proven. Refusals print here; nothing in the
// store has changed when it returns none.
std::optional<Leased> prepare(const Loaded& loaded, std::string_view verb, const FileSteps& steps, const Out& out) {
  const std::optional<ObjectRef> object = target_of(loaded.header);
  if (!object) {
    refused(out, {err::Code::MISSING_TENSOR, fmt::format("no segmented part to {}", verb)});
    return std::nullopt;
  }
  const fs::path path = loaded.store.object_path(object->sha256);
  struct stat st {};
  if (morvelin_core::sys::path_stat(path.c_str(), &st) != 0) {
    refused(out, {err::Code::IO_FAILED, err::IoError::last().text()});
    return std::nullopt;
  }
  if (st.st_nlink >= 2) {
    refused(out, {err::Code::NOT_REGULAR_FILE,
                  fmt::format("{} has {} links \u2014 this arm mutates bytes and will not run against a store that "
                              "shares inodes with another tree",
                              object->id(), st.st_nlink)});
    return std::nullopt;
  }
  auto lease = lease_of(loaded);
  if (!lease) {
    refused(out, lease.error());
    return std::nullopt;
  }
  // Read through the pinned descriptor, not the path: whatever the path
  // names now, these are the bytes the lease verified, and the only ones
  // worth putting back.
  auto fail = [&](const Refusal& why) {
    (void)std::move(*lease).release();
    refused(out, why);
    return std::nullopt;
  };
  if (object->length == 0)
    return fail(Refusal{Code::RANGE_BOUNDS, fmt::format("{} is 0 B: there is no byte to {}; nothing was changed",
                                                        object->id(), verb)});
  std::vector<std::byte> saved;
  try {
    saved.resize(static_cast<std::size_t>(object->length));
  } catch (const std::exception&) {
    return fail(Refusal{Code::SIZE_CAP, fmt::format("{}: {} B cannot be held to put back; nothing was changed",
                                                    object->id(), object->length)});
  }
  if (const int injected = steps.before ? steps.before("save") : 0; injected != 0)
    return fail(sys::classify_io(fmt::format("save {}", sys::show(path)), err::IoError::os(injected)).error());
  if (auto r = read::read_into(*lease, read::ObjectRange{*object, 0, object->length}, saved); !r)
    return fail(r.error());
  const std::string got = morvelin_core::sha256::hex_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(saved.data()), saved.size()));
  if (got != object->sha256)
    return fail(Refusal{Code::OBJECT_CORRUPT,
                        fmt::format("{}: the lease's pinned descriptor gave {} B hashing to sha256:{}; nothing was "
                                    "changed",
                                    object->id(), saved.size(), got)});
  return Leased{*object, path, std::move(*lease), std::move(saved)};
}

// Opens `path` for writing from its start, without following a link at its
// name; when a concurrent verifier removed the file meanwhile, a new one is
// made in its place.
sys::Fd open_for_restore(const fs::path& path, bool& recreated) {
  sys::Fd fd = sys::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (fd.valid() || errno != ENOENT) return fd;
  recreated = true;
  return sys::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
}

// Whether the file at `path` is the object exactly as stored: a regular
// file with one link, mode 0444, the object's length and digest.
err::Result<void> check_restored(const FileSteps& steps, const fs::path& path, const ObjectRef& object) {
  sys::Fd fd;
  MV_TRY(file_step(steps, "restore check", path, [&] {
    fd = sys::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    return fd.valid() ? 0 : -1;
  }));
  struct stat st {};
  std::vector<std::uint8_t> bytes;
  // One byte past the object's length tells a longer file, and nothing
  // more of it is worth reading.
  if (::fstat(fd.get(), &st) != 0 || !sys::read_to_end(fd.get(), bytes, object.length + 1)) {
    const err::IoError e = err::IoError::last();
    return sys::classify_io(fmt::format("restore check {}", sys::show(path)), e);
  }
  const std::string got = morvelin_core::sha256::hex_digest(bytes);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0444 || bytes.size() != object.length ||
      got != object.sha256)
    return err::refusef(Code::OBJECT_CORRUPT,
                        "restore check {}: holds {} B hashing to sha256:{}, mode {:04o}, {} link(s); the object is "
                        "{} B, mode 0444, one link",
                        sys::show(path), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : bytes.size(),
                        got, st.st_mode & 07777, st.st_nlink, object.length);
  return {};
}

// Puts the saved bytes back at the object's path with mode 0444, then
// proves it by reading the file there again.
err::Result<void> restore(const Leased& l, const FileSteps& steps) {
  MV_TRY(file_step(steps, "restore mode", l.path, [&] {
    // A file that is gone is made anew below.
    return chmod_nofollow(l.path, 0644) == 0 || errno == ENOENT ? 0 : -1;
  }));
  bool recreated = false;
  sys::Fd fd;
  MV_TRY(file_step(steps, "restore write", l.path, [&] {
    fd = open_for_restore(l.path, recreated);
    return fd.valid() && sys::write_all(fd.get(), l.saved) ? 0 : -1;
  }));
  MV_TRY(file_step(steps, "restore seal", l.path, [&] { return ::fchmod(fd.get(), 0444); }));
  // The store promised these bytes durable once; a crash right after the
  // drill must not leave the damaged version in their place.
  MV_TRY(file_step(steps, "restore sync", l.path, [&] {
    if (sys::sync_file(fd.get(), l.path) != 0) return -1;
    return recreated && !sys::fsync_dir(l.path.parent_path()) ? -1 : 0;
  }));
  fd.reset();
  return check_restored(steps, l.path, l.object);
}

// After the damage and the read: the file put back and proven, then the
// lease released. Prints the refusal that ends the word, if any: a failed
// mutation step (`damage`), an unproven put-back, a failed release.
bool finish(Leased& l, const err::Result<void>& damage, const FileSteps& steps, const Out& out) {
  const err::Result<void> restored = restore(l, steps);
  auto released = std::move(l.lease).release();
  if (!damage) refused(out, damage.error());
  if (!restored)
    refused(out, {restored.error().code,
                  fmt::format("{} is DAMAGED and was not put back: {}", l.object.id(), restored.error().detail)});
  if (damage && restored && !released) refused(out, released.error());
  return damage && restored && released;
}

// What the lease's read of the whole damaged object gave.
struct Seen {
  err::Result<void> got;
  std::vector<std::byte> buffer;
};

// Once the damage is done, the whole object read through the lease into a
// zeroed buffer; then the put-back and the release. None when the word ends
// in a refusal instead of a verdict.
std::optional<Seen> read_and_restore(Leased& l, const err::Result<void>& damage, const FileSteps& steps,
                                     const Out& out) {
  Seen seen;
  if (damage) {
    seen.buffer.assign(l.saved.size(), std::byte{0});
    seen.got = read::read_into(l.lease, read::ObjectRange{l.object, 0, l.object.length}, seen.buffer);
  }
  if (!finish(l, damage, steps, out)) return std::nullopt;
  return seen;
}

bool all_zero(std::span<const std::byte> buffer) {
  return std::all_of(buffer.begin(), buffer.end(), [](std::byte b) { return b == std::byte{0}; });
}

}  // namespace

int run_tear(const Loaded& loaded, const FileSteps& steps, Out out) {
  std::optional<Leased> l = prepare(loaded, "tear", steps, out);
  if (!l) return 1;
  const std::uint64_t length = l->object.length;
  err::Result<void> damage = file_step(steps, "mode", l->path, [&] { return chmod_nofollow(l->path, 0644); });
  if (damage)
    damage = file_step(steps, "truncate", l->path, [&] {
      // The same inode, cut short: the lease's descriptor sees it.
      const sys::Fd fd = sys::open(l->path, O_WRONLY | O_TRUNC | O_NOFOLLOW);
      return fd.valid() && sys::write_all(fd.get(), std::span(l->saved).first(l->saved.size() - 1)) ? 0 : -1;
    });
  const std::optional<Seen> seen = read_and_restore(*l, damage, steps, out);
  if (!seen) return 1;
  const auto& [got, buffer] = *seen;

  fmt::print(out.out, "torn object: {} ({} B, truncated by 1)\n", l->object.id(), length);
  if (got) {
    fmt::print(out.out, "  MISSED torn read SUCCEEDED\n");
    return 1;
  }
  if (got.error().code != Code::SHORT_READ) {
    fmt::print(out.out, "  WRONG  wanted SHORT_READ, got {}\n", refusal_text(got.error()));
    return 1;
  }
  const bool untouched = all_zero(buffer);
  fmt::print(out.out, "  FIRED  torn read: SHORT_READ \u2014 {}\n", got.error().detail);
  fmt::print(out.out, "  buffer untouched: {} (no partial success is exposed)\n",
             untouched ? "YES" : "NO \u2014 DEFECT");
  return untouched ? 0 : 1;
}

int run_swap(const Loaded& loaded, const FileSteps& steps, Out out) {
  std::optional<Leased> l = prepare(loaded, "swap", steps, out);
  if (!l) return 1;
  const std::uint64_t length = l->object.length;
  std::vector<std::byte> inverted = l->saved;
  for (std::byte& b : inverted) b = ~b;
  fs::path swap = l->path;
  swap.replace_extension("swap");
  err::Result<void> damage = file_step(steps, "write swap", swap, [&] {
    const sys::Fd fd = sys::open(swap, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    return fd.valid() && sys::write_all(fd.get(), inverted) ? 0 : -1;
  });
  if (damage)
    damage = file_step(steps, "rename", swap, [&] { return morvelin_core::sys::path_rename(swap.c_str(), l->path.c_str()); });
  // A replacement that never took the object's place must not stay beside it.
  if (!damage) (void)morvelin_core::sys::path_unlink(swap.c_str());
  const std::optional<Seen> seen = read_and_restore(*l, damage, steps, out);
  if (!seen) return 1;
  const auto& [got, buffer] = *seen;

  fmt::print(out.out, "swapped object: {} ({} B, same-length replacement renamed over the path after acquire)\n",
             l->object.id(), length);
  if (!got) {
    fmt::print(out.out, "  WRONG  the read refused ({}) \u2014 the swap must be ineffective, not fatal\n",
               refusal_text(got.error()));
    return 1;
  }
  if (buffer != l->saved) {
    fmt::print(out.out, "  MISSED the reader served the REPLACED bytes \u2014 the v1 defect, live\n");
    return 1;
  }
  fmt::print(out.out, "  FIRED  the reader returned the VERIFIED bytes \u2014 the swap never reached it\n");
  fmt::print(out.out, "         (the pinned descriptor is the only door; the pathname was not re-resolved)\n");
  return 0;
}

int cmd_tear(const std::string& root, const std::string& manifest) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  return run_tear(*loaded, FileSteps{});
}

int cmd_swap(const std::string& root, const std::string& manifest) {
  auto loaded = load(root, manifest);
  if (!loaded) return bail(loaded.error());
  return run_swap(*loaded, FileSteps{});
}

Routes drill_routes() {
  return {
      {{"read", "arms"}, 2, [](Operands w, const Flags&) { return cmd_arms(w[0], w[1]); },
       "read arms <root> <manifest>"},
      {{"read", "tear"}, 2, [](Operands w, const Flags&) { return cmd_tear(w[0], w[1]); },
       "read tear|swap <root> <manifest>"},
      {{"read", "swap"}, 2, [](Operands w, const Flags&) { return cmd_swap(w[0], w[1]); },
       "read tear|swap <root> <manifest>"},
  };
}

}  // namespace qor::rd
