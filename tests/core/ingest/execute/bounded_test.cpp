// Bounded conversion and its finalisation on real carriers and real
// stores: resumption, budgets, files that appear between calls, lost and
// corrupt objects, narrowing, and children killed at the store's fault
// points and between a journal write and its sync, then resumed.
#include "core/ingest/execute/bounded.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/catalog/catalog.hpp"
#include "core/encoding/registry.hpp"
#include "core/ingest/execute/finalise.hpp"
#include "core/ingest/execute/narrow.hpp"
#include "core/ingest/journal/digest.hpp"
#include "core/roots/ingest_session.hpp"
#include "core/store/handle/unsynced.hpp"
#include "tests/support/carriers.hpp"
#include "tests/support/child.hpp"
#include "tests/support/objects.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
using morvelin_core::dtype::Dtype;
using morvelin_core::err::Code;
namespace carrier = morvelin_core::ingest::carrier;
namespace convert = morvelin_core::ingest::convert;
namespace header = morvelin_core::header;
namespace ids = morvelin_core::ids;
namespace journal = morvelin_core::ingest::journal;
namespace spec = morvelin_core::spec;
namespace store = morvelin_core::store;
namespace tx = morvelin_core::ingest::transaction;
using mvtest::expect_refusal;

constexpr std::string_view kSession = "s1";

std::vector<convert::Encoding> platform() {
  std::vector<convert::Encoding> out;
  for (auto& s : morvelin_core::registry::seeds()) out.push_back({std::string(s.alias), s.spec});
  return out;
}
std::vector<spec::EncodingSpec> specs() {
  std::vector<spec::EncodingSpec> out;
  for (auto& e : platform()) out.push_back(e.spec);
  return out;
}

// "a" 4 KiB (one segment), "c" 12,000 B (one segment), "b" 100 B inline;
// the plan converts them in the order a, c, b.
std::vector<mvtest::CarrierTensor> kTensors() {
  return {{"a", "F16", {2048}, ""}, {"b", "F16", {50}, ""}, {"c", "F32", {3000}, ""}};
}

