#include "core/base/os/sys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "core/base/os/descriptors.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace sys = morvelin_core::sys;
namespace meta = morvelin_core::meta;
namespace fs = std::filesystem;
using morvelin_core::err::Code;
using morvelin_core::err::IoError;
using morvelin_core::err::Refusal;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An unnamed file in `dir` holding `text`.
sys::Fd unnamed(const fs::path& dir, std::string_view text) {
  sys::Fd fd = sys::open(dir, O_TMPFILE | O_RDWR, 0600);
  EXPECT_TRUE(fd.valid()) << std::strerror(errno);
  EXPECT_TRUE(sys::write_all(fd.get(), text));
  return fd;
}

void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Sys, ReadDirListsSortedFullPaths) {
  mvtest::Scratch s;
  EXPECT_EQ(sys::read_dir(s / "missing").value(), std::vector<fs::path>{});
  for (const char* name : {"b", "a", "c", "B", "\xc3\xa9", "a.tmp"}) put_file(s / "d" / name, "");
  fs::create_directory(s / "d" / "sub");
  auto listed = sys::read_dir(s / "d");
  ASSERT_TRUE(listed) << listed.error().text();
  const fs::path d = s / "d";
  EXPECT_EQ(*listed, (std::vector<fs::path>{d / "B", d / "a", d / "a.tmp", d / "b", d / "c",
                                            d / "sub", d / "\xc3\xa9"}));
  put_file(s / "file", "");
  EXPECT_EQ(sys::read_dir(s / "file").error(),
            (Refusal{Code::IO_FAILED,
                     "read_dir " + (s / "file").string() + ": Not a directory (os error 20)"}));
}

// Makes the folder `dir` of `mode`, owned by `owner` (user and group).
bool make_folder(const fs::path& dir, mode_t mode, uid_t owner) {
  return fs::create_directory(dir) && ::chown(dir.c_str(), owner, owner) == 0 && ::chmod(dir.c_str(), mode) == 0;
}

// The kernel's protected-symlinks rule, built into the one opener of
// output files: only in a sticky world-writable folder, and only for a link
// that is neither the caller's nor the folder owner's. A link used stays a
// link, and its target is written.
TEST(Sys, OutputLinksInSharedFoldersFollowTheProtectedSymlinksRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting other users' links needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* label;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a shared folder", 01777, 0, kOther, false},
      {"the caller's link in a shared folder", 01777, 0, 0, true},
      {"the folder owner's link in a shared folder", 01777, kOther, kOther, true},
      {"another user's link in a folder without the sticky bit", 0777, 0, kOther, true},
      {"another user's link in a sticky folder only its group may write", 01775, 0, kOther, true},
  };
  for (const Case& c : cases) {
    mvtest::Scratch s;
    const fs::path folder = s / "pub";
    ASSERT_TRUE(make_folder(folder, c.folder_mode, c.folder_owner));
    put_file(s / "victim", "kept");
    fs::create_symlink(s / "victim", folder / "out");
    ASSERT_EQ(::lchown((folder / "out").c_str(), c.link_owner, c.link_owner), 0);
    const auto written = sys::write_output(folder / "out", "new");
    EXPECT_EQ(written.has_value(), c.followed) << c.label;
    EXPECT_EQ(slurp(s / "victim"), c.followed ? "new" : "kept") << c.label;
    EXPECT_TRUE(fs::is_symlink(folder / "out")) << c.label;
    if (!written) {
      EXPECT_TRUE(sys::output_refused(written.error())) << c.label;
      EXPECT_EQ(sys::classify_io("write out", written.error()).error().code, Code::PERMISSION_DENIED) << c.label;
      EXPECT_NE(written.error().text().find("uid 65534"), std::string::npos) << written.error().text();
    }
    // A name nobody planted is made as ever.
    ASSERT_TRUE(sys::write_output(folder / "fresh", "made")) << c.label;
    EXPECT_EQ(slurp(folder / "fresh"), "made") << c.label;
  }
  // A dangling planted link does not make its target either.
  mvtest::Scratch s;
  ASSERT_EQ(::chmod(s.path().c_str(), 01777), 0);
  fs::create_symlink(s / "made-by-nobody", s / "out");
  ASSERT_EQ(::lchown((s / "out").c_str(), kOther, kOther), 0);
  EXPECT_FALSE(sys::write_output(s / "out", "new"));
  EXPECT_FALSE(fs::exists(s / "made-by-nobody"));
}

