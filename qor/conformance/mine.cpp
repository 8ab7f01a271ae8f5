// `vectors mine` (see mine.hpp).
#include "qor/conformance/mine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/base/values/utf8.hpp"
#include "core/format/b64.hpp"
#include "core/format/ids.hpp"

#ifndef MV_VECTORS_DIR
#error "the build passes MV_VECTORS_DIR, the source tree's vectors directory"
#endif

namespace qor::conform {

namespace mc = morvelin_core;
using mc::err::Code;
using mc::err::Result;
using VectorCase = mc::vectors::Case;

namespace {

std::vector<std::string_view> words_of(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  for (std::size_t at = line.find_first_not_of(kSpace); at != std::string_view::npos;
       at = line.find_first_not_of(kSpace, at)) {
    const std::size_t end = std::min(line.find_first_of(kSpace, at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

Result<void> needs(const std::vector<std::string_view>& w, std::size_t count, std::size_t line,
                   std::string_view what) {
  if (w.size() >= count) return {};
  return mc::err::refusef(Code::MISSING_FIELD, "line {}: {} needs {}", line, mc::err::quote(w[0]), what);
}

// Writes `bytes` as `path` through a temporary in the same directory: the
// rename is what makes the fixture appear whole or not at all, and the
// syncs make that survive a crash as well as a failed write. The
// temporary's name leaves the fixture's name out, so any name that fits
// the directory also fits its temporary, and starts with a dot so no
// "*.json" listing ever takes it for a fixture.
// The directory is the descriptor `dir_fd` of `dir`, opened by the output
// rules; the temporary and the rename go through it.
int write_fixture(int dir_fd, const std::filesystem::path& dir, const std::filesystem::path& path,
                  std::string_view bytes) {
  const std::string tmp = fmt::format(".mine.{}-{}.tmp", ::getpid(), mc::sys::now_nanos_unique());
  auto failed = [&](int e, bool made) {
    if (made) ::unlinkat(dir_fd, tmp.c_str(), 0);
    fmt::print(stderr, "{}: {}\n", mc::sys::show(path), os_error(e));
    return 1;
  };
  mc::sys::Fd fd = mc::sys::open_at(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd.valid()) return failed(errno, false);
  if (!mc::sys::write_all(fd.get(), bytes) || mc::sys::sync_file(fd.get(), dir / tmp) != 0) return failed(errno, true);
  if (::close(fd.release()) != 0) return failed(errno, true);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, path.filename().c_str()) != 0) return failed(errno, true);
  if (mc::sys::sync_dir_fd(dir_fd, dir) != 0) {
    const mc::err::IoError e = mc::err::IoError::last();
    std::fflush(stdout);
    return bail(mc::sys::classify_io(fmt::format("fsync dir {}", mc::sys::show(dir)), e).error());
  }
  return 0;
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

std::vector<std::uint64_t> mine_shape(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(',', at), text.size());
    if (auto n = parse_u64(text.substr(at, end - at))) out.push_back(*n);
    at = end + 1;
  }
  return out;
}

Result<std::vector<VectorCase>> mine_cases(std::string_view text) {
  std::vector<VectorCase> cases;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> w = words_of(line);
    if (w.empty()) continue;
    const std::string_view key = w[0];
    if (key == "case") {
      MV_TRY(needs(w, 2, number, "a name"));
      VectorCase c;
      c.name = std::string(w[1]);
      c.logical_dtype = mc::dtype::Dtype::F32;
      cases.push_back(std::move(c));
      continue;
    }
    // Keyword lines before the first case describe nothing.
    if (cases.empty() || (key != "logical" && key != "role" && key != "expect")) continue;
    VectorCase& c = cases.back();
    if (key == "logical") {
      MV_TRY(needs(w, 2, number, "a dtype"));
      c.logical_dtype = MV_TRY(mc::dtype::Dtype::parse(w[1]));
      c.logical_shape = w.size() >= 3 ? mine_shape(w[2]) : std::vector<std::uint64_t>{};
    } else if (key == "role") {
      MV_TRY(needs(w, 4, number, "a name, a dtype and bits"));
      mc::vectors::RoleBits role;
      role.dtype = MV_TRY(mc::dtype::Dtype::parse(w[2]));
      if (w.size() >= 5) role.shape = mine_shape(w[3]);
      role.bits = MV_TRY(mc::b64::decode(w.size() >= 5 ? w[4] : w[3]));
      c.roles.emplace_back(std::string(w[1]), std::move(role));
    } else {
      MV_TRY(needs(w, 2, number, "bits"));
      c.expect_logical_bits = MV_TRY(mc::b64::decode(w[1]));
    }
  }
  return cases;
}

Result<void> fixture_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return mc::err::refusef(Code::KEY_GRAMMAR,
                            "fixture name {} must be one plain file name (not empty, \".\" or \"..\", no \"/\")",
                            mc::err::quote(name));
  return {};
}

std::filesystem::path default_vectors_dir() { return MV_VECTORS_DIR; }

int cmd_mine(const std::string& input, const std::string& name, const Flags& flags) {
  if (auto ok = fixture_name(name); !ok) return bail(ok.error());

  const auto bytes = mc::sys::read_capped(input, kMineInputCap);
  if (!bytes && bytes.error().too_large())
    return bail(bytes.error().refusal(fmt::format("read {}", input)));
  if (!bytes) {
    fmt::print(stderr, "{}: {}\n", input, bytes.error().error.text());
    return 1;
  }
  const std::string_view text = *bytes;
  if (!mc::utf8::valid(text)) {
    fmt::print(stderr, "{}: not valid UTF-8 text\n", input);
    return 1;
  }

  auto mined = mine_cases(text);
  if (!mined) return bail(mined.error());
  const std::string match = flag(flags, "match").value_or("");
  mc::vectors::EncodingVectors fixture;
  for (VectorCase& c : *mined) {
    if (c.name.find(match) == std::string::npos) continue;
    std::stable_sort(c.roles.begin(), c.roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    fixture.cases.push_back(std::move(c));
  }
  if (fixture.cases.empty()) {
    fmt::print(stderr, "no mined case matches {}\n", mc::err::quote(match));
    return 2;
  }
  // Read back before anything is written: a fixture the reader refuses
  // (two roles of one name, text outside printable ASCII) must never reach
  // the directory the build compiles in.
  const std::string doc = fixture.fixture_bytes();
  if (auto back = mc::vectors::EncodingVectors::parse_fixture(doc); !back) return bail(back.error());

  const std::filesystem::path dir = std::filesystem::path(flag(flags, "vectors").value_or(default_vectors_dir())) / "mined";
  // Made with every missing parent, and opened by the output rules, as
  // every folder a user names for writing.
  auto folder = mc::sys::open_output_dir(dir, mc::sys::Parents::Make);
  if (!folder) {
    if (mc::sys::output_refused(folder.error()))
      return bail(mc::sys::output_refusal(fmt::format("write {}", mc::sys::show(dir)), folder.error()));
    fmt::print(stderr, "{}: {}\n", mc::sys::show(dir), folder.error().text());
    return 1;
  }
  const std::filesystem::path path = dir / (name + ".json");
  if (int status = write_fixture(folder->get(), dir, path, doc); status != 0) return status;

  fmt::print("mined {} ({} B)\n", mc::sys::show(path), doc.size());
  fmt::print("  cases     {}\n", fixture.cases.size());
  fmt::print("  fixture_id {}\n", mc::ids::ObjectRef::of(doc).id());
  for (const VectorCase& c : fixture.cases) {
    std::vector<std::string> roles;
    for (const auto& r : c.roles) roles.push_back(r.first);
    fmt::print("    {:<34} logical {} {}, roles {}\n", c.name, c.logical_dtype.name(), shape_text(c.logical_shape),
               mc::err::debug_list(roles));
  }
  return 0;
}

Routes mine_routes() {
  return {{{"vectors", "mine"},
           2,
           [](Operands w, const Flags& f) { return cmd_mine(w[0], w[1], f); },
           "vectors mine <input> <name>"}};
}

}  // namespace qor::conform
