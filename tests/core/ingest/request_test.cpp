// Preparation requests: the validation table, normal form, file fences,
// the preparation digests, the bound registry, and a conversion killed
// mid-way and resumed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <functional>
#include <thread>

#include "core/base/sys.hpp"
#include "core/ingest/journal.hpp"
#include "core/ingest/preparation.hpp"
#include "core/ingest/request.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace src = morvelin_core::ingest::source;
namespace fp = morvelin_core::ingest::fingerprint;
namespace store = morvelin_core::store;
using morvelin_core::err::Code;
namespace fs = std::filesystem;

// Writes `n` with its lowest byte first, by shifting the value, so the result does not depend on
// the host's byte order. For n = 258 the bytes are 2, 1 and then six zeros. carrier() puts this
// prefix in front of the JSON header.
std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out;
}

// A carrier of `count` f32 tensors of 256 elements each; its roster entry.
src::VerifiedModelSourceFile carrier(const fs::path& path, std::string member, int count = 3) {
  std::string json = "{";
  std::string data;
  for (int i = 0; i < count; ++i) {
    // `data` has not grown yet when the offsets are formatted, so its size is this tensor's start.
    // 256 elements of four bytes take 1024 bytes, which gives tensor 1 the range [1024,2048].
    // Appending the bytes first would shift every range by one tensor.
    json += fmt::format("{}\"t{}\":{{\"dtype\":\"F32\",\"shape\":[256],\"data_offsets\":[{},{}]}}", i ? "," : "", i,
                        data.size(), data.size() + 1024);
    // The fill depends on the tensor's index, so tensors differ in content: tensor 0 starts at
    // byte 0, tensor 1 at byte 7 and tensor 2 at byte 14.
    for (int j = 0; j < 1024; ++j) data.push_back(static_cast<char>(i * 7 + j));
  }
  json += "}";
  // `header` is the length prefix and the JSON together, not the JSON alone. The roster entry
  // keeps this same string, which is why cases below can break the prefix by changing header[0].
  const std::string header = le64(json.size()) + json;
  const std::string bytes = header + data;
  mvtest::write_file(path, bytes);
  // Digest and length cover the whole file, while the last field holds only its leading bytes. The
  // entry is fixed at this moment, so a test that rewrites the file later holds an entry that no
  // longer fits it.
  return {std::move(member), morvelin_core::ids::object_id(bytes), bytes.size(), path, header};
}

// The parse result is dereferenced without a check, so the tests that call this need the built-in
// registry to parse.
fp::FingerprintRegistry builtin() { return *fp::FingerprintRegistry::parse(fp::builtin_registry()); }

// Builds a request that passes validation as it stands, so a case that changes one thing is
// refused for that thing. Every file in the roster is also marked as landed.
src::PrepareModelSource request_of(std::vector<src::VerifiedModelSourceFile> roster) {
  src::PrepareModelSource r;
  r.operation_id = "op";
  r.source_selection_digest = "sha256:" + std::string(64, 'a');
  r.profiles = {{"main", "as-is/1"}};
  // The member names are copied before the roster is moved on the next line. Swapping the two
  // steps would leave the loop reading a moved-from vector.
  for (const auto& f : roster) r.landed.push_back(f.member);
  r.roster = std::move(roster);
  return r;
}

