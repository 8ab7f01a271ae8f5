"""A word refused over a file it was given names that file, in the one form of every read's
refusal: `read <file>: <what is wrong>` (`read source plan <file>: …` for a source plan, whose
read is named so), whatever the file is and whichever word reads it."""
import os
import struct

import pytest

from conftest import ok, run
from safetensors_files import carrier, write_json

ZEROS = "0" * 64


def model(d):
    """A one-tensor carrier and its construction order in `d`: (carrier path, order path)."""
    return (carrier(d / "m.safetensors", {"a": ("U8", [300])}, payloads={"a": os.urandom(300)}),
            write_json(d / "order.json", [["model", "a"]]))


def config_not_json(d):
    path, order = model(d)
    ok("store", "init", d / "store")
    config = d / "config.json"
    config.write_text("not JSON\n")
    return (["ingest-worker", d / "store", "model=plain/1", "--source", f"model={path}", "--source-profile",
             "as-is/1", "--order", order, "--session", "s1", "--config", f"cfg={config}"], "stderr",
            f"REFUSED MALFORMED_JSON: read {config}: config: unexpected byte at offset 0\n")


def header_not_json(d):
    path = d / "bad.safetensors"
    path.write_bytes(struct.pack("<Q", 8) + b"not JSON")
    return (["ingest", "source-plan", "--carrier", path], "stderr",
            f"REFUSED MALFORMED_JSON: read {path}: unexpected byte at offset 0\n")


def folder_as_carrier(d):
    folder = d / "weights"
    folder.mkdir()
    return (["ingest", "source-plan", "--carrier", folder], "stderr",
            f"REFUSED IO_FAILED: read {folder}: Is a directory (os error 21)\n")


def folder_in_fill_list(d):
    ok("store", "init", d / "store")
    folder = d / "weights"
    folder.mkdir()
    listed = d / "list"
    listed.write_text(f"{ZEROS} 10 {folder}\n")
    return (["fill", d / "store", listed], "stdout",
            f"REFUSE sha256:{ZEROS} IO_FAILED: read {folder}: Is a directory (os error 21)\n"
            "fill: put 0, skipped 0, refused 1\n")


def plan_with_a_non_ascii_path(d):
    path, _ = model(d)
    made = d / "made.json"
    ok("ingest", "source-plan", "--carrier", path, "--out", made)
    plan = d / "plan.json"
    text = made.read_bytes().replace(b"/m.safetensors", "/m\u00e9.safetensors".encode())
    plan.write_bytes(text)
    # The reader counts the offset of a bad byte in a string from one past it.
    at = text.index("\u00e9".encode()) + 1
    return (["ingest", "plan", "--source-plan", plan], "stderr",
            f"REFUSED NON_ASCII_FIELD: read source plan {plan}: fields are printable ASCII (see canon divergence "
            f"note) at offset {at}\n")


ROWS = {
    "a config the worker refuses": config_not_json,
    "a safetensors file whose header is not JSON": header_not_json,
    "a folder given as a carrier": folder_as_carrier,
    "fill with a folder in its list": folder_in_fill_list,
    "a hand-made plan holding a non-ASCII path": plan_with_a_non_ascii_path,
}


@pytest.mark.parametrize("row", ROWS)
def test_a_refusal_over_a_file_names_the_file(tmp_path, row):
    argv, stream, said = ROWS[row](tmp_path)
    r = run(*argv)
    assert (r.returncode, getattr(r, stream)) == (1, said), (r.stdout, r.stderr)
