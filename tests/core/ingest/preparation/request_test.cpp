// Preparation requests: the validation table, normal form, file fences,
// the preparation digests, the bound registry, and the faults a call must
// survive: a conversion or a checkpoint killed mid-way and resumed, a
// filesystem that fills during a checkpoint, a source file rewritten while
// the call runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <functional>

#include "core/base/os/sys.hpp"
#include "core/catalog/source_preparation.hpp"
#include "core/checkpoint/durability.hpp"
#include "core/ingest/candidate/candidate.hpp"
#include "core/ingest/journal/checkpoint.hpp"
#include "core/ingest/journal/journal.hpp"
#include "core/ingest/preparation/preparation.hpp"
#include "core/ingest/preparation/request.hpp"
#include "tests/support/child.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace src = morvelin_core::ingest::source;
namespace fp = morvelin_core::ingest::fingerprint;
namespace store = morvelin_core::store;
using morvelin_core::err::Code;
namespace fs = std::filesystem;

std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out;
}

// A carrier of `count` f32 tensors of 256 elements each; its roster entry.
src::VerifiedModelSourceFile request_carrier(const fs::path& path, std::string member, int count = 3) {
  std::string json = "{";
  std::string data;
  for (int i = 0; i < count; ++i) {
    json += fmt::format("{}\"t{}\":{{\"dtype\":\"F32\",\"shape\":[256],\"data_offsets\":[{},{}]}}", i ? "," : "", i,
                        data.size(), data.size() + 1024);
    for (int j = 0; j < 1024; ++j) data.push_back(static_cast<char>(i * 7 + j));
  }
  json += "}";
  const std::string header = le64(json.size()) + json;
  const std::string bytes = header + data;
  mvtest::write_file(path, bytes);
  return {std::move(member), morvelin_core::ids::object_id(bytes), bytes.size(), path, header};
}

fp::FingerprintRegistry builtin() { return *fp::FingerprintRegistry::parse(fp::builtin_registry()); }

src::PrepareModelSource request_of(std::vector<src::VerifiedModelSourceFile> roster) {
  src::PrepareModelSource r;
  r.operation_id = "op";
  r.source_selection_digest = "sha256:" + std::string(64, 'a');
  r.profiles = {{"main", "as-is/1"}};
  for (const auto& f : roster) r.landed.push_back(f.member);
  r.roster = std::move(roster);
  return r;
}

