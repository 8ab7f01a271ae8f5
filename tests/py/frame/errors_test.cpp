/*
 * Checks how a refusal from the core turns into a Python exception, and the helpers that run core
 * code without the interpreter lock or create a value once. Each error code owns one Python class,
 * found by the code's ordinal, and all of them derive directly from one base. Results are
 * unwrapped by or_refuse, which returns the value or raises the class of the code. The Once tests
 * cover the cell used for values that several threads may ask for at the same time.
 */
#include "py/frame/errors.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "py/frame/module.hpp"
#include "tests/py/embed.hpp"

// The embedded interpreter keeps its memory at exit by design; LeakSanitizer
// would report all of it. Run directly or from ctest, this binary checks
// memory errors only.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace quill::errors {
namespace {

using quilltest::raised;
using Errors = quilltest::Py;

// Each piece between underscores keeps its first letter and has the rest lowered, so IO_FAILED
// gives IoFailed. Empty pieces vanish: A__B_ gives AB, and an empty code gives an empty name.
TEST(Camel, JoinsCapitalisedPieces) {
  struct Case { const char* code; const char* name; };
  for (const Case& c : {Case{"NONCANONICAL_ENCODING", "NoncanonicalEncoding"}, Case{"OBJECT_ABSENT", "ObjectAbsent"},
                        Case{"IO_FAILED", "IoFailed"}, Case{"FD_HEADROOM", "FdHeadroom"},
                        Case{"TLS_UNTRUSTED", "TlsUntrusted"}, Case{"GGUF_ARCH_MIXED", "GgufArchMixed"},
                        Case{"UNKNOWN_TO_LOCAL_CAPABILITY", "UnknownToLocalCapability"},
                        Case{"STALLED", "Stalled"}, Case{"A__B_", "AB"}, Case{"", ""}})
    EXPECT_EQ(camel(c.code), c.name) << c.code;
}

TEST_F(Errors, RefusalBecomesItsCodesClass) {
  err::Refusal refusal{err::Code::OBJECT_ABSENT, "Store.get: sha256:ab is not in the store"};
  py::object e = to_py(refusal);
  const Classes& all = classes();
  // The class must be the very object in the table, not just one with the same name, since except
  // clauses match by identity and inheritance.
  EXPECT_TRUE(py::type::handle_of(e).is(all[static_cast<std::size_t>(err::Code::OBJECT_ABSENT)]));
  EXPECT_TRUE(PyObject_IsInstance(e.ptr(), base().ptr()));
  EXPECT_EQ(py::str(e).cast<std::string>(), "OBJECT_ABSENT: Store.get: sha256:ab is not in the store");
  EXPECT_EQ(e.attr("code").cast<std::string>(), "OBJECT_ABSENT");
  EXPECT_EQ(e.attr("detail").cast<std::string>(), "Store.get: sha256:ab is not in the store");
  // args holds only the joined text; the code and the detail are attributes beside it.
  EXPECT_EQ(py::len(e.attr("args")), 1u);

  // A message with bytes that are not UTF-8 still makes its exception.
  py::object odd = to_py(err::Refusal{err::Code::IO_FAILED, "open \xff"});
  EXPECT_EQ(odd.attr("detail").cast<std::string>(), "open \xef\xbf\xbd");

  // An ordinal outside the closed list has no class.
  py::object stray = to_py(err::Refusal{static_cast<err::Code>(200), "x"});
  // The ordinal is checked before it is used as an index, and the fallback is a plain RuntimeError
  // that still carries the detail.
  EXPECT_TRUE(py::type::handle_of(stray).is(py::handle(PyExc_RuntimeError)));
  EXPECT_EQ(py::str(stray).cast<std::string>(), "UNKNOWN_CODE: x");
}

TEST_F(Errors, ClassesAreMadeOnceInCodeOrder) {
  const Classes& first = classes();
  // The table is returned by reference, and both calls give the same address.
  EXPECT_EQ(&first, &classes());
  EXPECT_TRUE(base().is(base()));
  for (std::size_t i = 0; i < err::kCodeCount; ++i) {
    std::string_view name = err::as_str(static_cast<err::Code>(i));
    EXPECT_EQ(first[i].attr("__name__").cast<std::string>(), camel(name));
    EXPECT_EQ(first[i].attr("code").cast<std::string>(), name);
    EXPECT_TRUE(py::object(first[i].attr("__base__")).is(base()));
  }
}

TEST_F(Errors, InstallPublishesTheFamilyInOrder) {
  auto m = py::reinterpret_steal<py::module_>(PyModule_New("fresh"));
  install(m);
  py::list all = m.attr("__all__");
  // The two extra names are Refusal at the front and CODES at the end. Refusal shifts each class
  // by one place, so index kCodeCount is the last code's class.
  ASSERT_EQ(py::len(all), err::kCodeCount + 2);
  EXPECT_EQ(all[0].cast<std::string>(), "Refusal");
  EXPECT_EQ(all[1].cast<std::string>(), "NoncanonicalEncoding");
  EXPECT_EQ(all[err::kCodeCount].cast<std::string>(), "ReleaseAbsent");
  EXPECT_EQ(all[err::kCodeCount + 1].cast<std::string>(), "CODES");
  py::dict codes = m.attr("CODES");
  // A dict is walked in insertion order, so the running count can stand for the code's ordinal.
  std::size_t i = 0;
  for (auto [key, cls] : codes) {
    EXPECT_EQ(key.cast<std::string>(), err::as_str(static_cast<err::Code>(i)));
    EXPECT_TRUE(cls.is(classes()[i]));
    ++i;
  }
  EXPECT_EQ(i, err::kCodeCount);
  EXPECT_TRUE(py::object(m.attr("Refusal")).is(base()));
}

err::Result<int> answer(bool fail) {
  if (fail) return err::refuse(err::Code::STORE_BUSY, "busy");
  return 42;
}

TEST_F(Errors, ResultsPassOrRaise) {
  EXPECT_EQ(or_refuse(answer(false)), 42);
  auto r = raised([] { or_refuse(answer(true)); });
  EXPECT_EQ(r.type, "StoreBusy");
  EXPECT_EQ(r.text, "STORE_BUSY: busy");
  EXPECT_EQ(raised([] { or_refuse(err::Result<void>(err::refuse(err::Code::IO_FAILED, "x"))); }).type, "IoFailed");
  // Success without a value has nothing to compare; the check is that no exception leaves the
  // call.
  or_refuse(err::Result<void>());
}

TEST_F(Errors, CoreCallsRunWithoutTheLock) {
  // Starting at -1 tells a callback that never ran apart from one that ran without the lock, which
  // gives 0.
  int seen = -1;
  EXPECT_EQ(call_without_gil([&] {
              seen = PyGILState_Check();
              return answer(false);
            }),
            42);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(PyGILState_Check(), 1);
  // A Python exception can only be built with the lock held, so the refusal is raised after the
  // lock has been taken back.
  EXPECT_EQ(raised([] { call_without_gil([] { return answer(true); }); }).type, "StoreBusy");
  // An exception out of the core call still gives the lock back.
  EXPECT_THROW(without_gil([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(PyGILState_Check(), 1);
}

// Threads that meet a cell being filled wait for the one value; the maker
// gives the interpreter lock up meanwhile, as the interpreter itself may.
TEST_F(Errors, OnceCellIsFilledByOneThread) {
  static Once<py::object> cell;
  std::atomic<int> makes{0};
  std::vector<PyObject*> got(4, nullptr);
  {
    // The workers need the lock to get going, so this thread must let go of it before joining them
    // or the test would hang.
    py::gil_scoped_release unlocked;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        py::gil_scoped_acquire locked;
        got[t] = cell.get([&] {
                       ++makes;
                       {
                         // The pause gives the other threads time to reach the cell while its
                         // value is still unfinished.
                         py::gil_scoped_release inner;
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                       }
                       return py::object(py::list());
                     })
                     .ptr();
      });
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(makes.load(), 1);
  for (PyObject* p : got) EXPECT_EQ(p, got[0]);
}

// A make that throws leaves the cell empty and passes its exception on. The next call fills it
// with 5, and the third never replaces that.
TEST_F(Errors, OnceCellRetriesAfterAFailedMake) {
  static Once<py::object> cell;
  EXPECT_THROW(cell.get([]() -> py::object { throw py::value_error("first"); }), py::value_error);
  EXPECT_EQ(cell.get([] { return py::object(py::int_(5)); }).cast<int>(), 5);
  EXPECT_EQ(cell.get([] { return py::object(py::int_(6)); }).cast<int>(), 5);
}

}  // namespace
}  // namespace quill::errors
