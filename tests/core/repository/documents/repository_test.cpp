// Repository names, documents and mutations: reading, writing, the rules,
// and every document change, as pure values.
#include "core/repository/documents/repository.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format/canon.hpp"
#include "core/repository/documents/mutation.hpp"

namespace morvelin_core::repository {
namespace {

using err::Code;

// Repeats one character into a digest-shaped string of 64. It passes the digest grammar only for
// 0-9 and a-f, and digests sort by that character, so lists written in the order a, b, c are
// already sorted.
std::string hex(char c) { return std::string(64, c); }
// The digest depends on the character alone, so ref('a') and ref('a', 11) share a digest but
// disagree on length. Several refusals below rest on that difference.
ids::ObjectRef ref(char c, std::uint64_t length = 10) { return {hex(c), length}; }
// Dereferences the result unchecked, so callers must pass parts that satisfy the name grammar.
// Refused names are tested through RepositoryName::make directly.
RepositoryName name(std::string_view org = "acme", std::string_view n = "base") {
  return *RepositoryName::make(org, n);
}
ReleaseLane lane(std::string l, char c, std::uint64_t length = 10) { return ReleaseLane{std::move(l), ref(c, length), {}}; }

// Checkpoints a (published), b (published), c; release "v1" with lanes
// "main" -> a and "side" -> b at revision 2.
Repository sample() {
  // chain() turns this value into bytes and applies a mutation to them, so it has to satisfy the
  // document's own rules: checkpoints sorted by digest, and every checkpoint named by a lane
  // marked published.
  Repository r(name());
  // Only c is unpublished and without a lane, which makes it the one checkpoint here that may be
  // removed, and the one whose published flag a release update can be seen to set.
  r.checkpoints = {{ref('a'), true, std::nullopt, {}}, {ref('b'), true, std::nullopt, {}}, {ref('c'), false, std::nullopt, {}}};
  r.releases = {Release{{lane("main", 'a'), lane("side", 'b')}, "v1", {}, 2, false}};
  return r;
}

// The name is fixed to acme/base, so tests on local aliases build their mutations by hand.
Mutation put(char c, std::uint64_t length = 10) { return Mutation{PutCheckpoint{name(), ref(c, length)}}; }
// `expected` is the revision the release must hold when the mutation is applied. Zero asks for a
// release that does not exist yet, so update("v1", 0, ...) on sample(), where v1 is at 2, is
// refused.
Mutation update(std::string version, std::uint64_t expected, std::vector<ReleaseLane> set,
                std::vector<std::string> remove = {}) {
  return Mutation{UpdateRelease{name(), std::move(version), expected, std::move(set), std::move(remove)}};
}

// Applies the mutations in turn from no document, each to the bytes of the
// previous result.
err::Result<std::optional<Repository>> chain(std::vector<Mutation> ms, std::optional<Repository> start = {}) {
  // An empty state stands for an absent repository. Tests pass no start to begin from nothing, and
  // a DeleteRepository leaves the state empty again.
  std::optional<Repository> state = std::move(start);
  for (const Mutation& m : ms) {
    // Declared inside the loop but outside the `if`, so the text outlives the string_view handed
    // to apply. Going through bytes at every step also means that each intermediate document must
    // be readable, not just correct in memory.
    std::optional<std::string> bytes;
    if (state) bytes = state->canonical_bytes();
    // A refusal leaves chain() here as its error, and the mutations after it are not applied.
    state = MV_TRY(repository::apply(bytes ? std::optional<std::string_view>(*bytes) : std::nullopt, m));
  }
  return state;
}

// Takes any result type, since callers pass names, documents and plain statuses. The ASSERT needs
// a void function and returns only from this helper, so the calling test goes on; it also keeps
// error() from being read on a success.
void expect_refused(const auto& r, Code code, std::string_view detail) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, code) << r.error().text();
  EXPECT_EQ(r.error().detail, detail);
}

