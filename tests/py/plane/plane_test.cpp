/*
 * Checks how errors of the plane become Python exceptions and what its submodule publishes. The
 * function err picks a class by the kind of error and adds a code, the text and, for budget kinds,
 * the numbers behind the failure. These classes form a family of their own under PlaneError, apart
 * from the store's refusals. The one exception is an error that wraps a store refusal, which is
 * raised as that refusal's own class.
 */
#include "py/plane/plane.hpp"

#include "py/frame/errors.hpp"
#include "tests/py/embed.hpp"

namespace quill::plane {
namespace {

using E = morvelin_plane::Error;
namespace core = morvelin_core::err;
using PlaneErrors = quilltest::Py;

bool has(py::handle obj, const char* name) { return PyObject_HasAttrString(obj.ptr(), name) == 1; }

TEST_F(PlaneErrors, EachKindRaisesItsClassWithItsCode) {
  struct Case {
    E error;
    // The class is held as a function and fetched in the loop, so building the table touches no
    // Python class.
    py::handle (*cls)();
    const char* code;
    std::string text;
  };
  // One row for each kind that has its own class, with the full text. The IO row passes errno 12,
  // and the system's wording for it is added to the message.
  const Case cases[] = {
      {E{E::Cuda{"cuMemHostRegister", 2, "CUDA_ERROR_OUT_OF_MEMORY"}}, CudaError, "CUDA",
       "cuda driver: cuMemHostRegister failed with CUDA_ERROR_OUT_OF_MEMORY (2)"},
      {E{E::CudaUnavailable{"libcuda.so.1: cannot open shared object file"}}, CudaUnavailable, "CUDA_UNAVAILABLE",
       "cuda driver unavailable: libcuda.so.1: cannot open shared object file"},
      {E{E::BudgetExceeded{"vram", 4194304, 2097152}}, BudgetExceeded, "BUDGET_EXCEEDED",
       "budget exceeded in vram: requested 4194304 bytes, 2097152 available"},
      {E{E::Shortfall{"pinned", 10, 4, {"w#1@pinned"}}}, Shortfall, "SHORTFALL",
       "shortfall in pinned: need 10 bytes, 4 free; evicting lower priorities is not enough, blocked by "
       "[\"w#1@pinned\"]"},
      {E{E::BelowFloor{"vram", 9, 8}}, BelowFloor, "BELOW_FLOOR",
       "below floor in vram: need 9 bytes, the whole budget is 8"},
      {E{E::LeaseViolation{"close", 1, 2, "weight set unet"}}, LeaseViolation, "LEASE_VIOLATION",
       "close refused: 1 live and 2 pending lease(s) cover weight set unet"},
      {E{E::Poisoned{"unmap failed"}}, Poisoned, "POISONED", "poisoned: unmap failed"},
      {E{E::Invalid{"tier \"x\""}}, Invalid, "INVALID", "invalid: tier \"x\""},
      {E::io("mmap host fd", 12), IoError, "IO", "io: mmap host fd: Cannot allocate memory (os error 12)"},
      {E{E::Closed{}}, Closed, "CLOSED", "closed"},
  };
  for (const Case& c : cases) {
    py::object e = err(c.error);
    EXPECT_TRUE(py::type::handle_of(e).is(c.cls())) << c.code;
    EXPECT_TRUE(PyObject_IsInstance(e.ptr(), PlaneError().ptr()));
    // A handler for the store's Refusal must not catch a plane error by accident, so the two bases
    // stay unrelated.
    EXPECT_FALSE(PyObject_IsInstance(e.ptr(), errors::base().ptr()));
    EXPECT_EQ(e.attr("code").cast<std::string>(), c.code);
    EXPECT_EQ(py::str(e).cast<std::string>(), c.text);
    EXPECT_EQ(py::len(e.attr("args")), 1u);
  }
}

TEST_F(PlaneErrors, BudgetKindsCarryTheirNumbers) {
  // The largest 64-bit value shows that the count reaches Python unsigned; read as signed it would
  // turn into -1.
  py::object over = err(E{E::BudgetExceeded{"pinned", UINT64_MAX, 0}});
  EXPECT_EQ(over.attr("pool").cast<std::string>(), "pinned");
  EXPECT_EQ(over.attr("requested").cast<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(over.attr("available").cast<std::uint64_t>(), 0u);
  // Attributes that do not belong to a kind are absent rather than None, so reading one raises
  // AttributeError.
  EXPECT_FALSE(has(over, "need"));

  py::object floor = err(E{E::BelowFloor{"vram", 5, 4}});
  EXPECT_EQ(floor.attr("need").cast<int>(), 5);
  EXPECT_EQ(floor.attr("budget").cast<int>(), 4);
  EXPECT_FALSE(has(floor, "available"));

  // The blockers arrive as a Python list of str in their original order, with any note in
  // parentheses kept as part of the entry.
  py::object shortfall = err(E{E::Shortfall{"vram", 8, 2, {"a#0@pinned", "b#3@pinned (filling elsewhere)"}}});
  EXPECT_EQ(py::repr(shortfall.attr("blockers")).cast<std::string>(),
            "['a#0@pinned', 'b#3@pinned (filling elsewhere)']");
  EXPECT_EQ(shortfall.attr("available").cast<int>(), 2);
  EXPECT_EQ(shortfall.attr("need").cast<int>(), 8);

  // With no blockers the attribute is still there as an empty list, so callers can loop over it
  // without a check.
  py::object none_blocking = err(E{E::Shortfall{"vram", 8, 2, {}}});
  EXPECT_EQ(py::repr(none_blocking.attr("blockers")).cast<std::string>(), "[]");
  EXPECT_TRUE(py::str(none_blocking).cast<std::string>().ends_with("blocked by []"));

  for (E other : {E{E::Closed{}}, E{E::Poisoned{"x"}}, E{E::LeaseViolation{"drop", 0, 0, "x"}}})
    EXPECT_FALSE(has(err(other), "pool"));
}

// The wrapped refusal loses the "source: " prefix that display adds, so Python code sees the same
// class, text, code and detail as when the store raises it directly.
TEST_F(PlaneErrors, SourceErrorsRaiseTheStoreRefusal) {
  E source = E::source(core::Refusal{core::Code::LEASE_NOT_COVERED, "the lease does not cover sha256:ab"});
  EXPECT_EQ(source.display(), "source: LEASE_NOT_COVERED: the lease does not cover sha256:ab");
  py::object e = err(source);
  EXPECT_EQ(py::type::handle_of(e).attr("__name__").cast<std::string>(), "LeaseNotCovered");
  EXPECT_TRUE(PyObject_IsInstance(e.ptr(), errors::base().ptr()));
  EXPECT_FALSE(PyObject_IsInstance(e.ptr(), PlaneError().ptr()));
  EXPECT_EQ(py::str(e).cast<std::string>(), "LEASE_NOT_COVERED: the lease does not cover sha256:ab");
  EXPECT_EQ(e.attr("code").cast<std::string>(), "LEASE_NOT_COVERED");
  EXPECT_EQ(e.attr("detail").cast<std::string>(), "the lease does not cover sha256:ab");
}

TEST_F(PlaneErrors, SubmoduleIsAnAttributeAndAModulesEntry) {
  auto parent = py::reinterpret_steal<py::module_>(PyModule_New("parent"));
  install(parent);
  py::object sub = parent.attr("plane");
  // The sys.modules entry is what lets an import statement find the submodule by its dotted path,
  // since no file backs it. The key is the full path, while __name__ is just "plane".
  EXPECT_TRUE(py::object(py::module_::import("sys").attr("modules")["morvelin._quill.plane"]).is(sub));
  EXPECT_EQ(sub.attr("__name__").cast<std::string>(), "plane");
  EXPECT_EQ(py::repr(parent.attr("__all__")).cast<std::string>(), "['plane']");
  // The list is compared whole and in order, so a newly published name has to be added here at its
  // place.
  EXPECT_EQ(py::repr(sub.attr("__all__")).cast<std::string>(),
            "['Plane', 'Source', 'WeightSet', 'Ticket', 'Lease', 'Cursor', 'DeviceView', "
            "'PlaneError', 'BudgetExceeded', 'Shortfall', 'BelowFloor', 'LeaseViolation', 'Poisoned', "
            "'CudaError', 'CudaUnavailable', 'Invalid', 'IoError', 'Closed']");
  EXPECT_TRUE(py::object(sub.attr("Shortfall")).is(Shortfall()));
}

}  // namespace
}  // namespace quill::plane
