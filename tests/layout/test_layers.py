"""The include graph follows the architecture: a core file includes only its
own layer folder or folders below it, and the deliverables sit above the core.

A file that reaches upward makes a cycle waiting to happen (the lower layer
can no longer be built, tested or reasoned about without the upper one), so
this check fails on the first such include line instead of on the cycle.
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
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = re.compile(r".*\.(cpp|hpp|h|cc)$")


def includes(path):
    return INCLUDE.findall(path.read_text(errors="replace"))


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
            for inc in includes(path):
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


def test_tree_follows_the_layers():
    assert violations(ROOT) == []


@pytest.mark.parametrize(
    "where, line, expect",
    [
        ("core/base/x.cpp", '#include "core/store/store.hpp"', "a layer above base/"),
        ("core/store/x.cpp", '#include "core/checkpoint/checkpoint.hpp"', "a layer above store/"),
        ("core/store/x.cpp", '#include "core/catalog/catalog.hpp"', None),
        ("core/store/x.cpp", '#include "core/store/steps.hpp"', None),
        ("core/read/x.hpp", ' #  include "core/plane_thing.hpp"', "in no layer"),
        ("core/x.cpp", "", "outside every layer folder"),
        ("core/gpu/x.cpp", "", "gpu/ is not a layer"),
        ("core/base/x.cpp", '#include "qor/main.hpp"', "outside what core/ may use"),
        ("plane/x.cpp", '#include "py/module.hpp"', "outside what plane/ may use"),
        ("py/x.cpp", '#include "plane/error.hpp"', None),
        ("core/base/x.cpp", '#include <sys/stat.h>', None),
    ],
)
def test_check_catches_upward_includes(tmp_path, where, line, expect):
    path = tmp_path / where
    path.parent.mkdir(parents=True)
    path.write_text(f"// a file\n{line}\n")
    found = violations(tmp_path)
    if expect is None:
        assert found == []
    else:
        assert len(found) == 1 and expect in found[0], found
