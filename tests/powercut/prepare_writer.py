"""Model-source preparation driven through the Python module, one call per
run: `prepare_writer.py <store> <scratch> <action>`. On success it prints one
JSON acknowledgement per line (what the store now promises to keep).

first: a budgeted call that converts one of three tensors and leaves a
       checkpoint head (a link blob) behind.
rest:  the call that goes on from that head, finishes and commits the
       slot's manifest.
selected: the carrier admitted as a blob, then a selected-source
       preparation over it that converts and commits the slot's manifest.
custody: custody recorded for every object the operation's journal names.
"""
import hashlib
import json
import os
import struct
import sys

import morvelin._quill as q

SELECTION = "sha256:" + "5e" * 32


def roster(scratch):
    """One carrier of three 4 KiB f32 tensors below scratch, written once."""
    path = os.path.join(scratch, "model.safetensors")
    meta, body = {}, b""
    for i in range(3):
        data = bytes((i * 29 + j * 3 + (j >> 8)) & 0xFF for j in range(4096))
        meta[f"t{i}"] = {"dtype": "F32", "shape": [1024], "data_offsets": [len(body), len(body) + len(data)]}
        body += data
    text = json.dumps(meta, separators=(",", ":")).encode()
    header = struct.pack("<Q", len(text)) + text
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(header + body)
    digest = hashlib.sha256(header + body).hexdigest()
    return [("model.safetensors", "sha256:" + digest, len(header) + len(body), path, header)]


def selected(store, rows):
    (member, object_id, length, path, header), = rows
    store.put_file(path, object_id, length)
    r = q.prepare_selected_source(store, "sel", SELECTION, [("main", "as-is/1")], [(member, object_id, length, header)])
    return [["blob", object_id.removeprefix("sha256:")]] + [["manifest", s["manifest_digest"].removeprefix("sha256:")]
                                                           for s in r["sources"]]


def main():
    root, scratch, action = sys.argv[1:4]
    store = q.Store.open(root)
    rows = roster(scratch)
    if action in ("selected", "custody"):
        if action == "selected":
            acks = selected(store, rows)
        else:
            objects = [(o["object_id"], o["length"]) for o in q.model_source_objects(store, "sel")]
            q.record_model_source_custody(store, "sel", objects, "s3://powercut/sel")
            acks = []
        for a in acks:
            print(json.dumps(a))
        return
    heads = [] if action == "first" else [(c["slot"], c["head"], c["head_length"])
                                          for c in store.source_checkpoints("op")]
    r = store.prepare_model_source("op", SELECTION, [("main", "as-is/1")], rows, ["model.safetensors"],
                                   checkpoints=heads, write_budget_bytes=6000 if action == "first" else None)
    acks = [["blob", c["head"].removeprefix("sha256:")] for c in r["checkpoints"]]
    acks += [["manifest", s["manifest_digest"]] for s in r["sources"]]
    for a in acks:
        print(json.dumps(a))


if __name__ == "__main__":
    main()
