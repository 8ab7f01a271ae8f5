/*
 * Tests turning provider listings into source members, for HuggingFace trees and Civitai model
 * versions. Each test adds JSON answers to a test origin under the targets the lister will ask
 * for, starts it, then compares the members with a full expected list or checks the code and
 * message of a refusal. Rows fall into three groups that the tests keep apart: those that become
 * members, those dropped without an error, and those that refuse the whole listing. Answers for
 * the refusals sit under their own repository or version id, so one bad document cannot disturb
 * another.
 */
#include "core/providers/listing.hpp"

#include <gtest/gtest.h>

#include "tests/core/providers/world.hpp"
#include "tests/support/hub.hpp"
#include "tests/support/refusals.hpp"

namespace {

namespace providers = morvelin_core::providers;
using morvelin_core::err::Code;

using mvtest::kAnonymous;
// Digest-shaped values: 64 lower-case hex digits, the form in which the expected members below
// state a digest.
const std::string kA(64, 'a');
const std::string kB(64, 'b');


// A tree of `pages` pages, one row each, for org/<repo>.
void paged_tree(mvtest::Provider& p, const std::string& repo, int pages) {
  const std::string first = mvtest::tree_target(repo);
  for (int i = 0; i < pages; ++i) {
    // The first page has no cursor, since that is the target a listing starts from; later pages
    // are told apart by their number.
    const std::string target = i == 0 ? first : fmt::format("{}&cursor={}", first, i);
    // Page i links to page i + 1 and the last one sends no link, which ends the listing. The
    // doubled braces come out of fmt as {base}, which the origin replaces with its own address.
    // With two pages, page 0 links to cursor=1 and page 1 answers "[]".
    const std::string link = i + 1 < pages ? fmt::format(R"([["link", "<{{base}}{}&cursor={}>; rel=\"next\""]])",
                                                         first, i + 1)
                                           : "[]";
    // Two digits keep the names in page order when sorted as text, so f63.txt is the last of 64
    // pages either way.
    p.add(target, mvtest::tree_json({mvtest::plain_row(fmt::format("f{:02}.txt", i), 1)}, link));
  }
}

TEST(Listing, HuggingFaceTreeRowsBecomeMembers) {
  mvtest::Provider p;
  // Five of these ten rows become members. The directory, the row without a type, the two names
  // outside the grammar and .gitattributes are dropped quietly; a bad name is no error here
  // because neither file is a tensor carrier. In frac, the lfs size 1.5 is not an integer, so the
  // outer size 7 is used, and the digest loses its "SHA256:" and is lower-cased. A size of -3
  // counts as unknown. The four-digit oid of short.bin gives no digest, but its lfs size 4 still
  // holds.
  p.add(mvtest::tree_target(),
        mvtest::tree_json({
            mvtest::lfs_row("b/model.safetensors", kA, 300),
            R"({"type": "directory", "path": "b"})",
            R"({"path": "untyped.txt"})",
            R"({"type": "file", "path": "docs/my file.txt", "size": 12, "oid": ")" + kB + R"("})",
            R"({"type": "file", "path": "frac.safetensors", "size": 7, "lfs": {"oid": "SHA256:)" +
                std::string(64, 'C') + R"(", "size": 1.5}})",
            R"({"type": "file", "path": "nosize.json", "size": -3})",
            R"({"type": "file", "path": "what?.txt", "size": 1})",
            R"({"type": "file", "path": "caf\u00e9.md", "size": 1})",
            R"({"type": "file", "path": ".gitattributes", "size": 1})",
            R"({"type": "file", "path": "short.bin", "lfs": {"oid": "1234", "size": 4}})",
        }));
  p.start();
  auto listed = providers::list(mvtest::hf_source(), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(listed) << listed.error().text();
  const std::string files = p.base() + "/org/repo/resolve/" + mvtest::kRevision + "/";
  // The path keeps its space while the URL carries %20, so the two must not be derived from each
  // other by plain joining.
  const std::vector<providers::SourceMember> want = {
      {300, "b/model.safetensors", files + "b/model.safetensors", kA, false, false},
      // A blob id at the top level is never taken for a digest.
      {12, "docs/my file.txt", files + "docs/my%20file.txt", std::nullopt, false, false},
      {7, "frac.safetensors", files + "frac.safetensors", std::string(64, 'c'), false, false},
      {std::nullopt, "nosize.json", files + "nosize.json", std::nullopt, false, false},
      {4, "short.bin", files + "short.bin", std::nullopt, false, false},
  };
  EXPECT_EQ(*listed, want);

  // A selection filters rows before the grammar is applied.
  const auto ledger = morvelin_core::transport::ledger::Ledger();
  // A selected name that matches no row is passed over as long as another one matches.
  auto one = providers::list_selected_observed(mvtest::hf_source(), p.endpoints(), kAnonymous, {}, ledger,
                                               std::vector<std::string>{"short.bin", "absent"});
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().path, "short.bin");
  // An empty selection selects nothing; it does not mean the whole listing. It is refused just
  // like one whose names are all absent.
  for (const auto& selection : {std::vector<std::string>{}, std::vector<std::string>{"absent"}})
    mvtest::expect_refusal(providers::list_selected_observed(mvtest::hf_source(), p.endpoints(), kAnonymous, {},
                                                             ledger, selection),
                           Code::MISSING_FIELD, "the source reaches no member");
}

