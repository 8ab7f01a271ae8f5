"""The submodule morvelin._quill.plane and the plane's exception family."""
import sys

import pytest

import morvelin._quill as q

EXCEPTIONS = [
    "PlaneError", "BudgetExceeded", "Shortfall", "BelowFloor", "LeaseViolation", "Poisoned",
    "CudaError", "CudaUnavailable", "Invalid", "IoError", "Closed",
]


def test_submodule_is_attribute_and_modules_entry():
    assert sys.modules["morvelin._quill.plane"] is q.plane
    import morvelin._quill.plane as p
    from morvelin._quill.plane import Closed

    assert p is q.plane and Closed is q.plane.Closed
    assert q.plane.__name__ == "plane"


def test_submodule_lists_its_exceptions_last_in_order():
    assert q.plane.__all__[-len(EXCEPTIONS):] == EXCEPTIONS
    assert "__all__" not in q.plane.__all__


def test_plane_error_base():
    base = q.plane.PlaneError
    assert base.__bases__ == (Exception,)
    assert base.__module__ == "morvelin.plane" and base.__name__ == "PlaneError"
    assert base.__doc__ == "A weight-plane error; `.code` names its class."


@pytest.mark.parametrize("name", EXCEPTIONS[1:])
def test_plane_classes(name):
    cls = getattr(q.plane, name)
    assert cls.__bases__ == (q.plane.PlaneError,)
    assert cls.__module__ == "morvelin.plane" and cls.__name__ == name
    assert cls.__doc__ is None
    assert not issubclass(cls, q.Refusal)


def test_families_are_disjoint():
    for cls in q.CODES.values():
        assert not issubclass(cls, q.plane.PlaneError)
    for name in EXCEPTIONS:
        assert not issubclass(getattr(q.plane, name), q.Refusal)