TEST(PrepareRequest, ValidationRefusesInOrder) {
  mvtest::Scratch dir;
  const auto good = request_carrier(dir / "m.safetensors", "m.safetensors");
  const std::string index = R"({"weight_map":{}})";
  using Change = std::function<void(src::PrepareModelSource&)>;
  struct Case {
    std::string name;
    Change change;
    Code code;
    std::string detail;
  };
  const std::string head_id = "sha256:" + std::string(64, 'b');
  const std::vector<Case> cases = {
      {"operation with a slash", [](auto& r) { r.operation_id = "a/b"; }, Code::KEY_GRAMMAR,
       "model-source operation is one ordinary path segment"},
      {"adoption of itself",
       [&](auto& r) {
         r.adopt_from_operation_id = "op";
         r.checkpoints = {{"main", {std::string(64, 'b'), 1}}};
       },
       Code::CROSS_SUBJECT_REPLAY, "source adoption requires another operation and its checkpoint head"},
      {"adoption without heads", [](auto& r) { r.adopt_from_operation_id = "other"; }, Code::CROSS_SUBJECT_REPLAY,
       "source adoption requires another operation and its checkpoint head"},
      {"no profile", [](auto& r) { r.profiles.clear(); }, Code::COUNT_CAP, "source profile count is outside 1..=16"},
      {"17 profiles",
       [](auto& r) {
         for (int i = 0; i < 16; ++i) r.profiles.push_back({fmt::format("s{:02}", i), "as-is/1"});
       },
       Code::COUNT_CAP, "source profile count is outside 1..=16"},
      {"slot of 129 bytes", [](auto& r) { r.profiles[0].slot = std::string(129, 's'); }, Code::KEY_GRAMMAR,
       "source slot: name length 129 out of bounds"},
      {"slot with a plus", [](auto& r) { r.profiles[0].slot = "a+b"; }, Code::KEY_GRAMMAR,
       "source slot: \"a+b\" leaves the ASCII name grammar"},
      {"unreviewed profile", [](auto& r) { r.profiles[0].profile = "nobody/1"; }, Code::UNREGISTERED_FINGERPRINT,
       "source profile \"nobody/1\" is not reviewed"},
      {"4097 roster files",
       [&](auto& r) { r.roster.resize(4097, r.roster[0]); }, Code::COUNT_CAP,
       "verified source file count is outside 1..=4096"},
      {"one path, two objects",
       [&](auto& r) {
         auto other = r.roster[0];
         other.member = "n.safetensors";
         other.object_id = head_id;
         r.roster.push_back(other);
       },
       Code::DUPLICATE_KEY, fmt::format("verified source path {} carries two different objects", good.path.string())},
      {"relative path", [](auto& r) { r.roster[0].path = "m.safetensors"; }, Code::CARRIER_GEOMETRY,
       "source roster has invalid path, length or bounded header"},
      {"header over the cap",
       [](auto& r) {
         r.roster[0].header.assign(16'777'225, ' ');
         r.roster[0].length = 1u << 25;
       },
       Code::CARRIER_GEOMETRY, "source roster has invalid path, length or bounded header"},
      {"header of five bytes", [](auto& r) { r.roster[0].header = "12345"; }, Code::CARRIER_TRUNCATED,
       "source header has no length prefix"},
      {"prefix not its length", [](auto& r) { r.roster[0].header[0] ^= 1; }, Code::LENGTH_MISMATCH,
       "source header length differs from its exact prefix"},
      {"index shorter than its file",
       [&](auto& r) {
         r.roster.push_back({"model.safetensors.index.json", morvelin_core::ids::object_id(index), index.size() + 1,
                             dir / "i.json", index});
       },
       Code::OBJECT_ID_MISMATCH, "index metadata differs from its pinned ObjectRef"},
      {"index of another digest",
       [&](auto& r) { r.roster.push_back({"model.safetensors.index.json", head_id, index.size(), dir / "i.json", index}); },
       Code::OBJECT_ID_MISMATCH, "index metadata differs from its pinned ObjectRef"},
      {"landed outside the roster", [](auto& r) { r.landed.push_back("zzz"); }, Code::MISSING_FIELD,
       "landed source is outside the pinned roster"},
      {"checkpoint of no profile", [&](auto& r) { r.checkpoints = {{"other", {std::string(64, 'b'), 1}}}; },
       Code::DUPLICATE_KEY, "checkpoint slot repeats or is outside the profile set"},
  };
  const auto registry = builtin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request_of({good});
    c.change(r);
    mvtest::expect_refusal(src::validate_request(r, registry), c.code, c.detail);
  }
  // The edges that pass: 16 profiles, a slot of 128 bytes, a file not landed
  // that does not exist.
  auto r = request_of({good});
  for (int i = 0; i < 15; ++i) r.profiles.push_back({fmt::format("s{:02}", i), "as-is/1"});
  r.profiles[0].slot = std::string(128, 's');
  r.roster.push_back({"later.safetensors", head_id, good.length, dir / "absent", good.header});
  const auto ok = src::validate_request(r, registry);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->landed, (std::set<fs::path>{good.path}));
  ASSERT_EQ(ok->fences.size(), 1u);
}