// A carrier beside a store, its plan under the identity converter and the
// journal name, as the command line's ingest would have them.
struct Conversion {
  explicit Conversion(std::vector<mvtest::CarrierTensor> tensors = kTensors(),
                      std::vector<std::string> order = {"a", "c", "b"}, const fs::path& base = "/tmp")
      : st(base) {
    file = st.scratch / "m.safetensors";
    mvtest::write_file(file, mvtest::carrier(std::move(tensors)));
    auto h = carrier::read_header(file);
    EXPECT_TRUE(h) << h.error().text();
    sources.push_back(tx::SourceFile{file, *h});
    const std::vector<convert::Source> in{convert::CarrierSource{"unet", &sources[0].header, 0}};
    auto p = convert::plan(**convert::converter("diffusers.identity/1"), in, *convert::Target::parse("unet=plain/1"),
                           platform(), {});
    EXPECT_TRUE(p) << p.error().text();
    plan = std::move(*p);
    std::vector<convert::Step> steps;
    for (auto& k : order) steps.emplace_back("unet", k);
    EXPECT_TRUE(plan.apply_order(steps));
    EXPECT_TRUE(tx::ensure_session_root(st.root(), kSession, "t"));
    // The session's catalog operation, which every held object names.
    auto cat = morvelin_core::catalog::Catalog::open(st.root());
    EXPECT_TRUE(cat) << cat.error().text();
    catalog.emplace(std::move(*cat));
    auto g = catalog->begin_operation(std::string(kSession), "t", "ingest");
    EXPECT_TRUE(g) << g.error().text();
    guard.emplace(std::move(*g));
  }
  fs::path dir() const { return tx::candidate_dir(st.root(), kSession); }
  std::string digest() const { return journal::plan_digest(plan, sources); }
  tx::ConvertInputs inputs(tx::WriteBudget* budget = nullptr) const {
    tx::ConvertInputs in;
    in.plan = &plan;
    in.sources = sources;
    in.session = kSession;
    in.budget = budget;
    return in;
  }
  morvelin_core::err::Result<tx::Progress> run(const tx::SourceAvailability* availability = nullptr,
                                               tx::WriteBudget* budget = nullptr) const {
    tx::ConvertInputs in = inputs(budget);
    if (availability != nullptr) in.availability = *availability;
    return run_on(*st.store, in);
  }
  morvelin_core::err::Result<tx::Progress> run_on(const store::Store& s, const tx::ConvertInputs& in) const {
    auto j = journal::Journal::open(dir(), digest());
    if (!j) return std::unexpected(j.error());
    return tx::convert_bounded(s, *j, in);
  }
  morvelin_core::err::Result<tx::Outcome> finish(const tx::Progress& progress = {}) const {
    auto j = journal::Journal::open(dir(), digest());
    if (!j) return std::unexpected(j.error());
    return tx::finalize(*st.store, plan, *j, specs(), {}, kSession, progress, 0);
  }
  // The header and manifest of a whole conversion in one call.
  std::pair<ids::ObjectRef, ids::ObjectRef> complete() const {
    auto p = run();
    EXPECT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->ops_deferred, 0u);
    auto o = finish(*p);
    EXPECT_TRUE(o) << o.error().text();
    return o ? std::pair{o->header_ref, o->manifest_ref} : std::pair<ids::ObjectRef, ids::ObjectRef>{};
  }
  std::string stored(const ids::ObjectRef& ref, bool manifest = false) const {
    return mvtest::read_all(manifest ? st.store->manifest_path(ref.sha256) : st.store->object_path(ref.sha256));
  }

  mvtest::FreshStore st;
  std::optional<morvelin_core::catalog::Catalog> catalog;
  std::optional<morvelin_core::catalog::WriterGuard> guard;
  fs::path file;
  std::vector<tx::SourceFile> sources;
  convert::Plan plan;
};

// The header and manifest bytes an uninterrupted conversion stores.
struct Reference {
  Reference() {
    Conversion c;
    const auto [h, m] = c.complete();
    header = c.stored(h);
    manifest = c.stored(m, true);
  }
  std::string header, manifest;
};
const Reference& reference() {
  static const Reference r;
  return r;
}

TEST(BoundedConversion, ConvertsEveryOpAndASecondCallResumesThemAll) {
  Conversion c;
  auto first = c.run();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->roles_converted, 3u);
  EXPECT_EQ(first->ops_deferred, 0u);
  EXPECT_EQ(first->bytes_written, 4096u + 12000u + 100u);
  EXPECT_EQ(first->bytes_hashed, first->bytes_written);
  auto second = c.run();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (tx::Progress{0, 3, 0, 0, 0, 0, 0, {}}));
  auto outcome = c.finish(*second);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(c.stored(outcome->header_ref), reference().header);
  EXPECT_EQ(c.stored(outcome->manifest_ref, true), reference().manifest);
  // The stored header reads back with the carrier's bytes in every part.
  auto h = header::Header::parse(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(reference().header.data()), reference().header.size()));
  ASSERT_TRUE(h) << h.error().text();
  const std::string carrier_bytes = mvtest::read_all(c.file);
  const auto& first_part = h->components.at(0).tensors.at(0).tensor.parts.at(0).part;
  const auto* segs = first_part.body.if_segments();
  ASSERT_NE(segs, nullptr);
  const auto* a = c.sources[0].header.get("a");
  EXPECT_EQ(c.stored(segs->refs.at(0)), carrier_bytes.substr(c.sources[0].header.data_start + a->begin, 4096));
  // The session names both objects as its candidates.
  auto session = tx::read_session(c.st.root(), kSession);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->candidates.size(), 2u);
}