// The kernel's protected-symlinks rule for every link on the path, and its
// protected-FIFOs and protected-regular rules (at 2) for the final name,
// whatever the sysctls say: a table of plants in shared folders, each
// refused or written as the rules say, the victim left alone when refused.
TEST(Sys, OutputPlantsInSharedFoldersFollowTheKernelsRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting other users' entries needs root";
  constexpr uid_t kOther = 65534;
  enum class Plant { ParentLink, Fifo, File };
  struct Case {
    const char* label;
    mode_t folder_mode;
    uid_t folder_owner;
    Plant plant;
    uid_t owner;
    bool written;
    const char* why;  // in the refusal's message
  };
  const Case cases[] = {
      {"another user's link as a folder on the way", 01777, 0, Plant::ParentLink, kOther, false,
       "pub/sub: a symbolic link of uid 65534 in a sticky world-writable folder of uid 0 is not followed"},
      {"the caller's link as a folder on the way", 01777, 0, Plant::ParentLink, 0, true, ""},
      {"the folder owner's link as a folder on the way", 01777, kOther, Plant::ParentLink, kOther, true, ""},
      {"another user's link on the way, no sticky bit", 0777, 0, Plant::ParentLink, kOther, true, ""},
      {"another user's FIFO", 01777, 0, Plant::Fifo, kOther, false,
       "a FIFO of uid 65534 in a sticky folder of uid 0 that others may write is not opened"},
      {"another user's FIFO in a sticky folder its group may write", 01775, 0, Plant::Fifo, kOther, false,
       "a FIFO of uid 65534"},
      {"the caller's FIFO", 01777, 0, Plant::Fifo, 0, true, ""},
      {"another user's file", 01777, 0, Plant::File, kOther, false,
       "a file of uid 65534 in a sticky folder of uid 0 that others may write is not opened"},
      {"another user's file in a sticky folder its group may write", 01770, 0, Plant::File, kOther, false,
       "a file of uid 65534"},
      {"the caller's file", 01777, 0, Plant::File, 0, true, ""},
      {"the folder owner's file", 01777, kOther, Plant::File, kOther, true, ""},
      {"another user's file, no sticky bit", 0777, 0, Plant::File, kOther, true, ""},
  };
  for (const Case& c : cases) {
    mvtest::Scratch s;
    const fs::path pub = s / "pub";
    ASSERT_TRUE(make_folder(pub, c.folder_mode, c.folder_owner));
    fs::create_directory(s / "victim");
    ASSERT_EQ(::chmod((s / "victim").c_str(), 0700), 0);
    put_file(s / "victim" / "out", "kept");
    fs::path target = pub / "out";
    sys::Fd reader;
    switch (c.plant) {
      case Plant::ParentLink:
        fs::create_symlink(s / "victim", pub / "sub");
        ASSERT_EQ(::lchown((pub / "sub").c_str(), c.owner, c.owner), 0);
        target = pub / "sub" / "out";
        break;
      case Plant::Fifo:
        ASSERT_EQ(::mkfifo(target.c_str(), 0666), 0);
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
        // A reader, so that an open that should not happen does not hang
        // the test but shows in what the reader gets.
        reader = sys::open(target, O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(reader.valid());
        break;
      case Plant::File:
        put_file(target, "kept");
        ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
        break;
    }
    const auto written = sys::write_output(target, "new");
    EXPECT_EQ(written.has_value(), c.written) << c.label << ": " << (written ? "" : written.error().text());
    if (!written) {
      EXPECT_TRUE(sys::output_refused(written.error())) << c.label;
      EXPECT_EQ(sys::output_refusal("write out", written.error()).code, Code::PERMISSION_DENIED) << c.label;
      EXPECT_NE(written.error().text().find(c.why), std::string::npos) << c.label << ": " << written.error().text();
    }
    switch (c.plant) {
      case Plant::ParentLink:
        EXPECT_EQ(slurp(s / "victim" / "out"), c.written ? "new" : "kept") << c.label;
        break;
      case Plant::Fifo: {
        char got[8] = {};
        const ssize_t n = ::read(reader.get(), got, sizeof got);
        EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), c.written ? "new" : "") << c.label;
        break;
      }
      case Plant::File:
        EXPECT_EQ(slurp(target), c.written ? "new" : "kept") << c.label;
        break;
    }
  }
}