TEST(PrepareRequest, LandedFilesAndTheirFences) {
  mvtest::Scratch dir;
  const auto good = request_carrier(dir / "m.safetensors", "m.safetensors");
  const auto registry = builtin();
  struct Case {
    std::string name;
    std::function<void(src::VerifiedModelSourceFile&)> change;
    Code code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to the file",
       [&](auto& f) {
         fs::create_symlink(good.path, dir / "link");
         f.path = dir / "link";
       },
       Code::KEY_GRAMMAR, "verified source path is not a regular non-symlink file"},
      {"missing", [&](auto& f) { f.path = dir / "gone"; }, Code::IO_FAILED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = good;
    c.change(f);
    const auto r = src::validate_request(request_of({f}), registry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
  // A file longer than its pinned length, with a header that still fits.
  auto longer = good;
  mvtest::write_file(dir / "longer", mvtest::read_all(good.path) + "x");
  longer.path = dir / "longer";
  mvtest::expect_refusal(src::FileFence::capture(longer), Code::LENGTH_MISMATCH,
                         fmt::format("m.safetensors is {} bytes, expected {}", good.length + 1, good.length));

  // A fence holds until the file is rewritten, even with the same bytes.
  const auto fence = src::FileFence::capture(good);
  ASSERT_TRUE(fence);
  EXPECT_TRUE(fence->check());
  const std::string bytes = mvtest::read_all(good.path);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {fence->modified_seconds + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, good.path.c_str(), times, 0), 0);
  mvtest::expect_refusal(fence->check(), Code::OBJECT_ID_MISMATCH, "verified source file changed during preparation");
  // A landed file whose first bytes changed.
  mvtest::write_file(good.path, "Z" + bytes.substr(1));
  mvtest::expect_refusal(src::validate_request(request_of({good}), registry), Code::OBJECT_ID_MISMATCH,
                         "landed carrier header changed from its pinned metadata");
}

TEST(PrepareRequest, NormalFormAndDigests) {
  mvtest::Scratch dir;
  const auto a = request_carrier(dir / "a.safetensors", "a.safetensors");
  const auto b = request_carrier(dir / "b.safetensors", "b.safetensors", 2);
  auto base = request_of({a, b});
  base.profiles = {{"y", "as-is/1"}, {"x", "as-is/1"}, {"x", "as-is/1"}};
  const auto norm = *src::normalized(base);
  EXPECT_EQ(norm.profiles, (std::vector<src::ModelSourceProfile>{{"x", "as-is/1"}, {"y", "as-is/1"}}));
  const std::string digest = src::preparation_digest(norm);

  struct Case {
    std::string name;
    std::function<void(src::PrepareModelSource&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"reordered roster", [](auto& r) { std::swap(r.roster[0], r.roster[1]); }, true},
      {"another local path", [&](auto& r) { r.roster[0].path = dir / "elsewhere"; }, true},
      {"nothing landed", [](auto& r) { r.landed.clear(); }, true},
      {"a checkpoint", [](auto& r) { r.checkpoints = {{"x", {std::string(64, 'c'), 9}}}; }, true},
      {"a renamed slot", [](auto& r) { r.profiles[1].slot = "z"; }, false},
      {"another selection", [](auto& r) { r.source_selection_digest.back() = 'b'; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base;
    c.change(r);
    EXPECT_EQ(src::preparation_digest(*src::normalized(r)) == digest, c.same);
  }
  auto twice = base;
  twice.profiles.push_back({"x", "other/1"});
  mvtest::expect_refusal(src::normalized(twice), Code::DUPLICATE_KEY,
                         "source profiles names one key twice with different values");
  auto member_twice = base;
  member_twice.roster.push_back(b);
  member_twice.roster.back().length += 1;
  mvtest::expect_refusal(src::normalized(member_twice), Code::DUPLICATE_KEY,
                         "verified source files names one key twice with different values");

  // Planning: one plan per slot, pointed at the real files, and no staging
  // left behind.
  mvtest::Scratch root_dir;
  const auto st = *store::Store::init(root_dir / "s");
  const auto eff = *src::effective_registry(st, std::nullopt);
  const auto plan = src::plan_preparation(st.root(), norm, eff.label, eff.bytes);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->plans.size(), 2u);
  EXPECT_NE(plan->plans[0].first, plan->plans[1].first);
  for (const auto& [slot, prepared] : plan->plans)
    for (const auto& f : prepared.files) EXPECT_EQ(f.path.parent_path(), dir.path());
  EXPECT_EQ(plan->digest, src::preparation_plan_digest(digest, {plan->plans[0].first, plan->plans[1].first}));
  for (const auto& e : fs::directory_iterator(st.root() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("source-heads-")) << e.path();
}

TEST(PrepareRequest, BoundRegistryLabelsAndDurability) {
  mvtest::Scratch dir;
  const auto st = *store::Store::init(dir / "s");
  const fs::path bound = st.root() / "fingerprint-registry.json";
  const std::string empty = R"({"entries":[]})";
  // How the bound name reaches the file's bytes.
  enum class Via { Name, Link, Fifo };
  struct Case {
    std::string name;
    std::optional<std::string> file;  // the bound file's bytes; none: no file
    std::optional<std::string> supplied;
    std::string label;
    Via via = Via::Name;
  };
  const std::string base(fp::kBuiltinLabel);
  const std::vector<Case> cases = {
      {"nothing bound", std::nullopt, std::nullopt, base},
      {"a bound registry", empty, std::nullopt, base + "+store"},
      {"bound and supplied", empty, empty, base + "+store+supplied"},
      {"a corrupt binding is passed over", std::string("{nope"), empty, base + "+supplied"},
      {"an over-cap binding is passed over", std::string(fp::kRegistryCap + 1, ' '), std::nullopt, base},
      // Nothing beneath a store root is reached through a link, for its owner too.
      {"a binding reached through a link is passed over", empty, std::nullopt, base, Via::Link},
      {"a FIFO bound is passed over, not waited on", std::nullopt, std::nullopt, base, Via::Fifo},
  };
  const fs::path elsewhere = dir / "elsewhere.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bound);
    if (c.via == Via::Fifo) {
      ASSERT_EQ(::mkfifo(bound.c_str(), 0600), 0);
    }
    if (c.file) mvtest::write_file(c.via == Via::Link ? elsewhere : bound, *c.file);
    if (c.via == Via::Link) fs::create_symlink(elsewhere, bound);
    const auto eff = src::effective_registry(st, c.supplied);
    ASSERT_TRUE(eff) << eff.error().text();
    EXPECT_EQ(eff->label, c.label);
  }
  fs::remove(bound);

  // A bind is reported done only after the root that names it is synced.
  {
    morvelin_core::sys::testing::SyncRecorder recorder;
    ASSERT_TRUE(src::bind_registry(st, empty));
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, morvelin_core::sys::testing::SyncKind::Directory);
    EXPECT_EQ(events.back().path, st.root());
  }
  EXPECT_EQ(mvtest::read_all(bound), empty);
  // A registry that does not parse leaves the binding as it was.
  EXPECT_FALSE(src::bind_registry(st, std::string("[]")));
  EXPECT_EQ(mvtest::read_all(bound), empty);
  {
    morvelin_core::sys::testing::SyncRecorder recorder;
    ASSERT_TRUE(src::bind_registry(st, std::nullopt));
    ASSERT_FALSE(recorder.events().empty());
    EXPECT_EQ(recorder.events().back().path, st.root());
  }
  EXPECT_FALSE(fs::exists(bound));
  EXPECT_TRUE(src::bind_registry(st, std::nullopt));

  auto conv = src::profile_converters("", "as-is/1");
  ASSERT_TRUE(conv);
  ASSERT_EQ(conv->size(), 1u);
  EXPECT_EQ((*conv)[0]->name, "identity/1");
  mvtest::expect_refusal(src::profile_converters(fp::builtin_registry(), "nobody/1"), Code::UNREGISTERED_FINGERPRINT,
                         "reviewed source profile \"nobody/1\" is absent");
}

// A journal is rebuilt from the document a link names as its progress; a
// link that names none proves no conversion progress.
TEST(PrepareRequest, LinkProgress) {
  mvtest::Scratch dir;
  const auto st = *store::Store::init(dir / "s");
  const std::string journal = "{\"journal\":1}\n";
  const auto progress = *morvelin_core::durability::put_document(st, journal, std::nullopt);
  morvelin_core::durability::Link link;
  link.operation = "op/main";
  link.plan = "sha256:" + std::string(64, 'a');
  const auto bare = *morvelin_core::durability::put_document(st, link.canonical_bytes(), std::nullopt);
  mvtest::expect_refusal(src::link_progress(st, bare), Code::DURABILITY_UNPROVEN,
                         "source checkpoint has no conversion progress");
  link.progress = progress;
  const auto named = *morvelin_core::durability::put_document(st, link.canonical_bytes(), std::nullopt);
  const auto read = src::link_progress(st, named);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, journal);
}

