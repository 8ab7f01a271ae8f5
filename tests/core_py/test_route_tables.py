"""The route-table generator: which tables ship, and that its fact check
tells a table that meets the published facts from one that does not.

A table ships (core/ingest/convert/route-tables, compiled in) exactly when every
fact holds; the committed directory must be what the generator writes."""
import copy
import importlib.util
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "core" / "ingest" / "convert" / "route_tables.py"

spec = importlib.util.spec_from_file_location("route_tables", GENERATOR)
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)


def test_committed_tables_are_what_the_rules_give():
    r = subprocess.run([sys.executable, str(GENERATOR), "--check"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    for converter, (name, build) in gen.TABLES.items():
        shipped = (gen.OUT / name).exists()
        assert shipped == all(held for _, held in gen.check(converter, build()))


def test_sdxl_rules_meet_the_structural_facts():
    # Routes per component, kinds, lists, telling rows and the UNet's target
    # key set (the banked diffusers digest) all follow from the rules; the
    # published byte length is the one fact they do not reach, so the table
    # does not ship.
    failed = [fact for fact, held in gen.check(gen.SDXL, gen.sdxl()) if not held]
    assert failed == ["bytes"]


def test_the_check_catches_a_wrong_table():
    table = gen.sdxl()
    broken = copy.deepcopy(table)
    unet = next(c for c in broken["components"] if c["component"] == "unet")
    unet["routes"].remove(["conv_in.weight", "input_blocks.0.0.weight"])
    failed = {fact for fact, held in gen.check(gen.SDXL, broken) if not held}
    assert {"unet routes", "kinds", "row conv_in.weight", "unet key set"} <= failed

    renamed = copy.deepcopy(table)
    vae = next(c for c in renamed["components"] if c["component"] == "vae")
    vae["routes"] = [[r[0].replace("to_q", "query"), *r[1:]] for r in vae["routes"]]
    assert "row encoder.mid_block.attentions.0.to_q.weight" in {f for f, held in gen.check(gen.SDXL, renamed) if not held}