// A folder to write into is judged at its final name as an output file is,
// a folder there included: another user's folder, FIFO or file standing
// where the destination should be, in a sticky folder its group or others
// may write, is refused naming its owner, whether the folder is to be made
// or must exist; so is another's folder there on the way to the
// destination. The caller's own are used as ever.
TEST(Sys, OutputFoldersInSharedFoldersFollowTheFinalNameRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting other users' entries needs root";
  constexpr uid_t kOther = 65534;
  enum class Plant { Folder, Fifo, File };
  struct Case {
    const char* label;
    mode_t folder_mode;
    uid_t folder_owner;
    Plant plant;
    uid_t owner;
    const char* below;  // the path named below the plant, "" for the plant itself
    int outcome;        // 0 opened, -1 refused (why), else the os error
    const char* why;    // in the refusal's message
  };
  const Case cases[] = {
      {"another user's folder", 01777, 0, Plant::Folder, kOther, "", -1,
       "a folder of uid 65534 in a sticky folder of uid 0 that others may write is not written into (only the "
       "caller's and the folder owner's are)"},
      {"another user's folder named with a final slash", 01777, 0, Plant::Folder, kOther, "/", -1,
       "a folder of uid 65534 in a sticky folder"},
      {"another user's folder named through a folder below it and ..", 01777, 0, Plant::Folder, kOther, "in/..", -1,
       "a folder of uid 65534 in a sticky folder"},
      {"another user's folder in a sticky folder its group may write", 01770, 0, Plant::Folder, kOther, "", -1,
       "a folder of uid 65534"},
      {"the caller's folder", 01777, 0, Plant::Folder, 0, "", 0, ""},
      {"the folder owner's folder", 01777, kOther, Plant::Folder, kOther, "", 0, ""},
      {"another user's folder, no sticky bit", 0777, 0, Plant::Folder, kOther, "", 0, ""},
      {"another user's folder as a folder on the way", 01777, 0, Plant::Folder, kOther, "in", -1,
       "a folder of uid 65534 in a sticky folder of uid 0 that others may write is not written into"},
      {"another user's FIFO", 01777, 0, Plant::Fifo, kOther, "", -1,
       "a FIFO of uid 65534 in a sticky folder of uid 0 that others may write is not opened"},
      {"the caller's FIFO", 01777, 0, Plant::Fifo, 0, "", ENOTDIR, ""},
      {"another user's file", 01777, 0, Plant::File, kOther, "", -1,
       "a file of uid 65534 in a sticky folder of uid 0 that others may write is not opened"},
      {"another user's file named with a final slash", 01777, 0, Plant::File, kOther, "/", -1, "a file of uid 65534"},
      {"the caller's file", 01777, 0, Plant::File, 0, "", ENOTDIR, ""},
      {"another user's file, no sticky bit", 0777, 0, Plant::File, kOther, "", ENOTDIR, ""},
      {"another user's file as a folder on the way", 01777, 0, Plant::File, kOther, "in", ENOTDIR, ""},
  };
  for (const Case& c : cases)
    for (const sys::Parents parents : {sys::Parents::Existing, sys::Parents::Make}) {
      const std::string label = fmt::format("{}, {}", c.label, parents == sys::Parents::Make ? "made" : "existing");
      mvtest::Scratch s;
      const fs::path pub = s / "pub", plant = pub / "co";
      ASSERT_TRUE(make_folder(pub, c.folder_mode, c.folder_owner));
      switch (c.plant) {
        case Plant::Folder:
          ASSERT_TRUE(make_folder(plant, 0777, c.owner));
          ASSERT_TRUE(make_folder(plant / "in", 0777, c.owner));
          break;
        case Plant::Fifo:
          ASSERT_EQ(::mkfifo(plant.c_str(), 0666), 0);
          break;
        case Plant::File:
          put_file(plant, "kept");
          break;
      }
      if (c.plant != Plant::Folder) {
        ASSERT_EQ(::chown(plant.c_str(), c.owner, c.owner), 0);
      }
      const fs::path named = *c.below ? fs::path(plant.native() + (c.below[0] == '/' ? "" : "/") + c.below) : plant;
      const auto dir = sys::open_output_dir(named, parents);
      if (c.outcome == 0) {
        ASSERT_TRUE(dir) << label << ": " << dir.error().text();
        EXPECT_EQ(::mkdirat(dir->get(), "made", 0777), 0) << label;
        continue;
      }
      ASSERT_FALSE(dir) << label;
      if (c.outcome > 0) {
        EXPECT_EQ(dir.error().os_code, c.outcome) << label << ": " << dir.error().text();
        continue;
      }
      EXPECT_TRUE(sys::output_refused(dir.error())) << label << ": " << dir.error().text();
      EXPECT_EQ(sys::output_refusal("mkdir out", dir.error()).code, Code::PERMISSION_DENIED) << label;
      // A path that names the plant itself leaves it to the caller's step;
      // one below it names the plant.
      const std::string text = dir.error().text(), shown = sys::show(plant) + ": ";
      const std::size_t at = text.find(c.why);
      EXPECT_TRUE(at == 0 || (at == shown.size() && text.starts_with(shown))) << label << ": " << text;
      if (c.plant == Plant::Folder) {
        EXPECT_FALSE(fs::exists(plant / "made")) << label;
      }
    }

  mvtest::Scratch s;
  const fs::path pub = s / "pub";
  ASSERT_TRUE(make_folder(pub, 01777, 0));
  // A folder this call makes is its own: the path made in a shared folder
  // opens, and opens again as the caller's.
  for (const sys::Parents parents : {sys::Parents::Make, sys::Parents::Existing}) {
    const auto made = sys::open_output_dir(pub / "new" / "deeper", parents);
    ASSERT_TRUE(made) << made.error().text();
  }
  // The caller's own link leads to another user's folder in a shared
  // folder: the folder is judged where it stands.
  ASSERT_TRUE(make_folder(pub / "theirs", 0777, kOther));
  fs::create_symlink(pub / "theirs", s / "mine");
  const auto through = sys::open_output_dir(s / "mine", sys::Parents::Make);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().text().find(sys::show(pub / "theirs") + ": a folder of uid 65534"), 0u)
      << through.error().text();
}

// Every level a path passes below a sticky folder others may write follows
// the final-name rule, not only the last: another user's folder there, on
// the way to an output file or folder at any depth, is refused naming it,
// and nothing is made or written below it, even where the level holding the
// output is the caller's own (it is reached through the other's folder,
// whose owner can rename it). A level is judged by the folder it stands in:
// another's folder inside the caller's own folder is not in a shared one.
TEST(Sys, EveryOutputLevelInASharedFolderFollowsTheFinalNameRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting other users' folders needs root";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* label;
    mode_t pub_mode;
    uid_t pub_owner;
    const char* levels;  // below pub: each existing level's owner, "o" another, "c" the caller
    bool refused;
  };
  const Case cases[] = {
      {"another user's folder at depth 1", 01777, 0, "o", true},
      {"another user's folder at depth 1, the caller's below it", 01777, 0, "oc", true},
      {"another user's folders at depth 1 and 2", 01777, 0, "oo", true},
      {"another user's folder at depth 1 in a sticky folder its group may write", 01770, 0, "o", true},
      {"the caller's folder at depth 1", 01777, 0, "cc", false},
      {"the folder owner's folder at depth 1", 01777, kOther, "oo", false},
      {"another user's folder at depth 1, no sticky bit", 0777, 0, "oc", false},
      {"another user's folder at depth 2, in the caller's own folder", 01777, 0, "co", false},
  };
  enum class Output { File, Folder, MadeFolder };
  for (const Case& c : cases)
    for (const Output output : {Output::File, Output::Folder, Output::MadeFolder}) {
      const char* kind = output == Output::File ? "file" : output == Output::Folder ? "folder" : "made folder";
      const std::string label = fmt::format("{}, {}", c.label, kind);
      mvtest::Scratch s;
      const fs::path pub = s / "pub";
      ASSERT_TRUE(make_folder(pub, c.pub_mode, c.pub_owner));
      fs::path at = pub;
      for (const char* level = c.levels; *level; ++level) {
        at /= fmt::format("l{}", level - c.levels + 1);
        ASSERT_TRUE(make_folder(at, 0777, *level == 'o' ? kOther : 0)) << label;
      }
      const fs::path out = at / "out";
      if (output == Output::Folder) {
        ASSERT_TRUE(make_folder(out, 0755, 0)) << label;
      }
      std::expected<void, IoError> done;
      if (output == Output::File) {
        done = sys::write_output(out, "new");
      } else if (auto dir = sys::open_output_dir(out / "co", sys::Parents::Make); dir) {
        EXPECT_EQ(::mkdirat(dir->get(), "made", 0777), 0) << label;
      } else {
        done = std::unexpected(std::move(dir).error());
      }
      EXPECT_EQ(!done, c.refused) << label << ": " << (done ? "" : done.error().text());
      if (!c.refused) continue;
      EXPECT_TRUE(sys::output_refused(done.error())) << label;
      EXPECT_EQ(sys::output_refusal("write out", done.error()).code, Code::PERMISSION_DENIED) << label;
      EXPECT_EQ(done.error().text().find(sys::show(pub / "l1") + ": a folder of uid 65534 in a sticky folder of uid " +
                                         std::to_string(c.pub_owner) + " that others may write is not written into"),
                0u)
          << label << ": " << done.error().text();
      // Nothing made or written at the output's place.
      EXPECT_FALSE(fs::exists(out / "co")) << label;
      if (output != Output::Folder) {
        EXPECT_FALSE(fs::exists(out)) << label;
      }
    }
}