TEST(RepositoryName, Rules) {
  EXPECT_TRUE(RepositoryName::make("local", "x"));
  // 128 bytes is the longest accepted part; 129 in the next check is the first refused length.
  EXPECT_TRUE(RepositoryName::make(std::string(128, 'o'), "x"));
  expect_refused(RepositoryName::make(std::string(129, 'o'), "x"), Code::KEY_GRAMMAR,
                 "Repository.org: name length 129 out of bounds");
  // A slash has its own refusal, separate from the character grammar's message checked last.
  // Release versions are not under this rule: "v/1" is read without complaint in the round-trip
  // test.
  expect_refused(RepositoryName::make("a/b", "x"), Code::KEY_GRAMMAR,
                 "repository org/name may not contain '/' or be a dot component");
  expect_refused(RepositoryName::make("a", ".."), Code::KEY_GRAMMAR,
                 "repository org/name may not contain '/' or be a dot component");
  expect_refused(RepositoryName::make("a", "b c"), Code::KEY_GRAMMAR,
                 "Repository.name: \"b c\" leaves the ASCII name grammar");
}

TEST(RepositoryDocument, RoundTripKeepsExtraFieldsByteExactly) {
  const std::string ref_a = R"({"length":10,"sha256":")" + hex('a') + R"("})";
  // The text is written in canonical form, with keys sorted at every level and the unknown ones
  // between known ones: "note" before "published", "future" before "releases", "owner" before
  // "revision". Byte equality below therefore holds only if extra fields return to their sorted
  // place instead of being appended.
  const std::string bytes =
      R"({"checkpoints":[{"manifest":)" + ref_a + R"(,"note":{"keep":{"length":3,"sha256":")" + hex('d') +
      R"("}},"published":true}],"future":[1,{"length":4,"sha256":")" + hex('e') +
      R"("}],"releases":[{"lanes":[{"lane":"main","manifest":)" + ref_a +
      R"(,"why":"x"}],"owner":{"length":-1,"sha256":")" + hex('f') + R"("},"revision":1,"version":"v/1","yanked":false}],"repo":{"name":"base","org":"acme"}})";
  auto doc = Repository::parse(bytes);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->canonical_bytes(), bytes);
  // The document's field first, then the checkpoint's; a negative length
  // is no reference.
  const auto refs = doc->unread_refs();
  // The search goes down through arrays and nested objects: e sits in the "future" array and d two
  // levels inside "note". The references to a are in known manifest fields and are not listed, and
  // f is dropped for its length of -1.
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], ref('e', 4));
  EXPECT_EQ(refs[1], ref('d', 3));
  // A change carries every extra field through.
  auto changed = chain({put('b')}, *doc);
  ASSERT_TRUE(changed) << changed.error().text();
  // Adding b changes the bytes, so only fragments can be compared. The second one belongs to a
  // release lane, a part of the document that the checkpoint mutation does not touch.
  EXPECT_NE((*changed)->canonical_bytes().find(R"("future":[1,)"), std::string::npos);
  EXPECT_NE((*changed)->canonical_bytes().find(R"("why":"x")"), std::string::npos);
}