TEST(PrepareRequest, ValidationRefusesInOrder) {
  mvtest::Scratch dir;
  // The file is written once and shared. Cases change only a copy of its roster entry, so the
  // bytes on disk stay as pinned for the passing request at the end.
  const auto good = carrier(dir / "m.safetensors", "m.safetensors");
  const std::string index = R"({"weight_map":{}})";
  using Change = std::function<void(src::PrepareModelSource&)>;
  // One row of the table: `change` is applied to a fresh valid request, and the refusal is checked
  // against both the code and the text.
  struct Case {
    std::string name;
    Change change;
    Code code;
    std::string detail;
  };
  // A well-formed object id that stands for some other object, used where a case needs an id that
  // differs from the file's own.
  const std::string head_id = "sha256:" + std::string(64, 'b');
  const std::vector<Case> cases = {
      {"operation with a slash", [](auto& r) { r.operation_id = "a/b"; }, Code::KEY_GRAMMAR,
       "model-source operation is one ordinary path segment"},
      {"adoption of itself",
       [&](auto& r) {
         // "op" is the operation id that request_of sets. The next line supplies a checkpoint
         // head, so adopting from itself is the only thing wrong here.
         r.adopt_from_operation_id = "op";
         r.checkpoints = {{"main", {std::string(64, 'b'), 1}}};
       },
       Code::CROSS_SUBJECT_REPLAY, "source adoption requires another operation and its checkpoint head"},
      {"adoption without heads", [](auto& r) { r.adopt_from_operation_id = "other"; }, Code::CROSS_SUBJECT_REPLAY,
       "source adoption requires another operation and its checkpoint head"},
      {"no profile", [](auto& r) { r.profiles.clear(); }, Code::COUNT_CAP, "source profile count is outside 1..=16"},
      {"17 profiles",
       [](auto& r) {
         // Sixteen more on top of the "main" slot make 17, one over the limit. The slots s00 to
         // s15 are all different, so none can be merged as a repeat.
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
         // The copy keeps the path and gets a new member name and object id, so the path is all
         // that the two entries share.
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
         // 16,777,225 is 2^24 + 9, so even after the eight-byte prefix the JSON part is one byte
         // longer than 2^24.
         r.roster[0].header.assign(16'777'225, ' ');
         // The pinned length rises to 33,554,432 so that the header still fits inside the file.
         // One message covers path, length and header, and this leaves the header's size as the
         // only cause.
         r.roster[0].length = 1u << 25;
       },
       Code::CARRIER_GEOMETRY, "source roster has invalid path, length or bounded header"},
      {"header of five bytes", [](auto& r) { r.roster[0].header = "12345"; }, Code::CARRIER_TRUNCATED,
       "source header has no length prefix"},
      {"prefix not its length", [](auto& r) { r.roster[0].header[0] ^= 1; }, Code::LENGTH_MISMATCH,
       "source header length differs from its exact prefix"},
      {"index shorter than its file",
       [&](auto& r) {
         // The digest is right for the index bytes and only the length is one too many. The path
         // "i.json" is never written in this test and the entry is not landed, so the refusal
         // comes from the roster's metadata alone.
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
    // Each case starts from a new request, so no change leaks into the next one.
    auto r = request_of({good});
    c.change(r);
    mvtest::expect_refusal(src::validate_request(r, registry), c.code, c.detail);
  }
  // The edges that pass: 16 profiles, a slot of 128 bytes, a file not landed
  // that does not exist.
  auto r = request_of({good});
  // Fifteen slots plus the first one make exactly 16, the highest count that passes.
  for (int i = 0; i < 15; ++i) r.profiles.push_back({fmt::format("s{:02}", i), "as-is/1"});
  r.profiles[0].slot = std::string(128, 's');
  // The entry reuses the good header and length so that the checks on roster metadata still pass.
  // It is added after request_of has filled `landed`, so it stays out of that list.
  r.roster.push_back({"later.safetensors", head_id, good.length, dir / "absent", good.header});
  const auto ok = src::validate_request(r, registry);
  ASSERT_TRUE(ok) << ok.error().text();
  // Validation turns landed member names into the paths of their roster entries. The roster has
  // two files here, but only the landed one appears in the set and gets a fence.
  EXPECT_EQ(ok->landed, (std::set<fs::path>{good.path}));
  ASSERT_EQ(ok->fences.size(), 1u);
}

// These are the checks that touch the disk: kind of file, presence, length, header bytes and a
// change after capture. The order matters, because the table needs the file at good.path intact
// and the last steps alter it in place.
TEST(PrepareRequest, LandedFilesAndTheirFences) {
  mvtest::Scratch dir;
  const auto good = carrier(dir / "m.safetensors", "m.safetensors");
  const auto registry = builtin();
  struct Case {
    std::string name;
    std::function<void(src::VerifiedModelSourceFile&)> change;
    Code code;
    // Left empty when only the code is compared, as for the missing file.
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to the file",
       [&](auto& f) {
         // The link is made when the case runs and points to the valid carrier, so the target
         // gives no reason for a refusal and only the link itself does.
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
  // The longer bytes go to a second path, because the fence test below still needs the original
  // file unchanged.
  longer.path = dir / "longer";
  mvtest::expect_refusal(src::FileFence::capture(longer), Code::LENGTH_MISMATCH,
                         fmt::format("m.safetensors is {} bytes, expected {}", good.length + 1, good.length));

  // A fence holds until the file is rewritten, even with the same bytes.
  const auto fence = src::FileFence::capture(good);
  ASSERT_TRUE(fence);
  EXPECT_TRUE(fence->check());
  // Read before the file is altered, so that the last step can write it back with only its first
  // byte replaced.
  const std::string bytes = mvtest::read_all(good.path);
  // UTIME_OMIT leaves the access time alone, and the modification time moves to five seconds after
  // the captured one. A real rewrite could land within the file system's time resolution and show
  // no change, while a set time gives the same result on every run.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {fence->modified_seconds + 5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, good.path.c_str(), times, 0), 0);
  mvtest::expect_refusal(fence->check(), Code::OBJECT_ID_MISMATCH, "verified source file changed during preparation");
  // A landed file whose first bytes changed.
  mvtest::write_file(good.path, "Z" + bytes.substr(1));
  // One byte replaced one byte, so the length still equals the pinned one and the check has to
  // compare the header bytes themselves. `good` still holds the header from before the change.
  mvtest::expect_refusal(src::validate_request(request_of({good}), registry), Code::OBJECT_ID_MISMATCH,
                         "landed carrier header changed from its pinned metadata");
}

TEST(PrepareRequest, NormalFormAndDigests) {
  mvtest::Scratch dir;
  const auto a = carrier(dir / "a.safetensors", "a.safetensors");
  // Two tensors instead of three give this file another length and object id than `a`, so the two
  // roster entries differ in more than their names.
  const auto b = carrier(dir / "b.safetensors", "b.safetensors", 2);
  auto base = request_of({a, b});
  // The slots are out of order and "x" appears twice with the same value. Normalizing sorts them
  // and merges the repeat, which leaves x, y.
  base.profiles = {{"y", "as-is/1"}, {"x", "as-is/1"}, {"x", "as-is/1"}};
  const auto norm = *src::normalized(base);
  EXPECT_EQ(norm.profiles, (std::vector<src::ModelSourceProfile>{{"x", "as-is/1"}, {"y", "as-is/1"}}));
  const std::string digest = src::preparation_digest(norm);

  struct Case {
    std::string name;
    std::function<void(src::PrepareModelSource&)> change;
    // True where the changed part must stay out of the digest, false where it must move it.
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
    // The change is made to `base`, not to its normal form. Renaming profiles[1] turns y, x, x
    // into y, z, x, so the second x is no longer a repeat and the normal form has three slots
    // instead of two.
    c.change(r);
    EXPECT_EQ(src::preparation_digest(*src::normalized(r)) == digest, c.same);
  }
  auto twice = base;
  // Slot "x" already has "as-is/1". An equal repeat is merged, as above, but a repeat with another
  // value cannot be, so it is refused.
  twice.profiles.push_back({"x", "other/1"});
  mvtest::expect_refusal(src::normalized(twice), Code::DUPLICATE_KEY,
                         "source profiles names one key twice with different values");
  auto member_twice = base;
  // `b` is listed again under the same member name, and the next line makes its length differ.
  // Without that line this would be an equal repeat.
  member_twice.roster.push_back(b);
  member_twice.roster.back().length += 1;
  mvtest::expect_refusal(src::normalized(member_twice), Code::DUPLICATE_KEY,
                         "verified source files names one key twice with different values");

  // Planning: one plan per slot, pointed at the real files, and no staging
  // left behind.
  mvtest::Scratch root_dir;
  // The store gets its own scratch directory. If it shared `dir`, the check on parent paths below
  // could not tell the real carriers from files under the store as clearly.
  const auto st = *store::Store::init(root_dir / "s");
  const auto eff = *src::effective_registry(st, std::nullopt);
  const auto plan = src::plan_preparation(st.root(), norm, eff.label, eff.bytes);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->plans.size(), 2u);
  // Both slots use the same profile over the same roster, so this shows that equal work under two
  // slots still keeps two separate names.
  EXPECT_NE(plan->plans[0].first, plan->plans[1].first);
  for (const auto& [slot, prepared] : plan->plans)
    for (const auto& f : prepared.files) EXPECT_EQ(f.path.parent_path(), dir.path());
  // The plan's digest can be rebuilt from the preparation digest and the names of the plans in
  // their order, with no other input.
  EXPECT_EQ(plan->digest, src::preparation_plan_digest(digest, {plan->plans[0].first, plan->plans[1].first}));
  for (const auto& e : fs::directory_iterator(st.root() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("source-heads-")) << e.path();
}

TEST(PrepareRequest, BoundRegistryLabelsAndDurability) {
  mvtest::Scratch dir;
  const auto st = *store::Store::init(dir / "s");
  // The place where bind_registry stores its bytes, as the reads further down confirm. The table
  // writes it directly, so that it can also hold bytes that do not parse.
  const fs::path bound = st.root() / "fingerprint-registry.json";
  const std::string empty = R"({"entries":[]})";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // the bound file's bytes; none: no file
    // Registry text handed in by the caller, separate from the bound file.
    std::optional<std::string> supplied;
    // Each layer that was really used adds its suffix, so the label shows whether the bound file
    // was taken or passed over.
    std::string label;
  };
  const std::string base(fp::kBuiltinLabel);
  const std::vector<Case> cases = {
      {"nothing bound", std::nullopt, std::nullopt, base},
      {"a bound registry", empty, std::nullopt, base + "+store"},
      {"bound and supplied", empty, empty, base + "+store+supplied"},
      {"a corrupt binding is passed over", std::string("{nope"), empty, base + "+supplied"},
      {"an over-cap binding is passed over", std::string(fp::kRegistryCap + 1, ' '), std::nullopt, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would add "+store" to a case that expects none. Removing a
    // file that is not there is not an error.
    fs::remove(bound);
    if (c.file) mvtest::write_file(bound, *c.file);
    const auto eff = src::effective_registry(st, c.supplied);
    // Corrupt and over-cap bindings must still give a registry. They only lose the "+store"
    // suffix.
    ASSERT_TRUE(eff) << eff.error().text();
    EXPECT_EQ(eff->label, c.label);
  }
  // The bind below starts with no file in place, so reading the bytes back afterwards proves that
  // the bind wrote them.
  fs::remove(bound);

  // A bind is reported done only after the root that names it is synced.
  {
    // Each block has its own recorder, so syncs from the bind cannot be counted for the unbind
    // further down.
    morvelin_core::sys::testing::SyncRecorder recorder;
    ASSERT_TRUE(src::bind_registry(st, empty));
    const auto events = recorder.events();
    ASSERT_FALSE(events.empty());
    // A new or replaced name survives a crash only once its directory is synced, so the directory
    // must come last. Another sync after it would mean work that the directory sync did not cover.
    EXPECT_EQ(events.back().kind, morvelin_core::sys::testing::SyncKind::Directory);
    EXPECT_EQ(events.back().path, st.root());
  }
  EXPECT_EQ(mvtest::read_all(bound), empty);
  // A registry that does not parse leaves the binding as it was.
  EXPECT_FALSE(src::bind_registry(st, std::string("[]")));
  EXPECT_EQ(mvtest::read_all(bound), empty);
  {
    morvelin_core::sys::testing::SyncRecorder recorder;
    // Passing no bytes removes the binding. A removal also changes the directory, so the same sync
    // of the root is expected.
    ASSERT_TRUE(src::bind_registry(st, std::nullopt));
    ASSERT_FALSE(recorder.events().empty());
    EXPECT_EQ(recorder.events().back().path, st.root());
  }
  EXPECT_FALSE(fs::exists(bound));
  // Nothing is bound any more at this point, and removing the binding again still succeeds.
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
  // The link is turned into bytes here, before its progress is set, so the later assignment does
  // not touch this stored document. The two documents differ only in their progress.
  const auto bare = *morvelin_core::durability::put_document(st, link.canonical_bytes(), std::nullopt);
  mvtest::expect_refusal(src::link_progress(st, bare), Code::DURABILITY_UNPROVEN,
                         "source checkpoint has no conversion progress");
  link.progress = progress;
  const auto named = *morvelin_core::durability::put_document(st, link.canonical_bytes(), std::nullopt);
  const auto read = src::link_progress(st, named);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, journal);
}

// A child armed to stop once its first op is journalled is killed there;
// the next call resumes from the journal and converts only the rest.
TEST(PrepareRequest, KilledMidConversionResumes) {
  for (const fs::path base : {"/tmp", "/dev/shm"}) {  // ext4 and tmpfs
    SCOPED_TRACE(base.string());
    mvtest::Scratch dir(base);
    const auto st = *store::Store::init(dir / "s");
    // The carrier holds three tensors. The counts at the end rest on that number: one done before
    // the kill and two after it.
    const auto request = request_of({carrier(dir / "m.safetensors", "m.safetensors")});
    const auto eff = *src::effective_registry(st, std::nullopt);
    const fs::path ready = dir / "ready";
    // The child gets a copy of the stdio buffers. Flushing them before the fork keeps pending
    // output from being printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The fault names the point at which to stop and the file that tells the parent it was
      // reached. If the call returns instead, the child leaves with status 3 and the signal check
      // below fails.
      store::Fault fault{std::string(morvelin_core::ingest::journal::kJournalSynced), ready};
      (void)src::prepare_model_source_with_registry_budget(st, request, eff.label, eff.bytes, std::nullopt, fault);
      ::_exit(3);
    }
    // The child parks at the point for as long as it lives.
    for (int i = 0; i < 6000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    ::kill(pid, SIGKILL);
    // The wait both reaps the child and makes sure it is gone. Without it, the resumed call could
    // run on the same store while the child still exists.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Same store, request and registry as in the child, but without a fault, so this call can run
    // to the end.
    const auto r = src::prepare_model_source_with_registry_budget(st, request, eff.label, eff.bytes, std::nullopt);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->complete);
    // Three tensors in total: the one journalled before the kill is taken over, and the other two
    // are converted now. A count of 0 and 3 would mean that the journal was ignored.
    EXPECT_EQ(r->resumed_roles, 1u);
    EXPECT_EQ(r->converted_roles, 2u);
    // The request has a single slot, so there is one checkpoint.
    ASSERT_EQ(r->checkpoints.size(), 1u);
    EXPECT_EQ(r->checkpoints[0].links, 1u);
  }
}

}  // namespace