// A journal line on disk names only objects that are durable: where a
// sync per object can be put off (ext4) the segments go unsynced and the
// journal is written once, after a sync has covered every object it names
// and the directory entries on the way to it, and the call's epoch is
// retired; on tmpfs nothing is synced but each op's record.
TEST(BoundedConversion, TheJournalIsWrittenOnlyAfterTheObjectsItNames) {
  const struct {
    const char* base;
    std::size_t journal_syncs;
    bool objects_synced;
  } cases[] = {{"/tmp", 1, true}, {"/dev/shm", 3, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base);
    Conversion c(kTensors(), {"a", "c", "b"}, k.base);
    std::vector<morvelin_core::sys::testing::SyncEvent> events;
    {
      morvelin_core::sys::testing::SyncRecorder recorder;
      auto p = c.run();
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->roles_converted, 3u);
      events = recorder.events();
    }
    const fs::path file = journal::journal_path(c.dir(), c.digest());
    const auto synced = [&](const fs::path& p) {
      return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.path == p; });
    };
    const auto first = synced(file);
    ASSERT_NE(first, events.end());
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                     [&](const auto& e) { return e.path == file; })),
              k.journal_syncs);
    auto j = journal::Journal::open(c.dir(), c.digest());
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(j->part_count(), 3u);
    const auto objects = j->objects();
    ASSERT_EQ(objects.size(), 2u);
    for (const ids::ObjectRef& o : objects) {
      const fs::path object = c.st.store->object_path(o.sha256);
      for (const fs::path& p : {object, object.parent_path(), object.parent_path().parent_path()})
        EXPECT_EQ(synced(p) < first, k.objects_synced) << p;
    }
    auto markers = morvelin_core::unsynced::found(c.st.root());
    ASSERT_TRUE(markers) << markers.error().text();
    EXPECT_TRUE(markers->empty()) << "the conversion's epoch is retired";
  }
}

TEST(BoundedConversion, BudgetsAdmitDeferAndExhaust) {
  const struct {
    const char* name;
    std::optional<tx::WriteBudget> budget;
    std::uint64_t converted;
    tx::WriteBudget after;
  } cases[] = {
      {"no budget", std::nullopt, 3, {}},
      {"a default limit below the first op admits it", tx::WriteBudget{10, 0, 0, 0, false, false}, 1,
       tx::WriteBudget{10, 4096, 4096, 0, true, false}},
      {"an explicit limit below the first op admits nothing", tx::WriteBudget{10, 0, 0, 0, false, true}, 0,
       tx::WriteBudget{10, 0, 0, 4096, true, true}},
      // c does not fit; b would, but the budget is spent once an op waits.
      {"a later smaller op waits too", tx::WriteBudget{5000, 0, 0, 0, false, true}, 1,
       tx::WriteBudget{5000, 4096, 4096, 0, true, true}},
      {"a limit for everything", tx::WriteBudget{16196, 0, 0, 0, false, true}, 3,
       tx::WriteBudget{16196, 16196, 12000, 0, false, true}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Conversion c;
    std::optional<tx::WriteBudget> budget = k.budget;
    auto p = c.run(nullptr, budget ? &*budget : nullptr);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->roles_converted, k.converted);
    EXPECT_EQ(p->ops_deferred, 3 - k.converted);
    if (budget) {
      EXPECT_EQ(*budget, k.after);
    }
    // Deferred ops name the files they read, whatever deferred them.
    EXPECT_EQ(p->needed_files, k.converted == 3 ? std::set<fs::path>{} : std::set<fs::path>{c.file});
    // Whatever the budget left, a later call without one finishes the same model.
    auto rest = c.run();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->roles_resumed, k.converted);
    auto o = c.finish(*rest);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(c.stored(o->header_ref), reference().header);
  }
}

