/*
 * Checks the store's Python-facing helpers: object references, dict field checks, the adapter that
 * lets the core read from a Python object, and leases. The field helpers raise refusals directly.
 * Readable works the other way round: it is called by the core, so a Python failure becomes an
 * IO_FAILED result, and the original exception is kept for raise_error to throw later. The lease
 * test moves a held lease out of its Python wrapper and shows that the wrapper is then spent.
 */
#include "py/store/store.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "core/read/lease.hpp"
#include "tests/py/embed.hpp"
#include "tests/support/scratch.hpp"

namespace quill::store {
namespace {

using quilltest::eval;
using quilltest::raised;
using StoreFrame = quilltest::Py;

const std::string kHex(64, 'a');

TEST_F(StoreFrame, ObjectRefsTakeAnyNumberOfPrefixes) {
  // The colon belongs to the prefix, so "sha256x" is left alone.
  EXPECT_EQ(strip_prefixes("sha256:sha256:x"), "x");
  EXPECT_EQ(strip_prefixes("sha256x"), "sha256x");
  for (const std::string& id : {kHex, "sha256:" + kHex, "sha256:sha256:" + kHex}) {
    const auto ref = obj_ref(id, 7);
    EXPECT_EQ(ref.sha256, kHex);
    EXPECT_EQ(ref.length, 7u);
  }
  struct Case { std::string id, shown; };
  // The message shows the text after the prefixes are stripped, so a digest one digit short
  // appears without "sha256:". An upper-case prefix is not recognised and stays, and a quote is
  // escaped.
  for (const Case& c : {Case{std::string(64, 'A'), std::string(64, 'A')}, Case{"sha256:" + kHex.substr(1), kHex.substr(1)},
                        Case{"SHA256:" + kHex, "SHA256:" + kHex}, Case{"a\"b", "a\\\"b"}}) {
    auto r = raised([&] { obj_ref(c.id, 0); });
    EXPECT_EQ(r.type, "MalformedDigest") << c.id;
    EXPECT_EQ(r.text, "MALFORMED_DIGEST: ObjectRef: \"" + c.shown + "\" is not 64 lowercase hex");
  }
}

TEST_F(StoreFrame, FieldHelpersRaiseTheirRefusals) {
  // The field name is quoted with escapes, so a line break in it cannot split the message.
  auto m = raised([] { missing("model asset", "tok\"\n"); });
  EXPECT_EQ(m.type, "MissingField");
  EXPECT_EQ(m.text, "MISSING_FIELD: model asset: missing \"tok\\\"\\n\"");

  py::object source = eval("{'object': 'x', 'length': 3}");
  EXPECT_EQ(required(source, "length").cast<int>(), 3);
  auto absent = raised([&] { required(source, "offset"); });
  EXPECT_EQ(absent.type, "MissingField");
  EXPECT_EQ(absent.text, "MISSING_FIELD: part source: missing \"offset\"");
  // An exception of the lookup itself is not a missing key.
  py::object broken = eval("type('D', (dict,), {'__getitem__': lambda self, k: 1 / 0})()");
  EXPECT_EQ(raised([&] { required(broken, "k"); }).type, "ZeroDivisionError");

  constexpr std::array<std::string_view, 2> allowed = {"object", "length"};
  only_keys(source, "part source", allowed);
  // The first unknown key in dict order is the one reported: offst, not zz.
  auto unknown = raised([&] { only_keys(eval("{'object': 1, 'offst': 2, 'zz': 3}"), "part source", allowed); });
  EXPECT_EQ(unknown.type, "UnknownField");
  EXPECT_EQ(unknown.text, "UNKNOWN_FIELD: part source: unknown field \"offst\"");
  // A key that is not a str fails as a wrong type, since it cannot be compared with the allowed
  // names.
  EXPECT_EQ(raised([&] { only_keys(eval("{1: 2}"), "part source", allowed); }).type, "TypeError");

  auto r = raised([] { released(); });
  EXPECT_EQ(r.type, "LeaseRevoked");
  EXPECT_EQ(r.text, "LEASE_REVOKED: this lease was already released — a released lease never serves bytes");
}

// The core may pull from a reader on a thread that has never run Python.
TEST_F(StoreFrame, ReadableTakesTheInterpreterLockOnAnyThread) {
  Readable bytes_io(eval("__import__('io').BytesIO(b'abcdef')"));
  // Indexing an empty list raises IndexError for any n, which gives a reader that fails inside
  // Python.
  Readable raising(eval("type('R', (), {'read': lambda self, n: [][n]})()"));
  std::array<std::byte, 4> buf{};
  err::Result<std::size_t> first, failed;
  {
    // The worker takes the lock itself, so this thread has to release it first; otherwise join
    // would wait forever.
    py::gil_scoped_release unlocked;
    std::thread([&] {
      first = bytes_io.read(buf);
      failed = raising.read(buf);
    }).join();
  }
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 4), "abcd");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, err::Code::IO_FAILED);
  EXPECT_EQ(failed.error().detail, "IndexError: list index out of range");
  ASSERT_TRUE(raising.has_error());
  // raise_error throws the stored exception once and clears it, so has_error is false afterwards.
  EXPECT_EQ(raised([&] { raising.raise_error(); }).type, "IndexError");
  EXPECT_FALSE(raising.has_error());
}