TEST(Listing, HuggingFaceRefusals) {
  mvtest::Provider p;
  // The two sides of the page bound: 64 pages list in full, while the 64th page of the other tree
  // still links onward and is refused.
  paged_tree(p, "pages64", 64);
  paged_tree(p, "pages65", 65);
  p.add(mvtest::tree_target("masked"), mvtest::tree_json({R"({"type": "file", "path": "w.safetensors", "lfs": {"oid": ")" +
                                           std::string(64, '*') + R"(", "size": 5}})"}));
  p.add(mvtest::tree_target("oddcarrier"), mvtest::tree_json({R"({"type": "file", "path": "w?.safetensors", "size": 5})"}));
  p.add(mvtest::tree_target("oddindex"), mvtest::tree_json({R"({"type": "file", "path": "../x.safetensors.index.json"})"}));
  p.add(mvtest::tree_target("nopath"), mvtest::tree_json({R"({"type": "file", "path": 5})"}));
  p.add(mvtest::tree_target("object"), R"({"json": {"files": []}})");
  // A path repeated with sizes 1 and 2 is a conflict. The next tree repeats it with the same size,
  // and there the rows collapse into one member.
  p.add(mvtest::tree_target("twice"), mvtest::tree_json({mvtest::plain_row("a.txt", 1), mvtest::plain_row("a.txt", 2)}));
  p.add(mvtest::tree_target("same"), mvtest::tree_json({mvtest::plain_row("a.txt", 1), mvtest::plain_row("a.txt", 1)}));
  p.add(mvtest::tree_target("empty"), mvtest::tree_json({}));
  p.add(mvtest::tree_target("gated"), R"({"status": 401, "body": "no"})");
  p.start();

  auto sixty_four = providers::list(mvtest::hf_source("pages64"), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(sixty_four) << sixty_four.error().text();
  EXPECT_EQ(sixty_four->size(), 64u);
  EXPECT_EQ(sixty_four->back().path, "f63.txt");
  auto same = providers::list(mvtest::hf_source("same"), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(same->size(), 1u);

  struct Case {
    std::string repo;
    Code code;
    std::string message;
  };
  // The odd carrier and the odd index are refused where what?.txt was dropped in the test above:
  // leaving out a tensor file would silently change what the source appears to hold. The index row
  // has no size either, but its path decides the answer.
  const Case cases[] = {
      {"pages65", Code::COUNT_CAP, "the tree listing paginated past 64 pages"},
      {"masked", Code::CREDENTIAL_REQUIRED,
       "w.safetensors: the provider masked this member's digest, which is what a gated repository returns to a "
       "caller it has not authorized \u2014 supply the owner's token with --credential-file"},
      {"oddcarrier", Code::KEY_GRAMMAR,
       "tensor carrier \"w?.safetensors\" has a path outside the member grammar, so the selection cannot name it"},
      {"oddindex", Code::KEY_GRAMMAR,
       "tensor carrier \"../x.safetensors.index.json\" has a path outside the member grammar, so the selection "
       "cannot name it"},
      {"nopath", Code::MISSING_FIELD, "a tree row names no path"},
      {"object", Code::MALFORMED_JSON, "the HuggingFace tree endpoint did not answer an array"},
      {"twice", Code::DUPLICATE_KEY, "the source lists one member twice with different facts"},
      {"empty", Code::MISSING_FIELD, "the source reaches no member"},
      {"gated", Code::TRANSFER_FAILED, "origin answered HTTP 401 to an API read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    mvtest::expect_refusal(providers::list(mvtest::hf_source(c.repo), p.endpoints(), kAnonymous, {}), c.code, c.message);
  }
}

TEST(Listing, CivitaiFilesBecomeMembersWithCarrierFlags) {
  mvtest::Provider p(true);
  // File 11 shows that the suffix and the digest are read without regard to case. File 13 gives
  // "yes" for primary, which is not the boolean true. File 16 has a number as its format, which
  // counts as no format given, and it is listed twice with equal facts, so it yields one member.
  p.add("/api/v1/model-versions/7", R"({"json": {"files": [
      {"id": 11, "name": "model.SAFETENSORS", "primary": true, "metadata": {"format": "safetensor"},
       "hashes": {"SHA256": ")" + std::string(64, 'A') + R"("}, "downloadUrl": "{base}/dl/11"},
      {"id": 12, "name": "extra.safetensors", "hashes": {"SHA256": ")" + kB + R"("}},
      {"id": 13, "name": "nohash.safetensors", "primary": "yes"},
      {"id": 14, "name": "pickle.safetensors", "metadata": {"format": "PickleTensor"}, "hashes": {"SHA256": ")" +
        kB + R"("}},
      {"id": 15, "name": "notes.txt", "primary": true, "hashes": {"SHA256": "short"}},
      {"id": 16, "name": "odd.safetensors", "metadata": {"format": 3}, "hashes": {"SHA256": ")" + kA + R"("}},
      {"id": 16, "name": "odd.safetensors", "metadata": {"format": 3}, "hashes": {"SHA256": ")" + kA + R"("}}
    ]}})");
  // Wraps the text of the file rows in a version document; an empty string gives an empty files
  // array.
  const auto doc = [](const std::string& files) { return R"({"json": {"files": [)" + files + "]}}"; };
  p.add("/api/v1/model-versions/20", R"({"json": {"nofiles": 1}})");
  p.add("/api/v1/model-versions/21", doc(R"({"id": 1})"));
  p.add("/api/v1/model-versions/22", doc(R"({"id": 1, "name": "a/../b"})"));
  p.add("/api/v1/model-versions/23", doc(R"({"id": 1.5, "name": "a"})"));
  p.add("/api/v1/model-versions/24", doc(R"({"id": 0, "name": "a"})"));
  p.add("/api/v1/model-versions/25", doc(R"({"name": "a"})"));
  p.add("/api/v1/model-versions/26", doc(R"({"id": 1, "name": "a"}, {"id": 1, "name": "b", "hashes": {"SHA256": ")" + kA + R"("}})"));
  p.add("/api/v1/model-versions/27", doc(""));
  p.add("/api/v1/model-versions/28", doc("{}"));
  p.start();

  auto listed = providers::list(*providers::SourceUri::parse("civitai://7"), p.endpoints(), kAnonymous, {});
  ASSERT_TRUE(listed) << listed.error().text();
  // The fallback URL, built from the version id and the file id, for files that bring no
  // downloadUrl; file 11 brings one and keeps it.
  const std::string dl = p.base() + "/api/download/models/7?fileId=";
  // Paths come from the file id, not the name, and lengths stay unknown as no size is listed. Of
  // the two closing flags, the primary tensor file 11 sets the first, and files 12 and 16, tensor
  // files not marked primary, set the second. The others set neither: 13 has no digest, 14
  // declares a pickle format, and 15 is no tensor file although it is primary.
  const std::vector<providers::SourceMember> want = {
      {std::nullopt, "civitai/files/11", p.base() + "/dl/11", kA, true, false},
      {std::nullopt, "civitai/files/12", dl + "12", kB, false, true},
      {std::nullopt, "civitai/files/13", dl + "13", std::nullopt, false, false},
      {std::nullopt, "civitai/files/14", dl + "14", kB, false, false},
      {std::nullopt, "civitai/files/15", dl + "15", std::nullopt, false, false},
      {std::nullopt, "civitai/files/16", dl + "16", kA, false, true},
  };
  EXPECT_EQ(*listed, want);

  struct Case {
    int id;
    Code code;
    std::string message;
  };
  // Version 28 lacks both name and id and is refused for the name, so that check comes first.
  // Version 22 is refused for its name even though the member path would use the id. In 26 both
  // files map to civitai/files/1, one without a digest and one with, which makes their facts
  // differ. No answer was added for version 404, hence the HTTP 404.
  const Case cases[] = {
      {20, Code::MISSING_FIELD, "the Civitai model-version document lists no files"},
      {21, Code::MISSING_FIELD, "a Civitai file names no name"},
      {22, Code::KEY_GRAMMAR, "member name \"a/../b\" is outside the grammar"},
      {23, Code::KEY_GRAMMAR, "a Civitai file requires a positive exact integer id"},
      {24, Code::KEY_GRAMMAR, "a Civitai file requires a positive exact integer id"},
      {25, Code::KEY_GRAMMAR, "a Civitai file requires a positive exact integer id"},
      {26, Code::DUPLICATE_KEY, "the source lists one member twice with different facts"},
      {27, Code::MISSING_FIELD, "the source reaches no member"},
      {28, Code::MISSING_FIELD, "a Civitai file names no name"},
      {404, Code::TRANSFER_FAILED, "origin answered HTTP 404 to an API read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    mvtest::expect_refusal(
        providers::list(*providers::SourceUri::parse(fmt::format("civitai://{}", c.id)), p.endpoints(), kAnonymous,
                        {}),
        c.code, c.message);
  }
}

}  // namespace
