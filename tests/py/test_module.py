"""Importing morvelin._quill: platform gate, attributes, the root functions."""
import hashlib
import inspect
import io
import os
import pathlib

import pytest

import morvelin._quill as q
from conftest import TextPath, run_python

UNSUPPORTED = (
    " is not supported: hold liveness is an advisory-lock fact the kernel releases on process "
    'death, and the POSIX-lock replacement has not landed. Supported: ["linux", "darwin", "freebsd"]'
)

# Every name the module adds after __version__, in order, with the text
# signature of each function. Entries whose subsystem is not built yet are
# absent from the module; what is present must keep this order.
ENTRIES = [
    ("platform_gate", "(platform)"),
    ("home", "(root=None)"),
    ("stats", "()"),
    ("object_id", "(data)"),
    ("parse_header", "(data, closure=None)"),
    ("parse_manifest", "(data)"),
    ("_fit", "(tensors, header, *, custody, encoded_leaves, device=None, observations=None)"),
    ("capability", "(encoding, device, observations=None)"),
    ("run_doc", "(doc, data, closure=None, platform=None)"),
    ("receipt_binds", "(receipt, subject, manifest, header, stamp)"),
    ("doc_kinds", "()"),
    ("platform_digests", "()"),
    ("seed_digests", "()"),
    ("dtypes", "()"),
    ("manifest_max_bytes", "()"),
    ("render", "(data, max_bytes)"),
    ("recanonicalize", "(doc, data)"),
    ("Closure", None),
    ("read_source_heads",
     "(source_uri, members, *, credential=..., huggingface=None, civitai=None, allow_local=False)"),
    ("select_source_profile", "(store, heads, *, registry=None)"),
    ("source_profile_converters", "(store, profiles, *, registry=None)"),
    ("prepare_selected_source",
     "(store, operation_id, source_selection_digest, profiles, members, *, registry=None, "
     "write_budget_bytes=None)"),
    ("record_model_source_custody", "(store, operation_id, objects, evidence)"),
    ("model_source_objects", "(store, operation_id)"),
    ("plan", "(header, traversal, components=None, window=...)"),
    ("gc", "(root, dry_run=False, *, evict_cached=False, keep_manifests=...)"),
    ("transfer_object", "(source, destination, object_id, expected_length)"),
    ("transfer_manifest", "(source, destination, manifest_id, expected_length)"),
    ("fetch_plan", "(store, session, manifest, manifest_length, declared)"),
    ("fetch_admit", "(store, plan, object_id, reader)"),
    ("fetch_complete", "(store, plan)"),
    ("fetch_complete_vasktensors", "(store, plan)"),
    ("PullCancellation", None),
    ("pull",
     "(store, hub, refspec, *, lane=..., credential=..., timeout=None, session=..., streams=..., "
     "streams_start=..., allowed_hosts=..., allow_local=False, sample_seconds=None, "
     "cancellation=None, progress=None)"),
    ("ensure",
     "(store, ref, *, hub, lane=..., step=..., credential=..., ca_file=None, allowed_hosts=..., "
     "allow_local=False, keep=..., streams=..., streams_start=..., sample_seconds=None, "
     "cancellation=None, progress=None)"),
    ("relieve", "(store, *, keep=...)"),
    ("CAPABILITIES", None),
    ("transfer_streams", "(wanted)"),
    ("STREAM_MEMORY", None),
    ("AS_IS_PROFILE", None),
    ("RepoObjectCache", None),
    ("Store", None),
    ("Operation", None),
    ("DerivedWriter", None),
    ("ReadLease", None),
    ("Plan", None),
    ("Batch", None),
    ("plane", None),
]
BUILT = [
    "platform_gate", "home", "stats", "object_id", "parse_header", "parse_manifest", "_fit", "capability",
    "run_doc", "receipt_binds", "doc_kinds", "platform_digests", "seed_digests", "dtypes", "manifest_max_bytes", "render",
    "recanonicalize", "Closure", "read_source_heads", "select_source_profile", "source_profile_converters",
    "prepare_selected_source", "record_model_source_custody", "model_source_objects", "plan", "gc", "transfer_object", "transfer_manifest", "fetch_plan", "fetch_admit",
    "fetch_complete", "fetch_complete_vasktensors", "PullCancellation", "pull", "ensure", "relieve", "CAPABILITIES",
    "transfer_streams", "STREAM_MEMORY", "AS_IS_PROFILE", "RepoObjectCache", "Store", "Operation", "ReadLease", "Plan", "Batch", "plane",
]


def test_module_identity():
    assert q.__name__ == "morvelin._quill"
    assert q.__doc__ == ""
    assert q.__version__ == "0.3.84"