TEST(RepositoryDocument, ReadingRefusals) {
  const std::string repo = R"("repo":{"name":"base","org":"acme"})";
  const std::string cp_a = R"({"manifest":{"length":10,"sha256":")" + hex('a') + R"("},"published":true})";
  std::string many = R"({"checkpoints":[)";
  // The entries are the integer 1, not checkpoints. The expected error is still REPOSITORY_FULL
  // and not a type error, which pins that the count is checked before the entries are decoded.
  for (int i = 0; i < 4097; ++i) many += std::string(i ? "," : "") + "1";
  many += R"(],"releases":[],)" + repo + "}";
  // Each row breaks one rule in otherwise readable bytes. In the first lane row the digest matches
  // but the length is 11 against a stored 10, and the checkpoint counts as unretained: a lane must
  // match on both. The last row differs from canonical form by a single space after a colon.
  struct Case {
    std::string bytes;
    Code code;
    // Left empty where only the code is compared.
    std::string detail;
  } cases[] = {
      {many, Code::REPOSITORY_FULL, "repository exceeds 4,096 checkpoints"},
      {R"({"checkpoints":[{"manifest":{"length":10,"sha256":")" + hex('a') + R"("},"published":1}],"releases":[],)" + repo + "}",
       Code::WRONG_TYPE, "Repository.checkpoint.published: expected bool, got int"},
      {R"({"checkpoints":[],"releases":[],"repo":{"name":"base","org":"acme","x":1}})", Code::UNKNOWN_FIELD,
       "Repository.repo: unknown field \"x\""},
      {R"({"checkpoints":[{"manifest":{"length":0,"sha256":")" + hex('a') + R"("},"published":false}],"releases":[],)" + repo + "}",
       Code::LENGTH_MISMATCH, "checkpoint manifest has zero length"},
      {R"({"checkpoints":[)" + cp_a + R"(],"releases":[{"lanes":[{"lane":"m","manifest":{"length":11,"sha256":")" +
           hex('a') + R"("}}],"revision":1,"version":"v1","yanked":false}],)" + repo + "}",
       Code::CHECKPOINT_ABSENT, "release (v1,m) references unretained checkpoint sha256:" + hex('a')},
      {R"({"checkpoints":[{"manifest":{"length":10,"sha256":")" + hex('a') +
           R"("},"published":false}],"releases":[{"lanes":[{"lane":"m","manifest":{"length":10,"sha256":")" + hex('a') +
           R"("}}],"revision":1,"version":"v1","yanked":false}],)" + repo + "}",
       Code::RELEASE_CONFLICT, "release (v1,m) references checkpoint sha256:" + hex('a') + " without its published fact"},
      {R"({"checkpoints":[],"releases":[{"lanes":[],"revision":0,"version":"v1","yanked":false}],)" + repo + "}",
       Code::NUMBER_RANGE, "release revision starts at one"},
      {R"({"checkpoints":[)" + cp_a + "," + cp_a + R"(],"releases":[],)" + repo + "}", Code::SORT_ORDER,
       "repository checkpoints must be sorted and unique by manifest digest"},
      {R"({"checkpoints": [],"releases":[],)" + repo + "}", Code::NONCANONICAL_ENCODING, ""},
  };
  for (const Case& c : cases) {
    auto r = Repository::parse(c.bytes);
    // The excerpt keeps a failure message short; the row with 4,097 entries is over 8,000
    // characters long.
    ASSERT_FALSE(r) << c.bytes.substr(0, 200);
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
  // An empty lane list is a stored release; it reads and writes back.
  const std::string empty_lanes =
      R"({"checkpoints":[],"releases":[{"lanes":[],"revision":3,"version":"v1","yanked":true}],)" + repo + "}";
  // Reading is more lenient than changing: update_release refuses both to create a release without
  // lanes and to remove the last one, yet a stored document in that state must stay readable.
  auto ok = Repository::parse(empty_lanes);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->canonical_bytes(), empty_lanes);
}

TEST(RepositoryDocument, SizeCapIsInclusive) {
  Repository r(name());
  // Grow an extra field until the document is exactly 8 MiB.
  r.extra.members.push_back({"pad", canon::Value::str("")});
  // Measured with the pad present but empty, so the key, quotes and punctuation are already
  // counted. The letter p needs no escaping and adds exactly one byte, so base + (kDocumentCap -
  // base) lands on the cap.
  const std::size_t base = r.canonical_bytes().size();
  r.extra.members[0].value = canon::Value::str(std::string(kDocumentCap - base, 'p'));
  ASSERT_EQ(r.canonical_bytes().size(), kDocumentCap);
  EXPECT_TRUE(r.validate());
  EXPECT_TRUE(Repository::parse(r.canonical_bytes()));
  // The document is full to the byte, so any further checkpoint exceeds the cap. The change itself
  // refuses, before any bytes are asked for.
  expect_refused(r.put_checkpoint(Checkpoint{ref('a'), false, std::nullopt, {}}), Code::REPOSITORY_FULL,
                 "repository exceeds 8 MiB");
}