// The way to a store root is judged for the user the word acts as: as
// root, the owner of the folder reached (root acts in another user's store
// as that user), and the caller itself where the walk makes the root or
// the root is an empty folder, where a store would be made. A
// folder its group or others may write without the sticky bit is refused
// on the way whoever owns it, and nothing is made below a refused level;
// the levels the walk makes are writable by their owner alone.
TEST(Sys, AStoreWayIsJudgedForTheUserTheWordActsAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting other users' folders needs root";
  constexpr uid_t kOther = 65534, kOwner = 1234;
  struct Case {
    const char* label;
    mode_t pub_mode;
    uid_t pub_owner;
    const char* levels;  // below pub, the last the root: "o" another user's ("O" an empty one), "w" the owner's, "c" the caller's
    bool make;           // whether the root is two levels below the last, made by the walk
    const char* refused; // the refusal after "{pub}" (of the root itself: whole; "" where the way opens)
  };
  const Case cases[] = {
      {"the owner's root in the caller's sticky folder", 01777, 0, "w", false, ""},
      {"the owner's folder and root in the caller's sticky folder", 01777, 0, "ww", false, ""},
      {"another user's folder and root in the caller's sticky folder", 01777, 0, "oo", false, ""},
      {"another user's folder on the way to the owner's root", 01777, 0, "ow", false,
       "/l1: a folder of uid 65534 in a sticky folder of uid 0 that others may write is not written into"},
      {"another user's folder on the way to the caller's root", 01777, 0, "oc", false,
       "/l1: a folder of uid 65534 in a sticky folder of uid 0 that others may write is not written into"},
      {"the owner's folder on the way to a root the caller makes", 01777, 0, "w", true,
       "/l1: a folder of uid 1234 in a sticky folder of uid 0 that others may write is not written into"},
      {"the caller's folder on the way to a root it makes", 01777, 0, "c", true, ""},
      {"another user's empty folder, where a store would be made, in the caller's sticky folder", 01777, 0, "O",
       false, "a folder of uid 65534 in a sticky folder of uid 0 that others may write is not written into"},
      {"the owner's root in a folder others may write", 0777, 0, "w", false,
       ": a folder of uid 0 that others may write without the sticky bit is not written below"},
      {"the caller's folders in a folder its group may write", 0770, 0, "cc", true,
       ": a folder of uid 0 that others may write without the sticky bit is not written below"},
      {"the owner's root in the owner's folder its group may write", 0770, kOwner, "w", false,
       ": a folder of uid 1234 that others may write without the sticky bit is not written below"},
      {"a root the caller makes in its own folder", 0755, 0, "c", true, ""},
  };
  for (const Case& c : cases) {
    mvtest::Scratch s;
    const fs::path pub = s / "pub";
    ASSERT_TRUE(make_folder(pub, c.pub_mode, c.pub_owner)) << c.label;
    fs::path at = pub;
    for (const char* level = c.levels; *level; ++level) {
      at /= fmt::format("l{}", level - c.levels + 1);
      ASSERT_TRUE(make_folder(at, 0755, *level == 'o' || *level == 'O' ? kOther : *level == 'w' ? kOwner : 0))
          << c.label;
    }
    // An existing root holds a store ("O": nothing, where one would be made).
    if (!c.make && c.levels[std::strlen(c.levels) - 1] != 'O') {
      ASSERT_TRUE(sys::Fd(::open((at / "morvelin.sqlite").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    }
    const fs::path root = c.make ? at / "new" / "root" : at;
    auto way = sys::open_store_way(root, c.make ? sys::Parents::Make : sys::Parents::Existing);
    if (*c.refused == '\0') {
      ASSERT_TRUE(way) << c.label << ": " << way.error().text();
      if (!c.make) continue;
      const mode_t mask = [] { const mode_t m = ::umask(0); ::umask(m); return m; }();
      for (const fs::path& made : {at / "new", root}) {
        struct ::stat st{};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << c.label;
        EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << c.label;
      }
      continue;
    }
    ASSERT_FALSE(way) << c.label;
    EXPECT_TRUE(sys::output_refused(way.error())) << c.label;
    // The root itself is named by the caller's message, a level above it here.
    const std::string named = *c.refused == 'a' ? std::string(c.refused) : sys::show(pub) + c.refused;
    EXPECT_EQ(way.error().text().find(named), 0u) << c.label << ": " << way.error().text();
    EXPECT_FALSE(fs::exists(at / "new")) << c.label;
  }
}

// No output lands in a store the caller has open: a file or folder in its
// root or below, reached by name, through a link, through ".." or from a
// working directory inside it, is refused naming the store, the store's
// files unchanged and nothing made there; a neighbour whose name only
// begins like the root's is written as ever.
TEST(Sys, OutputsStayOutOfTheStoresACommandHasOpen) {
  mvtest::Scratch s;
  const fs::path root = s / "store";
  fs::create_directories(root / "repos" / "acme");
  put_file(root / "morvelin.sqlite", "catalog");
  put_file(root / "repos" / "acme" / "tiny.json", "document");
  fs::create_directory(s / "store2");
  fs::create_directory_symlink(root / "repos", s / "into");
  const sys::StoreRoots stores{root};
  struct Case {
    const char* label;
    fs::path path;
    bool folder;  // named as a folder to write into (made where missing)
    bool refused;
  };
  const Case cases[] = {
      {"the catalog", root / "morvelin.sqlite", false, true},
      {"a document below the root", root / "repos" / "acme" / "tiny.json", false, true},
      {"a new file in the root", root / "rows.jsonl", false, true},
      {"a file through a link into the store", s / "into" / "acme" / "tiny.json", false, true},
      {"a file through ..", s / "store2" / ".." / "store" / "morvelin.sqlite", false, true},
      {"the root as a folder", root, true, true},
      {"a folder to make in the root", root / "co" / "deeper", true, true},
      {"a folder to make through a link", s / "into" / "co", true, true},
      {"a neighbour's file", s / "store2" / "rows.jsonl", false, false},
      {"a neighbour's folder", s / "store2" / "co", true, false},
  };
  const auto tree = [&] {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(root))
      entries.push_back(e.path().string() + (e.is_regular_file() ? "=" + slurp(e.path()) : ""));
    std::sort(entries.begin(), entries.end());
    return entries;
  };
  const auto before = tree();
  for (const Case& c : cases) {
    std::expected<void, IoError> done;
    if (!c.folder) {
      done = sys::write_output(c.path, "new", stores);
    } else if (auto dir = sys::open_output_dir(c.path, sys::Parents::Make, stores); !dir) {
      done = std::unexpected(std::move(dir).error());
    }
    EXPECT_EQ(!done, c.refused) << c.label << ": " << (done ? "" : done.error().text());
    if (!done) {
      EXPECT_TRUE(sys::output_refused(done.error())) << c.label;
      EXPECT_EQ(done.error().text(), "inside the store at " + sys::show(root) +
                                         ", which this command has open (no output is written among a store's own "
                                         "files)")
          << c.label;
    }
    EXPECT_EQ(tree(), before) << c.label;
  }
  // From a working directory inside the store, a relative path.
  const fs::path was = fs::current_path();
  fs::current_path(root / "repos");
  const auto relative = sys::write_output("../morvelin.sqlite", "new", stores);
  const auto here = sys::open_output_dir(".", sys::Parents::Existing, stores);
  fs::current_path(was);
  EXPECT_FALSE(relative);
  EXPECT_FALSE(here);
  EXPECT_EQ(tree(), before);
  // Without the store named, the same path is an ordinary output.
  ASSERT_TRUE(sys::write_output(root / "rows.jsonl", "new"));
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An output is written in place, as a plain open would: a new name is
// created, an existing file truncated keeping its mode, a link followed and
// left a link, a FIFO fed where it stands; a file with another name is
// refused, naming its count of links, before a byte of it changes. Nothing
// is ever put beside the output.
TEST(Sys, AnOutputIsWrittenInPlace) {
  enum class At { Nothing, File, Private, HardLink, Link, DanglingLink, LinkToHardLink, Fifo, LinkToFifo };
  struct Case {
    const char* label;
    At at;
    const char* refused;  // the refusal's text, or none when written
  };
  const Case cases[] = {
      {"a new name", At::Nothing, nullptr},
      {"a file", At::File, nullptr},
      {"a 0600 file", At::Private, nullptr},
      {"a hard link", At::HardLink, "a file with 2 links: an output never writes through a hard link"},
      {"a link to a file", At::Link, nullptr},
      {"a dangling link", At::DanglingLink, nullptr},
      {"a link to a hard link", At::LinkToHardLink, "/other: a file with 2 links: an output never writes through a hard link"},
      {"a FIFO", At::Fifo, nullptr},
      {"a link to a FIFO", At::LinkToFifo, nullptr},
  };
  const mode_t umask_was = ::umask(022);
  for (const Case& c : cases) {
    mvtest::Scratch s;
    const fs::path out = s / "out", other = s / "other";
    const std::string old = "old bytes, longer than the new";
    sys::Fd reader;
    switch (c.at) {
      case At::Nothing:
        break;
      case At::File:
      case At::Private:
        put_file(out, old);
        ASSERT_EQ(::chmod(out.c_str(), c.at == At::Private ? 0600 : 0640), 0);
        break;
      case At::HardLink:
        put_file(other, old);
        fs::create_hard_link(other, out);
        break;
      case At::Link:
      case At::LinkToHardLink:
        put_file(other, old);
        if (c.at == At::LinkToHardLink) fs::create_hard_link(other, s / "third");
        fs::create_symlink("other", out);
        break;
      case At::DanglingLink:
        fs::create_symlink("other", out);
        break;
      case At::Fifo:
      case At::LinkToFifo: {
        const fs::path fifo = c.at == At::Fifo ? out : other;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        if (c.at == At::LinkToFifo) fs::create_symlink("other", out);
        reader = sys::open(fifo, O_RDONLY | O_NONBLOCK);
        ASSERT_TRUE(reader.valid());
        break;
      }
    }
    const auto names = names_in(s.path());
    const auto written = sys::write_output(out, "new");
    const std::vector<std::string> made = c.at == At::Nothing        ? std::vector<std::string>{"out"}
                                          : c.at == At::DanglingLink ? std::vector<std::string>{"other", "out"}
                                                                     : names;
    EXPECT_EQ(names_in(s.path()), made) << c.label;
    if (c.refused != nullptr) {
      ASSERT_FALSE(written) << c.label;
      EXPECT_TRUE(sys::output_refused(written.error())) << c.label;
      const std::string text = written.error().text();
      EXPECT_TRUE(text.ends_with(c.refused)) << c.label << ": " << text;
      EXPECT_EQ(text.starts_with(sys::show(other)), c.at == At::LinkToHardLink) << c.label << ": " << text;
      EXPECT_EQ(slurp(other), old) << c.label;
      continue;
    }
    ASSERT_TRUE(written) << c.label << ": " << written.error().text();
    EXPECT_EQ(fs::is_symlink(out), c.at == At::Link || c.at == At::DanglingLink || c.at == At::LinkToFifo)
        << c.label;
    if (reader.valid()) {
      char got[8] = {};
      EXPECT_EQ(std::string(got, static_cast<std::size_t>(std::max<ssize_t>(::read(reader.get(), got, sizeof got), 0))),
                "new")
          << c.label;
      continue;
    }
    // The file written is the one that stood there (or that the link led
    // to), with the mode it had.
    const fs::path file = fs::is_symlink(out) ? other : out;
    struct ::stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.label;
    EXPECT_EQ(st.st_nlink, 1u) << c.label;
    EXPECT_EQ(st.st_mode & 07777, c.at == At::Private ? 0600u : c.at == At::File ? 0640u : 0644u) << c.label;
    EXPECT_EQ(slurp(file), "new") << c.label;
  }
  ::umask(umask_was);
}

// An output that is the file standard output is open on, by /dev/fd/1 or
// by its own name, is written through standard output's open file, as a
// word's own writes there are: at its offset, nothing it held truncated.
TEST(Sys, AnOutputThatIsStandardOutputIsWrittenThroughIt) {
  mvtest::Scratch s;
  const fs::path file = s / "stdout", other = s / "other";
  put_file(other, "other");
  for (const fs::path& named : {fs::path("/dev/fd/1"), fs::path("/dev/stdout"), file}) {
    put_file(file, "before\n");
    const int status = mvtest::in_child([&] {
      const sys::Fd redirected = sys::open(file, O_WRONLY | O_APPEND);
      if (!redirected.valid() || ::dup2(redirected.get(), STDOUT_FILENO) != STDOUT_FILENO) return 10;
      auto out = sys::open_output(named);
      if (!out) return 11;
      if (!out->is_stdout()) return 12;
      if (!sys::write_all(out->get(), "bytes\n") || !out->close()) return 13;
      if (!out->is_stdout()) return 14;
      // Another file is not standard output's.
      auto elsewhere = sys::open_output(other);
      if (!elsewhere || elsewhere->is_stdout() || !elsewhere->close()) return 15;
      return 0;
    });
    EXPECT_EQ(status, 0) << named;
    EXPECT_EQ(slurp(file), "before\nbytes\n") << named;
    EXPECT_EQ(names_in(s.path()), (std::vector<std::string>{"other", "stdout"})) << named;
  }
}

// Links met inside a link's text are judged as those of the path itself;
// the kernel's own links (a descriptor's /dev/fd name, /dev/null) keep
// working, and a loop of links ends in ELOOP.
TEST(Sys, OutputLinksAreJudgedWhereverThePathLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting other users' links needs root";
  mvtest::Scratch s;
  const fs::path pub = s / "pub";
  fs::create_directory(pub);
  ASSERT_EQ(::chmod(pub.c_str(), 01777), 0);
  fs::create_directory(s / "victim");
  fs::create_symlink(s / "victim", pub / "sub");
  ASSERT_EQ(::lchown((pub / "sub").c_str(), 65534, 65534), 0);
  // The caller's own link, outside the shared folder, whose text passes
  // through the planted one.
  fs::create_symlink("pub/sub/out", s / "mine");
  const auto through = sys::write_output(s / "mine", "new");
  ASSERT_FALSE(through);
  EXPECT_TRUE(sys::output_refused(through.error()));
  EXPECT_EQ(through.error().text().find(sys::show(pub / "sub") + ": a symbolic link of uid 65534"), 0u)
      << through.error().text();
  EXPECT_FALSE(fs::exists(s / "victim" / "out"));
  auto dir = sys::open_output_dir(pub / "sub" / "new", sys::Parents::Make);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(sys::output_refused(dir.error()));
  EXPECT_FALSE(fs::exists(s / "victim" / "new"));

  // Folders made on the way, and the caller's own links still followed.
  fs::create_symlink(s / "victim", pub / "own");
  dir = sys::open_output_dir(pub / "own" / "a" / "b", sys::Parents::Make);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(fs::is_directory(s / "victim" / "a" / "b"));
  EXPECT_EQ(::mkdirat(dir->get(), "c", 0777), 0);
  EXPECT_TRUE(fs::is_directory(s / "victim" / "a" / "b" / "c"));
  EXPECT_EQ(sys::open_output_dir(pub / "missing", sys::Parents::Existing).error().os_code, ENOENT);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const sys::Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  ASSERT_TRUE(sys::write_output(fmt::format("/dev/fd/{}", write_end.get()), "piped"));
  char got[8] = {};
  EXPECT_EQ(std::string(got, static_cast<std::size_t>(::read(read_end.get(), got, sizeof got))), "piped");
  EXPECT_TRUE(sys::write_output("/dev/null", "gone"));

  fs::create_symlink("loop-b", s / "loop-a");
  fs::create_symlink("loop-a", s / "loop-b");
  EXPECT_EQ(sys::write_output(s / "loop-a", "x").error().os_code, ELOOP);
  EXPECT_EQ(sys::write_output(s / "victim", "x").error().os_code, EISDIR);
  EXPECT_EQ(sys::write_output(s / "victim" / "", "x").error().os_code, EISDIR);
}

TEST(Sys, ReadToEndStopsAtItsLimit) {
  mvtest::Scratch s;
  const std::string text(200'000, 'x');  // several read steps
  put_file(s / "f", text);
  struct Row {
    std::size_t limit;
    std::size_t got;
  };
  for (const Row& r : {Row{0, 0}, Row{4, 4}, Row{70'000, 70'000}, Row{200'000, 200'000}, Row{200'001, 200'000},
                       Row{SIZE_MAX, 200'000}}) {
    sys::Fd fd = sys::open(s / "f", O_RDONLY);
    std::string out = "kept";
    ASSERT_TRUE(sys::read_to_end(fd.get(), out, r.limit)) << r.limit;
    EXPECT_EQ(out, "kept" + text.substr(0, r.got)) << r.limit;
  }
}

TEST(Sys, RecorderSeesEverySyncInOrderFailedOnesToo) {
  mvtest::Scratch s;
  put_file(s / "f", "x");
  const sys::Fd fd = sys::open(s / "f", O_RDONLY);
  ASSERT_TRUE(fd.valid());
  sys::testing::SyncRecorder rec;
  EXPECT_EQ(sys::sync_file(fd.get(), s / "f"), 0);
  EXPECT_EQ(sys::datasync_file(fd.get(), s / "f"), 0);
  EXPECT_TRUE(sys::fsync_dir(s.path()));
  EXPECT_EQ(sys::sync_file(-1, s / "bad"), -1);
  EXPECT_TRUE(sys::syncfs_at(s.path()));
  EXPECT_EQ(sys::sync_filesystem(-1, s / "bad"), -1);
  using K = sys::testing::SyncKind;
  std::vector<std::pair<K, fs::path>> seen;
  for (const auto& e : rec.events()) seen.emplace_back(e.kind, e.path);
  EXPECT_EQ(seen, (std::vector<std::pair<K, fs::path>>{{K::File, s / "f"},
                                                       {K::File, s / "f"},
                                                       {K::Directory, s.path()},
                                                       {K::File, s / "bad"},
                                                       {K::Filesystem, s.path()},
                                                       {K::Filesystem, s / "bad"}}));
}

TEST(Sys, FsyncDirOnExt4AndTmpfs) {
  for (const char* base : {"/tmp", "/dev/shm"}) {
    mvtest::Scratch s(base);
    EXPECT_TRUE(sys::fsync_dir(s.path())) << base;
    EXPECT_TRUE(sys::syncfs_at(s.path())) << base;
    EXPECT_EQ(sys::fsync_dir(s / "missing").error(),
              (Refusal{Code::IO_FAILED, "fsync dir " + (s / "missing").string() +
                                            ": No such file or directory (os error 2)"}));
    EXPECT_EQ(sys::syncfs_at(s / "missing").error(),
              (Refusal{Code::IO_FAILED, "syncfs " + (s / "missing").string() +
                                            ": No such file or directory (os error 2)"}));
  }
}

TEST(Sys, StoreStampsNeverRepeatAcrossThreads) {
  const auto wall = static_cast<sys::Stamp>(std::time(nullptr)) * 1'000'000'000u;
  std::vector<std::vector<sys::Stamp>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& v : got)
      threads.emplace_back([&v] {
        for (int i = 0; i < 5000; ++i) v.push_back(sys::now_nanos_unique());
      });
  }
  std::set<sys::Stamp> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 20000u);
  // Wall-clock nanoseconds, not a bare counter.
  EXPECT_GT(*all.begin(), wall - 10'000'000'000u);
  EXPECT_LT(*all.rbegin(), wall + 60'000'000'000u);
}

TEST(Sys, MetadataStampsStrictlyIncrease) {
  std::vector<std::vector<sys::Stamp>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& v : got)
      threads.emplace_back([&v] {
        for (int i = 0; i < 5000; ++i) v.push_back(meta::now_nanos_unique());
      });
  }
  std::set<sys::Stamp> all;
  for (const auto& v : got) {
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end(), std::greater_equal<>{}), v.end());
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), 20000u);
  EXPECT_LT(*all.rbegin(), meta::now_nanos_unique());
}

