/*
 * Checks how the root directory is chosen from an explicit argument, MORVELIN_HOME and HOME, in
 * that order, and when the choice must exist on disk. The environment is shared by the whole
 * process, so each case first puts an EnvGuard in place and then calls the functions, which see
 * its values until the scope ends. A table covers the choice itself through both resolving
 * functions. The remaining tests go through the store root lookup, which adds a check of the
 * default directory, and use scratch directories or paths that do not exist.
 */
#include "core/store/root/home.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scratch.hpp"

namespace {

using morvelin_core::err::Code;
namespace home = morvelin_core::home;

// Sets (or unsets, for nullopt) the two variables for one test and puts the
// previous values back afterwards.
class EnvGuard {
 public:
  // The old values are saved in the initializer list, which runs before the body overwrites them.
  // They are held as strings because a pointer from getenv may no longer be valid after setenv.
  EnvGuard(std::optional<std::string> morvelin_home, std::optional<std::string> home_dir)
      : saved_mh_(get("MORVELIN_HOME")), saved_home_(get("HOME")) {
    put("MORVELIN_HOME", morvelin_home);
    put("HOME", home_dir);
  }
  // Runs on an early return from a failed ASSERT too, so one failing case does not change the
  // environment of the next.
  ~EnvGuard() {
    put("MORVELIN_HOME", saved_mh_);
    put("HOME", saved_home_);
  }

 private:
  static std::optional<std::string> get(const char* k) {
    const char* v = ::getenv(k);
    // Unset and empty are kept apart: an empty MORVELIN_HOME is refused, while an unset one lets
    // the choice move on to HOME.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* k, const std::optional<std::string>& v) {
    if (v) ::setenv(k, v->c_str(), 1);
    else ::unsetenv(k);
  }
  std::optional<std::string> saved_mh_, saved_home_;
};

// Shared by two cases, since an empty HOME and an unset one are refused with the same text.
const char* const kAbsent =
    "Morvelin root is absent: pass one explicitly, set MORVELIN_HOME, or set HOME";

TEST(Home, ResolveEnvChoosesSourceInOrder) {
  struct Case {
    std::optional<std::string_view> explicit_root;
    std::optional<std::string> morvelin_home, home;
    std::string path;  // empty when refused
    bool is_default;
    std::string refusal;
  };
  // A source that is given but empty is refused and never skipped: "" as the explicit root fails
  // although "/m" and "/h" are both set. Only a path built from HOME counts as the default, and
  // "/h" and "/h/" both give "/h/.morvelin". A relative explicit root is returned as it is.
  const Case cases[] = {
      {"/x", "/m", "/h", "/x", false, ""},
      {"rel/store", std::nullopt, std::nullopt, "rel/store", false, ""},
      {"", "/m", "/h", "", false, "IO_FAILED: explicit Morvelin root is empty"},
      {std::nullopt, "/m", "/h", "/m", false, ""},
      {std::nullopt, "", "/h", "", false, "IO_FAILED: MORVELIN_HOME is empty"},
      {std::nullopt, std::nullopt, "/h", "/h/.morvelin", true, ""},
      {std::nullopt, std::nullopt, "/h/", "/h/.morvelin", true, ""},
      {std::nullopt, std::nullopt, "", "", false, std::string("IO_FAILED: ") + kAbsent},
      {std::nullopt, std::nullopt, std::nullopt, "", false, std::string("IO_FAILED: ") + kAbsent},
  };
  for (const Case& c : cases) {
    EnvGuard env(c.morvelin_home, c.home);
    auto r = home::resolve_env(c.explicit_root);
    // The plain form must give the same path and the same refusal in each case; it merely leaves
    // out whether the path is the default.
    auto plain = home::resolve(c.explicit_root);
    SCOPED_TRACE(c.explicit_root ? std::string(*c.explicit_root) : "<none>");
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->is_default, c.is_default);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(*plain, c.path);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.refusal);
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().text(), c.refusal);
    }
  }
}

TEST(Home, StoreRootChecksOnlyTheDefault) {
  mvtest::Scratch dir;
  // Never created, so a root that comes back with this path cannot have been checked for
  // existence.
  const std::string missing = (dir / "nowhere").string();

  {  // explicit and MORVELIN_HOME roots come back unchecked
    EnvGuard env(missing, dir.path().string());
    auto from_env = home::store_root(std::nullopt);
    ASSERT_TRUE(from_env.has_value());
    EXPECT_EQ(*from_env, missing);
    auto explicit_root = home::store_root(missing);
    ASSERT_TRUE(explicit_root.has_value());
    EXPECT_EQ(*explicit_root, missing);
  }
  {  // a missing default is refused with its full path
    EnvGuard env(std::nullopt, missing);
    auto r = home::store_root(std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, Code::STORE_ROOT_ABSENT);
    EXPECT_EQ(r.error().detail, "no Store root was given and the default " + missing +
                                    "/.morvelin does not exist: name a root, set MORVELIN_HOME, "
                                    "or create one with `qor store init <root>`");
  }
  {  // a default that is a file is not a store root; one that is a link to a directory is
    EnvGuard env(std::nullopt, dir.path().string());
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the lookup. It has to be removed again before a link can take the same name.
    std::ofstream(dir / ".morvelin") << "x";
    EXPECT_EQ(home::store_root(std::nullopt).error().code, Code::STORE_ROOT_ABSENT);
    std::filesystem::remove(dir / ".morvelin");
    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / ".morvelin");
    auto r = home::store_root(std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The path returned is the link itself, not the directory `real` behind it.
    EXPECT_EQ(*r, dir / ".morvelin");
  }
}

TEST(Home, MissingDefaultShowsNonUtf8BytesAsReplacement) {
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" would be
  // read as part of it.
  EnvGuard env(std::nullopt, "/nonexistent/a\xff" "b");
  auto r = home::store_root(std::nullopt);
  ASSERT_FALSE(r.has_value());
  // The single byte FF shows up as the three bytes EF BF BD, the UTF-8 form of U+FFFD, so the
  // message stays valid text while the rest of the path is unchanged.
  EXPECT_NE(r.error().detail.find("/nonexistent/a\xEF\xBF\xBD" "b/.morvelin does not exist"),
            std::string::npos)
      << r.error().detail;
}

}  // namespace