TEST(RepositoryDocument, LocalAliasView) {
  Repository alias(name("local", "m"));
  // The third member is the source selection, which an alias must carry on its single checkpoint.
  // The checkpoint stays unpublished, as an alias has no releases.
  alias.checkpoints = {{ref('a'), false, hex('9'), {}}};
  auto cp = alias.local_checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ((*cp)->source_selection, hex('9'));
  alias.checkpoints[0].source_selection.reset();
  expect_refused(alias.local_checkpoint(), Code::MISSING_FIELD, "a local alias needs one source selection");
  // Restored so that the next refusal can come only from the added release and not from the
  // missing selection.
  alias.checkpoints[0].source_selection = hex('9');
  alias.releases.push_back(Release{{}, "v1", {}, 1, false});
  expect_refused(alias.local_checkpoint(), Code::ATTACHMENT_CARDINALITY,
                 "a local alias must be org local with exactly one checkpoint and no release");
}

TEST(RepositoryMutation, PutAndRemoveCheckpoints) {
  // With no start document, the first put creates the repository.
  auto one = chain({put('c')});
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ((*one)->checkpoints.size(), 1u);
  // Recording a checkpoint does not publish it; that happens when a release update names it.
  EXPECT_FALSE((*one)->checkpoints[0].published);
  // Recording it again changes nothing; another length conflicts.
  auto again = chain({put('c')}, **one);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->canonical_bytes(), (*one)->canonical_bytes());
  // The digest alone identifies a checkpoint. The same digest at length 11 against the stored 10
  // is a conflict, not a second entry.
  expect_refused(chain({put('c', 11)}, **one), Code::CHECKPOINT_CONFLICT,
                 "checkpoint sha256:" + hex('c') + " already exists with other immutable facts");
  // A published checkpoint cannot be recorded again (the mutation says unpublished).
  expect_refused(chain({put('a')}, sample()), Code::CHECKPOINT_CONFLICT,
                 "checkpoint sha256:" + hex('a') + " already exists with other immutable facts");
  // Works because c has neither a lane nor the published mark; three checkpoints become two.
  auto removed = chain({Mutation{RemoveCheckpoint{name(), hex('c')}}}, sample());
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ((*removed)->checkpoints.size(), 2u);
  // Checkpoint a is both published and named by a lane, and the lane is the reason reported. The
  // published rule needs the case without a lane below to show itself.
  expect_refused(chain({Mutation{RemoveCheckpoint{name(), hex('a')}}}, sample()), Code::CHECKPOINT_REFERENCED,
                 "checkpoint sha256:" + hex('a') + " is referenced by a release lane");
  expect_refused(chain({Mutation{RemoveCheckpoint{name(), hex('e')}}}, sample()), Code::CHECKPOINT_ABSENT,
                 "checkpoint sha256:" + hex('e') + " does not exist");
  Repository unlaned = sample();
  unlaned.releases[0].lanes.pop_back();  // b stays published without a lane
  expect_refused(chain({Mutation{RemoveCheckpoint{name(), hex('b')}}}, unlaned), Code::CHECKPOINT_REFERENCED,
                 "checkpoint sha256:" + hex('b') + " was public and must remain pinnable");
  expect_refused(chain({Mutation{RemoveCheckpoint{name(), hex('a')}}}), Code::REPOSITORY_ABSENT,
                 "cannot remove a checkpoint from an absent repository");
}

