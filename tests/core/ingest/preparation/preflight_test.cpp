// Preflight of a remote selection: heads staged as sparse files in a real
// store's tmp, matching over them, the byte totals, and no staging
// directory outliving the call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/values/sha256.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/preparation/preflight.hpp"
#include "core/store/handle/store.hpp"
#include "tests/core/ingest/source/fixtures.hpp"
#include "tests/core/providers/world.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace preflight = morvelin_core::ingest::preflight;
using morvelin_core::err::Code;
using mvtest::expect_refusal;
using namespace mvtest::planning;

// Stands for the registry's origin in every call; the plan test expects it back untouched in the
// result.
constexpr std::string_view kLabel = "builtin:fingerprint-registry/1+store";

// The head a provider reads of a carrier: its length prefix and header.
preflight::MemberHead head_of(const fs::path& file, std::string member) {
  const std::string bytes = mvtest::read_all(file);
  std::uint64_t n = 0;
  // Builds the little-endian length from its last byte down, shifting by 8 bits each round.
  // Without the unsigned cast, a byte of 0x80 or more could turn negative and set all the higher
  // bits of n.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  // A head carries two sizes: the 8 + n bytes actually read, and the full size of the file it was
  // read from. Staging uses the second for the size of the sparse file.
  return {std::move(member), bytes.substr(0, 8 + n), bytes.size()};
}

// A store's tmp, and the files and registry of a two-part source whose
// heads a provider would hand over.
struct Remote {
  mvtest::Scratch root;
  mvtest::Scratch origin;
  Registry reg;
  std::vector<preflight::MemberHead> heads;

