/*
 * Runs the read drills against a small checkpoint that is really stored, and compares their
 * complete output, exit status and the object file left behind. The fixture `build` stores
 * tensors, header and manifest and loads the result; `capture` then runs one drill with its two
 * output streams held in memory. Two seams let the tests plant faults: ReadPath, whose operations
 * can be replaced one at a time, and FileSteps, whose hook is called with a step's name before the
 * step runs and may make it fail. The arms drill is expected to notice each weakened operation.
 * The tear and swap drills damage an object file on purpose and must put it back, proven by
 * digest, or refuse and say that it is damaged.
 */
#include "qor/read/drill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "core/base/values/sha256.hpp"
#include "core/checkpoint/checkpoint.hpp"
#include "core/checkpoint/project.hpp"
#include "core/encoding/fill.hpp"
#include "tests/support/checkpoints.hpp"
#include "tests/support/scratch.hpp"

namespace qor::rd {
namespace {

namespace fs = std::filesystem;
namespace err = morvelin_core::err;
namespace read = morvelin_core::read;
namespace hdr = morvelin_core::header;
using err::Code;
using morvelin_core::ids::ObjectRef;

// ---- Fixtures ------------------------------------------------------------------------

// One u8 tensor of a checkpoint built for a drill: parts above 256 B are
// stored as one segment, smaller ones inline.
struct TensorSpec {
  // Tensors of the same component must stand next to each other in the list, because `build`
  // compares only with the component added last.
  std::string component;
  std::string key;
  std::size_t size;
};

// What a test needs after the build: the store that keeps the files alive, the names to find them
// by, and the tensor bytes to compare a restored object with.
struct Ckpt {
  mvtest::FreshStore stored;
  std::string manifest;  // bare digest
  ObjectRef header_ref;
  std::map<std::string, std::string> bytes;  // key -> tensor bytes
  // Empty until the end of `build`, because loading needs the stored manifest's digest.
  std::optional<Loaded> loaded;
};

// A real checkpoint through the checkpoint layer: tensors in the given
// order (components in first-seen order), optionally an asset of one
// segment holding `asset`.
std::unique_ptr<Ckpt> build(const std::vector<TensorSpec>& tensors, std::optional<std::string> asset = {}) {
  // Works from the inside out, since each layer refers to the one below by digest: the parts go
  // into the store first, then the header that lists them, then the manifest that names the
  // header, and only then can the whole be loaded back.
  auto c = std::make_unique<Ckpt>();
  const morvelin_core::store::Store& s = *c->stored.store;
  hdr::Header header;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const TensorSpec& t = tensors[i];
    // The second argument varies with the index, so two tensors of the same size, such as the pair
    // of 300 B used below, are not built from the same arguments.
    const std::string bytes = mvtest::payload(t.size, 500 + i);
    c->bytes[t.key] = bytes;
    morvelin_core::store::BytesReader r(bytes);
    const std::vector<std::uint64_t> shape{t.size};
    auto part = morvelin_core::checkpoint::store_part_held(s, t.key, mvtest::Dtype::U8, shape, r, std::nullopt);
    EXPECT_TRUE(part) << part.error().text();
    // A new component is opened whenever the name differs from the last one. The order text, unet,
    // text would therefore give three components, two of them with the same name.
    if (header.components.empty() || header.components.back().name != t.component)
      header.components.push_back(hdr::Component{t.component, {}});
    header.components.back().tensors.push_back(mvtest::plain_tensor(
        t.key, mvtest::Dtype::U8, shape, hdr::Part{mvtest::Dtype::U8, shape, std::move(part->body)}));
  }
  header.encodings.push_back(mvtest::plain_spec());
  if (asset) {
    hdr::NamedAsset a;
    a.name = "tok/vocab.txt";
    a.asset.logical_digest = morvelin_core::sha256::hex_digest(*asset);
    a.asset.logical_length = asset->size();
    a.asset.media_type = "text/plain";
    // The asset goes into the store as an object of its own, which lets a test add an object with
    // a digest of its choosing to the checkpoint.
    a.asset.segments.push_back(c->stored.put(*asset));
    header.assets.push_back(a);
  }
  auto head = morvelin_core::checkpoint::put_doc(s, header);
  EXPECT_TRUE(head) << head.error().text();
  c->header_ref = ObjectRef{head->sha256, head->length};
  morvelin_core::manifest::Draft d;
  d.entries.emplace_back("model.vasktensors",
                         morvelin_core::manifest::Entry(morvelin_core::manifest::Entry::VaskTensors{c->header_ref}));
  auto m = std::move(d).seal();
  EXPECT_TRUE(m) << m.error().text();
  auto put = s.put_manifest(*m);
  EXPECT_TRUE(put) << put.error().text();
  c->manifest = put->sha256;
  // Reading back through the store's root and the manifest digest gives the drills the same kind
  // of Loaded value they take as input, not one assembled by hand.
  auto l = load(c->stored.root().native(), c->manifest);
  EXPECT_TRUE(l) << l.error().text();
  c->loaded.emplace(std::move(*l));
  return c;
}

// Two components; the first holds two tensors, the shortest segment is
// text/b (300 B).
const std::vector<TensorSpec> kTwo = {{"text", "a", 16}, {"text", "b", 300}, {"unet", "c", 400}, {"unet", "d", 20}};

// What a drill wrote, and its status.
struct DrillRan {
  // Standard output carries the verdict lines and standard error the refusals, so the tests check
  // that the one is empty when the other is used.
  std::string out, err;
  int status = -1;
};

// Calls `f` with two memory streams in place of the real ones and returns what was written to
// each, together with the status.
template <class F>
DrillRan capture(F&& f) {
  char* ob = nullptr;
  char* eb = nullptr;
  std::size_t on = 0, en = 0;
  std::FILE* o = ::open_memstream(&ob, &on);
  std::FILE* e = ::open_memstream(&eb, &en);
  DrillRan r;
  r.status = f(Out{o, e});
  // The buffer pointers and sizes are only settled once the streams are closed, so nothing may be
  // read from them earlier. The buffers then belong to the caller and are released with free.
  std::fclose(o);
  std::fclose(e);
  r.out.assign(ob, on);
  r.err.assign(eb, en);
  std::free(ob);
  std::free(eb);
  return r;
}

// A final newline does not produce an extra empty line, but an empty line in the middle is kept:
// "a\n\nb\n" gives a, an empty string and b.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // Without a further newline the length wraps to a huge number, which substr cuts down to the
    // rest of the text.
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// ---- The inline plan -----------------------------------------------------------------

TEST(DrillInlinePlan, ItemsAreTakenAsGivenOverTheStatedDestination) {
  using Items = std::vector<std::pair<std::uint64_t, std::string_view>>;
  // The items overlap at offset 1 and are accepted all the same, because inline_plan does not
  // check the layout. The drill depends on that: it has to build broken plans so that execution
  // can refuse them.
  const read::ReadPlan p = inline_plan(Items{{0, "ab"}, {1, "cd"}}, 4);
  ASSERT_EQ(p.items().size(), 2u);
  EXPECT_EQ(p.items()[0], (read::PlanItem{"planted#0", read::InlineBytes{{'a', 'b'}}, 0, 2}));
  EXPECT_EQ(p.items()[1], (read::PlanItem{"planted#1", read::InlineBytes{{'c', 'd'}}, 1, 2}));
  EXPECT_EQ(p.bytes(), 4u);
  // The bytes travel in the plan itself, so nothing has to be read from the store.
  EXPECT_EQ(p.io_bytes(), 0u);
  EXPECT_EQ(p.inline_parts(), 2u);
  // A destination the items do not reach is kept as stated.
  EXPECT_EQ(inline_plan(Items{{0, "abc"}}, 4).bytes(), 4u);
}

// ---- read arms -----------------------------------------------------------------------

// The lines of a sound drill on `c`: every arm FIRED, both controls GREEN.
std::vector<std::string> sound_lines(const Ckpt& c) {
  // Builds the expected text from the checkpoint itself, because some lines contain its component
  // count, plan size and digests. The planner, the reader and the renderer used here are the real
  // ones, so a test that weakens a ReadPath still compares against sound values.
  const hdr::Header& h = c.loaded->header;
  const std::string first = h.components.front().name;
  std::vector<read::TensorName> of_first;
  for (const auto& p : construction_order(h))
    if (p.first == first) of_first.push_back(p);
  // A plan for all tensors of the first component only. Its item and byte counts appear in the
  // second GREEN line.
  auto scoped = read::plan_for_traversal(h, of_first, std::vector<std::string>{first}, 1'048'576);
  EXPECT_TRUE(scoped);
  // The stored header is fetched and rendered readably so that both digests can be shown: the same
  // content in another form is a different object.
  auto stored = morvelin_core::checkpoint::read_object(*c.stored.store, c.header_ref, 67'108'864);
  EXPECT_TRUE(stored);
  auto pretty = morvelin_core::project::render(*stored, 67'108'864);
  EXPECT_TRUE(pretty);

  std::vector<std::string> out = {
      "read-path red arms, planted live:",
      "  FIRED  buffer smaller than the range: BUFFER_SIZE",
      "  FIRED  range past the object's declared end: RANGE_BOUNDS",
      "  FIRED  object outside the lease: LEASE_NOT_COVERED",
      "  FIRED  lease digest with a different declared length: LEASE_NOT_COVERED",
      "  FIRED  construction-order destination gap: RANGE_BOUNDS, destination untouched",
      "  FIRED  construction-order destination overlap: RANGE_BOUNDS, destination untouched",
      "  FIRED  construction-order trailing destination byte: RANGE_BOUNDS, destination untouched",
      "  FIRED  construction-order item past destination: RANGE_BOUNDS, destination untouched",
      "  FIRED  construction-order item with unaddressable length: RANGE_BOUNDS, destination untouched",
      "  GREEN  one issue cursor with concurrent disjoint completions covers abcd",
      "  FIRED  traversal missing a tensor: TRAVERSAL_INCOMPLETE",
      fmt::format("  GREEN  a component-complete traversal of 1 of {} components admits: {} item(s), {} B",
                  h.components.size(), scoped->items().size(), scoped->bytes()),
  };
  // This arm leaves one tensor out of a component that is otherwise present, so it needs at least
  // two. With a single tensor the line is absent and the total falls from 17 to 16.
  if (of_first.size() >= 2) out.push_back("  FIRED  a tensor missing WITHIN a requested component: TRAVERSAL_INCOMPLETE");
  for (const char* line : {"  FIRED  a tensor from a component the plan did not request: TRAVERSAL_INCOMPLETE",
                           "  FIRED  a requested component the header does not carry: TRAVERSAL_INCOMPLETE",
                           "  FIRED  an empty requested component set: TRAVERSAL_INCOMPLETE",
                           "  FIRED  element-level permute over 32-element blocks: PERMUTE_NOT_BLOCK_GRANULAR",
                           "  FIRED  pretty header decoded as a document: MALFORMED_CBOR"})
    out.push_back(line);
  out.push_back(fmt::format("         canonical sha256:{} vs pretty sha256:{} \u2014 different objects",
                            c.header_ref.sha256.substr(0, 12),
                            morvelin_core::sha256::hex_digest(*pretty).substr(0, 12)));
  out.push_back("  FIRED  materialize a non-retained carrier: OBJECT_ABSENT");
  out.push_back("");
  // Only FIRED lines are counted; the two GREEN controls show that valid plans are still admitted
  // and do not add to the total.
  out.push_back(fmt::format("{} fired, 0 missed", of_first.size() >= 2 ? 17 : 16));
  return out;
}

// The three shapes make the drill adapt its arms to the checkpoint. Every line is compared in
// order, so an arm that is dropped, added or moved fails the test.
TEST(DrillArms, ASoundReadPathFiresEveryArm) {
  const struct {
    const char* what;
    std::vector<TensorSpec> tensors;
  } cases[] = {
      {"two components", kTwo},
      // No arm 12: the first component has a single tensor.
      {"first component of one tensor", {{"text", "a", 300}, {"unet", "b", 300}, {"unet", "c", 16}}},
      // Arm 13 adds a pair of a component the header lacks.
      {"a single component", {{"unet", "a", 300}, {"unet", "b", 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ck = build(c.tensors);
    const DrillRan r = capture([&](Out o) { return run_arms(*ck->loaded, ReadPath::core(), o); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(r.out), sound_lines(*ck));
  }
}

// Before the buffer size, the range is held against the declared length.
TEST(DrillArms, AFirstLeaseObjectShorterThanSixteenBytesMakesArmOneWrong) {
  // The smallest digest of the lease comes first: an asset segment whose
  // digest starts with three zeros sorts before every other object here.
  std::string small;
  // Tries s0, s1, s2 and so on until a digest begins with three zero digits, which happens about
  // once in 4096 tries. The string therefore stays far below 16 bytes, as the arm under test
  // needs.
  for (int i = 0;; ++i) {
    small = fmt::format("s{}", i);
    if (morvelin_core::sha256::hex_digest(small).starts_with("000")) break;
  }
  auto ck = build(kTwo, small);
  const std::string id = "sha256:" + morvelin_core::sha256::hex_digest(small);
  std::vector<std::string> want = sound_lines(*ck);
  want[1] = fmt::format(
      "  WRONG  buffer smaller than the range: wanted BUFFER_SIZE, got RANGE_BOUNDS: {}: range [0, 16) leaves the "
      "object's declared {} bytes",
      id, small.size());
  // A refusal with the wrong code counts as missed: one of the 17 arms moves over, which gives 16
  // and 1.
  want.back() = "16 fired, 1 missed";
  const DrillRan r = capture([&](Out o) { return run_arms(*ck->loaded, ReadPath::core(), o); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out), want);
}

// A read path that stopped refusing turns exactly its arms into MISSED or
// WRONG lines, and the status into 1.
TEST(DrillArms, AWeakenedReadPathIsCaught) {
  auto ck = build(kTwo);
  const std::vector<std::string> sound = sound_lines(*ck);
  const ReadPath core = ReadPath::core();
  // Returns the first line that contains the label, so a label has to be specific enough not to
  // occur in an earlier line. An unknown label is recorded as a failure and falls back to the
  // heading.
  auto index_of = [&](std::string_view label) {
    for (std::size_t i = 0; i < sound.size(); ++i)
      if (sound[i].find(label) != std::string::npos) return i;
    ADD_FAILURE() << label;
    return std::size_t{0};
  };
  // One weakening of the read path together with the lines it must change. Lines that are not
  // listed have to stay exactly as in a sound run, which shows that the fault does not leak into
  // other arms.
  struct Case {
    const char* what;
    std::function<void(ReadPath&)> weaken;
    std::vector<std::pair<std::string_view, std::string>> changed;  // label -> line
  };
  const std::string mutated = "RANGE_BOUNDS after mutating the destination";
  const std::vector<Case> cases = {
      {"coverage check skipped",
       [&](ReadPath& p) {
         // Only the lease refusal is turned into success. Other refusals pass through, so the
         // buffer and range arms, which use the same call, keep firing.
         p.read_into = [&](const read::ReadLease& l, const read::ObjectRange& r, std::span<std::byte> d)
             -> err::Result<void> {
           auto got = core.read_into(l, r, d);
           if (!got && got.error().code == Code::LEASE_NOT_COVERED) return {};
           return got;
         };
       },
       {{"object outside the lease", "  MISSED object outside the lease: wanted LEASE_NOT_COVERED, the call SUCCEEDED"},
        {"lease digest with a different",
         "  MISSED lease digest with a different declared length: wanted LEASE_NOT_COVERED, the call SUCCEEDED"}}},
      {"destination written before the refusal",
       [&](ReadPath& p) {
         // The refusal still comes from the real executor, but by then the destination has been
         // overwritten, so the code alone would look right. The concurrent control stays GREEN
         // because the real executor writes its whole destination afterwards.
         p.execute = [&](const read::ReadLease& l, const read::ReadPlan& plan, std::span<std::byte> d,
                         std::size_t n) {
           std::fill(d.begin(), d.end(), std::byte{0});
           return core.execute(l, plan, d, n);
         };
       },
       // The unaddressable item has no destination byte to write.
       {{"destination gap", "  WRONG  construction-order destination gap: " + mutated},
        {"destination overlap", "  WRONG  construction-order destination overlap: " + mutated},
        {"trailing destination", "  WRONG  construction-order trailing destination byte: " + mutated},
        {"item past destination", "  WRONG  construction-order item past destination: " + mutated}}},
      {"planner that ignores the scope",
       [&](ReadPath& p) {
         // Admitting everything with an empty plan turns the five refusal arms into MISSED. The
         // control still reads GREEN, only with zero items, so that line alone would not reveal
         // the fault.
         p.plan_for_traversal = [](const hdr::Header&, std::span<const read::TensorName>,
                                   std::span<const std::string>, std::uint64_t) { return read::ReadPlan::from_items({}); };
       },
       {{"traversal missing a tensor",
         "  MISSED traversal missing a tensor: wanted TRAVERSAL_INCOMPLETE, the call SUCCEEDED"},
        {"a component-complete", "  GREEN  a component-complete traversal of 1 of 2 components admits: 0 item(s), 0 B"},
        {"missing WITHIN",
         "  MISSED a tensor missing WITHIN a requested component: wanted TRAVERSAL_INCOMPLETE, the call SUCCEEDED"},
        {"did not request",
         "  MISSED a tensor from a component the plan did not request: wanted TRAVERSAL_INCOMPLETE, the call "
         "SUCCEEDED"},
        {"does not carry",
         "  MISSED a requested component the header does not carry: wanted TRAVERSAL_INCOMPLETE, the call SUCCEEDED"},
        {"empty requested",
         "  MISSED an empty requested component set: wanted TRAVERSAL_INCOMPLETE, the call SUCCEEDED"}}},
      {"planner that refuses what it should admit",
       [&](ReadPath& p) {
         // Here the refusal arms all keep firing, because the code is the one they want. Only the
         // control that expects a plan to be admitted can catch a planner that refuses everything.
         p.plan_for_traversal = [](const hdr::Header&, std::span<const read::TensorName>,
                                   std::span<const std::string>, std::uint64_t) -> err::Result<read::ReadPlan> {
           return err::refuse(Code::TRAVERSAL_INCOMPLETE, "nothing admitted");
         };
       },
       {{"a component-complete",
         "  MISSED component-scoped plan should admit, got TRAVERSAL_INCOMPLETE: nothing admitted"}}},
      {"block guard that admits a sub-block unit",
       [](ReadPath& p) { p.guard_block_granular = [](std::string_view, std::uint64_t, std::uint64_t) -> err::Result<void> { return {}; }; },
       {{"element-level permute",
         "  MISSED element-level permute over 32-element blocks: wanted PERMUTE_NOT_BLOCK_GRANULAR, the call "
         "SUCCEEDED"}}},
      {"decoder that refuses with another code",
       [](ReadPath& p) {
         // Refusing is not enough: another code gives WRONG instead of MISSED, and the arm no
         // longer counts as fired.
         p.parse_header = [](std::span<const std::uint8_t>) -> err::Result<hdr::Header> {
           return err::refuse(Code::UNKNOWN_FORMAT, "not a header");
         };
       },
       {{"pretty header",
         "  WRONG  pretty header decoded as a document: wanted MALFORMED_CBOR, got UNKNOWN_FORMAT: not a header"}}},
      {"materialize that invents bytes",
       [](ReadPath& p) {
         // Reports a length as if the object had been written although it creates no file; success
         // alone is what makes the arm MISSED.
         p.materialize = [](const morvelin_core::store::Store&, const ObjectRef&,
                            const fs::path&) -> err::Result<std::uint64_t> { return 35; };
       },
       {{"non-retained carrier",
         "  MISSED materialize a non-retained carrier: wanted OBJECT_ABSENT, the call SUCCEEDED"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy, so one weakening does not carry over into the next.
    ReadPath weak = core;
    c.weaken(weak);
    std::vector<std::string> want = sound;
    // The starting count holds for kTwo, whose first component has two tensors and so includes the
    // arm for a tensor left out within a component.
    std::uint64_t fired = 17, missed = 0;
    for (const auto& [label, line] : c.changed) {
      const std::size_t i = index_of(label);
      // A failed control counts as missed; a failed arm also stops counting as fired.
      if (!sound[i].starts_with("  GREEN")) --fired;
      // Two examples: skipping the coverage check gives 15 fired and 2 missed, while the planner
      // that refuses everything gives 17 fired and 1 missed, since its changed line was a control
      // and never counted as fired.
      if (!line.starts_with("  GREEN")) ++missed;
      want[i] = line;
    }
    want.back() = fmt::format("{} fired, {} missed", fired, missed);
    const DrillRan r = capture([&](Out o) { return run_arms(*ck->loaded, weak, o); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out), want);
  }
}

// Arm 18 leaves nothing in the temporary directory.
TEST(DrillArms, TheMaterializeArmCleansItsPrivateDirectory) {
  auto ck = build(kTwo);
  mvtest::Scratch tmp;
  const char* old = std::getenv("TMPDIR");
  // The value is copied at once, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  fs::path seen;
  ReadPath path = ReadPath::core();
  // Notes the destination the drill chose and then does the real work, so the arm still fires with
  // OBJECT_ABSENT.
  path.materialize = [&](const morvelin_core::store::Store& s, const ObjectRef& ref, const fs::path& dest) {
    seen = dest;
    return ReadPath::core().materialize(s, ref, dest);
  };
  const DrillRan r = capture([&](Out o) { return run_arms(*ck->loaded, path, o); });
  // The environment belongs to the whole process, so it is put back before the checks; a variable
  // that was not set before is removed, not set to an empty string.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(seen.filename(), "qor-arm-blob");
  // The destination is TMPDIR/qor-arm-<something>/qor-arm-blob, so two steps up from the file lead
  // to the temporary directory itself.
  EXPECT_EQ(seen.parent_path().parent_path(), tmp.path());
  EXPECT_TRUE(seen.parent_path().filename().string().starts_with("qor-arm-"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// ---- read tear and read swap -------------------------------------------------------------

struct FileState {
  // Everything the drills must leave as it was: content, permission bits and link count. Comparing
  // only the bytes would overlook a file left writable.
  std::string bytes;
  unsigned mode = 0;
  unsigned links = 0;
  bool operator==(const FileState&) const = default;
};

std::optional<FileState> state_of(const fs::path& p) {
  struct stat st {};
  // Looks at the name itself without following a link, and an absent file gives nullopt, which
  // compares unequal to any expected state.
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileState{mvtest::read_all(p), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_nlink)};
}

using Drill = int (*)(const Loaded&, const FileSteps&, Out);

// The drills pick the shortest stored segment. In kTwo that is b with 300 B, because a and d are
// small enough to be held inline and c has 400 B.
TEST(DrillTearSwap, SoundRunsPutTheObjectBackExactly) {
  auto ck = build(kTwo);
  const std::string& b = ck->bytes.at("b");
  const std::string hex = morvelin_core::sha256::hex_digest(b);
  const fs::path path = ck->stored.store->object_path(hex);
  // An object at rest is read-only with a single link. The state is asserted before the drills, so
  // that finding the same state afterwards means something.
  const FileState before{b, 0444, 1};
  ASSERT_EQ(state_of(path), before);

  const DrillRan tear = capture([&](Out o) { return run_tear(*ck->loaded, FileSteps{}, o); });
  EXPECT_EQ(tear.status, 0) << tear.err;
  EXPECT_EQ(tear.err, "");
  // The file is cut from 300 to 299 bytes, and the reader must refuse the whole range and leave
  // the buffer alone instead of returning the 299 bytes that are there.
  EXPECT_EQ(tear.out, fmt::format("torn object: sha256:{0} (300 B, truncated by 1)\n"
                                  "  FIRED  torn read: SHORT_READ \u2014 sha256:{0} is 299 B on disk, the reference "
                                  "declares 300 B \u2014 refusing the range rather than exposing a partial object\n"
                                  "  buffer untouched: YES (no partial success is exposed)\n",
                                  hex));
  EXPECT_EQ(state_of(path), before);

  // The second drill runs on the same loaded checkpoint, which works only because the first one
  // put the object back.
  const DrillRan swap = capture([&](Out o) { return run_swap(*ck->loaded, FileSteps{}, o); });
  EXPECT_EQ(swap.status, 0) << swap.err;
  EXPECT_EQ(swap.err, "");
  EXPECT_EQ(swap.out,
            fmt::format("swapped object: sha256:{} (300 B, same-length replacement renamed over the path after "
                        "acquire)\n"
                        "  FIRED  the reader returned the VERIFIED bytes \u2014 the swap never reached it\n"
                        "         (the pinned descriptor is the only door; the pathname was not re-resolved)\n",
                        hex));
  EXPECT_EQ(state_of(path), before);
  // The replacement is prepared beside the object under the extension "swap"; after the run that
  // name must be gone.
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("swap")));
}

// A step that fails is never a verdict; the put-back is proven or refused.
TEST(DrillTearSwap, FailedFileStepsAreRefusedAndTheObjectAccountedFor) {
  // The states a failed run may leave behind: the object as it was, the truncated file still
  // writable, or the right bytes in a file that is still writable.
  enum class After { Saved, Torn, SavedWritable };
  const struct {
    const char* drill_name;
    Drill drill;
    const char* step;
    bool damaged;  // the REFUSED line says the object was not put back
    After after;
  } cases[] = {
      {"tear", run_tear, "mode", false, After::Saved},
      {"tear", run_tear, "truncate", false, After::Saved},
      {"swap", run_swap, "write swap", false, After::Saved},
      {"swap", run_swap, "rename", false, After::Saved},
      {"tear", run_tear, "restore mode", true, After::Torn},
      {"tear", run_tear, "restore write", true, After::Torn},
      {"tear", run_tear, "restore seal", true, After::SavedWritable},
      {"swap", run_swap, "restore sync", true, After::Saved},
      {"swap", run_swap, "restore check", true, After::Saved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.drill_name, c.step));
    // Each case needs its own checkpoint, because some of them leave the object file damaged.
    auto ck = build(kTwo);
    const std::string& b = ck->bytes.at("b");
    const std::string hex = morvelin_core::sha256::hex_digest(b);
    const fs::path path = ck->stored.store->object_path(hex);
    // The hook returns an errno value that makes the named step fail; 0 lets a step proceed. Only
    // the step under test is made to fail.
    FileSteps steps{[&](std::string_view step) { return step == c.step ? EIO : 0; }};
    const DrillRan r = capture([&](Out o) { return c.drill(*ck->loaded, steps, o); });
    EXPECT_EQ(r.status, 1);
    // The verdict is held back until the object is accounted for, so a run that fails in any of
    // these steps prints no FIRED line.
    EXPECT_EQ(r.out, "");
    // The two steps that handle the replacement name the swap file in their message; the others
    // name the object's own path.
    const fs::path named = std::string_view(c.step) == "write swap" || std::string_view(c.step) == "rename"
                               ? fs::path(path).replace_extension("swap")
                               : path;
    const std::string cause = fmt::format("{} {}: Input/output error (os error 5)", c.step, named.string());
    if (c.damaged)
      EXPECT_EQ(r.err, fmt::format("REFUSED IO_FAILED: sha256:{} is DAMAGED and was not put back: {}\n", hex, cause));
    else
      EXPECT_EQ(r.err, fmt::format("REFUSED IO_FAILED: {}\n", cause));
    // After a failed "restore mode" or "restore write" the file still has 299 of its 300 bytes and
    // mode 0644. After a failed "restore seal" the bytes are back but the mode is not. For
    // "restore sync" and "restore check" the file is already right, yet the drill reports damage,
    // because it could not prove the put-back.
    const FileState want = c.after == After::Torn ? FileState{b.substr(0, 299), 0644, 1}
                           : c.after == After::SavedWritable ? FileState{b, 0644, 1}
                                                              : FileState{b, 0444, 1};
    EXPECT_EQ(state_of(path), want);
    EXPECT_FALSE(fs::exists(fs::path(path).replace_extension("swap")));
  }
}

// A verifier that removed the damaged file as corrupt does not stop the
// put-back: the file is made anew with the saved bytes.
TEST(DrillTearSwap, AnObjectRemovedBeforeThePutBackIsRecreated) {
  for (Drill drill : {run_tear, run_swap}) {
    auto ck = build(kTwo);
    const std::string& b = ck->bytes.at("b");
    const fs::path path = ck->stored.store->object_path(morvelin_core::sha256::hex_digest(b));
    FileSteps steps{[&](std::string_view step) {
      // The file disappears just before the put-back begins. Since the hook returns 0 the step
      // goes on, and it has to cope with a path that no longer exists.
      if (step == "restore mode") fs::remove(path);
      return 0;
    }};
    const DrillRan r = capture([&](Out o) { return drill(*ck->loaded, steps, o); });
    EXPECT_EQ(r.status, 0) << r.err;
    // The new file must also have mode 0444 and one link, so recreating it with the right bytes
    // alone is not enough.
    EXPECT_EQ(state_of(path), (FileState{b, 0444, 1}));
  }
}

// The bytes put back are the ones the lease verified, proven against the
// object's digest before anything changes; bytes that do not hash stop the
// drill with the file as it was.
TEST(DrillTearSwap, SavedBytesThatDoNotHashChangeNothing) {
  for (Drill drill : {run_tear, run_swap}) {
    auto ck = build(kTwo);
    const std::string hex = morvelin_core::sha256::hex_digest(ck->bytes.at("b"));
    const fs::path path = ck->stored.store->object_path(hex);
    // The same length as the object, so only the digest can reveal the change, not the size.
    const std::string other(300, 'x');
    std::vector<std::string> seen;
    FileSteps steps{[&](std::string_view step) {
      seen.emplace_back(step);
      // The same inode rewritten after the lease verified it: the pinned
      // descriptor now reads other bytes of the same length.
      if (step == "save") std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << other;
      return 0;
    }};
    const DrillRan r = capture([&](Out o) { return drill(*ck->loaded, steps, o); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("REFUSED OBJECT_CORRUPT: sha256:{}: the lease's pinned descriptor gave 300 B hashing "
                                 "to sha256:{}; nothing was changed\n",
                                 hex, morvelin_core::sha256::hex_digest(other)));
    // No step after "save" was reached, which shows that the saved bytes are checked before the
    // first step that alters the file.
    EXPECT_EQ(seen, std::vector<std::string>{"save"});
    // The file keeps the bytes the hook wrote: the drill neither damaged it further nor tried to
    // repair it.
    EXPECT_EQ(state_of(path), (FileState{other, 0444, 1}));
  }
}

// The put-back is proven by hashing the file at the object's path, never
// assumed from the writes having succeeded.
TEST(DrillTearSwap, APutBackThatDoesNotHashIsRefused) {
  auto ck = build(kTwo);
  const std::string& b = ck->bytes.at("b");
  const std::string hex = morvelin_core::sha256::hex_digest(b);
  const fs::path path = ck->stored.store->object_path(hex);
  const std::string other(300, 'x');
  FileSteps steps{[&](std::string_view step) {
    // Someone else writes the path between the put-back and its check.
    if (step == "restore check") mvtest::write_file(path, other);
    return 0;
  }};
  const DrillRan r = capture([&](Out o) { return run_tear(*ck->loaded, steps, o); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("REFUSED OBJECT_CORRUPT: sha256:{} is DAMAGED and was not put back: restore check {}: "
                               "holds 300 B hashing to sha256:{}, mode 0444, 1 link(s); the object is 300 B, mode "
                               "0444, one link\n",
                               hex, path.string(), morvelin_core::sha256::hex_digest(other)));
}

// A link planted at the object's name is never followed: the file it points
// to keeps its bytes and mode, and the object is reported as not put back.
TEST(DrillTearSwap, ALinkPlantedAtTheObjectsNameIsNotFollowed) {
  auto ck = build(kTwo);
  const std::string hex = morvelin_core::sha256::hex_digest(ck->bytes.at("b"));
  const fs::path path = ck->stored.store->object_path(hex);
  mvtest::Scratch elsewhere;
  const fs::path victim = elsewhere / "victim";
  mvtest::write_file(victim, "not the store's");
  // A known mode is set so that the last check can notice a chmod that went through the link, not
  // only a write.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  FileSteps steps{[&](std::string_view step) {
    // Swaps the object for a symbolic link right before the put-back touches the path. The step
    // must then fail with ELOOP, which is error 40 on Linux, and not open the file behind the
    // link.
    if (step == "restore mode") {
      fs::remove(path);
      fs::create_symlink(victim, path);
    }
    return 0;
  }};
  const DrillRan r = capture([&](Out o) { return run_swap(*ck->loaded, steps, o); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, fmt::format("REFUSED IO_FAILED: sha256:{} is DAMAGED and was not put back: restore mode {}: Too "
                               "many levels of symbolic links (os error 40)\n",
                               hex, path.string()));
  // The put-back both changes the mode and writes bytes, so either of them going through the link
  // would show here.
  EXPECT_EQ(state_of(victim), (FileState{"not the store's", 0600, 1}));
}

// An object file another tree shares is never written to.
TEST(DrillTearSwap, AHardLinkedObjectIsRefusedUntouched) {
  // Tensor a is the shorter of the two stored segments and therefore the object that both drills
  // choose.
  auto ck = build({{"unet", "a", 300}, {"unet", "b", 400}});
  const std::string& a = ck->bytes.at("a");
  const fs::path path = ck->stored.store->object_path(morvelin_core::sha256::hex_digest(a));
  // Hard-linked elsewhere: refused before anything is touched.
  mvtest::Scratch other;
  // The second name shares the inode, so truncating the object would also truncate the file in the
  // other directory.
  fs::create_hard_link(path, other / "shared");
  for (Drill drill : {run_tear, run_swap}) {
    // Every file step is set to fail with EIO. Since the refusal is NOT_REGULAR_FILE and not
    // IO_FAILED, the link count must have been checked before any step was tried.
    const DrillRan r = capture([&](Out o) { return drill(*ck->loaded, FileSteps{[](std::string_view) { return EIO; }}, o); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fmt::format("REFUSED NOT_REGULAR_FILE: sha256:{} has 2 links \u2014 this arm mutates bytes and "
                                 "will not run against a store that shares inodes with another tree\n",
                                 morvelin_core::sha256::hex_digest(a)));
    // Both names are still there and the bytes and mode are unchanged, so the second drill meets
    // the same starting state as the first.
    EXPECT_EQ(state_of(path), (FileState{a, 0444, 2}));
  }
}

}  // namespace
}  // namespace qor::rd