TEST(BoundedConversion, FilesThatAppearBetweenCallsAreConvertedThen) {
  Conversion c;
  const struct {
    const char* name;
    tx::SourceAvailability availability;
  } absent[] = {{"no path", tx::ByPath{}}, {"no flag", tx::ByIndex{}}, {"flag down", tx::ByIndex{{false}}}};
  for (const auto& k : absent) {
    SCOPED_TRACE(k.name);
    auto p = c.run(&k.availability);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ops_deferred, 3u);
    EXPECT_EQ(p->roles_converted, 0u);
    EXPECT_EQ(p->needed_files, std::set<fs::path>{c.file});
  }
  EXPECT_EQ(fs::file_size(journal::journal_path(c.dir(), c.digest())), 0u);
  const tx::SourceAvailability present = tx::ByPath{{c.file}};
  auto p = c.run(&present);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->roles_converted, 3u);
  EXPECT_TRUE(p->needed_files.empty());
}

TEST(BoundedConversion, ADeletedSegmentIsConvertedAgainAndTheRestResume) {
  Conversion c;
  const auto [h, m] = c.complete();
  auto j = journal::Journal::open(c.dir(), c.digest());
  ASSERT_TRUE(j);
  const std::vector<std::string> value{"value"};
  const auto a = j->op("unet", "a", value)->at(0).second.body.if_segments()->refs.at(0);
  fs::remove(c.st.store->object_path(a.sha256));
  auto p = c.run();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->roles_converted, 1u);
  EXPECT_EQ(p->roles_resumed, 2u);
  EXPECT_EQ(p->bytes_written, 4096u);
  EXPECT_EQ(p->bytes_deduped, 0u);
  EXPECT_EQ(c.stored(a).size(), 4096u);
  auto o = c.finish(*p);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->header_ref, h);
  EXPECT_EQ(o->manifest_ref, m);
}

TEST(BoundedConversion, CustodyLetsASegmentStandWithoutItsLocalCopy) {
  Conversion c;
  c.complete();
  auto j = journal::Journal::open(c.dir(), c.digest());
  const auto a = j->op("unet", "a", std::vector<std::string>{"value"})->at(0).second.body.if_segments()->refs.at(0);
  fs::remove(c.st.store->object_path(a.sha256));
  morvelin_core::ingest::custody::Custody custody;
  custody.objects.emplace(a.sha256, std::pair{a.length, std::string("s3://bucket")});
  auto in = c.inputs();
  in.custody = &custody;
  auto p = c.run_on(*c.st.store, in);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->roles_resumed, 3u);
  EXPECT_FALSE(fs::exists(c.st.store->object_path(a.sha256)));
}

// An op carried by reference from a stored part, added to the plan.
void add_inherit(Conversion& c, const header::Part& part) {
  convert::Op op{"unet", "inh", "plain/1", c.plan.ops.at(0).spec, part.shape,
                 {convert::RolePlan{"value", part.shape, convert::Inherit{part}, part.dtype}},
                 convert::OpKind::Unchanged, part.dtype};
  c.plan.ops.push_back(std::move(op));
}

