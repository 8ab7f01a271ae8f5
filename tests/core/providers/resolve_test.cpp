/*
 * Checks how a source becomes a Resolution, a list of members with exact digest, length and URL,
 * and how that list is narrowed. resolve gathers tensor carriers and the shards their indexes
 * name, resolve_files takes ordinary files by name or folder, and select cuts a finished
 * Resolution down to chosen carriers. The provider tests register their answers before start(),
 * and two of them share the repository built by sharded(). Refusals sit in tables that pin code
 * and message, and so also the order in which checks run. The last test builds its Resolution by
 * hand and needs no server.
 */
#include "core/providers/resolve.hpp"

#include <gtest/gtest.h>

#include "core/base/values/sha256.hpp"
#include "tests/core/providers/world.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/refusals.hpp"
#include "tests/support/sizes.hpp"

namespace {

namespace providers = morvelin_core::providers;
using morvelin_core::err::Code;

using mvtest::kAnonymous;
using mvtest::kMiB;
const std::string kIndex = "model.safetensors.index.json";
// Three tensors name two files: shard 1 appears twice and shard 2 carries a leading "./". The
// expected shard list has each file once, with the "./" removed.
const std::string kIndexBody =
    R"({"metadata": {}, "weight_map": {"a": "model-00001.safetensors", "b": "./model-00002.safetensors",)"
    R"( "c": "model-00001.safetensors"}})";

// Wraps text as a provider answer. json_str quotes and escapes it, so a body that is itself JSON
// stays one string: {} becomes {"body": "{}"}.
std::string body(std::string_view text) { return R"({"body": )" + mvtest::json_str(text) + "}"; }
std::string sha(std::string_view bytes) { return morvelin_core::sha256::hex_digest(bytes); }

// One repository, "sharded": an index with two shards (one stated at size
// 0, so probed), a small undigested carrier, ordinary files, and a folder
// of carriers only.
void sharded(mvtest::Provider& p) {
  // Plain rows state no digest, so those files can be identified only by reading them. No answer
  // is registered for model-00001, tokenizer/vocab.txt or the two w.safetensors files, because
  // their rows state both digest and size.
  p.add(mvtest::tree_target("sharded"),
        mvtest::tree_json({mvtest::plain_row(kIndex, kIndexBody.size()),
                           mvtest::lfs_row("model-00001.safetensors", mvtest::pattern_ref(100).sha256, 100),
                           mvtest::lfs_row("model-00002.safetensors", mvtest::pattern_ref(50).sha256, 0),
                           mvtest::plain_row("lora.safetensors", 1024), mvtest::plain_row("config.json", 2),
                           mvtest::plain_row("tokenizer/tok.json", 2), mvtest::lfs_row("tokenizer/vocab.txt", std::string(64, 'e'), 9),
                           mvtest::lfs_row("tokenizer/w.safetensors", std::string(64, 'f'), 3),
                           mvtest::lfs_row("weights/w.safetensors", std::string(64, 'f'), 3)}));
  p.add(mvtest::file_target("sharded", kIndex), body(kIndexBody));
  // The listing gives this shard a digest but size 0, so its length of 50 has to come from this
  // answer.
  p.add(mvtest::file_target("sharded", "model-00002.safetensors"), R"({"pattern": 50, "ranges": true})");
  p.add(mvtest::file_target("sharded", "lora.safetensors"), R"({"pattern": 1024})");
  p.add(mvtest::file_target("sharded", "config.json"), body("{}"));
  p.add(mvtest::file_target("sharded", "tokenizer/tok.json"), body("[]"));
}

TEST(Resolve, IndexesShardsAndCarriersGetExactFacts) {
  mvtest::Provider p;
  sharded(p);
  p.start();
  auto r = providers::resolve(mvtest::hf_source("sharded"), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(r) << r.error().text();
  // Member URLs are the provider's base followed by the same path that file_target builds.
  const std::string files = p.base() + "/org/sharded/resolve/" + mvtest::kRevision + "/";
  using M = providers::ResolvedMember;
  // Members come in byte order of their paths, so "model-0..." precedes "model.safetensors..."
  // because '-' sorts before '.'. After the shard list come hashed, true where the digest was
  // computed from bytes read (lora and the index), and selectable, false for the two shards
  // because they are reached through the index.
  const std::vector<M> want = {
      M{"lora.safetensors", mvtest::pattern_ref(1024).sha256, 1024, files + "lora.safetensors", {}, true, true, false},
      M{"model-00001.safetensors", mvtest::pattern_ref(100).sha256, 100, files + "model-00001.safetensors", {}, false,
        false, false},
      M{"model-00002.safetensors", mvtest::pattern_ref(50).sha256, 50, files + "model-00002.safetensors", {}, false,
        false, false},
      M{kIndex, sha(kIndexBody), kIndexBody.size(), files + kIndex,
        {"model-00001.safetensors", "model-00002.safetensors"}, true, true, false},
      M{"tokenizer/w.safetensors", std::string(64, 'f'), 3, files + "tokenizer/w.safetensors", {}, false, true, false},
      M{"weights/w.safetensors", std::string(64, 'f'), 3, files + "weights/w.safetensors", {}, false, true, false},
  };
  EXPECT_EQ(r->members, want);
  EXPECT_EQ(r->source, "hf://org/sharded@" + mvtest::kRevision);
  // The digest can be recomputed from the source text and the member list alone.
  EXPECT_EQ(r->selection_digest, providers::selection_digest(r->source, r->members));
  // Carriers stated with a digest and a size cost no request.
  EXPECT_EQ(p.asked(mvtest::file_target("sharded", "model-00001.safetensors")), 0u);
  // Files that carry no tensors are not read, and are no carrier member: a
  // selection naming one is refused as one naming a file the source lacks,
  // also once narrowed.
  EXPECT_EQ(p.asked(mvtest::file_target("sharded", "config.json")), 0u);
  // tokenizer/vocab.txt is in the listing, yet its message has the same form as the one for a path
  // that does not exist.
  const std::string ordinary = "the source does not contain carrier member \"tokenizer/vocab.txt\"";
  mvtest::expect_refusal(r->select({"lora.safetensors", "tokenizer/vocab.txt"}), Code::MISSING_FIELD, ordinary);
  auto narrowed = r->select({"lora.safetensors"});
  ASSERT_TRUE(narrowed) << narrowed.error().text();
  // A narrowed Resolution can be narrowed again and refuses in the same words as the full one.
  mvtest::expect_refusal(narrowed->select({"tokenizer/vocab.txt"}), Code::MISSING_FIELD, ordinary);
  mvtest::expect_refusal(r->select({"tokenizer/absent.txt"}), Code::MISSING_FIELD,
                         "the source does not contain carrier member \"tokenizer/absent.txt\"");

  // The digest's byte string, spelled out for one member.
  std::string spelled = r->source + '\0' + want[0].path + '\0' + want[0].sha256 + '\0' + "1024" + '\0';
  // A zero byte ends each field, the last one included, so neighbouring fields cannot run
  // together: "ab","c" and "a","bc" give different strings. The length goes in as decimal text.
  EXPECT_EQ(providers::selection_digest(r->source, {want[0]}), sha(spelled));
  auto longer = want;
  // A length of 1025 instead of 1024 is enough to change the digest.
  longer[0].length += 1;
  EXPECT_NE(providers::selection_digest(r->source, longer), r->selection_digest);
  // URL and flags are not part of what the digest names.
  auto moved = want;
  moved[0].url = "https://elsewhere/x";
  EXPECT_EQ(providers::selection_digest(r->source, moved), r->selection_digest);
}

TEST(Resolve, RefusesWhatCannotBePinned) {
  mvtest::Provider p;
  // Registers a repository with an index of the given text and one 4-byte shard, s.safetensors.
  // The listed index size is taken from the text itself, so a size mismatch never hides the
  // refusal under test. It writes into p and must therefore run before p.start().
  const auto index_repo = [&](const std::string& repo, const std::string& index_body,
                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> rows = {mvtest::plain_row(kIndex, index_body.size()), mvtest::lfs_row("s.safetensors", std::string(64, 'a'), 4)};
    rows.insert(rows.end(), more.begin(), more.end());
    p.add(mvtest::tree_target(repo), mvtest::tree_json(rows));
    p.add(mvtest::file_target(repo, kIndex), body(index_body));
  };
  // The index lies at the repository root, so a single ".." already leaves it, although
  // s.safetensors itself is listed.
  index_repo("climb", R"({"weight_map": {"t": "../s.safetensors"}})");
  // The first shard is listed and the second is not; one missing shard refuses the whole index.
  index_repo("absent", R"({"weight_map": {"t": "s.safetensors", "u": "sub/gone.safetensors"}})");
  // An array is treated like a missing map, while the empty object in the next repository passes
  // that check and fails on its count of 0 tensors.
  index_repo("nomap", R"({"weight_map": []})");
  index_repo("emptymap", R"({"weight_map": {}})");
  // Inside the raw string \n is a JSON escape, so the parsed key holds a real newline. The
  // expected message shows it escaped again, which keeps the text on one line.
  index_repo("nonstring", R"({"weight_map": {"t\n": 5}})");
  // The listing says 0 bytes and the body has 0, so the two agree; the refusal is for the
  // emptiness itself.
  index_repo("emptyindex", "");
  // An index refusal is reported after every member resolved, so a later
  // carrier's refusal comes first.
  index_repo("later", R"({"weight_map": {"t": "gone.safetensors"}})", {mvtest::plain_row("z.safetensors", 65 * kMiB)});
  // The body {} has the listed 2 bytes, so only the digest is wrong. It also lacks a weight_map,
  // and the expected digest error shows that the bytes are verified before the index is
  // interpreted.
  p.add(mvtest::tree_target("wrongdigest"), mvtest::tree_json({mvtest::lfs_row(kIndex, std::string(64, 'a'), 2)}));
  p.add(mvtest::file_target("wrongdigest", kIndex), body("{}"));
  // A stated digest does not help when both the listing and the served body give a length of zero.
  p.add(mvtest::tree_target("zero"), mvtest::tree_json({mvtest::lfs_row("w.safetensors", std::string(64, 'a'), 0)}));
  p.add(mvtest::file_target("zero", "w.safetensors"), body(""));
  // 65 MiB is 68157440 bytes, above the 67108864 that may be read to compute a missing digest. No
  // file answer is registered because none should be asked for.
  p.add(mvtest::tree_target("big"), mvtest::tree_json({mvtest::plain_row("w.safetensors", 65 * kMiB)}));
  // Unlike the previous zero-length case no digest is stated, so the file is read and the message
  // speaks of what was served.
  p.add(mvtest::tree_target("emptycarrier"), mvtest::tree_json({mvtest::plain_row("w.safetensors", 0)}));
  p.add(mvtest::file_target("emptycarrier", "w.safetensors"), body(""));
  p.add(mvtest::tree_target("nocarrier"), mvtest::tree_json({mvtest::plain_row("config.json", 2)}));
  // Version 8 marks two files as primary and version 9 marks none; both break the rule of exactly
  // one.
  p.add("/api/v1/model-versions/8", R"({"json": {"files": [{"id": 1, "name": "a.safetensors", "primary": true},
      {"id": 2, "name": "b.safetensors", "primary": true}]}})");
  p.add("/api/v1/model-versions/9", R"({"json": {"files": [{"id": 1, "name": "a.safetensors"}]}})");
  // The primary file states neither hash nor size, so it has to be downloaded to be identified,
  // and the 67108865-byte body crosses the cap by one.
  p.add("/api/v1/model-versions/10", R"({"json": {"files": [{"id": 1, "name": "a.safetensors", "primary": true,
      "downloadUrl": "{base}/dl/huge"}]}})");
  p.add("/dl/huge", R"({"pattern": 67108865})");
  p.start();

  struct Case {
    std::string source;
    Code code;
    std::string message;
  };
  // Prefix for refusals that concern the index; those about another member start with that
  // member's path instead.
  const std::string i = kIndex + ": ";
  const Case cases[] = {
      {"climb", Code::PATH_ILLEGAL, i + "weight_map names \"../s.safetensors\", which leaves the repository"},
      {"absent", Code::MISSING_FIELD,
       i + "weight_map names shard \"sub/gone.safetensors\", which the revision does not contain"},
      {"nomap", Code::MISSING_FIELD, i + "the tensor index declares no weight_map object"},
      {"emptymap", Code::COUNT_CAP, i + "the tensor index names 0 tensors"},
      {"nonstring", Code::WRONG_TYPE, i + "weight_map entry \"t\\n\" does not name a file"},
      {"emptyindex", Code::LENGTH_MISMATCH, i + "the origin served an empty index"},
      {"later", Code::SIZE_CAP,
       "z.safetensors: the provider identifies no digest for a carrier larger than 67108864 bytes, so resolving it "
       "would mean downloading it"},
      {"wrongdigest", Code::OBJECT_ID_MISMATCH,
       i + "the provider declared sha256:" + std::string(64, 'a') + " but the bytes are sha256:" + sha("{}")},
      {"zero", Code::LENGTH_MISMATCH, "w.safetensors: the origin reports a zero-length member"},
      {"big", Code::SIZE_CAP,
       "w.safetensors: the provider identifies no digest for a carrier larger than 67108864 bytes, so resolving it "
       "would mean downloading it"},
      {"emptycarrier", Code::LENGTH_MISMATCH, "w.safetensors: the origin served an empty member"},
      {"nocarrier", Code::MISSING_FIELD,
       "the source reaches no tensor carrier (.safetensors or .safetensors.index.json)"},
      {"civitai://8", Code::COUNT_CAP,
       "the Civitai version declares 2 primary SafeTensors files; exactly one is required"},
      {"civitai://9", Code::COUNT_CAP,
       "the Civitai version declares 0 primary SafeTensors files; exactly one is required"},
      {"civitai://10", Code::SIZE_CAP, "response body passed the 67108864 B cap and was cut there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Only the Civitai rows hold a full source text. The others hold a bare repository name, which
    // hf_source expands with the organisation and the pinned revision.
    const auto source = c.source.starts_with("civitai") ? *providers::SourceUri::parse(c.source) : mvtest::hf_source(c.source);
    mvtest::expect_refusal(providers::resolve(source, p.endpoints(), kAnonymous, {}), c.code, c.message);
  }
  // The over-large undigested carriers were refused before a byte moved.
  EXPECT_EQ(p.asked(mvtest::file_target("big", "w.safetensors")), 0u);
  EXPECT_EQ(p.asked(mvtest::file_target("later", "z.safetensors")), 0u);
}

