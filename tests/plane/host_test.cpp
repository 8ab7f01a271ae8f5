// The pinned memory file: its size and trailer bytes, the seals that keep
// it from shrinking under a mapping, adoption in this process and by a real
// second process that receives the descriptor over a socket, refused files,
// region locks and punches racing the other process's fill, and driver
// registration over the stand-in driver.
#include "plane/host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/plane/fake.hpp"
#include "tests/plane/fd_passing.hpp"
#include "tests/plane/peer.hpp"
#include "tests/support/scratch.hpp"

extern char** environ;

namespace morvelin_plane::host {
namespace {

using mvtest::plane::Peer;

using morvelin_core::sys::Fd;
using layout::kUnit;

// A layout of regions with the given spans and nothing else: the memory
// file needs only the total, the region count and the digest.
layout::Layout layout_of(std::vector<std::uint64_t> spans, char digest = 'd') {
  layout::Layout l;
  l.digest = std::string(64, digest);
  for (std::uint64_t s : spans) {
    l.regions.push_back(layout::Region{{}, l.nbytes, s, s});
    l.nbytes += s;
  }
  return l;
}

std::string bytes_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
  return out;
}

std::uint64_t size_of(int fd) {
  struct ::stat st{};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<std::uint64_t>(st.st_size);
}

bool uniform(const std::byte* at, std::uint64_t n, std::byte value) {
  for (std::uint64_t i = 0; i < n; ++i)
    if (at[i] != value) return false;
  return true;
}

TEST(HostMem, NewFileIsSizedSealedAndCarriesItsTrailer) {
  // The three-region example: 6,291,456 bytes of data, a 92-byte trailer
  // rounded to one page.
  const auto l = layout_of({2 * kUnit, kUnit, 0}, 'e');
  auto mem = HostMem::create("w", l).value();
  const std::uint64_t D = 6291456;
  EXPECT_EQ(mem->data_len(), D);
  EXPECT_EQ(mem->len(), 6295552u);
  EXPECT_EQ(size_of(mem->fd()), 6295552u);
  EXPECT_EQ(mem->regions(), 3u);

  const std::string trailer = bytes_at(mem->fd(), D, 4096);
  EXPECT_EQ(trailer.substr(0, 8), "QORPLN01");
  EXPECT_EQ(trailer.substr(8, 8), std::string("\x03\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(trailer.substr(16, 64), std::string(64, 'e'));
  EXPECT_EQ(trailer.substr(80), std::string(4096 - 80, '\0'));  // no region filled, zeros after
  for (std::uint32_t r = 0; r < 3; ++r) EXPECT_FALSE(mem->filled(r));
  EXPECT_TRUE(uniform(mem->data(), D, std::byte{0}));

  mem->set_filled(1);
  EXPECT_EQ(bytes_at(mem->fd(), D + 80, 12), std::string("\0\0\0\0\x01\0\0\0\0\0\0\0", 12));
  EXPECT_TRUE(mem->filled(1));
  EXPECT_FALSE(mem->filled(2));

  // A memfd of that name, closed on exec, that can neither shrink nor grow
  // nor take further seals.
  const auto link = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", mem->fd())).string();
  EXPECT_EQ(link.rfind("/memfd:qor-plane:w", 0), 0u) << link;
  EXPECT_EQ(::fcntl(mem->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(mem->fd(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  EXPECT_NE(::ftruncate(mem->fd(), static_cast<off_t>(D)), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(::ftruncate(mem->fd(), static_cast<off_t>(mem->len() + 4096)), 0);
  EXPECT_NE(::fcntl(mem->fd(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
  EXPECT_EQ(size_of(mem->fd()), 6295552u);

  // An empty layout still has its trailer page.
  auto empty = HostMem::create("empty", layout_of({})).value();
  EXPECT_EQ(empty->len(), 4096u);
  EXPECT_EQ(bytes_at(empty->fd(), 0, 8), "QORPLN01");
}

TEST(HostMem, NamesThatMakeNoFile) {
  const auto l = layout_of({kUnit});
  auto nul = HostMem::create(std::string_view("a\0b", 3), l);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().display(), "invalid: weight set name contains NUL");
  auto long_name = HostMem::create(std::string(300, 'n'), l);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().display(), "io: memfd_create: Invalid argument (os error 22)");
}

// A memory file made by hand, as another program might hand one over.
Fd memfd(unsigned flags, std::uint64_t size, int seals = 0) {
  Fd fd(::memfd_create("other", MFD_CLOEXEC | flags));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
  if (seals) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(HostMem, AdoptionTakesOnlyASealedFileOfThisLayout) {
  mvtest::Scratch scratch;
  const auto l = layout_of({kUnit, kUnit});
  const std::uint64_t wanted = 2 * kUnit + 4096;
  auto made = HostMem::create("made", l).value();
  struct Case {
    const char* what;
    Fd fd;
    layout::Layout layout;
    std::string refusal;  // empty: adopted
  };
  std::vector<Case> cases;
  cases.push_back({"the same file and layout", Fd(::dup(made->fd())), l, ""});
  cases.push_back({"an empty sealable memfd is set up like a new one", memfd(MFD_ALLOW_SEALING, 0), l, ""});
  cases.push_back({"the right size but no trailer", memfd(MFD_ALLOW_SEALING, wanted), l,
                   "invalid: host fd holds a different weight-set layout"});
  cases.push_back({"another digest", Fd(::dup(made->fd())), layout_of({kUnit, kUnit}, 'f'),
                   "invalid: host fd holds a different weight-set layout"});
  // One region of two units: the same file size, another region count.
  cases.push_back({"another region count", Fd(::dup(made->fd())), layout_of({2 * kUnit}),
                   "invalid: host fd holds a different weight-set layout"});
  cases.push_back({"another size", Fd(::dup(made->fd())), layout_of({kUnit}),
                   fmt::format("invalid: host fd is {} bytes, this layout needs {}", wanted, kUnit + 4096)});
  cases.push_back({"a layout that does not end on a page", Fd(::dup(made->fd())), layout_of({kUnit, kUnit + 4}),
                   "invalid: a layout of 4194308 bytes does not end on a 4096-byte page"});
  cases.push_back({"a memfd made without sealing", memfd(0, wanted), l, "invalid: host fd is not a sealable memory file"});
  cases.push_back({"a memfd sealed against seals only", memfd(MFD_ALLOW_SEALING, 0, F_SEAL_SEAL), l,
                   "invalid: host fd is not a sealable memory file"});
  cases.push_back({"a memfd that may still grow and no longer be sealed",
                   memfd(MFD_ALLOW_SEALING, wanted, F_SEAL_SHRINK | F_SEAL_SEAL), l,
                   "invalid: host fd is not sealed against shrinking and growing and no longer can be"});
  cases.push_back({"a regular file", Fd(::open((scratch / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)), l,
                   "invalid: host fd is not a sealable memory file"});
  Fd foreign = memfd(MFD_ALLOW_SEALING, 0);
  const bool chowned = ::fchown(foreign.get(), 4321, 4321) == 0;  // needs root
  if (chowned)
    cases.push_back({"a memfd of another user", std::move(foreign), l,
                     fmt::format("invalid: host fd belongs to uid 4321, this process runs as {}", ::geteuid())});

  for (Case& c : cases) {
    const std::uint64_t before = size_of(c.fd.get());
    auto adopted = HostMem::adopt(c.fd.get(), c.layout);
    if (c.refusal.empty()) {
      ASSERT_TRUE(adopted) << c.what << ": " << adopted.error().display();
      EXPECT_EQ(size_of(c.fd.get()), wanted) << c.what;
      EXPECT_EQ(bytes_at(c.fd.get(), 2 * kUnit, 8), "QORPLN01") << c.what;
      EXPECT_EQ(::fcntl(c.fd.get(), F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) << c.what;
      // The handle has a description of its own; the caller's stays open.
      EXPECT_NE((*adopted)->fd(), c.fd.get()) << c.what;
    } else {
      ASSERT_FALSE(adopted) << c.what;
      EXPECT_EQ(adopted.error().display(), c.refusal) << c.what;
      EXPECT_EQ(size_of(c.fd.get()), before) << c.what << ": a refused file is left as it came";
    }
    EXPECT_GE(::fcntl(c.fd.get(), F_GETFD), 0) << c.what;
  }
  EXPECT_TRUE(chowned || ::geteuid() != 0);
}

TEST(HostMem, AdoptingAnUnsealedMemfdSealsItAgainstShrinking) {
  const auto l = layout_of({kUnit});
  Fd fd = memfd(MFD_ALLOW_SEALING, 0);
  auto mem = HostMem::adopt(fd.get(), l).value();
  std::memset(mem->data(), 0x5a, kUnit);
  // The caller's own descriptor may not shrink the file either: the seal is
  // the file's, whatever the description.
  EXPECT_NE(::ftruncate(fd.get(), 4096), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_TRUE(uniform(mem->data(), kUnit, std::byte{0x5a}));  // every page still mapped
}

TEST(HostMem, RegionLocksAndPunchesWithinOneProcess) {
  const auto l = layout_of({kUnit, kUnit});
  auto a = HostMem::create("locks", l).value();
  auto b = HostMem::adopt(a->fd(), l).value();
  std::memset(a->data(), 1, 2 * kUnit);
  a->set_filled(0);
  a->set_filled(1);
  // b fills region 0: a cannot punch it, but region 1 is another lock.
  ASSERT_TRUE(b->lock(0, Lock::shared, true).value());
  EXPECT_FALSE(a->punch(0, 0, kUnit).value());
  EXPECT_TRUE(a->filled(0));
  EXPECT_TRUE(uniform(a->data(), kUnit, std::byte{1}));
  EXPECT_TRUE(a->punch(1, kUnit, kUnit).value());
  EXPECT_FALSE(b->filled(1));
  EXPECT_TRUE(uniform(b->data() + kUnit, kUnit, std::byte{0}));
  // Shared locks of two descriptions go together; an exclusive one does not.
  EXPECT_TRUE(a->lock(0, Lock::shared, false).value());
  EXPECT_TRUE(a->lock(0, Lock::unlock, false).value());
  EXPECT_FALSE(a->lock(0, Lock::exclusive, false).value());
  ASSERT_TRUE(b->lock(0, Lock::unlock, false).value());
  EXPECT_TRUE(a->punch(0, 0, kUnit).value());
  EXPECT_FALSE(a->filled(0));
  EXPECT_TRUE(uniform(b->data(), kUnit, std::byte{0}));
  auto outside = a->lock(2, Lock::shared, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "invalid: region 2 is outside a layout of 2 regions");
  // The trailer is never punched: the magic and the slots stay.
  a->set_filled(1);
  auto trailer = a->punch(1, kUnit, kUnit + 4096);
  ASSERT_FALSE(trailer);
  EXPECT_EQ(trailer.error().display(), fmt::format("invalid: host range {}+{} lies outside the {}-byte data area", kUnit,
                                                   kUnit + 4096, 2 * kUnit));
  EXPECT_TRUE(a->filled(1));
  EXPECT_EQ(bytes_at(a->fd(), 2 * kUnit, 8), "QORPLN01");
}

std::string adopt_command(const layout::Layout& l) {
  std::string out = "adopt " + l.digest;
  for (const auto& r : l.regions) out += fmt::format(" {}", r.span);
  return out;
}

TEST(HostMem, AnotherProcessAdoptsTheFileItReceivesAndCannotShrinkIt) {
  const auto l = layout_of({kUnit, 2 * kUnit});
  auto mem = HostMem::create("shared", l).value();
  std::memset(mem->data() + kUnit, 0x11, 2 * kUnit);
  mem->set_filled(1);

  Peer peer;
  peer.give(mem->fd());
  EXPECT_EQ(peer.ask(adopt_command(l)), "ok");
  // What this process filled is filled there, and the other way round.
  EXPECT_EQ(peer.ask("read 1"), "1 17 1");
  EXPECT_EQ(peer.ask("read 0"), "0 0 1");
  EXPECT_EQ(peer.ask("fill 1 99"), "adopted");
  EXPECT_EQ(peer.ask("fill 0 34"), "locked");
  EXPECT_EQ(peer.ask("go"), "filled");
  EXPECT_TRUE(mem->filled(0));
  EXPECT_TRUE(uniform(mem->data(), kUnit, std::byte{34}));
  EXPECT_TRUE(uniform(mem->data() + kUnit, 2 * kUnit, std::byte{0x11}));

  // The other process cannot take the pages from under this one's mapping.
  EXPECT_EQ(peer.ask("shrink"), "refused: Operation not permitted (os error 1)");
  EXPECT_EQ(size_of(mem->fd()), mem->len());
  EXPECT_TRUE(uniform(mem->data() + kUnit, 2 * kUnit, std::byte{0x11}));

  // A layout that differs is refused there too.
  Peer other;
  other.give(mem->fd());
  EXPECT_EQ(other.ask(adopt_command(layout_of({kUnit, 2 * kUnit}, 'x'))),
            "invalid: host fd holds a different weight-set layout");
}

TEST(HostMem, APunchLeavesAloneARegionAnotherProcessIsFilling) {
  const auto l = layout_of({kUnit, kUnit});
  auto mem = HostMem::create("race", l).value();
  std::memset(mem->data() + kUnit, 0x22, kUnit);
  mem->set_filled(1);
  Peer peer;
  peer.give(mem->fd());
  ASSERT_EQ(peer.ask(adopt_command(l)), "ok");

  // The peer is filling region 0: the punch reports it busy and changes
  // nothing; region 1's lock is another one and its punch goes through.
  ASSERT_EQ(peer.ask("fill 0 51"), "locked");
  EXPECT_FALSE(mem->punch(0, 0, kUnit).value());
  EXPECT_TRUE(mem->punch(1, kUnit, kUnit).value());
  EXPECT_FALSE(mem->filled(1));
  EXPECT_TRUE(uniform(mem->data() + kUnit, kUnit, std::byte{0}));
  ASSERT_EQ(peer.ask("go"), "filled");
  EXPECT_EQ(peer.ask("read 1"), "0 0 1");
  EXPECT_TRUE(mem->filled(0));
  EXPECT_TRUE(uniform(mem->data(), kUnit, std::byte{51}));

  // Once the fill is done the punch takes the region out, for both.
  EXPECT_TRUE(mem->punch(0, 0, kUnit).value());
  EXPECT_FALSE(mem->filled(0));
  EXPECT_EQ(peer.ask("read 0"), "0 0 1");
  // And a punch from there of a region this process holds is refused.
  ASSERT_TRUE(mem->lock(1, Lock::shared, true).value());
  EXPECT_EQ(peer.ask("punch 1"), "false");
  ASSERT_TRUE(mem->lock(1, Lock::unlock, false).value());
  EXPECT_EQ(peer.ask("punch 1"), "true");

  // A filler that dies holding the lock does not block punches: the kernel
  // drops its description's locks.
  ASSERT_EQ(peer.ask("fill 0 7"), "locked");
  EXPECT_FALSE(mem->punch(0, 0, kUnit).value());
  peer.kill();
  EXPECT_TRUE(mem->punch(0, 0, kUnit).value());
  EXPECT_FALSE(mem->filled(0));
}

// A fill waits for a punch in another process, but never for one that was
// stopped half way, and never past the lock wait bound.
TEST(HostMem, AFillNeverWaitsForAStoppedPunchOrPastTheBound) {
  const auto l = layout_of({kUnit, kUnit});
  auto mem = HostMem::create("stopped", l).value();
  Peer peer;
  peer.give(mem->fd());
  ASSERT_EQ(peer.ask(adopt_command(l)), "ok");
  ASSERT_EQ(peer.ask("hold 0"), "held");
  ::setenv("MORVELIN_LOCK_WAIT", "1", 1);
  const std::string who = fmt::format("pid {} (plane_host_peer) of uid {}", peer.pid(), ::geteuid());

  peer.stop();
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = mem->lock(0, Lock::shared, true);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(),
            fmt::format("source: STORE_BUSY: OFD lock region 0: the host memory is held by {}, stopped", who));

  peer.resume();
  t0 = std::chrono::steady_clock::now();
  auto slow = mem->lock(0, Lock::shared, true);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::unsetenv("MORVELIN_LOCK_WAIT");
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(),
            fmt::format("source: STORE_BUSY: OFD lock region 0: the host memory is held by {}; gave up after 1 s", who));

  // Once released, the fill takes the lock; the other region was never held.
  EXPECT_TRUE(mem->lock(1, Lock::shared, true).value());
  ASSERT_EQ(peer.ask("release 0"), "released");
  EXPECT_TRUE(mem->lock(0, Lock::shared, true).value());
}

TEST(HostMem, DriverRegistrationsAreUndoneWithTheirContext) {
  mvtest::fake_cuda::Scope fake;
  const auto l = layout_of({kUnit, kUnit});
  auto ctx = cuda::primary_context(0).value().second;
  auto mem = HostMem::create("registered", l).value();
  ASSERT_EQ(fake.driver().ctx_set_current(nullptr), 0);
  const long long known = fake.count("registered");
  {
    auto guard = cuda::CtxGuard::enter(ctx).value();
    ASSERT_TRUE(mem->register_range(0, kUnit));
    EXPECT_EQ(fake.count("registered"), known + 1);
    // A range the driver already knows succeeds and is not recorded twice.
    ASSERT_TRUE(mem->register_range(0, kUnit));
    EXPECT_EQ(fake.count("registered"), known + 1);
    ASSERT_TRUE(mem->register_range(kUnit, kUnit));
    ASSERT_TRUE(mem->unregister(kUnit));
    EXPECT_EQ(fake.count("registered"), known + 1);
  }
  fake.fail("cuMemHostRegister_v2", 1, 2);
  auto refused = mem->register_range(kUnit, kUnit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "cuda driver: cuMemHostRegister failed with CUDA_ERROR_OUT_OF_MEMORY (2)");
  auto outside = mem->register_range(kUnit, kUnit + 4097);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(),
            fmt::format("invalid: host range {}+{} lies outside the {}-byte file", kUnit, kUnit + 4097, 2 * kUnit + 4096));
  {
    auto guard = cuda::CtxGuard::enter(ctx).value();
    auto twice = mem->unregister(kUnit);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(),
              "cuda driver: cuMemHostUnregister failed with CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED (713)");
  }
  // The driver registers host memory for the current context: with none
  // current it refuses.
  auto without = mem->register_range(kUnit, kUnit);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().display(), "cuda driver: cuMemHostRegister failed with CUDA_ERROR_INVALID_CONTEXT (201)");

  // Dropping the handle unregisters its range in the context it was
  // registered in and leaves this thread's context as it was.
  const auto sets = fake.calls("cuCtxSetCurrent");
  mem.reset();
  EXPECT_EQ(fake.count("registered"), known);
  EXPECT_EQ(fake.calls("cuCtxSetCurrent") - sets, 2u);
  api::Context now = nullptr;
  ASSERT_EQ(fake.driver().ctx_get_current(&now), 0);
  EXPECT_EQ(now, nullptr);

  // A range another holder registered stays registered after the drop.
  auto other = HostMem::create("other", l).value();
  void* base = other->data();
  {
    auto guard = cuda::CtxGuard::enter(ctx).value();
    ASSERT_EQ(fake.driver().mem_host_register(base, kUnit, api::kHostPortable), 0);
    ASSERT_TRUE(other->register_range(0, kUnit));
  }
  other.reset();
  EXPECT_EQ(fake.count("registered"), known + 1);
  auto guard = cuda::CtxGuard::enter(ctx).value();
  EXPECT_EQ(fake.driver().mem_host_unregister(base), 0);
}

}  // namespace
}  // namespace morvelin_plane::host