TEST(BoundedConversion, InheritedPartsAreCheckedNeverRead) {
  Conversion c;
  const std::string bytes = mvtest::payload(600, 9);
  const ids::ObjectRef r = c.st.put(bytes);
  const header::Part part{Dtype::F16, {300}, header::Body{header::Body::Segments{{r}}}};
  add_inherit(c, part);
  // Only inherited roles: never deferred for files.
  const tx::SourceAvailability none = tx::ByPath{};
  auto p = c.run(&none);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->ops_deferred, 3u);
  EXPECT_EQ(p->roles_converted, 1u);
  EXPECT_EQ(p->bytes_inherited, 600u);
  EXPECT_EQ(p->bytes_written, 0u);

  // A corrupt inherited segment is found, removed and refused.
  Conversion d;
  const ids::ObjectRef r2 = d.st.put(bytes);
  add_inherit(d, part);
  const fs::path blob = d.st.store->object_path(r2.sha256);
  fs::permissions(blob, fs::perms::owner_read | fs::perms::owner_write);
  std::string damaged = bytes;
  damaged[7] ^= 0x40;
  mvtest::write_file(blob, damaged);
  auto q = d.run();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code, Code::OBJECT_CORRUPT);
  EXPECT_TRUE(q.error().detail.starts_with("unet/inh#value: inherit-by-reference names sha256:" + r2.sha256 +
                                           " whose bytes disagree with their id and were removed: "))
      << q.error().detail;
  EXPECT_FALSE(fs::exists(blob));
  // The three ops before it stand journalled.
  auto j = journal::Journal::open(d.dir(), d.digest());
  EXPECT_EQ(j->part_count(), 3u);

  // A declared length that the stored object does not have.
  Conversion e;
  const ids::ObjectRef r3 = e.st.put(bytes);
  const header::Part wrong{Dtype::F16, {301}, header::Body{header::Body::Segments{{{r3.sha256, 602}}}}};
  add_inherit(e, wrong);
  expect_refusal(e.run(), Code::LENGTH_MISMATCH,
                 "unet/inh#value: inherit-by-reference declares sha256:" + r3.sha256 +
                     " at 602 B; the verified store object is 600 B");
}

// A hand-made op streaming carrier tensor `source` into a role of `dtype`.
convert::Op stream_op(std::string key, std::string source, Dtype dtype, std::vector<std::uint64_t> shape,
                      convert::SpecId spec_id) {
  return convert::Op{"unet", std::move(key), "plain/1", spec_id, shape,
                     {convert::RolePlan{"value", shape, convert::Stream{std::move(source), 0}, dtype}},
                     convert::OpKind::Recontain, dtype};
}