def test_all_lists_the_family_then_the_entries_in_order():
    codes = list(q.CODES)
    assert q.__all__[0] == "Refusal"
    assert q.__all__[1:153] == [q.CODES[c].__name__ for c in codes]
    assert q.__all__[1] == "NoncanonicalEncoding"
    assert q.__all__[153:155] == ["CODES", "__version__"]
    order = [name for name, _ in ENTRIES]
    tail = q.__all__[155:]
    assert tail == [name for name in order if name in tail]
    assert set(BUILT) <= set(tail)
    assert tail[-1] == "plane"
    assert "__all__" not in q.__all__ and len(set(q.__all__)) == len(q.__all__)


def test_star_import_takes_exactly_all():
    scope = {}
    exec("from morvelin._quill import *", scope)
    assert set(scope) - {"__builtins__"} == set(q.__all__)


@pytest.mark.parametrize("name, signature", [e for e in ENTRIES if e[1] is not None])
def test_functions_carry_their_text_signature(name, signature):
    fn = getattr(q, name, None)
    if fn is None:
        assert name not in BUILT
        pytest.skip(f"{name} is not part of this build yet")
    assert fn.__text_signature__ == signature
    assert fn.__name__ == name and fn.__module__ == "morvelin._quill"


def test_root_function_docstrings():
    assert q.platform_gate.__doc__ is None and q.home.__doc__ is None
    assert "verify-once" in q.stats.__doc__ and "diff two snapshots" in q.stats.__doc__
    assert str(inspect.signature(q.home)) == "(root=None)"


def test_constants():
    assert q.CAPABILITIES == ["deliver/1", "ensure/1", "get-range/1", "keyed-roots/1", "pressure/1"]
    assert type(q.CAPABILITIES) is list
    assert q.STREAM_MEMORY == 2097152 and type(q.STREAM_MEMORY) is int
    assert q.AS_IS_PROFILE == "as-is/1"


# -- the platform gate at import ------------------------------------------

IMPORT_UNDER = """
import sys
if {prime!r}:
    # The import system itself reads sys.platform as a str when it first
    # scans a directory; scan once, then import the module afresh.
    import morvelin._quill
    del sys.modules["morvelin._quill"], sys.modules["morvelin._quill.plane"]
sys.platform = {platform!r}
try:
    import morvelin._quill
except Exception as e:
    print(type(e).__module__, type(e).__name__, e.code)
    print(e.detail)
    print("morvelin._quill" in sys.modules)
else:
    print("imported")
"""


@pytest.mark.parametrize("platform", ["linux", "darwin", "freebsd", "freebsd13", "linux2", "darwin23"])
def test_supported_platforms_import(platform):
    r = run_python(IMPORT_UNDER.format(platform=platform, prime=False))
    assert (r.returncode, r.stdout, r.stderr) == (0, "imported\n", "")


@pytest.mark.parametrize(
    "platform, named",
    [
        ("win32", "win"),
        ("cygwin", "cygwin"),
        ("emscripten", "emscripten"),
        ("aix7", "aix"),
        ("", ""),
        ("2024", ""),
        ("Linux", "Linux"),
        ("linux-gnu2", "linux-gnu"),
        ("linux\u0663", "linux\u0663"),  # a digit outside 0-9 stops the stripping
        (3, "unknown"),
        (None, "unknown"),
    ],
)
def test_other_platforms_cannot_import(platform, named):
    r = run_python(IMPORT_UNDER.format(platform=platform, prime=not isinstance(platform, str)))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f'morvelin.errors PlatformUnsupported PLATFORM_UNSUPPORTED\n"{named}"{UNSUPPORTED}\nFalse\n'


