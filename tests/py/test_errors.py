"""The refusal exception family as Python code sees it."""
import pytest

import morvelin._quill as q

BASE_DOC = (
    "A Morvelin refusal. `.code` is the frozen refusal code, `.detail` names the first "
    "disagreeing thing with both sides."
)


def camel(code):
    return "".join(p[:1].upper() + p[1:].lower() for p in code.split("_"))


def test_codes_hold_every_code_in_order():
    names = list(q.CODES)
    assert len(names) == 152 and len(set(names)) == 152
    assert names[0] == "NONCANONICAL_ENCODING" and names[-1] == "RELEASE_ABSENT"
    assert names.index("OBJECT_ABSENT") < names.index("PLATFORM_UNSUPPORTED") < names.index("TLS_UNTRUSTED")
    assert type(q.CODES) is dict


@pytest.mark.parametrize("code", list(q.CODES))
def test_each_code_has_its_class(code):
    cls = q.CODES[code]
    assert cls.__name__ == cls.__qualname__ == camel(code)
    assert cls.__module__ == "morvelin.errors"
    assert cls.__bases__ == (q.Refusal,)
    assert cls.__doc__ == f"The `{code}` refusal."
    assert cls.code == code and type(cls.code) is str
    assert getattr(q, cls.__name__) is cls
    assert not issubclass(cls, q.plane.PlaneError)


@pytest.mark.parametrize(
    "code, name",
    [
        ("NONCANONICAL_ENCODING", "NoncanonicalEncoding"),
        ("OBJECT_ABSENT", "ObjectAbsent"),
        ("IO_FAILED", "IoFailed"),
        ("FD_HEADROOM", "FdHeadroom"),
        ("TLS_UNTRUSTED", "TlsUntrusted"),
        ("GGUF_ARCH_UNDECLARED", "GgufArchUndeclared"),
        ("UNKNOWN_TO_LOCAL_CAPABILITY", "UnknownToLocalCapability"),
        ("BUFFER_SIZE", "BufferSize"),
        ("LEASE_REVOKED", "LeaseRevoked"),
        ("PLATFORM_UNSUPPORTED", "PlatformUnsupported"),
    ],
)
def test_class_names_are_camel_case(code, name):
    assert q.CODES[code].__name__ == name
    assert getattr(q, name) is q.CODES[code]


def test_base_class():
    assert q.Refusal.__bases__ == (Exception,)
    assert q.Refusal.__name__ == "Refusal" and q.Refusal.__module__ == "morvelin.errors"
    assert q.Refusal.__doc__ == BASE_DOC
    assert not hasattr(q.Refusal, "code")
    assert not issubclass(q.Refusal, q.plane.PlaneError)


def test_raised_refusal_carries_text_code_and_detail():
    with pytest.raises(q.Refusal) as info:
        q.home("")
    e = info.value
    assert type(e) is q.IoFailed and q.CODES[e.code] is type(e)
    assert e.args == ("IO_FAILED: explicit Morvelin root is empty",)
    assert str(e) == "IO_FAILED: explicit Morvelin root is empty"
    assert e.code == "IO_FAILED" and e.detail == "explicit Morvelin root is empty"
    assert vars(e) == {"code": "IO_FAILED", "detail": "explicit Morvelin root is empty"}


def test_classes_construct_like_any_exception():
    e = q.ObjectAbsent("by hand")
    assert str(e) == "by hand" and e.code == "OBJECT_ABSENT"
    assert not hasattr(e, "detail")
    with pytest.raises(q.Refusal):
        raise e


def test_a_class_call_that_raises_stands_in_for_the_refusal():
    cls = q.PlatformUnsupported

    def boom(self, *args):
        raise LookupError("constructor refused")

    cls.__init__ = boom
    try:
        with pytest.raises(LookupError, match="constructor refused"):
            q.platform_gate("x")
    finally:
        del cls.__init__
    with pytest.raises(q.PlatformUnsupported):
        q.platform_gate("x")


def test_attributes_that_cannot_be_set_are_left_out():
    cls = q.PlatformUnsupported

    def refuse(self, name, value):
        raise AttributeError(name)

    cls.__setattr__ = refuse
    try:
        with pytest.raises(q.PlatformUnsupported) as info:
            q.platform_gate("x")
    finally:
        del cls.__setattr__
    e = info.value
    assert vars(e) == {}
    assert e.code == "PLATFORM_UNSUPPORTED"  # the class attribute
    assert str(e).startswith('PLATFORM_UNSUPPORTED: "x" is not supported')
