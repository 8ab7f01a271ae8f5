"""The include graph follows the architecture: a core file includes only its
own layer folder or folders below it, and the deliverables sit above the core.

A file that reaches upward makes a cycle waiting to happen (the lower layer
can no longer be built, tested or reasoned about without the upper one), so
this check fails on the first such include line instead of on the cycle.
A folder grown past a dozen files is split into sub-folders by job, and the
same rule holds one level down: the sub-folders are ordered bottom up, and a
file includes only its own sub-folder and the ones below it.
"""
import os
import re
from pathlib import Path

import pytest

ROOT = Path(os.environ.get("MV_SOURCE_DIR", Path(__file__).resolve().parents[2]))

# Bottom up; a layer may include itself and anything before it.
CORE_LAYERS = [
    "base", "format", "encoding", "header", "catalog", "store", "checkpoint", "read",
    "repository", "roots", "derived", "collect", "transport", "providers", "ingest",
    "conformance",
]
# What each top-level component may include from the repository.
COMPONENT_REACH = {
    "core": {"core"},
    "plane": {"core", "plane"},
    "qor": {"core", "qor"},
    "py": {"core", "plane", "py"},
}
# Folders split into sub-folders, each with its sub-folders bottom up. A file
# of a sub-folder includes only its own and earlier ones of that folder (plus
# whatever the rules above allow outside it). An entry may also name a file
# that sits directly in the folder, at its place in the order (a program's
# entry point at the top, a header every sub-folder shares at the bottom);
# any other file directly in such a folder, and any sub-folder not listed,
# is refused, so that a new room is placed in the order before it is used.
SUB_LAYERS = {
    # Plain values and their text (refusals, UTF-8, digests) need nothing of
    # the system; jobs spread over threads, then the system calls on both.
    "core/base": ["values", "work", "os"],
    "core/ingest": [
        "carrier", "fingerprint", "convert", "source", "journal", "execute", "candidate", "preparation",
    ],
    # A transfer's ledger bounds every wait, the HTTP client's included; one
    # object's fetch sits below the engines that run many of them.
    "core/transport": ["ledger", "http", "hub", "objects", "engine"],
    # The frame every binding uses, then the faces; the Store class is
    # assembled from its derived-output methods, and module.cpp, the module's
    # root, sees them all.
    "py": ["frame", "documents", "store", "plane", "transfer", "source", "module.cpp"],
    # A derived transaction's records, the target they describe, its
    # checkpoints, the writer, and what it leaves behind.
    "core/derived": ["records", "target", "checkpoints", "writing", "results"],
    # Repository documents come first: the census reads them.
    "core/repository": ["documents", "census", "cache", "fetch"],
    # The store handle is one knot (store.cpp opens the metadata holds and
    # the deferred-sync epochs, which need the handle); objects and the
    # root's own files sit on it.
    "core/store": ["handle", "objects", "root"],
    # The flag reader, the output helpers and the trust step serve every
    # command family; only main.cpp (the routing table) and the process
    # entry see all of them.
    "qor": [
        "main.hpp", "flags.hpp", "flags.cpp", "trust.hpp", "trust.cpp",
        "store", "repository", "read", "conformance", "ingest", "checkpoint", "convert", "fetch",
        "main.cpp", "entry.cpp",
    ],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = re.compile(r".*\.(cpp|hpp|h|cc)$")


def includes(path):
    return INCLUDE.findall(path.read_text(errors="replace"))


def split_folder(parts):
    """The split folder a path lies in and the entry below it, or None."""
    for folder in SUB_LAYERS:
        depth = len(Path(folder).parts)
        if len(parts) > depth and Path(*parts[:depth]) == Path(folder):
            return folder, parts[depth]
    return None


def sub_layer_violations(rel, incs):
    """The sub-folder rule for one file: its place, then each include line."""
    own = split_folder(rel.parts)
    if own is None:
        return []
    folder, entry = own
    order = SUB_LAYERS[folder]
    if entry not in order:
        if len(rel.parts) == len(Path(folder).parts) + 1:
            return [f"{rel}: sits in {folder}/ itself, outside every sub-folder"]
        return [f"{rel}: {folder}/{entry}/ is not a sub-folder of {folder}/"]
    found = []
    for inc in incs:
        target = split_folder(Path(inc).parts)
        if target is None or target[0] != folder:
            continue
        if target[1] not in order:
            found.append(f"{rel}: includes {inc}, which has no place in the order of {folder}/")
        elif order.index(target[1]) > order.index(entry):
            found.append(f"{rel}: includes {inc}, above {folder}/{entry} in the order of {folder}/")
    return found


def violations(root):
    """Every include line that points up or sideways, as readable strings."""
    found = []
    rank = {name: i for i, name in enumerate(CORE_LAYERS)}
    for component, reach in COMPONENT_REACH.items():
        base = root / component
        if not base.is_dir():
            continue
        for path in sorted(p for p in base.rglob("*") if SOURCE.match(p.name)):
            rel = path.relative_to(root)
            own_layer = rel.parts[1] if component == "core" and len(rel.parts) > 2 else None
            if component == "core" and own_layer is None:
                found.append(f"{rel}: sits in core/ itself, outside every layer folder")
                continue
            if own_layer is not None and own_layer not in rank:
                found.append(f"{rel}: {own_layer}/ is not a layer")
                continue
            incs = includes(path)
            found.extend(sub_layer_violations(rel, incs))
            for inc in incs:
                parts = Path(inc).parts
                if parts[0] not in COMPONENT_REACH:
                    continue  # generated headers and the like
                if parts[0] not in reach:
                    found.append(f"{rel}: includes {inc}, outside what {component}/ may use")
                elif parts[0] == "core" and own_layer is not None:
                    target = parts[1] if len(parts) > 2 else None
                    if target not in rank:
                        found.append(f"{rel}: includes {inc}, which is in no layer")
                    elif rank[target] > rank[own_layer]:
                        found.append(f"{rel}: includes {inc}, a layer above {own_layer}/")
    return found


def expect_one(root, where, line, expect):
    """A tree of one file holding `line`: clean, or exactly one finding naming `expect`."""
    path = root / where
    path.parent.mkdir(parents=True)
    path.write_text(f"// a file\n{line}\n")
    found = violations(root)
    if expect is None:
        assert found == []
    else:
        assert len(found) == 1 and expect in found[0], found


def test_tree_follows_the_layers():
    assert violations(ROOT) == []


@pytest.mark.parametrize(
    "where, line, expect",
    [
        ("core/base/os/x.cpp", '#include "core/store/handle/store.hpp"', "a layer above base/"),
        ("core/store/root/x.cpp", '#include "core/checkpoint/checkpoint.hpp"', "a layer above store/"),
        ("core/store/root/x.cpp", '#include "core/catalog/catalog.hpp"', None),
        ("core/store/root/x.cpp", '#include "core/store/handle/steps.hpp"', None),
        ("core/read/x.hpp", ' #  include "core/plane_thing.hpp"', "in no layer"),
        ("core/x.cpp", "", "outside every layer folder"),
        ("core/gpu/x.cpp", "", "gpu/ is not a layer"),
        ("core/base/os/x.cpp", '#include "qor/main.hpp"', "outside what core/ may use"),
        ("plane/x.cpp", '#include "py/frame/module.hpp"', "outside what plane/ may use"),
        ("py/plane/x.cpp", '#include "plane/error.hpp"', None),
        ("core/base/os/x.cpp", '#include <sys/stat.h>', None),
        ("core/base/values/x.cpp", '#include "core/base/os/sys.hpp"', "above core/base/values in the order"),
        ("core/ingest/execute/x.cpp", '#include "core/ingest/convert/convert.hpp"', None),
        ("core/ingest/execute/x.cpp", '#include "core/ingest/execute/bounded.hpp"', None),
        ("core/ingest/execute/x.cpp", '#include "core/store/handle/store.hpp"', None),
        ("core/ingest/convert/x.hpp", '#include "core/ingest/execute/bounded.hpp"',
         "above core/ingest/convert in the order"),
        ("core/ingest/carrier/x.cpp", '#include "core/ingest/gpu/thing.hpp"', "no place in the order of core/ingest/"),
        ("core/transport/http/x.hpp", '#include "core/transport/hub/hub.hpp"',
         "above core/transport/http in the order"),
        ("core/transport/engine/x.cpp", '#include "core/transport/objects/pull.hpp"', None),
        ("py/frame/x.cpp", '#include "py/store/store.hpp"', "above py/frame in the order"),
        ("py/store/x.cpp", '#include "py/source/ingest.hpp"', "above py/store in the order"),
        ("core/derived/records/x.cpp", '#include "core/derived/target/target.hpp"',
         "above core/derived/records in the order"),
        ("core/repository/documents/x.cpp", '#include "core/repository/census/census.hpp"',
         "above core/repository/documents in the order"),
        ("core/store/handle/x.hpp", '#include "core/store/objects/y.hpp"', "above core/store/handle in the order"),
        ("core/ingest/carrier/x.cpp", '#include "core/ingest/thing.hpp"', "no place in the order of core/ingest/"),
        ("core/ingest/gpu/x.cpp", "", "core/ingest/gpu/ is not a sub-folder"),
        ("core/ingest/x.cpp", "", "sits in core/ingest/ itself"),
        ("core/ingest/carrier/deep/x.cpp", '#include "core/ingest/carrier/y.hpp"', None),
        ("core/conformance/x.cpp", '#include "core/ingest/candidate/documents.hpp"', None),
        ("qor/store/x.cpp", '#include "core/ingest/preparation/request.hpp"', None),
        ("qor/store/x.cpp", '#include "qor/fetch/fetch.hpp"', "above qor/store in the order of qor/"),
        ("qor/store/x.cpp", '#include "qor/main.hpp"', None),
    ],
)
def test_check_catches_upward_includes(tmp_path, where, line, expect):
    expect_one(tmp_path, where, line, expect)


# A program folder split the same way, with its entry point listed at the top
# and the header its commands share at the bottom.
PROGRAM_ROW = ["main.hpp", "store", "read", "main.cpp"]


@pytest.mark.parametrize(
    "where, line, expect",
    [
        ("qor/read/x.cpp", '#include "qor/store/y.hpp"', None),
        ("qor/read/x.cpp", '#include "qor/main.hpp"', None),
        ("qor/main.cpp", '#include "qor/read/x.hpp"', None),
        ("qor/store/x.cpp", '#include "qor/read/y.hpp"', "above qor/store in the order"),
        ("qor/main.hpp", '#include "qor/store/y.hpp"', "above qor/main.hpp in the order"),
        ("qor/store/x.cpp", '#include "qor/flags.hpp"', "no place in the order of qor/"),
        ("qor/flags.cpp", "", "sits in qor/ itself"),
        ("qor/fetch/x.cpp", "", "qor/fetch/ is not a sub-folder"),
    ],
)
def test_listed_top_files_take_their_place(tmp_path, monkeypatch, where, line, expect):
    monkeypatch.setitem(SUB_LAYERS, "qor", PROGRAM_ROW)
    expect_one(tmp_path, where, line, expect)