TEST(RepositoryMutation, ReleaseUpdates) {
  // Creation publishes the named checkpoint and starts at revision 1.
  auto created = chain({put('c'), update("v2", 0, {lane("main", 'c')})}, sample());
  // Checkpoint c was recorded unpublished by the first mutation, so its flag below can only have
  // been set by the update.
  ASSERT_TRUE(created) << created.error().text();
  const auto v2 = (*created)->find_release("v2");
  ASSERT_TRUE(v2);
  EXPECT_EQ((*created)->releases[*v2].revision, 1u);
  EXPECT_TRUE((*created)->checkpoints[*(*created)->find_checkpoint(hex('c'))].published);

  // Each row is refused for its own reason. "v9" is absent either way, but expecting 3 reports a
  // missing release while expecting 0 with no lanes reports an empty creation. In the last row
  // digest a is held at length 10, not 11, so the refusal carries the document rule's wording
  // instead of the update's "points to absent checkpoint".
  struct Case {
    Mutation m;
    Code code;
    std::string detail;
  } refused[] = {
      {update("v1", 0, {lane("main", 'c')}), Code::RELEASE_CONFLICT, "release \"v1\" is revision 2, not expected 0"},
      {update("v9", 3, {lane("main", 'c')}), Code::RELEASE_ABSENT, "release \"v9\" does not exist"},
      {update("v9", 0, {}), Code::RELEASE_ABSENT, "cannot create an empty release"},
      {update("v9", 0, {lane("main", 'e')}), Code::CHECKPOINT_ABSENT,
       "release points to absent checkpoint sha256:" + hex('e')},
      {update("v1", 2, {}, {"main", "side"}), Code::RELEASE_CONFLICT,
       "a release must retain one lane; yank the release to hide it"},
      {update("v1", 2, {lane("x", 'c'), lane("x", 'a')}), Code::SORT_ORDER, "release update names must be unique"},
      {update("v1", 2, {lane("x", 'c')}, {"x"}), Code::RELEASE_CONFLICT, "release update both sets and removes lane \"x\""},
      {update("v1", 2, {lane("main", 'a', 11)}), Code::CHECKPOINT_ABSENT,
       "release (v1,main) references unretained checkpoint sha256:" + hex('a')},
  };
  // Every row starts from a fresh sample(), so the rows do not depend on their order.
  for (const Case& c : refused) expect_refused(chain({c.m}, sample()), c.code, c.detail);

  // Repeating the lanes (even with other extra fields) changes nothing.
  ReleaseLane tagged = lane("main", 'a');
  tagged.extra.members.push_back({"tag", canon::Value::str("t")});
  auto same = chain({update("v1", 2, {tagged})}, sample());
  ASSERT_TRUE(same) << same.error().text();
  // Equal bytes show two things: the revision stays at 2, and the new "tag" field is not stored.
  // Lanes are compared by name and manifest, and extra fields alone do not count as a change.
  EXPECT_EQ((*same)->canonical_bytes(), sample().canonical_bytes());
  // Removing an absent lane is ignored; a real change raises the revision.
  auto moved = chain({update("v1", 2, {lane("main", 'c')}, {"nothing"})}, sample());
  ASSERT_TRUE(moved) << moved.error().text();
  // One update raises the revision by one, from 2 to 3, however many lanes it sets or removes.
  EXPECT_EQ((*moved)->releases[0].revision, 3u);
  EXPECT_EQ((*moved)->releases[0].lanes[0].manifest, ref('c'));
  // The same removal succeeds on sample() itself; moving "main" to c is what now protects it.
  expect_refused(chain({Mutation{RemoveCheckpoint{name(), hex('c')}}}, **moved), Code::CHECKPOINT_REFERENCED,
                 "checkpoint sha256:" + hex('c') + " is referenced by a release lane");
}

