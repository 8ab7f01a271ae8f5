// `qor source plan` and `source resolve --source-profile` as a process,
// against a loopback provider serving real carriers and a registry file
// whose profile binds them: decided and undecided plans, text and JSON, the
// refusal before any request, and no scratch left in the temporary
// directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/values/sha256.hpp"
#include "tests/core/ingest/source/fixtures.hpp"
#include "tests/core/providers/world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mvtest::planning;

// The outcome of one qor process. The status stays -1 when the process did not exit normally, so a
// crash cannot pass for one of the exit codes 0, 1 or 2 that the tests expect.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs qor with its temporary directory set to `tmp`.
Ran qor(const fs::path& tmp, const std::vector<std::string>& args) {
  // The capture files live in a scratch of their own and not in `tmp`, otherwise they would be
  // counted by Remote::leftovers.
  mvtest::Scratch io;
  std::string cmd = fmt::format("TMPDIR='{}' '{}'", tmp.string(), MV_QOR_PATH);
  // Arguments are only wrapped in single quotes, not escaped, so an argument that itself holds a
  // single quote would split the command line.
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += fmt::format(" >'{}' 2>'{}'", (io / "out").string(), (io / "err").string());
  // std::system gives a wait status and not an exit code, so it must be decoded with the W* macros
  // below.
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, mvtest::read_all(io / "out"), mvtest::read_all(io / "err")};
}

// Two digits per byte, high half first: the byte 0xe9 gives "e9". The loop variable is an unsigned
// char because a negative value would index outside the digit table for bytes from 0x80 up.
std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// Two carriers (te, unet) and a third (vae) on a loopback provider as
// org/repo; org/far serves the same tree but its te carrier only unranged,
// 5 GB stated. The registry file's profile "pair" binds both carriers by
// exact member.
struct Remote {
  // The origin holds the carrier files and the registry; `tmp` is only the child's temporary
  // directory. The origin must be declared before `registry`, whose initializer uses it.
  mvtest::Scratch origin;
  mvtest::Scratch tmp;
  mvtest::Provider p;
  fs::path registry = origin / "registry.json";

  // The order matters: the carriers are written first, because the fingerprints, keys, digests and
  // served bytes are all read back from those files. The provider is started last, once the
  // targets of both repositories have been added.
  Remote() {
    write_files(origin.path(), {{"te/model.safetensors", layers("enc.", 3)}, {"unet/model.safetensors", layers("down.", 2)}});
    Registry reg;
    const auto te = reg.bank(fingerprint_of(origin / "te/model.safetensors", "te"));
    const auto unet = reg.bank(fingerprint_of(origin / "unet/model.safetensors", "unet"));
    reg.profile("pair", {component("te", {{te, keys_of(origin / "te/model.safetensors")}}, "te/model.safetensors"),
                         component("unet", {{unet, keys_of(origin / "unet/model.safetensors")}}, "unet/model.safetensors")});
    mvtest::write_file(registry, reg.bytes());
    for (const std::string repo : {"repo", "far"}) {
      // A carrier no profile here binds: resolved, never selected.
      std::vector<std::string> rows{mvtest::lfs_row("vae/model.safetensors", std::string(64, 'e'), 100)};
      for (const std::string member : {"te/model.safetensors", "unet/model.safetensors"}) {
        const std::string bytes = mvtest::read_all(origin / member);
        // Only the te member of "far" is unranged. Its reply is a head stating 5,000,000,000
        // bytes, and its tree row states the same size, so listing and head agree while no range
        // can be had.
        const bool unranged = repo == "far" && member.starts_with("te/");
        rows.push_back(mvtest::lfs_row(member, morvelin_core::sha256::hex_digest(bytes),
                                       unranged ? 5'000'000'000 : bytes.size()));
        p.add(mvtest::file_target(repo, member),
              unranged ? R"({"head_only": true, "headers": [["content-length", "5000000000"]]})"
                       : fmt::format(R"({{"ranges": true, "hex": "{}"}})", hex_of(bytes)));
      }
      p.add(mvtest::tree_target(repo), mvtest::tree_json(rows));
    }
    p.start();
  }
  std::vector<std::string> at(std::string_view word, const std::string& repo, std::vector<std::string> more) const {
    std::vector<std::string> args{"source", std::string(word), "hf://org/" + repo + "@" + mvtest::kRevision, "--api",
                                  p.base(), "--allow-local", "--registry", registry.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Counts the entries directly inside the child's temporary directory; zero means that the runs
  // so far removed what they put there.
  std::size_t leftovers() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp.path()), {})); }
};

