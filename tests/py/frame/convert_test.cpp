/*
 * Checks how Python values become C++ arguments, how C++ text goes back as str, and how functions
 * and constants are put into a module. Most tests evaluate a short Python expression, pass the
 * object to one converter along with an argument name, and compare the value or the exception that
 * results. Refusals run inside raised, which hands back the exception's type name and text, so the
 * wording of messages is held fixed as well as the class. The last test builds modules of its own
 * and looks at them through Python's inspect.
 */
#include "py/frame/convert.hpp"

#include <cstdint>
#include <functional>
#include <limits>

#include "py/frame/module.hpp"
#include "tests/py/embed.hpp"

namespace quill::convert {
namespace {

using quilltest::eval;
using quilltest::raised;
using Convert = quilltest::Py;

// Subclasses of str pass, but nothing is decoded or stringified on the caller's behalf: bytes,
// None and 3 are all refused with the type's name in the message.
TEST_F(Convert, TextOnlyFromStr) {
  // The doubled backslash leaves the escape for Python to read, so the str holds U+00E9 and comes
  // back as its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(text(eval("'caf\\u00e9'"), "name"), "caf\xc3\xa9");
  EXPECT_EQ(text(eval("type('S', (str,), {})('sub')"), "name"), "sub");
  struct Case { const char* expr; std::string message; };
  for (const Case& c : {Case{"b'x'", "argument 'name': expected str, got bytes"},
                        Case{"None", "argument 'name': expected str, got NoneType"},
                        Case{"3", "argument 'name': expected str, got int"}}) {
    auto r = raised([&] { text(eval(c.expr), "name"); });
    EXPECT_EQ(r.type, "TypeError") << c.expr;
    EXPECT_EQ(r.text, c.message);
  }
  // A lone surrogate is a valid str but has no UTF-8 form, so the encoder's own exception comes
  // through instead of the TypeError for a wrong type.
  EXPECT_EQ(raised([] { text(eval("'\\ud800'"), "name"); }).type, "UnicodeEncodeError");
  // Only the optional form maps None to an empty value; plain text refuses it above.
  EXPECT_EQ(optional_text(eval("None"), "name"), std::nullopt);
  EXPECT_EQ(optional_text(eval("'x'"), "name"), "x");
}

// A path may be a str or an object whose __fspath__ returns a str. The result is a byte string in
// the file system's encoding, so it need not be valid UTF-8.
TEST_F(Convert, PathFromStrOrTextPathLike) {
  EXPECT_EQ(path(eval("'/srv/models'"), "root"), "/srv/models");
  EXPECT_EQ(path(eval("pathlib.PurePosixPath('/a/b')"), "root"), "/a/b");
  // No base class is asked for; having the __fspath__ method is enough.
  EXPECT_EQ(path(eval("type('P', (), {'__fspath__': lambda self: 'rel/x'})()"), "root"), "rel/x");
  // A file name that is not UTF-8 reaches Python as a surrogate escape and
  // must come back as the same byte.
  EXPECT_EQ(path(eval("'/tmp/\\udcff'"), "root"), "/tmp/\xff");
  EXPECT_EQ(optional_path(eval("None"), "root"), std::nullopt);

  // Bytes are refused both directly and as the result of __fspath__, although Python's own
  // os.fspath accepts them in both places.
  for (const char* expr : {"b'/tmp'", "3", "type('B', (), {'__fspath__': lambda self: b'/x'})()"}) {
    auto r = raised([&] { path(eval(expr), "root"); });
    EXPECT_EQ(r.type, "TypeError") << expr;
    EXPECT_TRUE(r.text.starts_with("argument 'root': expected str or os.PathLike")) << r.text;
  }
  // A C call would stop at the null and open /tmp/a instead, so the path is refused before it is
  // used.
  auto nul = raised([] { path(eval("'/tmp/a\\x00b'"), "root"); });
  EXPECT_EQ(nul.type, "ValueError");
  EXPECT_EQ(nul.text, "argument 'root': embedded null byte in a path");
  // An __fspath__ that raises passes its own exception on.
  EXPECT_EQ(raised([] {
              path(eval("type('E', (), {'__fspath__': lambda self: 1 / 0})()"), "root");
            }).type,
            "ZeroDivisionError");
}

// The view borrows the bytes object's own buffer, so the caller has to keep that object alive for
// as long as the view is read.
TEST_F(Convert, BytesInPlaceOnlyFromBytes) {
  py::object data = eval("b'ab\\x00c'");
  std::string_view view = bytes_in_place(data, "data");
  // The length is given because the literal holds a null; without it the expected value would end
  // after "ab".
  EXPECT_EQ(view, std::string_view("ab\0c", 4));
  EXPECT_EQ(view.data(), PyBytes_AS_STRING(data.ptr()));  // read in place, not copied
  EXPECT_EQ(bytes_in_place(eval("type('B', (bytes,), {})(b'z')"), "data"), "z");
  // A bytearray can change or be resized while a view points into it. Callers that need to accept
  // one use byte_copy, which returns its own vector.
  for (const char* expr : {"bytearray(b'x')", "memoryview(b'x')", "'x'", "[1]"}) {
    auto r = raised([&] { bytes_in_place(eval(expr), "data"); });
    EXPECT_EQ(r.type, "TypeError") << expr;
    EXPECT_TRUE(r.text.starts_with("argument 'data': expected bytes, got ")) << r.text;
  }
}

// Two kinds of failure are kept apart: a wrong container or item type is a TypeError, and an int
// outside 0 to 255 is an OverflowError.
TEST_F(Convert, ByteCopyFromBytesLikeOrIntSequences) {
  using V = std::vector<std::uint8_t>;
  EXPECT_EQ(byte_copy(eval("b'\\x01\\xff'"), "data"), (V{1, 255}));
  EXPECT_EQ(byte_copy(eval("bytearray(b'\\x02')"), "data"), (V{2}));
  // bool is a subclass of int in Python, so True is taken as the byte 1.
  EXPECT_EQ(byte_copy(eval("[0, 255, True]"), "data"), (V{0, 255, 1}));
  EXPECT_EQ(byte_copy(eval("(7,)"), "data"), (V{7}));
  EXPECT_EQ(byte_copy(eval("memoryview(b'mv')"), "data"), (V{'m', 'v'}));
  EXPECT_EQ(byte_copy(eval("[]"), "data"), V{});

  struct Case { const char* expr; const char* type; std::string message; };
  // Item numbers count from zero, so [0, 256] blames item 1. Even 2**70, which fits no 64-bit
  // type, gets the same range message as 256.
  for (const Case& c : {
           // A str is itself a Python sequence, so it has to be turned away as a whole before its
           // items are looked at.
           Case{"'abc'", "TypeError", "argument 'data': expected bytes, bytearray or a sequence of ints 0 to 255, got str"},
           Case{"3", "TypeError", "argument 'data': expected bytes, bytearray or a sequence of ints 0 to 255, got int"},
           Case{"[1, 'a']", "TypeError", "argument 'data': item 1 is str, not an int 0 to 255"},
           Case{"[1.0]", "TypeError", "argument 'data': item 0 is float, not an int 0 to 255"},
           Case{"[0, 256]", "OverflowError", "argument 'data': item 1 is outside 0 to 255"},
           Case{"[-1]", "OverflowError", "argument 'data': item 0 is outside 0 to 255"},
           Case{"[2**70]", "OverflowError", "argument 'data': item 0 is outside 0 to 255"},
       }) {
    auto r = raised([&] { byte_copy(eval(c.expr), "data"); });
    EXPECT_EQ(r.type, c.type) << c.expr;
    EXPECT_EQ(r.text, c.message) << c.expr;
  }
}

// Truthiness plays no part here. 1 and 0 are refused although they compare equal to True and
// False, and so are None and an empty list.
TEST_F(Convert, BoolOnlyFromBool) {
  EXPECT_TRUE(boolean(eval("True"), "pin"));
  EXPECT_FALSE(boolean(eval("False"), "pin"));
  EXPECT_TRUE(integer<bool>(eval("True"), "pin"));
  for (const char* expr : {"1", "0", "None", "'True'", "[]"}) {
    auto r = raised([&] { boolean(eval(expr), "pin"); });
    EXPECT_EQ(r.type, "TypeError") << expr;
    EXPECT_TRUE(r.text.starts_with("argument 'pin': expected bool, got ")) << r.text;
  }
}

// Each width is tried at its limits and one step beyond. The default mode names the argument, the
// value and the limit that was crossed, while Overflow::interpreter lets Python's own message
// through.
TEST_F(Convert, IntegersRangeChecked) {
  EXPECT_EQ(integer<std::uint64_t>(eval("2**64 - 1"), "n"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(integer<std::uint64_t>(eval("0"), "n"), 0u);
  EXPECT_EQ(integer<std::int64_t>(eval("-2**63"), "n"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(integer<std::int32_t>(eval("-2**31"), "n"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(integer<std::uint8_t>(eval("255"), "n"), 255);
  EXPECT_EQ(integer<std::int32_t>(eval("True"), "n"), 1);
  EXPECT_EQ(integer<std::int32_t>(eval("False"), "n"), 0);
  // An object that is no int still converts through __index__. A float has no such method, which
  // is why 1.0 is refused below even though it is a whole number.
  EXPECT_EQ(integer<std::uint32_t>(eval("type('I', (), {'__index__': lambda self: 9})()"), "n"), 9u);

  // Each lambda fixes one width and one overflow mode, and std::function gives them a common type
  // so that a single table can drive them all.
  struct Case { const char* expr; std::function<void(py::handle)> convert; const char* type; std::string message; };
  auto u64 = [](py::handle o) { integer<std::uint64_t>(o, "n"); };
  auto i64 = [](py::handle o) { integer<std::int64_t>(o, "n"); };
  auto i32 = [](py::handle o) { integer<std::int32_t>(o, "n"); };
  auto u8 = [](py::handle o) { integer<std::uint8_t>(o, "n"); };
  auto plane_u64 = [](py::handle o) { integer<std::uint64_t, Overflow::interpreter>(o, "n"); };
  auto plane_i64 = [](py::handle o) { integer<std::int64_t, Overflow::interpreter>(o, "n"); };
  // A negative value gets the interpreter's text even at eight bits, as the row with -1 shows.
  auto plane_u8 = [](py::handle o) { integer<std::uint8_t, Overflow::interpreter>(o, "n"); };
  // The messages print the exact value even when it does not fit the target: 2**64 appears in full
  // beside the 64-bit maximum, which is one less.
  for (const Case& c : {
           Case{"2**64", u64, "OverflowError",
                "argument 'n': 18446744073709551616 is greater than the maximum 18446744073709551615"},
           Case{"-1", u64, "OverflowError", "argument 'n': -1 is less than the minimum 0"},
           Case{"2**63", i64, "OverflowError",
                "argument 'n': 9223372036854775808 is greater than the maximum 9223372036854775807"},
           Case{"-2**63 - 1", i64, "OverflowError",
                "argument 'n': -9223372036854775809 is less than the minimum -9223372036854775808"},
           // The plane's calls keep the interpreter's own OverflowError of a
           // 64-bit conversion.
           Case{"2**64", plane_u64, "OverflowError", "int too big to convert"},
           Case{"-1", plane_u64, "OverflowError", "can't convert negative int to unsigned"},
           Case{"2**63", plane_i64, "OverflowError", "int too big to convert"},
           Case{"-1", plane_u8, "OverflowError", "can't convert negative int to unsigned"},
           Case{"2**31", i32, "OverflowError", "argument 'n': 2147483648 is greater than the maximum 2147483647"},
           Case{"-2**31 - 1", i32, "OverflowError", "argument 'n': -2147483649 is less than the minimum -2147483648"},
           Case{"256", u8, "OverflowError", "argument 'n': 256 is greater than the maximum 255"},
           Case{"-1", u8, "OverflowError", "argument 'n': -1 is less than the minimum 0"},
           Case{"1.0", u64, "TypeError", "argument 'n': expected int, got float"},
           Case{"'1'", i32, "TypeError", "argument 'n': expected int, got str"},
           Case{"None", u8, "TypeError", "argument 'n': expected int, got NoneType"},
       }) {
    auto r = raised([&] { c.convert(eval(c.expr)); });
    EXPECT_EQ(r.type, c.type) << c.expr;
    EXPECT_EQ(r.text, c.message) << c.expr;
  }
}

TEST_F(Convert, SequencesAndRows) {
  EXPECT_EQ(sequence(eval("[1, 2]"), "xs").size(), 2u);
  EXPECT_EQ(sequence(eval("(1,)"), "xs").size(), 1u);
  // A range is neither list nor tuple, yet it has a length and items by position, and that is
  // enough.
  EXPECT_EQ(sequence(eval("range(3)"), "xs").size(), 3u);
  // A str would otherwise pass as a sequence of one-character strings, and a dict has a length but
  // looks items up by key.
  for (const char* expr : {"'ab'", "{'a': 1}", "3", "None"}) {
    auto r = raised([&] { sequence(eval(expr), "xs"); });
    EXPECT_EQ(r.type, "TypeError") << expr;
    EXPECT_TRUE(r.text.starts_with("argument 'xs': expected a sequence (not a str), got ")) << r.text;
  }
  // The last argument is the exact width of each row. Rows must be real tuples, so the list ['b',
  // 2] is refused although it has two items.
  auto got = rows(eval("[('a', 1), ('b', 2)]"), "members", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1][0].cast<std::string>(), "b");
  struct Case { const char* expr; std::string message; };
  for (const Case& c : {Case{"[('a', 1, 2)]", "argument 'members': item 0 must be a tuple of 2, got a tuple of 3"},
                        Case{"[('a', 1), ['b', 2]]", "argument 'members': item 1 must be a tuple of 2, got list"}}) {
    auto r = raised([&] { rows(eval(c.expr), "members", 2); });
    EXPECT_EQ(r.type, "TypeError") << c.expr;
    EXPECT_EQ(r.text, c.message);
  }
}

TEST_F(Convert, ResultTextNeverFailsOnStrayBytes) {
  // The stray byte becomes U+FFFD, which is EF BF BD in UTF-8. The literals are split before the b
  // because a hex escape would otherwise swallow it as another digit.
  EXPECT_EQ(to_str("a\xff" "b").cast<std::string>(), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(to_str(std::string_view("a\0b", 3)).cast<std::string>(), std::string("a\0b", 3));
}

// Functions defined through the frame carry their text signature, and every
// addition lands in __all__ in order.
TEST_F(Convert, DefinedFunctionsCarryTheirSignature) {
  // PyModule_New returns a new reference, so it is stolen here; borrowing it would leak the
  // module.
  auto m = py::reinterpret_steal<py::module_>(PyModule_New("sample"));
  // The signature is given twice: inspect shows the text, while calls follow the py::arg list. The
  // two must be changed together. The function's name is also taken from the text, up to the
  // parenthesis.
  def(m, "f(a, b=None, *, c=False)", "Does f.",
      [](py::object a, py::object b, py::object c) { return py::make_tuple(a, b, c); }, py::arg("a"),
      py::arg("b") = py::none(), py::kw_only(), py::arg("c") = false);
  def(m, "g()", "", [] { return 1; });
  add(m, "K", py::int_(3));

  py::object inspect = py::module_::import("inspect");
  EXPECT_EQ(py::str(inspect.attr("signature")(m.attr("f"))).cast<std::string>(), "(a, b=None, *, c=False)");
  EXPECT_EQ(m.attr("f").attr("__doc__").cast<std::string>(), "Does f.");
  EXPECT_EQ(m.attr("f").attr("__name__").cast<std::string>(), "f");
  // An empty description shows up as None, not as an empty string.
  EXPECT_TRUE(m.attr("g").attr("__doc__").is_none());
  EXPECT_EQ(py::str(inspect.attr("signature")(m.attr("g"))).cast<std::string>(), "()");
  EXPECT_EQ(py::repr(m.attr("__all__")).cast<std::string>(), "['f', 'g', 'K']");

  EXPECT_EQ(py::repr(m.attr("f")(1, py::arg("c") = true)).cast<std::string>(), "(1, None, True)");
  EXPECT_EQ(raised([&] { m.attr("f")(1, 2, 3); }).type, "TypeError");  // c is keyword-only
  EXPECT_EQ(raised([&] { m.attr("f")(); }).type, "TypeError");
  EXPECT_EQ(raised([&] { m.attr("g")(1); }).type, "TypeError");

  // A module whose __all__ was replaced by something else is not appended to.
  auto other = py::reinterpret_steal<py::module_>(PyModule_New("other"));
  other.attr("__all__") = py::make_tuple();
  EXPECT_EQ(raised([&] { add(other, "x", py::none()); }).type, "TypeError");
}

}  // namespace
}  // namespace quill::convert
