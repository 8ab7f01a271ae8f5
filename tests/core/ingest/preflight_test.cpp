// Preflight of a remote selection: heads staged as sparse files in a real
// store's tmp, matching over them, the byte totals, and no staging
// directory outliving the call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/sha256.hpp"
#include "core/format/canon.hpp"
#include "core/ingest/preflight.hpp"
#include "core/store/store.hpp"
#include "tests/core/ingest/source_fixtures.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace fs = std::filesystem;
namespace preflight = morvelin_core::ingest::preflight;
using morvelin_core::err::Code;
using mvtest::expect_refusal;
using namespace mvtest::planning;

// Passed to every plan and selection as the registry's name; a plan hands it back unchanged next
// to the digest of the registry's bytes.
constexpr std::string_view kLabel = "builtin:fingerprint-registry/1+store";

// The head a provider reads of a carrier: its length prefix and header.
preflight::MemberHead head_of(const fs::path& file, std::string member) {
  const std::string bytes = mvtest::read_all(file);
  std::uint64_t n = 0;
  // The prefix is little endian, so the loop starts at the highest byte. For 04 00 00 00 00 00 00
  // 00 the first seven rounds leave n at 0 and the last gives 4. The unsigned cast keeps a byte of
  // 0x80 or more from sign-extending over the other bits.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  // The bytes stop after the header, 8 + n in all, while the length is that of the whole file.
  // Planning reports the two sums separately, so they must not be mixed up.
  return {std::move(member), bytes.substr(0, 8 + n), bytes.size()};
}

// A store's tmp, and the files and registry of a two-part source whose
// heads a provider would hand over.
struct Remote {
  mvtest::Scratch root;
  mvtest::Scratch origin;
  Registry reg;
  std::vector<preflight::MemberHead> heads;