TEST(Resolve, CivitaiKeepsThePrimaryAndDigestBearingCompanions) {
  // Served over TLS, so the base is https, and so are the download URLs expected below.
  mvtest::Provider p(true);
  // File 11 is primary without a hash, file 12 is a companion with a SHA256, and file 13 has a
  // hash but a name that is not a tensor carrier, so it is dropped.
  p.add("/api/v1/model-versions/7", R"({"json": {"files": [
      {"id": 11, "name": "model.safetensors", "primary": true, "downloadUrl": "{base}/dl/11"},
      {"id": 12, "name": "vae.safetensors", "hashes": {"SHA256": ")" + mvtest::pattern_ref(300).sha256 + R"("},
       "downloadUrl": "{base}/dl/12"},
      {"id": 13, "name": "readme.txt", "hashes": {"SHA256": ")" + std::string(64, 'f') + R"("}}]}})");
  p.add("/dl/11", R"({"pattern": 500})");
  p.add("/dl/12", R"({"pattern": 300, "ranges": true})");
  p.start();
  auto r = providers::resolve(*providers::SourceUri::parse("civitai://7"), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(r) << r.error().text();
  using M = providers::ResolvedMember;
  // Member paths are built from the file id, not from its name. File 11 is read in full to get its
  // digest, so hashed is true; file 12 keeps the stated digest and learns only its length of 300.
  // The last flag is set for the companion and not for the primary.
  const std::vector<M> want = {
      M{"civitai/files/11", mvtest::pattern_ref(500).sha256, 500, p.base() + "/dl/11", {}, true, true, false},
      M{"civitai/files/12", mvtest::pattern_ref(300).sha256, 300, p.base() + "/dl/12", {}, false, true, true},
  };
  EXPECT_EQ(r->members, want);
  EXPECT_EQ(r->source, "civitai://7");
  mvtest::expect_refusal(r->select({"civitai/files/13"}), Code::MISSING_FIELD,
                         "the source does not contain carrier member \"civitai/files/13\"");
}