TEST(RepositoryMutation, YankAndRevisions) {
  const Mutation yank{YankRelease{name(), "v1", 2}};
  auto yanked = chain({yank}, sample());
  ASSERT_TRUE(yanked);
  EXPECT_TRUE((*yanked)->releases[0].yanked);
  EXPECT_EQ((*yanked)->releases[0].revision, 3u);
  // The expected revision must be the current one, 3. The release is already yanked, so the call
  // succeeds without raising the revision.
  auto again = chain({Mutation{YankRelease{name(), "v1", 3}}}, **yanked);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->canonical_bytes(), (*yanked)->canonical_bytes());
  // The revision is compared before the already-yanked case is considered: a caller still
  // expecting 2 is refused even though the outcome it wants is in place.
  expect_refused(chain({yank}, **yanked), Code::RELEASE_CONFLICT, "release \"v1\" is revision 3, not expected 2");
  Repository top = sample();
  top.releases[0].revision = std::numeric_limits<std::uint64_t>::max();
  // No stored document can carry such a revision (canonical integers stop
  // at 2^53 - 1); the document change itself still refuses to wrap.
  expect_refused(top.yank_release("v1", top.releases[0].revision), Code::ARITH_OVERFLOW, "release revision overflow");
  // The last readable revision, 2^53 - 1, is written and read back; a
  // release already there is refused before anything is written.
  constexpr std::uint64_t kLastReadable = 9'007'199'254'740'991;
  // One below the limit, so the yank's single step lands exactly on 2^53 - 1. The expected
  // revision matches in both calls, which leaves the overflow rule as the only possible refusal.
  top.releases[0].revision = kLastReadable - 1;
  auto last = chain({Mutation{YankRelease{name(), "v1", kLastReadable - 1}}}, top);
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ((*last)->releases[0].revision, kLastReadable);
  top.releases[0].revision = kLastReadable;
  expect_refused(chain({Mutation{YankRelease{name(), "v1", kLastReadable}}}, top), Code::ARITH_OVERFLOW,
                 "release revision overflow");
  expect_refused(chain({Mutation{YankRelease{name(), "v1", 0}}}), Code::REPOSITORY_ABSENT,
                 "cannot remove a release from an absent repository");
}

TEST(RepositoryMutation, LocalAliases) {
  const RepositoryName alias = name("local", "m");
  // Unlike an ordinary repository, which grows by put_checkpoint, an alias gets its checkpoint and
  // source selection in one mutation, and this also creates it when absent.
  auto made = chain({Mutation{ReplaceLocal{alias, ref('a'), hex('9')}}});
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE((*made)->local_checkpoint());
  // Replacing drops the old checkpoint and every extra field.
  Repository dressed = **made;
  dressed.extra.members.push_back({"x", canon::Value::integer(1)});
  auto replaced = chain({Mutation{ReplaceLocal{alias, ref('b'), hex('8')}}}, dressed);
  ASSERT_TRUE(replaced);
  // One checkpoint and not two: b takes the place of a instead of joining it.
  EXPECT_EQ((*replaced)->checkpoints.size(), 1u);
  EXPECT_EQ((*replaced)->checkpoints[0].manifest, ref('b'));
  EXPECT_TRUE((*replaced)->extra.empty());
  // The alias rule is applied before the release rules. The update has no lanes and would
  // otherwise be an empty creation, and the yank names a release that does not exist, yet both
  // report the alias reason.
  struct Case {
    Mutation m;
    Code code;
    std::string detail;
  } refused[] = {
      {Mutation{PutCheckpoint{alias, ref('a')}}, Code::KEY_GRAMMAR, "local repositories require replace_local"},
      {Mutation{UpdateRelease{alias, "v", 0, {}, {}}}, Code::KEY_GRAMMAR, "local repositories have no public releases"},
      {Mutation{YankRelease{alias, "v", 0}}, Code::KEY_GRAMMAR, "local aliases are removed as a complete repository"},
      {Mutation{ReplaceLocal{alias, ref('a'), "v1"}}, Code::MALFORMED_DIGEST,
       "local source selection: \"v1\" is not 64 lowercase hex"},
  };
  for (const Case& c : refused) expect_refused(chain({c.m}, **made), c.code, c.detail);
  expect_refused(chain({Mutation{ReplaceLocal{name(), ref('a'), hex('9')}}}), Code::KEY_GRAMMAR,
                 "replace_local requires org local");
  // Observed bytes of another repository.
  const std::string other = sample().canonical_bytes();
  // The bytes describe acme/base while the mutation names local/m. A mutation is applied only to
  // the repository it names.
  expect_refused(repository::apply(other, Mutation{ReplaceLocal{alias, ref('a'), hex('9')}}), Code::REPOSITORY_CONFLICT,
                 "mutation repository differs from observed bytes");
  auto deleted = chain({Mutation{DeleteRepository{alias}}}, **made);
  ASSERT_TRUE(deleted);
  // Two layers are checked: the result succeeded, and the document inside it is empty, which is
  // how a deletion is told apart from a refusal.
  EXPECT_FALSE(deleted->has_value());
  expect_refused(chain({Mutation{DeleteRepository{alias}}}), Code::REPOSITORY_ABSENT, "repository is already absent");
}