  // Failures here are recorded with EXPECT and do not stop the test, since gtest's fatal
  // assertions cannot be used in a constructor.
  Remote() {
    auto store = morvelin_core::store::Store::init(root / "store");
    EXPECT_TRUE(store) << store.error().text();
    write_files(origin.path(), {{"te/model.safetensors", layers("enc.", 3)}, {"unet/model.safetensors", layers("down.", 2)}});
    // Banking returns the digest that the profile components below refer to, so the fingerprints
    // must be in the registry before the profiles are built.
    const auto te = reg.bank(fingerprint_of(origin / "te/model.safetensors", "te"));
    const auto unet = reg.bank(fingerprint_of(origin / "unet/model.safetensors", "unet"));
    // The b-profile goes in first so that sorted output can be told from registration order. Both
    // profiles take the same two members, and the last argument is true for a-profile alone, which
    // decides the automatic choice tested further down.
    for (std::string name : {"b-profile", "a-profile"})
      reg.profile(name, {component("te", {{te, keys_of(origin / "te/model.safetensors")}}, "te/model.safetensors"),
                         component("unet", {{unet, keys_of(origin / "unet/model.safetensors")}}, std::nullopt, "unet/")},
                  name == "a-profile");
    // The order te, unet matters to the tests, which use heads[0] as the te head when they
    // duplicate or alter one.
    heads = {head_of(origin / "te/model.safetensors", "te/model.safetensors"),
             head_of(origin / "unet/model.safetensors", "unet/model.safetensors")};
  }
  fs::path tmp() const { return root / "store" / "tmp"; }
  fs::path staging(std::string_view name = "source-heads-1") const { return tmp() / name; }
  // Nothing but what the store made itself is left in tmp.
  std::vector<std::string> leftovers() const {
    // Finds staging directories by the "source-" prefix that every staging name in these tests
    // has; anything else in tmp is taken to belong to the store.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("source-")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(Preflight, StagesHeadsAsSparseFilesOfTheMembersLength) {
  Remote r;
  // Does not fit in 32 bits, whose limit is 4,294,967,295, so the staged size also shows that
  // lengths are kept in full.
  const std::uint64_t big = 5'000'000'000;
  const std::string index = R"({"weight_map":{"a":"x.safetensors"}})";
  const std::vector<preflight::MemberHead> heads = {
      {"model.safetensors", std::string(10'000, 'h'), big},
      {"model.safetensors.index.json", index, index.size()},
      {"Model.safetensors", "H", 2},
  };
  {
    // Held in its own block because the staging directory is removed when this object goes away.
    // Checking for leftovers inside the block would find the directory still there.
    auto staged = preflight::stage(r.staging(), heads);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_EQ(staged->carriers().size(), 3u);
    const fs::path file = staged->carriers()[0].path;
    // Hashing the member name gives a flat, fixed-length file name; the original name is kept
    // beside it in the carrier's member field.
    EXPECT_EQ(file, r.staging() / morvelin_core::sha256::hex_digest(std::string_view("model.safetensors")));
    EXPECT_EQ(staged->carriers()[0].member, "model.safetensors");
    EXPECT_EQ(fs::file_size(file), big);
    struct ::stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Allocated space, not apparent size: st_blocks times 512 has to stay under 1,048,576 bytes
    // although the file claims 5,000,000,000.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);  // the head only
    std::string first(10'000, '\0');
    std::ifstream(file, std::ios::binary).read(first.data(), 10'000);
    // The hole must follow the head and not replace it, so the first 10,000 bytes are read back
    // and compared.
    EXPECT_EQ(first, heads[0].bytes);
    EXPECT_EQ(mvtest::read_all(staged->carriers()[1].path), index);
    // Paths differing only in case are two files.
    EXPECT_NE(staged->carriers()[2].path, file);
    EXPECT_TRUE(fs::exists(staged->carriers()[2].path));
  }
  EXPECT_TRUE(r.leftovers().empty());
  // A head one byte longer than its member is refused and leaves nothing.
  expect_refusal(preflight::stage(r.staging(), std::vector<preflight::MemberHead>{{"m.safetensors", "abc", 2}}), Code::LENGTH_MISMATCH,
                 "m.safetensors: 3 header bytes over a 2 B member");
  EXPECT_TRUE(r.leftovers().empty());
}

TEST(Preflight, PlansEveryNamedProfileOnceInOrder) {
  Remote r;
  std::vector<preflight::MemberHead> heads = r.heads;
  heads.push_back(heads[0]);  // listed twice with identical heads: once
  // Repeats a name and reverses the order on purpose; two plans sorted by name are expected from
  // these three entries.
  const std::vector<std::string> names = {"b-profile", "a-profile", "b-profile"};
  auto p = preflight::plan(kLabel, r.reg.bytes(), heads, names, r.staging());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(r.leftovers().empty());
  ASSERT_EQ(p->plans.size(), 2u);
  EXPECT_EQ(p->plans[0].profile, "a-profile");
  EXPECT_EQ(p->plans[1].profile, "b-profile");
  // The session is shared between the plans because it does not vary with the profile.
  EXPECT_EQ(p->plans[0].session, p->plans[1].session);
  EXPECT_EQ(p->plans[0].components,
            (std::vector<preflight::PlannedComponent>{{"te", "te/model.safetensors", false},
                                                      {"unet", "unet/model.safetensors", false}}));
  // The three enc layers and the two down layers, 3 + 2.
  EXPECT_EQ(p->plans[0].constructs, 5u);
  EXPECT_EQ(p->plans[0].target, "te=plain/1,unet=plain/1");
  EXPECT_EQ(p->members, 2u);
  // Sums two heads although three were passed, since the identical repeat is dropped before
  // counting.
  EXPECT_EQ(p->header_bytes, r.heads[0].bytes.size() + r.heads[1].bytes.size());
  EXPECT_EQ(p->member_bytes, r.heads[0].length + r.heads[1].length);
  EXPECT_EQ(p->registry, kLabel);
  // The digest is taken over the exact registry bytes that were passed in, which ties the plan to
  // that registry and not merely to its label.
  EXPECT_EQ(p->registry_sha256, morvelin_core::ids::object_id(r.reg.bytes()));
  const std::string doc = morvelin_core::canon::write(p->value());
  // Canonical output sorts its keys, so header_bytes comes first and plans follows members.
  // Checking a prefix is enough to pin this order and the shape of a component.
  EXPECT_TRUE(doc.starts_with(fmt::format(R"({{"header_bytes":{},"member_bytes":{},"members":2,"plans":[{{"components":)"
                                          R"([{{"component":"te","member":"te/model.safetensors","projected":false}},)",
                                          p->header_bytes, p->member_bytes)))
      << doc;
  // None named: a matching profile not marked for automatic selection
  // refuses the choice; without it the auto-selected one is chosen.
  expect_refusal(preflight::select_profile(kLabel, r.reg.bytes(), r.heads, r.staging("source-select-1")),
                 Code::AMBIGUOUS_CLASSIFICATION,
                 "headers cannot establish source layout; explicitly declare a reviewed format profile after checking "
                 "the exporter contract: [\"b-profile\"]");
  EXPECT_TRUE(r.leftovers().empty());
  auto reg = fpr::FingerprintRegistry::parse(r.reg.bytes());
  // Edits a parsed copy, which the selections below serialise again; the fixture's own registry
  // keeps both profiles.
  std::erase_if(reg->source_profiles, [](const fpr::SourceProfile& p) { return p.name == "b-profile"; });
  auto chosen = preflight::select_profile(kLabel, reg->to_bytes(), r.heads, r.staging("source-select-2"));
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, "a-profile");
  EXPECT_TRUE(r.leftovers().empty());
  // Heads that no reviewed profile takes would plan as-is: that is not a
  // choice the heads can make.
  reg->source_profiles.clear();
  expect_refusal(preflight::select_profile(kLabel, reg->to_bytes(), r.heads, r.staging("source-select-3")),
                 Code::DURABILITY_UNPROVEN, "provider headers cannot establish reviewed profile selection");
  EXPECT_TRUE(r.leftovers().empty());
}

TEST(Preflight, BadSelectionsAreRefusedAndLeaveNothing) {
  Remote r;
  auto changed = r.heads;
  changed.push_back(r.heads[0]);
  // Overwrites one byte without changing any size, so equal lengths alone cannot pass for an
  // identical head.
  changed.back().bytes.back() = ' ';
  auto longer = r.heads;
  longer.push_back(r.heads[0]);
  // Here the heads are byte for byte the same and the claimed member length is one more, which is
  // refused with the same detail.
  longer.back().length += 1;
  auto climbing = r.heads;
  climbing.push_back({"../te/model.safetensors", r.heads[0].bytes, r.heads[0].length});
  auto malformed = r.heads;
  // Twelve bytes are given explicitly, since the NULs would end a plain C string early. The prefix
  // announces 4 and exactly four bytes of unfinished JSON follow, so the length check passes and
  // the parser has to refuse it.
  malformed.push_back({"broken.safetensors", std::string("\x04\0\0\0\0\0\0\0{\"a\"", 12), 64});
  auto over = r.heads;
  // Three bytes of head for a member of two, the smallest excess a head can have.
  over.push_back({"x.safetensors", "abc", 2});
  struct Case {
    std::string name;
    std::vector<preflight::MemberHead> heads;
    std::vector<std::string> profiles;
    Code code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no profile named", r.heads, {}, Code::MISSING_FIELD,
       "a preflight names at least one reviewed source profile \u2014 a repository is not a model, and an unnarrowed "
       "selection plans as nothing"},
      {"one member, two heads", changed, {"a-profile"}, Code::DUPLICATE_KEY,
       "te/model.safetensors is listed twice with different heads"},
      {"one member, two lengths", longer, {"a-profile"}, Code::DUPLICATE_KEY,
       "te/model.safetensors is listed twice with different heads"},
      {"a member leaving the source", climbing, {"a-profile"}, Code::KEY_GRAMMAR,
       "source member \"../te/model.safetensors\" is not a safe canonical relative member"},
      {"a head longer than its member", over, {"a-profile"}, Code::LENGTH_MISMATCH,
       "x.safetensors: 3 header bytes over a 2 B member"},
      {"malformed JSON", malformed, {"a-profile"}, Code::MALFORMED_JSON, ""},
      {"a profile the heads do not form", {r.heads[0]}, {"a-profile"}, Code::UNREGISTERED_FINGERPRINT,
       "carrier set does not match the requested reviewed source profile"},
  };
  // Every row uses the same staging path, which works only while each refusal removes what it
  // staged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = preflight::plan(kLabel, r.reg.bytes(), c.heads, c.profiles, r.staging());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code) << p.error().text();
    // The malformed JSON row leaves the detail empty and is judged by its code alone.
    if (!c.detail.empty()) {
      EXPECT_EQ(p.error().detail, c.detail);
    }
    EXPECT_TRUE(r.leftovers().empty());
  }
  // A staging directory that already stands is never taken over.
  fs::create_directories(r.staging());
  // A file inside the directory proves that refusing to take it over also means not emptying it.
  mvtest::write_file(r.staging() / "keep", "x");
  EXPECT_FALSE(preflight::plan(kLabel, r.reg.bytes(), r.heads, std::vector<std::string>{"a-profile"}, r.staging()));
  EXPECT_TRUE(fs::exists(r.staging() / "keep"));
}

// A provider serving carriers by range, and resolutions of them the way
// a HuggingFace repository or a Civitai version (with secondary carriers)
// resolves.
struct Hosted {
  mvtest::Scratch root;
  mvtest::Scratch origin;
  mvtest::Provider provider;
  // The source for both the provider's routes and the lengths in a resolution, so the two agree
  // unless a case overrides one.
  std::map<std::string, std::string> bytes;  // by file name at the origin
  // Kept from the constructor so that registry() can name the same fingerprints in each registry
  // it builds.
  std::string te;                            // key set digests
  std::string unet;
  const morvelin_core::transport::hub::Anonymous anonymous;
  const morvelin_core::providers::SourceUri source = mvtest::hf_source();
  // Filled at the end of the constructor, once the provider has been started.
  morvelin_core::providers::Endpoints endpoints;

  // The order is fixed: write the files, read them back, add a route for each, start the provider,
  // and take its endpoints last.
  Hosted() {
    auto store = morvelin_core::store::Store::init(root / "store");
    EXPECT_TRUE(store) << store.error().text();
    // The twin has the same layers as the model, so either one can feed te, which gives the
    // ambiguous case. The shards split those layers, 0 and 1 in the first and 2 in the second, so
    // together they have the model's keys. The index has no tensors, just the map from key to
    // shard.
    write_files(origin.path(), {{"model.safetensors", layers("enc.", 3)},
                                {"twin.safetensors", layers("enc.", 3)},
                                {"extra.safetensors", layers("down.", 2)},
                                {"shard-1.safetensors", layers("enc.", 2)},
                                {"shard-2.safetensors", {{"enc.layers.2.weight"}}},
                                {"sharded.safetensors.index.json",
                                 {},
                                 {{"enc.layers.0.weight", "shard-1.safetensors"},
                                  {"enc.layers.1.weight", "shard-1.safetensors"},
                                  {"enc.layers.2.weight", "shard-2.safetensors"}}}});
    // A throwaway registry, used to compute the two digests. The registries handed to the code
    // under test are built afresh by registry().
    Registry probe;
    te = probe.bank(fingerprint_of(origin / "model.safetensors", "te"));
    unet = probe.bank(fingerprint_of(origin / "extra.safetensors", "unet"));
    for (const char* name : {"model.safetensors", "twin.safetensors", "extra.safetensors", "shard-1.safetensors",
                             "shard-2.safetensors", "sharded.safetensors.index.json"})
      bytes[name] = mvtest::read_all(origin / name);
    // A header that is not JSON, and one member served without ranges.
    bytes["broken.safetensors"] = std::string("\x04\0\0\0\0\0\0\0{\"a\"", 12) + std::string(52, 'x');
    // The content is binary and a route is described in JSON, so the bytes travel as hex.
    for (const auto& [name, b] : bytes)
      provider.add("/f/" + name,
                   R"({"ranges": true, "hex": ")" +
                       mvtest::to_hex({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}) + "\"}");
    // Answers with a length and no ranges. It is not in the bytes map, so a resolution falls back
    // to the same 5,000,000,000 for its length and the two agree.
    provider.add("/f/unranged.safetensors",
                 R"({"head_only": true, "headers": [["content-length", "5000000000"]]})");
    provider.start();
    endpoints = provider.endpoints();
  }

  // A registry of the named profiles, each listing its components (te,
  // unet) fed by any member.
  std::string registry(const std::vector<std::pair<std::string, std::vector<std::string>>>& profiles) const {
    // Both fingerprints are banked whatever the profiles use. With an empty profile list the
    // registry knows the tensors but has no profile to take them.
    Registry reg;
    reg.bank(fingerprint_of(origin / "model.safetensors", "te"));
    reg.bank(fingerprint_of(origin / "extra.safetensors", "unet"));
    for (const auto& [name, components] : profiles) {
      std::vector<fpr::SourceProfileComponent> rows;
      // Any name other than "te" becomes the unet component. The exact member is left unset and
      // the prefix is empty, so a component is tied to its keys and not to a path.
      for (const std::string& c : components)
        rows.push_back(c == "te" ? component("te", {{te, keys_of(origin / "model.safetensors")}}, std::nullopt, "")
                                 : component("unet", {{unet, keys_of(origin / "extra.safetensors")}}, std::nullopt,
                                             ""));
      reg.profile(name, std::move(rows));
    }
    return reg.bytes();
  }

  // Written as an aggregate so that {"model.safetensors"} is enough. The second field then
  // defaults to the path, and naming another file there makes the origin answer with different
  // content under the listed path.
  struct Member {
    std::string path;
    std::string served = path;  // the origin file answering for it
    bool secondary = false;
    std::uint64_t length = 0;   // 0: the served file's
  };
  // Takes the members by value because it sorts them; the case table stays in its own order.
  morvelin_core::providers::Resolution resolution(std::vector<Member> members) const {
    morvelin_core::providers::Resolution r;
    r.source = source.text();
    // A stable sort keeps two entries with the same path in the order given, which matters for the
    // member listed twice.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    for (const Member& m : members) {
      const auto at = bytes.find(m.served);
      // An explicit length wins, then the 5,000,000,000 fallback for a file not in the map, then
      // the real size. The order of the tests also keeps the end iterator from being dereferenced.
      const std::uint64_t length = m.length ? m.length : at == bytes.end() ? 5'000'000'000 : at->second.size();
      morvelin_core::providers::ResolvedMember row{
          m.path, std::string(64, 'a'), length, provider.base() + "/f/" + m.served, {}, false, true, m.secondary};
      // The index row names its shards, and the rows of the shards are marked as not selectable
      // below. Their heads can still be read, but a selection has to name the index in their
      // place.
      if (m.path == "sharded.safetensors.index.json") row.shards = {"shard-1.safetensors", "shard-2.safetensors"};
      if (m.path.starts_with("shard-")) row.selectable = false;
      r.members.push_back(std::move(row));
    }
    return r;
  }