TEST_F(StoreFrame, ReadableRefusesResultsThatAreNoBytes) {
  std::array<std::byte, 4> buf{};
  Readable text(eval("type('R', (), {'read': lambda self, n: 'abc'})()"));
  auto r = text.read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail,
            "the source's read(4) returned str, not bytes — a reader is an object with .read(n) -> bytes, and a "
            "str would be a re-encoding: TypeError: argument 'read() result': expected bytes, bytearray or a "
            "sequence of ints 0 to 255, got str");
  // The failed conversion raised a TypeError, which is kept just like an exception from read
  // itself.
  EXPECT_TRUE(text.has_error());
  // The reader returns n + 1 bytes, so a request for 4 yields 5, one more than the buffer holds.
  // The whole read is refused rather than cut short.
  Readable surplus(eval("type('R', (), {'read': lambda self, n: b'x' * (n + 1)})()"));
  r = surplus.read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail,
            "the source's read(4) returned 5 bytes — more than asked for; the surplus cannot be hashed and will "
            "not be dropped in silence");
  // Nothing was raised in Python here, so there is no exception to hand back and the refusal
  // stands alone.
  EXPECT_FALSE(surplus.has_error());
  // A tuple of ints counts as bytes, as it does in byte_copy. Two items for a request of 4 is an
  // ordinary short read and reports 2.
  Readable ints(eval("type('R', (), {'read': lambda self, n: (1, 2)})()"));
  r = ints.read(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(buf[1], std::byte{2});
}

TEST_F(StoreFrame, TakingALeaseForThePlaneEndsThePythonObject) {
  mvtest::Scratch dir;
  PyStore s = PyStore::make(PyStore::Opener::Init, py::str((dir / "s").string()));
  auto acquired = core::read::acquire(s.store(), *s.meta(), "m", {});
  ASSERT_TRUE(acquired.has_value());
  PyLease lease(std::move(*acquired), s.meta());
  // Ownership moves out of the wrapper without releasing the lease, so from here only taken can
  // end it.
  core::read::ReadLease taken = lease.take_for_plane();
  EXPECT_FALSE(lease.live());
  EXPECT_EQ(raised([&] { lease.take_for_plane(); }).type, "LeaseRevoked");
  EXPECT_EQ(raised([&] { lease.release(); }).type, "LeaseRevoked");
  // The lenient form returns false on a spent lease where release raises.
  EXPECT_FALSE(lease.release_if_live());
  EXPECT_TRUE(taken.recheck().has_value());  // the plane's lease is still held
  // release is called on an rvalue because it uses the lease up; taken is not touched again.
  EXPECT_TRUE(std::move(taken).release().has_value());
}

}  // namespace
}  // namespace quill::store