// Every path under `dir`, relative to it, sorted.
std::vector<std::string> tree_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir));
  std::sort(out.begin(), out.end());
  return out;
}

// The names in the candidate directory of the operation "op".
std::vector<std::string> candidate_names(const store::Store& st) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(morvelin_core::ingest::transaction::candidate_dir(st.root(), "op")))
    out.push_back(e.path().filename());
  return out;
}

// A child armed at a fault point is killed there; the next call resumes
// from what the journal holds. Stopped once its first journal write is
// synced, it leaves the rest to convert: on tmpfs that write held the first
// op alone; on ext4 the call journals its ops together once a sync has
// covered their objects, here all three. Stopped inside the checkpoint, its
// documents stored and named but the cursor not yet moved to them, it
// leaves every op journalled and no cursor: nothing names those documents
// as the slot's progress, and the next call checkpoints onto a chain of its
// own.
TEST(PrepareRequest, KilledMidCallResumes) {
  struct Row {
    std::string_view point;
    fs::path base;
    std::uint64_t resumed, converted;
  };
  const Row rows[] = {{morvelin_core::ingest::journal::kJournalSynced, "/tmp", 3, 0},
                      {morvelin_core::ingest::journal::kJournalSynced, "/dev/shm", 1, 2},
                      {morvelin_core::durability::kCheckpointExported, "/tmp", 3, 0},
                      {morvelin_core::durability::kCheckpointExported, "/dev/shm", 3, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} on {}", row.point, row.base.string()));
    mvtest::Scratch dir(row.base);
    const auto st = *store::Store::init(dir / "s");
    const auto request = request_of({request_carrier(dir / "m.safetensors", "m.safetensors")});
    const auto eff = *src::effective_registry(st, std::nullopt);
    const fs::path ready = dir / "ready";
    mvtest::Child child([&](mvtest::Child&) {
      const store::Fault fault{std::string(row.point), ready};
      (void)src::prepare_model_source_with_registry_budget(st, request, eff.label, eff.bytes, std::nullopt, fault);
      ::_exit(3);
    });
    // The child parks at the point for as long as it lives.
    ASSERT_TRUE(mvtest::wait_for_file(ready, std::chrono::seconds(60)));
    child.kill();
    for (const std::string& name : candidate_names(st)) EXPECT_FALSE(name.ends_with(".head.json")) << name;

    const auto r = src::prepare_model_source_with_registry_budget(st, request, eff.label, eff.bytes, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->resumed_roles, row.resumed);
    EXPECT_EQ(r->converted_roles, row.converted);
    ASSERT_EQ(r->checkpoints.size(), 1u);
    EXPECT_EQ(r->checkpoints[0].links, 1u);
  }
}