TEST(SourcePlan, PlansFromRemoteHeadsAndSaysWhenItCannot) {
  Remote r;
  const Ran text = qor(r.tmp.path(), r.at("plan", "repo", {"--source-profile", "pair"}));
  ASSERT_EQ(text.status, 0) << text.err;
  // The profile binds te and unet while the tree also lists vae, hence 2 of 3. Each selected
  // header costs one ranged GET, hence two requests.
  for (const std::string line :
       {"profile      pair\n", "  te             te/model.safetensors\n", "  unet           unet/model.safetensors\n",
        "members      2 of 3 resolved carriers\n", "header bytes ", " read in 2 ranged GET(s)\n",
        "PLAN OK \u2014 this selection can convert.\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;

  const Ran json = qor(r.tmp.path(), r.at("plan", "repo", {"--source-profile", "pair", "--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> keys;
  // The output ends in a newline that is not part of the document, so the last byte is cut off
  // before parsing.
  auto doc = morvelin_core::jcs::parse(json.out.substr(0, json.out.size() - 1), 1 << 20);
  ASSERT_TRUE(doc);
  for (const auto& [k, v] : *doc->as_object()) keys.push_back(k);
  // The whole key list is compared, in sorted order, so adding, dropping or renaming a field of
  // the JSON plan fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"header_bytes", "member_bytes", "members", "plans", "registry",
                                            "registry_sha256", "requests", "resolved_members", "selection_sha256"}));
  EXPECT_NE(json.out.find(R"("requests":2,"resolved_members":3,)"), std::string::npos) << json.out;

  const std::string why = "origin would not serve a range for an object over the ask";
  // An undecided plan exits with 2, apart from the 1 of a refusal. In text form the explanation
  // goes to standard error and standard output stays empty; with --json the verdict goes to
  // standard output.
  const Ran undecided = qor(r.tmp.path(), r.at("plan", "far", {"--source-profile", "pair"}));
  EXPECT_EQ(undecided.status, 2);
  EXPECT_EQ(undecided.out, "");
  // Only te is listed as unread: unet is served with ranges in "far" too, which makes 1 of 2
  // selected members.
  EXPECT_EQ(undecided.err, "unread  te/model.safetensors  " + why +
                               "\nUNDECIDED \u2014 1 of 2 member header(s) could not be read cheaply. This is not a "
                               "refusal: proceed to the ordinary path.\n");
  const Ran undecided_json = qor(r.tmp.path(), r.at("plan", "far", {"--source-profile", "pair", "--json"}));
  EXPECT_EQ(undecided_json.status, 2);
  EXPECT_EQ(undecided_json.out,
            R"({"unread":[{"member":"te/model.safetensors","why":")" + why + R"("}],"verdict":"undecided"})" "\n");

  // Without a profile nothing is asked of the provider.
  const std::size_t asked = r.p.log().size();
  const Ran bare = qor(r.tmp.path(), r.at("plan", "repo", {}));
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err,
            "REFUSED MISSING_FIELD: source plan requires --source-profile <name>: a repository is not a model, and "
            "only a reviewed profile says which model this is\n");
  EXPECT_EQ(r.p.log().size(), asked);
  // Every plan staged its heads in a private scratch of its own, gone now.
  EXPECT_EQ(r.leftovers(), 0u);
}

TEST(SourceResolve, AProfileNarrowsTheResolutionToItsMembers) {
  Remote r;
  // The profile cuts the printed members down to te and unet, but the total still counts all three
  // carriers that were resolved. That is why vae must be absent by name while the "of 3" remains.
  const Ran text = qor(r.tmp.path(), r.at("resolve", "repo", {"--source-profile", "pair"}));
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("profiles     pair\nmembers      2 of 3 resolved carriers\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("vae/"), std::string::npos) << text.out;
  const Ran json = qor(r.tmp.path(), r.at("resolve", "repo", {"--source-profile", "pair", "--json"}));
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("resolved_members":3,)"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find(R"("source_profiles":["pair"]})"), std::string::npos) << json.out;
  // A profile name the registry does not hold is a refusal with status 1, not a resolution of the
  // whole repository.
  const Ran absent = qor(r.tmp.path(), r.at("resolve", "repo", {"--source-profile", "none-such"}));
  EXPECT_EQ(absent.status, 1);
  EXPECT_TRUE(absent.err.starts_with("REFUSED ")) << absent.err;
}

}  // namespace