TEST(RepositoryMutation, Documents) {
  const std::string repo = R"("repo":{"name":"base","org":"acme"})";
  // Mutations are written in canonical form too, so the keys stay sorted and "repo" has to follow
  // "manifest".
  auto put_doc = Mutation::parse(R"({"action":"put_checkpoint","manifest":{"length":10,"sha256":")" + hex('a') +
                                 R"("},)" + repo + "}");
  ASSERT_TRUE(put_doc) << put_doc.error().text();
  EXPECT_EQ(put_doc->action(), "put_checkpoint");
  auto upd = Mutation::parse(R"({"action":"update_release","expected_revision":2,"remove":["old"],)" + repo +
                             R"(,"set":[{"lane":"main","manifest":{"length":10,"sha256":")" + hex('c') +
                             R"("},"z":true}],"version":"v1"})");
  ASSERT_TRUE(upd) << upd.error().text();
  const auto& u = std::get<UpdateRelease>(upd->v);
  EXPECT_EQ(u.expected_revision, 2u);
  ASSERT_EQ(u.set.size(), 1u);
  // An unknown field inside a lane is kept as extra data, whereas one at the top level of the
  // mutation is refused, as the first row below shows.
  EXPECT_FALSE(u.set[0].extra.empty());
  // Action names are matched with case. The last row is all spaces and one byte over the cap; it
  // is no JSON at all, yet the expected code is SIZE_CAP, so the size is checked before the text
  // is parsed.
  struct Case {
    std::string bytes;
    Code code;
    std::string detail;
  } refused[] = {
      {R"({"action":"put_checkpoint","manifest":{"length":10,"sha256":")" + hex('a') + R"("},"published":true,)" +
           repo + "}",
       Code::UNKNOWN_FIELD, "RepositoryMutation: unknown field \"published\""},
      {R"({"action":"Put_checkpoint",)" + repo + "}", Code::UNKNOWN_FIELD,
       "unknown repository action \"Put_checkpoint\""},
      {R"({"action":"remove_checkpoint","checkpoint":"AB",)" + repo + "}", Code::MALFORMED_DIGEST,
       "RepositoryMutation.checkpoint: \"AB\" is not 64 lowercase hex"},
      {R"({"action":"update_release","expected_revision":0,"remove":[1],)" + repo + R"(,"set":[],"version":"v"})",
       Code::WRONG_TYPE, "RepositoryMutation.remove: expected string, got int"},
      {R"({"action":"delete_repository"})", Code::MISSING_FIELD, "RepositoryMutation: missing \"repo\""},
      {std::string(kDocumentCap + 1, ' '), Code::SIZE_CAP, ""},
  };
  for (const Case& c : refused) {
    auto r = Mutation::parse(c.bytes);
    // Cut to 120 characters because one of the inputs is larger than 8 MiB.
    ASSERT_FALSE(r) << c.bytes.substr(0, 120);
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
  }
}

}  // namespace
}  // namespace morvelin_core::repository