def test_a_refused_import_can_be_tried_again():
    r = run_python("""
        import sys
        real = sys.platform
        sys.platform = "win32"
        try:
            import morvelin._quill
        except Exception as e:
            first = e
        sys.platform = real
        import morvelin._quill as q
        print(type(first) is q.CODES["PLATFORM_UNSUPPORTED"], str(first).startswith("PLATFORM_UNSUPPORTED: "))
        print(sys.modules["morvelin._quill.plane"] is q.plane)
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "True True\nTrue\n", "")


# -- platform_gate(platform) ---------------------------------------------


@pytest.mark.parametrize("platform", ["linux", "darwin", "freebsd"])
def test_gate_function_passes_the_three_names(platform):
    assert q.platform_gate(platform) is None
    assert q.platform_gate(platform=platform) is None


@pytest.mark.parametrize(
    "platform, quoted",
    [
        ("linux2", '"linux2"'),
        ("freebsd14", '"freebsd14"'),
        ("win32", '"win32"'),
        ("", '""'),
        ('a"b\\c\n', '"a\\"b\\\\c\\n"'),
    ],
)
def test_gate_function_compares_without_stripping(platform, quoted):
    with pytest.raises(q.PlatformUnsupported) as info:
        q.platform_gate(platform)
    assert info.value.detail == quoted + UNSUPPORTED
    assert str(info.value) == "PLATFORM_UNSUPPORTED: " + quoted + UNSUPPORTED


@pytest.mark.parametrize("value", [3, None, b"linux", ["linux"]])
def test_gate_function_wants_a_str(value):
    with pytest.raises(TypeError, match="'platform'"):
        q.platform_gate(value)


def test_gate_function_arity():
    with pytest.raises(TypeError):
        q.platform_gate()
    with pytest.raises(TypeError):
        q.platform_gate("linux", "darwin")
    with pytest.raises(TypeError):
        q.platform_gate(name="linux")


# -- home(root=None) -----------------------------------------------------


def test_home_explicit_root_wins(monkeypatch):
    monkeypatch.setenv("MORVELIN_HOME", "/srv/m")
    assert q.home("/x/y") == "/x/y"
    assert q.home(root="relative/root") == "relative/root"
    assert q.home(pathlib.Path("/srv/models")) == "/srv/models"
    assert q.home(TextPath("/from/fspath")) == "/from/fspath"


def test_home_falls_back_to_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("MORVELIN_HOME", "/srv/m")
    assert q.home() == "/srv/m"
    assert q.home(None) == "/srv/m"
    monkeypatch.delenv("MORVELIN_HOME")
    assert q.home() == f"{tmp_path}/.morvelin"  # need not exist
    assert not os.path.exists(q.home())


def test_home_refusals(monkeypatch, tmp_path):
    with pytest.raises(q.IoFailed, match="^IO_FAILED: explicit Morvelin root is empty$"):
        q.home("")
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("MORVELIN_HOME", "")
    with pytest.raises(q.IoFailed, match="^IO_FAILED: MORVELIN_HOME is empty$"):
        q.home()
    monkeypatch.delenv("MORVELIN_HOME")
    monkeypatch.delenv("HOME")
    with pytest.raises(q.IoFailed) as info:
        q.home()
    assert info.value.detail.startswith("Morvelin root is absent")


def test_home_path_bytes_come_back_as_text():
    # A path that is not UTF-8 reaches Python through surrogate escapes; the
    # result shows each stray byte as U+FFFD.
    assert q.home("/tmp/a\udcffb") == "/tmp/a\ufffdb"
    assert q.home("/tmp/caf\u00e9") == "/tmp/caf\u00e9"


@pytest.mark.parametrize("value", [3, b"/tmp", TextPath(b"/tmp"), ["/tmp"], 1.5])
def test_home_root_must_be_a_text_path(value):
    with pytest.raises(TypeError, match="'root'"):
        q.home(value)


def test_home_refuses_a_nul_in_the_path():
    with pytest.raises(ValueError, match="null byte"):
        q.home("/tmp/a\0b")


# -- stats() -------------------------------------------------------------

STAT_KEYS = [
    "catalog_opens", "presence_passes", "repo_cache_verified_reads", "admission_batches",
    "admitted_objects", "admission_nanos", "syncs", "sync_nanos", "recovery_rehashed",
    "recovery_removed", "recovery_nanos",
]


def test_stats_is_a_fresh_dict_of_counters():
    a = q.stats()
    b = q.stats()
    assert list(a) == STAT_KEYS
    assert a is not b
    assert all(type(v) is int and v >= 0 for v in a.values())
    a["syncs"] = -1
    assert q.stats()["syncs"] >= 0
    assert all(q.stats()[k] >= b[k] for k in STAT_KEYS)  # counters only grow


def test_stats_counters_rise_with_their_own_events(tmp_path):
    before = q.stats()
    store = q.Store.init(tmp_path / "store")
    opened = q.stats()
    assert opened["catalog_opens"] > before["catalog_opens"]
    assert opened["admitted_objects"] == before["admitted_objects"]
    data = b"counted once"
    store.put_reader(io.BytesIO(data), hashlib.sha256(data).hexdigest(), len(data))
    after = q.stats()
    assert after["admitted_objects"] == opened["admitted_objects"] + 1
    assert after["admission_batches"] == opened["admission_batches"] + 1
    for unmoved in ("recovery_rehashed", "recovery_removed", "repo_cache_verified_reads"):
        assert after[unmoved] == opened[unmoved], unmoved


def test_stats_takes_no_arguments():
    with pytest.raises(TypeError):
        q.stats(1)