// A checkpoint on a filesystem with no room left is refused as such; the
// cursor stays on the previous head, whose chain still folds, and nothing
// it began is left in the store's scratch space. With room again the same
// journal checkpoints onto that chain.
TEST(PrepareRequest, ACheckpointOnAFullFilesystemKeepsThePreviousHead) {
  namespace durability = morvelin_core::durability;
  namespace transaction = morvelin_core::ingest::transaction;
  mvtest::Tmpfs small("size=2m");
  if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.why;
  const auto st = *store::Store::init(small.path() / "s");
  auto root = transaction::open_root(st, "s1", "acme");
  ASSERT_TRUE(root) << root.error().text();
  const std::string digest(64, 'c');
  const std::string plan = "sha256:" + digest;
  auto journal = morvelin_core::ingest::journal::Journal::open(transaction::candidate_dir(st.root(), "s1"), digest);
  ASSERT_TRUE(journal) << journal.error().text();
  const durability::CheckpointScope scope{"s1/main", "s1", plan};
  const auto part = [](std::uint8_t fill) {
    return morvelin_core::header::Part{morvelin_core::dtype::Dtype::U8, {512},
                                       morvelin_core::header::Body{morvelin_core::header::Body::Inline{
                                           std::vector<std::uint8_t>(512, fill)}}};
  };
  ASSERT_TRUE(journal->record("unet", "a", {{"value", part(1)}}));
  const auto first = durability::checkpoint(st, scope, std::nullopt, *journal);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->link);
  ASSERT_TRUE(journal->record("unet", "b", {{"value", part(2)}}));

  const fs::path filler = small.path() / "filler";
  {
    const morvelin_core::sys::Fd fd = morvelin_core::sys::open(filler, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd.valid());
    const std::string page(4096, 'x');
    while (morvelin_core::sys::write_all(fd.get(), page)) {
    }
  }
  const auto scratch_before = tree_names(st.root() / "tmp");
  const auto full = durability::checkpoint(st, scope, std::nullopt, *journal);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, Code::CAPACITY_EXHAUSTED) << full.error().text();
  EXPECT_EQ(*journal->local_head(), first->link);
  EXPECT_TRUE(durability::local_chain(st, *first->link, plan));
  EXPECT_EQ(tree_names(st.root() / "tmp"), scratch_before);

  fs::remove(filler);
  const auto later = durability::checkpoint(st, scope, std::nullopt, *journal);
  ASSERT_TRUE(later) << later.error().text();
  EXPECT_EQ(*journal->local_head(), later->link);
  EXPECT_EQ(later->links, first->links + 1);
  const auto chain = durability::local_chain(st, *later->link, plan);
  ASSERT_TRUE(chain) << chain.error().text();
  ASSERT_FALSE(chain->progress.empty());
  EXPECT_EQ(chain->progress.back(), morvelin_core::ids::ObjectRef::of(*journal->snapshot()));
}

