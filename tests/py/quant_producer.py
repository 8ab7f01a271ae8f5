"""A quantising producer, run as a child process: reads its source through
the writer, quantises, streams, checkpoints every few parts, keeps each head
in a file, and resumes from it after its own death.

argv: store root, source manifest id, source length, transaction id, state
directory. MV_KILL_AT makes it SIGKILL itself: "read:N" in the middle of
reading part N, "accepted:N" after part N is accepted but before any
checkpoint covers it, "checkpointed:N" right after the checkpoint that
covers part N is recorded, "commit" while commit runs. The state directory
gets "session" (the last session begun), "head.json" (the last head) and,
on success, "result.json"."""
import json
import os
import pathlib
import signal
import sys
import threading

import numpy as np

import morvelin._quill as q
import quant

CHECKPOINT_EVERY = 3
MOVED = {"emb": "emb.moved"}


def die():
    os.kill(os.getpid(), signal.SIGKILL)


def kill_point():
    spec = os.environ.get("MV_KILL_AT", "")
    kind, _, n = spec.partition(":")
    return kind, int(n) if n else -1


def write_atomic(path, data):
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


class ArrayReader:
    """read(n) over one numpy array's bytes, in slices of at most n."""

    def __init__(self, array, on_read=None):
        self.view = memoryview(np.ascontiguousarray(array)).cast("B")
        self.at = 0
        self.on_read = on_read

    def read(self, n):
        if self.on_read:
            self.on_read(self.at, len(self.view))
        out = bytes(self.view[self.at:self.at + n])
        self.at += len(out)
        return out


def main():
    root, manifest_id, length, tid, state = sys.argv[1:6]
    state = pathlib.Path(state)
    length = int(length)
    kind, at = kill_point()
    store = q.Store.open(root)
    log = {"lookup": store.derived_lookup(tid)["state"], "pid": os.getpid()}

    preview = store.inspect_derived_source(manifest_id, length, ["model"], ["config.json"])
    shapes = {t["key"]: tuple(t["shape"]) for t in preview["components"][0]["tensors"]}
    quantised = [k for k in shapes if k not in MOVED][: len(shapes) // 2 + 1]
    args = quant.plan(shapes, quantised, MOVED)
    sources = {"base": (manifest_id, length)}

    if log["lookup"] == "committed":
        result = store.derived_lookup(tid)["receipt"]
        write_atomic(state / "result.json", json.dumps({"receipt": result, "log": log}).encode())
        return

    session_file = state / "session"
    session = int(session_file.read_text()) + 1 if session_file.exists() else 1
    write_atomic(session_file, str(session).encode())
    head_file = state / "head.json"
    head = json.loads(head_file.read_text()) if head_file.exists() else None
    previous = (head["head"], head["head_length"]) if head and head["head"] else None

    log["estimate"] = store.derived_write_estimate(tid, session, sources, **args, checkpoint=previous)
    writer = store.begin_derived(tid, session, sources, **args, checkpoint=previous)
    done = set(writer.completed_parts())
    log["resumed_parts"] = len(done)

    # Native parts in construction order, each with how to make its bytes.
    jobs = []
    for key in quantised:
        r, c = shapes[key]
        jobs.append((key, r, c))
    written = 0
    for key, r, c in jobs:
        target = key + ".fp8"
        if ("model", target, "data") in done and ("model", target, "scale") in done:
            continue
        raw = bytearray(r * c * 2)
        writer.source_read_into("base", "model", key, "data", 0, raw)
        data, scale = quant.quantise(bytes(raw), r, c)
        for role, body in (("data", data), ("scale", scale)):
            if ("model", target, role) in done:
                continue
            on_read = None
            if kind == "read" and written == at:
                def on_read(pos, total):
                    if pos >= total // 2:
                        die()
            writer.add_part("model", target, role, ArrayReader(np.frombuffer(body, np.uint8), on_read))
            if kind == "accepted" and written == at:
                die()
            written += 1
            if written % CHECKPOINT_EVERY == 0:
                head = writer.checkpoint("quantise", "main", previous=previous)
                previous = (head["head"], head["head_length"])
                write_atomic(head_file, json.dumps(head).encode())
                if kind == "checkpointed" and written - 1 >= at:
                    die()
    if "config.json" not in writer.completed_configs():
        cfg = quant.derived_config(preview["configs"][0]["data"])
        writer.add_config("config.json", ArrayReader(np.frombuffer(cfg, np.uint8)))
    log["completed"] = len(writer.completed_parts())
    if kind == "commit":
        started = threading.Event()
        threading.Thread(target=lambda: (started.wait(), die()), daemon=True).start()
        started.set()
    receipt = writer.commit()
    write_atomic(state / "result.json", json.dumps({"receipt": receipt, "log": log}).encode())


if __name__ == "__main__":
    main()
