// The submodule morvelin._quill.plane and the plane's exception family.
//
// The plane family is separate from the refusal family: `PlaneError` derives
// from Exception and the ten classes below from it; none is a Refusal. A
// plane failure that carries a store refusal is raised as that refusal's own
// class instead, so store problems met by the plane are caught like any other
// store refusal. Each class is made once per process on first use (all of
// them at import) and never freed. Everything here needs the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include "plane/error.hpp"

namespace quill::plane {

namespace py = pybind11;

// The exception classes; each call returns the same object.
py::handle PlaneError();
py::handle BudgetExceeded();
py::handle Shortfall();
py::handle BelowFloor();
py::handle LeaseViolation();
py::handle Poisoned();
py::handle CudaError();
py::handle CudaUnavailable();
py::handle Invalid();
py::handle IoError();
py::handle Closed();

// The exception value for a plane error: an instance of the kind's class
// whose one argument is the error's display text, with `code` ("SHORTFALL")
// and, for the budget kinds, the numbers as attributes. A Source error gives
// the carried refusal's own exception.
py::object err(morvelin_plane::Error error);

// Makes the submodule "plane", fills it, adds it to `parent` as `plane` and
// enters it in sys.modules as "morvelin._quill.plane", so importing it (or a
// name from it) needs no file of its own.
void install(py::module_& parent);

}  // namespace quill::plane
