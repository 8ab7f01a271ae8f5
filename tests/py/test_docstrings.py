"""Every class, function, method and property of the module documents itself,
and its signature is what `inspect` (and so `help`, editors and stubtest) shows."""
import inspect
import types

import pytest

import morvelin._quill as q

# Members whose docstring is deliberately empty: their text signature says all
# there is, and the module's documented surface fixes them so.
EMPTY = {
    "platform_gate", "home", "run_doc", "doc_kinds", "manifest_max_bytes", "receipt_binds",
    "Closure.digests",
    "Store.init", "Store.open", "Store.ensure", "Store.contains", "Store.objects", "Store.verify",
    "Store.complete_vasktensors_manifests", "Store.reap_holds",
    "Store.repo_get", "Store.remove_local", "Store.update_release", "Store.yank_release", "Store.begin_operation",
    "Store.prepare_readers", "Store.validate_derived_checkpoint", "Store.model_source_operations",
    "Store.adopt_source_progress", "Store.verify_checkpoint_source", "fetch_admit",
    "Store.tree_root", "Store.retain_tree_root", "Store.release_tree_root", "Store.release_tree_retention",
    "Store.keyed_root", "Store.checkpoint_root", "Store.retain_checkpoint_root", "Store.release_checkpoint_root",
    "fetch_complete",
    "transfer_manifest",
    "RepoObjectCache", "RepoObjectCache.__init__", "RepoObjectCache.root", "RepoObjectCache.admit",
    "RepoObjectCache.backfill",
    "Operation", "Operation.hold_blob", "Operation.hold_manifest", "Operation.commit_release",
    # The plane's error family: only its base class carries a docstring.
    "plane.BudgetExceeded", "plane.Shortfall", "plane.BelowFloor", "plane.LeaseViolation", "plane.Poisoned",
    "plane.CudaError", "plane.CudaUnavailable", "plane.Invalid", "plane.IoError", "plane.Closed",
    # The plane's classes: what their signatures and names say needs no more.
    "plane.Plane.register", "plane.Plane.set_vram_budget", "plane.Plane.set_pinned_budget", "plane.Plane.want",
    "plane.Plane.replicate", "plane.Plane.stream", "plane.Plane.stats", "plane.Plane.devices",
    "plane.Ticket", "plane.Ticket.done", "plane.Ticket.wait",
    "plane.Lease", "plane.Lease.ptr", "plane.Lease.nbytes", "plane.Lease.region", "plane.Lease.release",
    "plane.Lease.__enter__", "plane.Lease.__exit__",
    "plane.WeightSet", "plane.WeightSet.name", "plane.WeightSet.regions", "plane.WeightSet.parts",
    "plane.Cursor", "plane.Cursor.window", "plane.Cursor.ring_ptr", "plane.Cursor.ring_nbytes",
    "plane.Cursor.__enter__", "plane.Cursor.__exit__", "plane.DeviceView",
}

# Dunders that are part of a class's behaviour and so of its documentation.
DOCUMENTED_DUNDERS = {"__init__", "__len__", "__enter__", "__exit__"}


def members():
    """(qualified name, object) for everything the module and its submodule
    offer: their functions and classes, and the methods and properties those
    classes define themselves."""
    out = []
    for prefix, module in (("", q), ("plane.", q.plane)):
        for name in module.__all__:
            obj = getattr(module, name)
            if not (callable(obj) or isinstance(obj, type)):
                continue  # constants and submodules
            out.append((prefix + name, obj))
            if not isinstance(obj, type) or issubclass(obj, BaseException):
                continue
            for attr, value in vars(obj).items():
                if attr.startswith("__") and attr not in DOCUMENTED_DUNDERS:
                    continue
                if isinstance(value, types.WrapperDescriptorType):
                    continue  # the interpreter's slot wrapper of a class with no constructor of its own
                out.append((f"{prefix}{name}.{attr}", value if isinstance(value, property) else getattr(obj, attr)))
    return out


MEMBERS = members()


def test_the_walk_reaches_the_whole_surface():
    names = {n for n, _ in MEMBERS}
    for expected in ("Store", "Store.put_file", "Store.root", "ReadLease.live", "ReadLease.__exit__", "Plan.__len__",
                     "Batch.read_ms", "Closure.insert", "plan", "stats", "ObjectAbsent", "plane.PlaneError"):
        assert expected in names
    assert EMPTY <= names | {"receipt_binds"}, EMPTY - names


@pytest.mark.parametrize("name,obj", MEMBERS, ids=[n for n, _ in MEMBERS])
def test_documented_unless_deliberately_empty(name, obj):
    doc = obj.__doc__
    if name in EMPTY:
        assert doc is None or doc == "", f"{name} is meant to carry only its signature: {doc!r}"
    else:
        assert doc and doc.strip(), f"{name} has no docstring"


def test_module_and_submodule_docstrings():
    assert q.__doc__ == ""  # the extension's own, fixed empty; the package documents itself
    assert q.plane.__doc__


@pytest.mark.parametrize("cls", [q.Store, q.ReadLease, q.Plan, q.Batch, q.plane.Plane, q.plane.Lease, q.plane.Cursor])
def test_methods_show_their_instance_to_inspect(cls):
    """Methods are the interpreter's own descriptors: on the class `inspect`
    shows `self` first, on an instance it is bound and gone, as for any
    method written in Python."""
    methods = [m for m, v in vars(cls).items() if isinstance(v, types.MethodDescriptorType)]
    assert methods
    for m in methods:
        on_class = inspect.signature(getattr(cls, m))
        assert next(iter(on_class.parameters)) == "self", m
        rest = getattr(cls, m).__text_signature__[len("($self"):].strip(", )")
        written = [p.split("=")[0].lstrip("*") for p in rest.split(", ") if p and p != "*"]
        assert list(on_class.parameters)[1:] == written, m


def test_a_bound_method_takes_its_arguments_by_name(tmp_path):
    s = q.Store.init(tmp_path / "store")
    assert str(inspect.signature(s.walk)) == "(hex)"
    assert str(inspect.signature(s.put_file)) == "(path, expect=None, expect_length=None)"
    assert s.contains(hex="0" * 64) is False
    assert q.Store.contains(s, "0" * 64) is False
    with pytest.raises(TypeError, match="descriptor 'contains' for 'Store' objects doesn't apply"):
        q.Store.contains(object(), "0" * 64)
    with pytest.raises(TypeError):
        s.contains()