TEST(Sys, StampArithmetic) {
  namespace md = meta::detail;
  // A clock before the epoch reads 0, and the metadata stamp then counts up.
  EXPECT_EQ(sys::detail::nanos_since_epoch(-1, 999'999'999), 0u);
  EXPECT_EQ(sys::detail::nanos_since_epoch(1, 5), 1'000'000'005u);
  const sys::Stamp big = sys::detail::nanos_since_epoch(9'000'000'000'000, 0);
  EXPECT_EQ(big / 1'000'000'000u, 9'000'000'000'000u);  // no 64-bit wrap
  sys::Stamp last = 0;
  for (sys::Stamp want : {1u, 2u, 3u}) {
    last = md::next_stamp(last, 0);
    EXPECT_EQ(last, want);
  }
  EXPECT_EQ(md::next_stamp(3, 10), 10u);
  EXPECT_EQ(md::next_stamp(10, 10), 11u);
  EXPECT_EQ(fmt::format("{}", big), "9000000000000000000000");
}

TEST(Sys, ClassifyIoTable) {
  struct Case {
    IoError error;
    Code code;
    std::string detail;
    bool counts;
  };
  const Case cases[] = {
      {IoError::os(EMFILE), Code::FD_HEADROOM,
       "open temp: no file descriptor (Too many open files (os error 24))", true},
      {IoError::os(ENFILE), Code::FD_HEADROOM,
       "open temp: no file descriptor (Too many open files in system (os error 23))", true},
      {IoError::os(ENOSPC), Code::CAPACITY_EXHAUSTED,
       "open temp: the filesystem is full (No space left on device (os error 28))", false},
      {IoError::os(EDQUOT), Code::CAPACITY_EXHAUSTED,
       "open temp: the filesystem is full (Disk quota exceeded (os error 122))", false},
      {IoError::os(EACCES), Code::PERMISSION_DENIED, "open temp: Permission denied (os error 13)",
       false},
      {IoError::os(EPERM), Code::PERMISSION_DENIED,
       "open temp: Operation not permitted (os error 1)", false},
      {IoError::os(EIO), Code::IO_FAILED, "open temp: Input/output error (os error 5)", false},
      {IoError::os(ENOENT), Code::IO_FAILED, "open temp: No such file or directory (os error 2)",
       false},
      {IoError::os(EROFS), Code::IO_FAILED, "open temp: Read-only file system (os error 30)", false},
      {IoError::permission_denied("cannot enter Store filesystem identity"),
       Code::PERMISSION_DENIED, "open temp: cannot enter Store filesystem identity", false},
      // Program-raised errors carry no errno, whatever their text says.
      {IoError::other("Too many open files (os error 24)"), Code::IO_FAILED,
       "open temp: Too many open files (os error 24)", false},
      {IoError::other("object response exceeds its declared length"), Code::IO_FAILED,
       "open temp: object response exceeds its declared length", false},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = morvelin_core::descriptors::EXHAUSTED.load();
    Refusal r = sys::classify_io("open temp", c.error).error();
    EXPECT_EQ(r, (Refusal{c.code, c.detail}));
    EXPECT_EQ(morvelin_core::descriptors::EXHAUSTED.load() - before, c.counts ? 1u : 0u) << c.detail;
  }
}

TEST(Sys, ClassifyRealFailures) {
  // A write to /dev/full fails the way a full disk does.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_LT(::write(fd, "x", 1), 0);
  IoError e = IoError::last();
  ::close(fd);
  EXPECT_EQ(sys::classify_io("write temp", e).error(),
            (Refusal{Code::CAPACITY_EXHAUSTED,
                     "write temp: the filesystem is full (No space left on device (os error 28))"}));

  // With the descriptor table full, a directory sync reports FD_HEADROOM and
  // counts the exhaustion.
  mvtest::Scratch s;
  int rc = mvtest::in_child([&]() -> int {
    std::uint64_t before = morvelin_core::descriptors::EXHAUSTED.load();
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 50;
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    auto r = sys::fsync_dir(s.path());
    if (r || r.error() != Refusal{Code::FD_HEADROOM,
                                  "fsync dir " + s.path().string() +
                                      ": no file descriptor (Too many open files (os error 24))"})
      return 51;
    if (morvelin_core::descriptors::EXHAUSTED.load() != before + 1) return 52;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// Names an unnamed file "one" in `dir`; a second unnamed file then meets
// the name taken (EEXIST) and the first file keeps it.
void link_one_then_meet_it_taken(const fs::path& dir) {
  sys::Fd one = unnamed(dir, "one");
  ASSERT_EQ(sys::link_unnamed(one.get(), dir / "one"), 0) << std::strerror(errno);
  EXPECT_EQ(slurp(dir / "one"), "one");
  sys::Fd two = unnamed(dir, "two");
  EXPECT_EQ(sys::link_unnamed(two.get(), dir / "one"), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(slurp(dir / "one"), "one");
}

// The name comes through /proc while it is there: a taken name is EEXIST and
// keeps its file, and a missing directory is ENOENT with no second route.
TEST(Sys, LinkUnnamedThroughProc) {
  mvtest::Scratch s;
  link_one_then_meet_it_taken(s.path());
  sys::Fd two = unnamed(s.path(), "two");
  EXPECT_EQ(sys::link_unnamed(two.get(), s / "missing" / "two"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Without /proc (a descriptor directory that does not exist stands in for
// it) the name comes through AT_EMPTY_PATH, which a privileged process may
// use; the same answers for a taken name.
TEST(Sys, LinkUnnamedWithoutProc) {
  if (::geteuid() != 0) GTEST_SKIP() << "linking by descriptor needs CAP_DAC_READ_SEARCH";
  mvtest::Scratch s;
  sys::testing::ProcFdDir no_proc((s / "no-proc").string());
  link_one_then_meet_it_taken(s.path());
}

}  // namespace