std::string f32s(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

TEST(BoundedConversion, NarrowingToF16StreamsAndAnOverflowNamesItsElement) {
  std::vector<float> values(300);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f - 17.0f;
  std::vector<float> too_big = values;
  too_big[123] = 1.0e6f;
  Conversion c({{"w", "F32", {300}, f32s(values)}, {"big", "F32", {300}, f32s(too_big)}, {"h", "F16", {200}, ""}},
               {"big", "h", "w"});
  const convert::SpecId plain = c.plan.ops.at(0).spec;
  c.plan.ops = {stream_op("w", "w", Dtype::F16, {300}, plain)};
  auto p = c.run();
  ASSERT_TRUE(p) << p.error().text();
  auto j = journal::Journal::open(c.dir(), c.digest());
  const auto part = j->op("unet", "w", std::vector<std::string>{"value"})->at(0).second;
  EXPECT_EQ(part.dtype, Dtype::F16);
  std::string expected;
  for (float f : values) {
    const std::uint16_t h = morvelin_core::ingest::narrow::f16_of(std::bit_cast<std::uint32_t>(f));
    expected.append(reinterpret_cast<const char*>(&h), 2);
  }
  EXPECT_EQ(c.stored(part.body.if_segments()->refs.at(0)), expected);

  const struct {
    const char* name;
    convert::Op op;
    Code code;
    std::string detail;
  } refusals[] = {
      {"overflow", stream_op("big", "big", Dtype::F16, {300}, plain), Code::NUMBER_RANGE,
       "unet/big#value: element 123 is a finite f32 value outside the f16 range"},
      {"widening", stream_op("h", "h", Dtype::F32, {200}, plain), Code::DTYPE_MISMATCH,
       "unet/h#value: no reviewed narrowing from f16 to f32"},
      {"missing key", stream_op("x", "nope", Dtype::F16, {200}, plain), Code::MISSING_TENSOR,
       "unet/x: source key \"nope\" is absent"},
  };
  for (const auto& k : refusals) {
    SCOPED_TRACE(k.name);
    c.plan.ops = {k.op};
    expect_refusal(c.run(), k.code, k.detail);
  }
  c.plan.ordered = false;
  expect_refusal(c.run(), Code::CONSTRUCTION_ORDER_REQUIRED,
                 "artifact execution received a plan with no bound construction traversal");
}

TEST(BoundedConversion, ADiskBudgetRefusesTheOpThatWouldPassIt) {
  Conversion c;
  const std::uint64_t before = *c.st.store->occupancy();
  store::Store copy = *c.st.store;
  auto budgeted = std::move(copy).bind_disk_budget(before + 5000);
  ASSERT_TRUE(budgeted) << budgeted.error().text();
  expect_refusal(c.run_on(*budgeted, c.inputs()), Code::CAPACITY_EXHAUSTED,
                 fmt::format("this store holds {} B and this admission would add 12000 B, which is {} B past its {} "
                             "B disk budget",
                             before + 4096, before + 4096 + 12000 - (before + 5000), before + 5000));
  auto j = journal::Journal::open(c.dir(), c.digest());
  EXPECT_EQ(j->part_count(), 1u);
}

// Ops are stored several at a time but settled in plan order: a refusal
// journals exactly the ops before it, never one stored beside it after it.
TEST(BoundedConversion, ARefusalAmongOpsStoredTogetherJournalsOnlyTheOpsBeforeIt) {
  const std::vector<std::string> keys = {"p", "q", "big", "r", "s", "t"};
  std::vector<mvtest::CarrierTensor> tensors;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<float> values(3000, 0.5f);
    values[0] = static_cast<float>(i);
    if (keys[i] == "big") values[7] = 1.0e6f;
    tensors.push_back({keys[i], "F32", {3000}, f32s(values)});
  }
  Conversion c(tensors, keys);
  const convert::SpecId plain = c.plan.ops.at(0).spec;
  c.plan.ops.clear();
  for (const std::string& k : keys) c.plan.ops.push_back(stream_op(k, k, Dtype::F16, {3000}, plain));
  expect_refusal(c.run(), Code::NUMBER_RANGE, "unet/big#value: element 7 is a finite f32 value outside the f16 range");
  auto j = journal::Journal::open(c.dir(), c.digest());
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->part_count(), 2u);
  const std::vector<std::string> value = {"value"};
  EXPECT_TRUE(j->op("unet", "q", value));
  for (const char* later : {"big", "r", "s", "t"}) EXPECT_FALSE(j->op("unet", later, value)) << later;
}