  morvelin_core::err::Result<std::vector<std::string>> select(const std::string& registry_bytes,
                                                             const std::vector<Member>& members,
                                                             const std::vector<std::string>& profiles = {}) const {
    // Bundles what reading a head by range needs: the source, the endpoints and the credentials,
    // here anonymous.
    const preflight::HeadAccess access{source, endpoints, anonymous, {}};
    // The staging path is the same in every call, so a directory left by one case would stand in
    // the way of the next.
    return preflight::select_members(kLabel, registry_bytes, resolution(members), profiles, access,
                                     root / "store" / "tmp" / "source-select-1");
  }

  std::vector<std::string> leftovers() const {
    // Same prefix rule as in the other fixture; the staging name used by select() begins with
    // "source-" and is therefore seen.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / "store" / "tmp"))
      if (e.path().filename().string().starts_with("source-")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(SelectMembers, NarrowsToTheMembersTheProfilesNeedAndWidensOnlyWhenThePrimaryStillServes) {
  Hosted h;
  using Members = std::vector<Hosted::Member>;
  // Without secondary members all carriers are planned together. The second list differs only in
  // marking the extra file as secondary, so differences between the two come from that flag.
  const Members hf = {{"model.safetensors"}, {"extra.safetensors"}};
  const Members civitai = {{"model.safetensors"}, {"extra.safetensors", "extra.safetensors", true}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> registry;
    Members members;
    std::vector<std::string> profiles;
    std::vector<std::string> want;
  };
  // With te-only registered, the primary forms a reviewed plan alone and the extra file is left
  // out, even though "both" would match with it. With just "both" registered, the primary lacks
  // unet, so the selection widens to two members. In the as-is case unet-only would need the
  // secondary, and the primary named as-is stays alone.
  const std::vector<Case> cases = {
      {"a repository plans every carrier at once", {{"both", {"te", "unet"}}}, hf, {},
       {"extra.safetensors", "model.safetensors"}},
      {"a named profile takes only its members", {{"te-only", {"te"}}, {"both", {"te", "unet"}}}, hf, {"te-only"},
       {"model.safetensors"}},
      {"a primary that plans reviewed alone leaves the secondary out", {{"te-only", {"te"}}, {"both", {"te", "unet"}}},
       civitai, {}, {"model.safetensors"}},
      {"a reviewed wide plan using the primary wins over as-is", {{"both", {"te", "unet"}}}, civitai, {},
       {"extra.safetensors", "model.safetensors"}},
      {"a named profile the primary cannot form widens", {{"both", {"te", "unet"}}}, civitai, {"both"},
       {"extra.safetensors", "model.safetensors"}},
      {"a primary named as-is stays as it is when the wide plan is no better", {{"unet-only", {"unet"}}}, civitai,
       {"as-is/1"}, {"model.safetensors"}},
      // The shards' heads are read and planned, but a fetch selects them
      // through their index.
      {"an index stands for its shards", {{"te-only", {"te"}}},
       {{"sharded.safetensors.index.json"}, {"shard-1.safetensors"}, {"shard-2.safetensors"}}, {"te-only"},
       {"sharded.safetensors.index.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty profile list leaves the choice to the heads; a named profile restricts what may be
    // planned.
    auto got = h.select(h.registry(c.registry), c.members, c.profiles);
    ASSERT_TRUE(got) << got.error().text();
    // The result is in path order, extra before model, although the cases list the model first.
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(h.leftovers().empty());
  }
}

TEST(SelectMembers, BadSelectionsAreRefusedAndLeaveNothing) {
  Hosted h;
  const std::string both = h.registry({{"both", {"te", "unet"}}});
  const std::string te_only = h.registry({{"te-only", {"te"}}});
  const std::string unet_only = h.registry({{"unet-only", {"unet"}}});
  const std::string unproven = "provider headers cannot establish reviewed profile selection";
  // The real size at the origin. The pinned-length case claims one byte less, so the mismatch is
  // as small as it can be.
  const std::uint64_t model = h.bytes.at("model.safetensors").size();
  struct Case {
    std::string name;
    std::string registry;
    std::vector<Hosted::Member> members;
    Code code;
    std::string detail;
  };
  // These cases name no profile, so each refusal arises during automatic selection. With unet-only
  // registered, the sole reviewed plan uses the secondary file and leaves the primary unused,
  // which is refused and not returned. With te-only, the model and its twin each form a complete
  // te, and the refusal lists both because nothing in the heads can decide between them.
  const std::vector<Case> cases = {
      {"a member the origin will not range", both,
       {{"model.safetensors"}, {"unranged.safetensors", "unranged.safetensors", true}}, Code::DURABILITY_UNPROVEN,
       unproven},
      {"a repository no reviewed profile takes", h.registry({}), {{"model.safetensors"}, {"extra.safetensors"}},
       Code::DURABILITY_UNPROVEN, unproven},
      {"a reviewed wide plan without the primary, and a primary no reviewed profile takes", unet_only,
       {{"model.safetensors"}, {"extra.safetensors", "extra.safetensors", true}}, Code::DURABILITY_UNPROVEN,
       unproven},
      {"one member listed twice with other heads", both,
       {{"model.safetensors"}, {"model.safetensors", "extra.safetensors"}}, Code::DUPLICATE_KEY,
       "model.safetensors is listed twice with different heads"},
      {"a member leaving the source", both, {{"../model.safetensors", "model.safetensors"}}, Code::KEY_GRAMMAR,
       "source member \"../model.safetensors\" is not a safe canonical relative member"},
      {"more head than the pinned member", both, {{"model.safetensors", "model.safetensors", false, model - 1}},
       Code::LENGTH_MISMATCH,
       fmt::format("model.safetensors: the selection pins {} B and the origin says {} B", model - 1, model)},
      {"a header that is not JSON", both, {{"broken.safetensors"}}, Code::MALFORMED_JSON, ""},
      {"two complete assignments", te_only, {{"model.safetensors"}, {"twin.safetensors"}},
       Code::AMBIGUOUS_CLASSIFICATION,
       "multiple tensor selections match profiles [\"te-only\"]; select an exact file URL or source profile. "
       "Candidate members: [\"model.safetensors\", \"twin.safetensors\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The detail is compared in full where a row gives one, so a change in the wording of a
    // refusal has to be made here as well.
    auto got = h.select(c.registry, c.members);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code) << got.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(got.error().detail, c.detail);
    }
    EXPECT_TRUE(h.leftovers().empty());
  }
  // The unranged member refused the selection before any plan staged a head.
  EXPECT_FALSE(fs::exists(h.root / "store" / "tmp" / "source-select-1"));
}

}  // namespace