  // EXPECT is used because a fatal ASSERT returns from its function with a value and cannot stand
  // in a constructor. A failed setup therefore still runs on into the test.
  Remote() {
    auto store = morvelin_core::store::Store::init(root / "store");
    EXPECT_TRUE(store) << store.error().text();
    // Three and two layers, which together are the 5 constructs the planning test counts.
    write_files(origin.path(), {{"te/model.safetensors", layers("enc.", 3)}, {"unet/model.safetensors", layers("down.", 2)}});
    const auto te = reg.bank(fingerprint_of(origin / "te/model.safetensors", "te"));
    const auto unet = reg.bank(fingerprint_of(origin / "unet/model.safetensors", "unet"));
    // Registered in reverse order, so that a plan list starting with a-profile shows sorting and
    // not registration order. The profiles have the same components and both match the same heads;
    // a-profile alone is marked for automatic selection.
    for (std::string name : {"b-profile", "a-profile"})
      reg.profile(name, {component("te", {{te, keys_of(origin / "te/model.safetensors")}}, "te/model.safetensors"),
                         component("unet", {{unet, keys_of(origin / "unet/model.safetensors")}}, std::nullopt, "unet/")},
                  name == "a-profile");
    heads = {head_of(origin / "te/model.safetensors", "te/model.safetensors"),
             head_of(origin / "unet/model.safetensors", "unet/model.safetensors")};
  }
  fs::path tmp() const { return root / "store" / "tmp"; }
  fs::path staging(std::string_view name = "source-heads-1") const { return tmp() / name; }
  // Nothing but what the store made itself is left in tmp.
  std::vector<std::string> leftovers() const {
    // Entries are recognised by the prefix "source-". A test that stages under another name would
    // escape this check, so new staging names must keep the prefix.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("source-")) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(Preflight, StagesHeadsAsSparseFilesOfTheMembersLength) {
  Remote r;
  // More than 4,294,967,296, so a length cut to 32 bits anywhere on the way would show in the file
  // size below.
  const std::uint64_t big = 5'000'000'000;
  const std::string index = R"({"weight_map":{"a":"x.safetensors"}})";
  const std::vector<preflight::MemberHead> heads = {
      {"model.safetensors", std::string(10'000, 'h'), big},
      {"model.safetensors.index.json", index, index.size()},
      {"Model.safetensors", "H", 2},
  };
  {
    // The staged result keeps the directory alive. It goes out of scope at the end of this block,
    // and the check for leftovers after the block depends on that.
    auto staged = preflight::stage(r.staging(), heads);
    ASSERT_TRUE(staged) << staged.error().text();
    ASSERT_EQ(staged->carriers().size(), 3u);
    const fs::path file = staged->carriers()[0].path;
    // The file is named by the digest of the member name, so neither slashes nor letter case in a
    // member can affect where its head lands.
    EXPECT_EQ(file, r.staging() / morvelin_core::sha256::hex_digest(std::string_view("model.safetensors")));
    EXPECT_EQ(staged->carriers()[0].member, "model.safetensors");
    EXPECT_EQ(fs::file_size(file), big);
    struct ::stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file reports 5,000,000,000 bytes, but st_blocks counts what is allocated, in units of
    // 512 bytes. The bound of 1 MiB leaves room for rounding the 10,000-byte head up to whole
    // blocks.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20);  // the head only
    std::string first(10'000, '\0');
    std::ifstream(file, std::ios::binary).read(first.data(), 10'000);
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
  // Out of order and with one name repeated: three names must come back as two plans, a-profile
  // first.
  const std::vector<std::string> names = {"b-profile", "a-profile", "b-profile"};
  auto p = preflight::plan(kLabel, r.reg.bytes(), heads, names, r.staging());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(r.leftovers().empty());
  ASSERT_EQ(p->plans.size(), 2u);
  EXPECT_EQ(p->plans[0].profile, "a-profile");
  EXPECT_EQ(p->plans[1].profile, "b-profile");
  // Both plans come from the same heads, and the session they carry does not depend on the
  // profile.
  EXPECT_EQ(p->plans[0].session, p->plans[1].session);
  EXPECT_EQ(p->plans[0].components,
            (std::vector<preflight::PlannedComponent>{{"te", "te/model.safetensors", false},
                                                      {"unet", "unet/model.safetensors", false}}));
  EXPECT_EQ(p->plans[0].constructs, 5u);
  EXPECT_EQ(p->plans[0].target, "te=plain/1,unet=plain/1");
  EXPECT_EQ(p->members, 2u);
  // Three heads went in, but the repeated one adds nothing to the member count or to either sum.
  EXPECT_EQ(p->header_bytes, r.heads[0].bytes.size() + r.heads[1].bytes.size());
  EXPECT_EQ(p->member_bytes, r.heads[0].length + r.heads[1].length);
  EXPECT_EQ(p->registry, kLabel);
  EXPECT_EQ(p->registry_sha256, morvelin_core::ids::object_id(r.reg.bytes()));
  const std::string doc = morvelin_core::canon::write(p->value());
  // Only the start of the document is compared, which covers the key order and the first
  // component. Doubled braces are fmt's escape for one literal brace.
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
  // Removing the profile from a parsed copy leaves r.reg as it was; the copy is turned back into
  // bytes for the next call.
  std::erase_if(reg->source_profiles, [](const fpr::SourceProfile& p) { return p.name == "b-profile"; });
  auto chosen = preflight::select_profile(kLabel, reg->to_bytes(), r.heads, r.staging("source-select-2"));
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(*chosen, "a-profile");
  EXPECT_TRUE(r.leftovers().empty());
}

TEST(Preflight, BadSelectionsAreRefusedAndLeaveNothing) {
  Remote r;
  auto changed = r.heads;
  changed.push_back(r.heads[0]);
  // Same size and same length as the first entry, with one byte changed, so the comparison has to
  // look at the content of the heads.
  changed.back().bytes.back() = ' ';
  auto longer = r.heads;
  longer.push_back(r.heads[0]);
  // The head bytes stay equal here and the member length alone differs, which must count as a
  // conflict too.
  longer.back().length += 1;
  auto climbing = r.heads;
  climbing.push_back({"../te/model.safetensors", r.heads[0].bytes, r.heads[0].length});
  auto malformed = r.heads;
  // The explicit count of 12 is needed because the literal holds NUL bytes and would otherwise end
  // at the first one. The prefix says 4 and four bytes follow, so the framing is right and just
  // the JSON is cut short.
  malformed.push_back({"broken.safetensors", std::string("\x04\0\0\0\0\0\0\0{\"a\"", 12), 64});
  auto over = r.heads;
  over.push_back({"x.safetensors", "abc", 2});
  struct Case {
    std::string name;
    std::vector<preflight::MemberHead> heads;
    std::vector<std::string> profiles;
    Code code;
    std::string detail;
  };
  // The rows with an added head start from the good heads and bring in one fault each, so the
  // refusal can be traced to that entry.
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
  // All cases stage under the same path. As a standing directory is refused, a leftover from one
  // case would also upset the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = preflight::plan(kLabel, r.reg.bytes(), c.heads, c.profiles, r.staging());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, c.code) << p.error().text();
    // An empty detail means that the code alone is checked for that row.
    if (!c.detail.empty()) {
      EXPECT_EQ(p.error().detail, c.detail);
    }
    EXPECT_TRUE(r.leftovers().empty());
  }
  // A staging directory that already stands is never taken over.
  fs::create_directories(r.staging());
  // The marker file shows that the refusal does not clear away a directory the call did not
  // create.
  mvtest::write_file(r.staging() / "keep", "x");
  EXPECT_FALSE(preflight::plan(kLabel, r.reg.bytes(), r.heads, std::vector<std::string>{"a-profile"}, r.staging()));
  EXPECT_TRUE(fs::exists(r.staging() / "keep"));
}

}  // namespace