// The budget counts an op still being stored at its full size; an op that
// would then pass it waits for those before it, whose bytes the store may
// already have held, and is admitted as it would be one op at a time.
TEST(BoundedConversion, ADiskBudgetCountsOnlyTheFreshBytesOfOpsStoredBeforeIt) {
  const std::string same = f32s(std::vector<float>(3000, 0.75f));
  Conversion c({{"x", "F32", {3000}, same}, {"y", "F32", {3000}, same}, {"z", "F32", {3000}, ""}}, {"x", "y", "z"});
  const std::uint64_t before = *c.st.store->occupancy();
  store::Store copy = *c.st.store;
  auto budgeted = std::move(copy).bind_disk_budget(before + 24'100);
  ASSERT_TRUE(budgeted) << budgeted.error().text();
  auto p = c.run_on(*budgeted, c.inputs());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->roles_converted, 3u);
  EXPECT_EQ(p->bytes_written, 36'000u);
  EXPECT_EQ(p->bytes_deduped, 12'000u);
}

TEST(Finalisation, RefusesAPartlyJournalledPlanAndCountsAWholeOne) {
  Conversion c;
  tx::WriteBudget budget{5000, 0, 0, 0, false, true};
  auto j = journal::Journal::open(c.dir(), c.digest());
  ASSERT_TRUE(j);
  auto step = tx::advance_journal(*c.st.store, *j, c.inputs(&budget), specs(), {});
  ASSERT_TRUE(step) << step.error().text();
  ASSERT_TRUE(std::holds_alternative<tx::Pending>(*step));
  const auto objects = c.st.store->objects()->size();
  expect_refusal(c.finish(), Code::VERIFIER_OUTPUT_INCOMPLETE,
                 "unet/c: the conversion journal holds 1 of 3 ops; a VaskTensors header over part of a plan is a "
                 "valid header for a DIFFERENT model, so none is written until every op has landed");
  EXPECT_EQ(c.st.store->objects()->size(), objects);

  const std::vector<header::Config> configs{{"config.json", R"({"a":1})"}};
  auto done = tx::advance_journal(*c.st.store, *j, c.inputs(), specs(), configs);
  ASSERT_TRUE(done) << done.error().text();
  const auto* finished = std::get_if<tx::Finished>(&*done);
  ASSERT_NE(finished, nullptr);
  const tx::Outcome& o = finished->outcome;
  ASSERT_EQ(o.accounting.size(), std::size(tx::kCounters));
  EXPECT_EQ(o.get("tensors"), 3u);
  EXPECT_EQ(o.get("parts"), 3u);
  EXPECT_EQ(o.get("segments"), 2u);
  EXPECT_EQ(o.get("inline_parts"), 1u);
  EXPECT_EQ(o.get("roles_converted"), 2u);
  EXPECT_EQ(o.get("roles_resumed"), 1u);
  EXPECT_EQ(o.get("bytes_written"), 12100u);
  EXPECT_EQ(o.header.configs, (std::vector<header::Config>{{"config.json", R"({"a":1})"}}));
  EXPECT_EQ(o.closure.size(), 1u);
  EXPECT_EQ(o.header.encodings.size(), 1u);
  // Finalising again stores the same bytes and leaves the candidates as they were.
  auto again = tx::finalize(*c.st.store, c.plan, *j, specs(), configs, kSession, {}, 0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->header_ref, o.header_ref);
  EXPECT_EQ(tx::read_session(c.st.root(), kSession)->candidates.size(), 2u);
}

// Waits for the fault's ready file; generous, since the machine is shared.
bool wait_for(const fs::path& ready) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(ready) && fs::file_size(ready) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BoundedConversion, ChildrenKilledAtEveryFaultPointResumeToTheSameModel) {
  const char* points[] = {"open", "partial", "written", "fsync", "chmod", "linked", "record",
                          "journal-written", "journal-synced"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    Conversion c;
    const fs::path ready = c.st.scratch / "ready";
    // The store's points stop the first segment's put (op a); the
    // journal's stop the call's record after its write or its sync.
    mvtest::Child child([&](mvtest::Child&) {
      auto s = store::Store::open(c.st.root());
      if (!s) ::_exit(3);
      auto in = c.inputs();
      in.fault.armed = point;
      in.fault.ready = ready;
      auto j = journal::Journal::open(c.dir(), c.digest(), in.fault);
      if (!j) ::_exit(4);
      (void)tx::convert_bounded(*s, *j, in);
      ::_exit(5);  // never reached: the fault parks the thread
    });
    ASSERT_TRUE(wait_for(ready));
    child.kill();

    auto j = journal::Journal::open(c.dir(), c.digest());
    ASSERT_TRUE(j) << j.error().text();
    const std::uint64_t stood = j->part_count();
    // A process crash keeps the page cache: a written line stands even
    // before its sync. The store's points stop the call before anything is
    // journalled; the journal's stop its one write, which records all three
    // ops once their objects are synced.
    const bool written = std::string_view(point).starts_with("journal-");
    EXPECT_EQ(stood, written ? 3u : 0u);
    auto p = c.run();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->roles_resumed, stood);
    EXPECT_EQ(p->roles_converted, 3 - stood);
    auto o = c.finish(*p);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(c.stored(o->header_ref), reference().header);
    EXPECT_EQ(c.stored(o->manifest_ref, true), reference().manifest);
  }
}

}  // namespace