// Store progress that rewrites the source file the first time an object
// is admitted: during the call, after its fences were first checked.
struct RewriteOnAdmit : store::Progress {
  fs::path file;
  std::string bytes;
  bool done = false;
  void moved(std::uint64_t) override {}
  void discarded(std::uint64_t) override {}
  void admitted() override {
    if (done) return;
    done = true;
    mvtest::write_file(file, bytes);
  }
};

// A verified source file rewritten while a call runs ends the call
// refused, with nothing committed and no op journalled from what may be
// the rewritten bytes; once the file is back as it was verified, a new
// call converts it as a clean preparation does.
TEST(PrepareRequest, ASourceRewrittenDuringACallPublishesNothing) {
  mvtest::Scratch dir;
  const auto st = *store::Store::init(dir / "s");
  const auto landed = request_carrier(dir / "m.safetensors", "m.safetensors");
  const auto request = request_of({landed});
  const auto eff = *src::effective_registry(st, std::nullopt);
  const std::string original = mvtest::read_all(landed.path);
  auto rewrite = std::make_shared<RewriteOnAdmit>();
  rewrite->file = landed.path;
  rewrite->bytes = original.substr(0, original.size() - 1) + static_cast<char>(original.back() ^ 1);

  const auto refused = src::prepare_model_source_with_registry_budget(st.observed(rewrite), request, eff.label,
                                                                      eff.bytes, std::nullopt);
  ASSERT_TRUE(rewrite->done);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code::OBJECT_ID_MISMATCH) << refused.error().text();
  const auto cat = morvelin_core::catalog::Catalog::at(st.root());
  const auto rows = morvelin_core::catalog::source_preparation_results(cat, "op");
  EXPECT_TRUE(!rows || rows->empty()) << "nothing committed";

  // What the call converted from the rewritten bytes must not survive into
  // the result: it equals a clean preparation's in a store of its own.
  mvtest::write_file(landed.path, original);
  const auto r = src::prepare_model_source_with_registry_budget(st, request, eff.label, eff.bytes, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->complete);
  const auto clean_store = *store::Store::init(dir / "clean");
  const auto clean = src::prepare_model_source_with_registry_budget(clean_store, request, eff.label, eff.bytes,
                                                                    std::nullopt);
  ASSERT_TRUE(clean) << clean.error().text();
  ASSERT_EQ(r->sources.size(), 1u);
  ASSERT_EQ(clean->sources.size(), 1u);
  EXPECT_EQ(r->sources[0].manifest_digest, clean->sources[0].manifest_digest);
  const auto committed = morvelin_core::catalog::source_preparation_results(cat, "op");
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_FALSE(committed->empty());
}

}  // namespace
