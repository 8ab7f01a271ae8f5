# Type stubs of morvelin._quill.plane, the device plane's submodule, which
# the extension registers itself (there is no file of its own at run time).

class PlaneError(Exception):
    code: str

class BudgetExceeded(PlaneError):
    pool: str
    requested: int
    available: int

class Shortfall(PlaneError):
    pool: str
    need: int
    available: int
    blockers: list[str]

class BelowFloor(PlaneError):
    pool: str
    need: int
    budget: int

class LeaseViolation(PlaneError): ...
class Poisoned(PlaneError): ...
class CudaError(PlaneError): ...
class CudaUnavailable(PlaneError): ...
class Invalid(PlaneError): ...
class IoError(PlaneError): ...
class Closed(PlaneError): ...
