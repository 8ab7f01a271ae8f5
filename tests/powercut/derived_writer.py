"""A derived-output writer driven through the Python module:
`derived_writer.py <store> <scratch> <action>`. On success it prints one JSON
acknowledgement per line.

setup: a store holding a small bf16 checkpoint that a repository retains
       (acknowledges its manifest).
write: a quantising writer over it: two parts, a checkpoint (acknowledging
       the segments it covers), the rest, the config, and the commit
       (acknowledging the result's manifest and header).
die: session 1 of the writer accepts the first quantised tensor's two parts
     and the process ends without finishing: their segments stay unsynced,
     under a marker nobody holds.
resume: session 2 checkpoints at once (acknowledging the segments the dead
        session accepted, which its root now names) and ends there.
share: another transaction of the same work checkpoints, accepts the same
       two parts (their segments found present, the dead session's), and
       checkpoints through its cursor (acknowledging them); it ends there.
"""
import io
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "py"))

import morvelin._quill as q  # noqa: E402
import quant  # noqa: E402

SHAPES = {"emb": (8, 64), "q": (16, 64), "k": (16, 64), "o": (8, 64)}
QUANTISED = ["q", "k"]
MOVED = {"emb": "emb.moved"}
TID = "sha256:" + "5e" * 32
OTHER_TID = "sha256:" + "5f" * 32


def ack(*items):
    print(json.dumps(list(items)), flush=True)


def segments(added):
    return [o["sha256"] for o in added["objects"]]


def quantised(writer, key):
    """The (role, bytes) of the target parts of `key`."""
    r, c = SHAPES[key]
    raw = bytearray(r * c * 2)
    writer.source_read_into("base", "model", key, "data", 0, raw)
    data, scale = quant.quantise(bytes(raw), r, c)
    return (("data", data), ("scale", scale))


def add_first(writer):
    """Accepts the first quantised tensor's parts; their segment digests."""
    key = QUANTISED[0]
    return [d for role, body in quantised(writer, key)
            for d in segments(writer.add_part("model", key + ".fp8", role, io.BytesIO(body)))]


def main():
    root, scratch, action = sys.argv[1:4]
    if action == "setup":
        store = q.Store.init(root)
        src = quant.Source(store, SHAPES, segment=1024)
        ack("manifest", src.manifest_id.removeprefix("sha256:"))
        return
    store = q.Store.open(root)
    with open(os.path.join(root, "repos", "acme", "base.json"), "rb") as f:
        manifest = json.load(f)["checkpoints"][0]["manifest"]
    sources = {"base": ("sha256:" + manifest["sha256"], manifest["length"])}
    plan = quant.plan(SHAPES, QUANTISED, MOVED)
    # The dead session's segments, kept beside the store (not in it) for the
    # session that resumes.
    dead = os.path.join(scratch, "dead-segments.json")
    if action == "die":
        digests = add_first(store.begin_derived(TID, 1, sources, **plan))
        with open(dead, "w") as f:
            json.dump(digests, f)
        os._exit(0)  # no release, no epoch finished: as a killed writer leaves it
    if action == "resume":
        writer = store.begin_derived(TID, 2, sources, **plan)
        key = QUANTISED[0]
        assert {("model", key + ".fp8", role) for role in ("data", "scale")} <= set(writer.completed_parts())
        writer.checkpoint("quantise", "main")
        with open(dead) as f:
            for digest in json.load(f):
                ack("blob", digest)
        os._exit(0)
    if action == "share":
        writer = store.begin_derived(OTHER_TID, 1, sources, **plan)
        writer.checkpoint("quantise", "main")  # an empty chain: later checkpoints go through the cursor
        digests = add_first(writer)
        writer.checkpoint("quantise", "main")
        for digest in digests:
            ack("blob", digest)
        os._exit(0)
    writer = store.begin_derived(TID, 1, sources, **plan)
    pending = []
    for n, key in enumerate(QUANTISED):
        for role, body in quantised(writer, key):
            pending += segments(writer.add_part("model", key + ".fp8", role, io.BytesIO(body)))
        if n == 0:
            writer.checkpoint("quantise", "main")
            for digest in pending:
                ack("blob", digest)
            pending = []
    cfg = quant.derived_config(quant.CONFIG)
    writer.add_config("config.json", io.BytesIO(cfg))
    receipt = writer.commit()
    for digest in pending:
        ack("blob", digest)
    ack("manifest", receipt["manifest"]["sha256"])
    ack("blob", receipt["header"]["sha256"])


if __name__ == "__main__":
    main()