TEST(ResolveFiles, FoldersExactNamesAndTheByteBound) {
  mvtest::Provider p;
  sharded(p);
  // Together the two files are one byte over 64 MiB, and their stated sizes are enough to tell.
  p.add(mvtest::tree_target("huge"), mvtest::tree_json({mvtest::lfs_row("a.bin", std::string(64, 'a'), 64 * kMiB),
                                         mvtest::lfs_row("b.bin", std::string(64, 'b'), 1)}));
  // a.bin uses all but 10 bytes of the 64 MiB bound. b.bin states no size, so its request is
  // capped at those 10 and its 11-byte body is cut. c.txt is listed with 5 bytes but serves 6.
  p.add(mvtest::tree_target("budget"), mvtest::tree_json({mvtest::lfs_row("a.bin", std::string(64, 'a'), 64 * kMiB - 10),
                                           R"({"type": "file", "path": "b.bin"})", mvtest::plain_row("c.txt", 5)}));
  p.add(mvtest::file_target("budget", "b.bin"), R"({"pattern": 11})");
  p.add(mvtest::file_target("budget", "c.txt"), body("sixsix"));
  p.start();
  const auto names = [](std::initializer_list<const char*> l) { return std::vector<std::string>(l.begin(), l.end()); };

  // A trailing slash asks for a folder, which yields its ordinary files only, so
  // tokenizer/w.safetensors stays out. config.json is named twice and appears once.
  auto got = providers::resolve_files(mvtest::hf_source("sharded"), names({"tokenizer/", "config.json", "config.json"}),
                                      p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> paths;
  for (const auto& m : got->members) {
    paths.push_back(m.path);
    EXPECT_FALSE(m.selectable);
    EXPECT_TRUE(m.shards.empty());
  }
  EXPECT_EQ(paths, names({"config.json", "tokenizer/tok.json", "tokenizer/vocab.txt"}));
  // config.json had to be read for its digest, whereas vocab.txt at index 2 keeps the digest and
  // the length 9 from the listing.
  EXPECT_TRUE(got->members[0].hashed);
  EXPECT_EQ(got->members[0].sha256, sha("{}"));
  EXPECT_FALSE(got->members[2].hashed);
  EXPECT_EQ(got->members[2].length, 9u);
  // A carrier named exactly is resolved as an ordinary file.
  auto carrier = providers::resolve_files(mvtest::hf_source("sharded"), names({"lora.safetensors"}), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(carrier) << carrier.error().text();
  EXPECT_FALSE(carrier->members[0].selectable);
  EXPECT_EQ(carrier->members[0].length, 1024u);

  std::vector<std::string> too_many;
  // None of these names exist in the repository, yet the count is what gets reported, so it is
  // checked before any name is looked up.
  for (int n = 0; n < 4097; ++n) too_many.push_back(fmt::format("f{}", n));
  struct Case {
    std::string repo;
    std::vector<std::string> names;
    Code code;
    std::string message;
  };
  const std::string bound = "ordinary file selection exceeds its byte bound";
  // weights/ holds nothing but a carrier and so counts as having no ordinary file. An absent name
  // gets one message when nothing else matched and another, naming the file, when something did.
  const Case cases[] = {
      {"sharded", names({"weights/"}), Code::MISSING_FIELD, "the source has no ordinary file under \"weights/\""},
      {"sharded", names({"absent.txt"}), Code::MISSING_FIELD, "the source reaches no member"},
      {"sharded", names({"config.json", "absent.txt"}), Code::MISSING_FIELD,
       "the source does not contain requested file \"absent.txt\""},
      {"sharded", names({"tokenizer/", "absent.txt"}), Code::MISSING_FIELD,
       "the source does not contain requested file \"absent.txt\""},
      {"sharded", too_many, Code::COUNT_CAP, "ordinary file selection count is outside the bound"},
      {"sharded", {}, Code::COUNT_CAP, "ordinary file selection count is outside the bound"},
      {"sharded", names({"../x"}), Code::PATH_ILLEGAL, "ordinary file selection requires exact member or folder paths"},
      {"sharded", names({"/x/"}), Code::PATH_ILLEGAL, "ordinary file selection requires exact member or folder paths"},
      {"sharded", names({"a*b"}), Code::PATH_ILLEGAL, "ordinary file selection requires exact member or folder paths"},
      {"huge", names({"a.bin", "b.bin"}), Code::SIZE_CAP, bound},
      {"budget", names({"a.bin", "b.bin"}), Code::SIZE_CAP, "response body passed the 10 B cap and was cut there"},
      {"budget", names({"c.txt"}), Code::LENGTH_MISMATCH, "ordinary file body disagrees with listed length"},
  };
  for (const Case& c : cases) {
    // The empty selection is one of the cases, and names[0] on an empty vector would be undefined
    // behaviour.
    SCOPED_TRACE(c.repo + " " + (c.names.empty() ? "" : c.names[0]));
    mvtest::expect_refusal(providers::resolve_files(mvtest::hf_source(c.repo), c.names, p.endpoints(), kAnonymous, {}), c.code,
                           c.message);
  }
  EXPECT_EQ(p.asked(mvtest::tree_target("huge")), 1u);  // refused after the listing, before any file was read
  mvtest::expect_refusal(providers::resolve_files(*providers::SourceUri::parse("civitai://7"), names({"a"}),
                                                  p.endpoints(), kAnonymous, {}),
                         Code::SOURCE_NOT_ALLOWED, "ordinary file selection requires HuggingFace");
}

TEST(Resolution, SelectObjectsAndByteTotals) {
  using M = providers::ResolvedMember;
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  providers::Resolution r;
  r.source = "hf://o/r@" + mvtest::kRevision;
  // copy and s1 share a digest, which makes five members but four distinct objects.
  r.members = {
      M{"copy.safetensors", b, 7, "u", {}, false, true, false},
      M{"i.safetensors.index.json", a, 3, "u", {"s1.safetensors", "s2.safetensors"}, true, true, false},
      M{"s1.safetensors", b, 7, "u", {}, false, false, false},
      M{"s2.safetensors", std::string(64, 'c'), 5, "u", {}, false, false, false},
      M{"solo.safetensors", std::string(64, 'd'), 11, "u", {}, false, true, false},
  };
  r.selection_digest = providers::selection_digest(r.source, r.members);

  auto index = r.select({"i.safetensors.index.json"});
  ASSERT_TRUE(index) << index.error().text();
  // Selecting an index brings its shards along: the index, s1 and s2, still in path order.
  ASSERT_EQ(index->members.size(), 3u);
  EXPECT_EQ(index->members[1].path, "s1.safetensors");
  EXPECT_EQ(index->source, r.source);
  // Narrowing keeps the source but recomputes the digest over the members that remain.
  EXPECT_EQ(index->selection_digest, providers::selection_digest(r.source, index->members));
  // Naming a carrier twice is accepted and changes neither the members nor the digest.
  auto twice = r.select({"solo.safetensors", "solo.safetensors"});
  auto once = r.select({"solo.safetensors"});
  ASSERT_TRUE(twice && once);
  EXPECT_EQ(twice->members, once->members);
  EXPECT_EQ(twice->selection_digest, once->selection_digest);

  const std::string shard = "\"s1.safetensors\" is a shard reached through an index, not a carrier to" +
                            std::string(26, ' ') + "select on its own";
  // An empty selection is refused instead of meaning every carrier.
  mvtest::expect_refusal(r.select({}), Code::MISSING_FIELD, "a selection names at least one carrier member");
  mvtest::expect_refusal(r.select({"nope"}), Code::MISSING_FIELD, "the source does not contain carrier member \"nope\"");
  mvtest::expect_refusal(r.select({"s1.safetensors"}), Code::AMBIGUOUS_CLASSIFICATION, shard);
  // A shard may not be named even beside the index that already brings it in.
  mvtest::expect_refusal(r.select({"i.safetensors.index.json", "s1.safetensors"}), Code::AMBIGUOUS_CLASSIFICATION,
                         shard);

  const std::vector<morvelin_core::ids::ObjectRef> objects = {{a, 3}, {b, 7}, {std::string(64, 'c'), 5},
                                                              {std::string(64, 'd'), 11}};
  // Objects come out in digest order with duplicates merged, although the members are in path
  // order.
  EXPECT_EQ(r.objects(), objects);
  // Per path the sum is 7 + 3 + 7 + 5 + 11 = 33; without the second copy of the 7-byte object it
  // is 26.
  EXPECT_EQ(r.member_bytes(), 33u);
  // The digest under two paths counts once among the objects.
  EXPECT_EQ(r.object_bytes(), 26u);
  // Adding the index's 3 bytes to this maximum would wrap around to 2, so the sum must report an
  // error. The change spoils r for other checks and therefore comes last.
  r.members[0].length = UINT64_MAX;
  EXPECT_EQ(r.member_bytes().error().code, Code::ARITH_OVERFLOW);
}

}  // namespace
