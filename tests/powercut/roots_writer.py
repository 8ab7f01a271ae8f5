"""Retention-root writers driven through the Python module, one action per
run: `roots_writer.py <store> <scratch> <action>`. On success it prints one
JSON acknowledgement per line (what the store now promises to keep).

import: a tree of three members imported under owner 1 (members, manifest
        and root document written by the import).
retain: owner 2 retains owner 1's tree.
keyed:  a keyed root over a second tree.
checkpoint: a checkpoint root over the repository acme/m's checkpoint.
materialize: the member rows in scratch/source.json downloaded under owner 4
        (part files, their state documents, the members and the root).
partial: the same rows under owner 5, stopped by the progress callback at
        its first report (a root listing the members, nothing promised).
adopt:  owner 5's partial progress carried over to owner 6, whose download
        then finishes.
"""
import hashlib
import json
import os
import sys

import morvelin._quill as q


def owner(n):
    return "sha256:" + hashlib.sha256(b"owner-%d" % n).hexdigest()


KEY = hashlib.sha256(b"key-1").hexdigest()


def tree(scratch, name, members):
    """Writes members (path -> bytes) below scratch/name once; the manifest
    bytes and the (member, local path) list."""
    files, rows = [], []
    for path, data in sorted(members.items()):
        local = os.path.join(scratch, name, path)
        os.makedirs(os.path.dirname(local), exist_ok=True)
        if not os.path.exists(local):
            with open(local, "wb") as f:
                f.write(data)
        files.append((path, local))
        rows.append({"blob": {"length": len(data), "sha256": hashlib.sha256(data).hexdigest()}, "kind": "file",
                     "path": path})
    return json.dumps({"entries": rows}, separators=(",", ":"), sort_keys=True).encode(), files


def pattern(n, seed):
    return bytes((seed * 37 + i * 11 + (i >> 7)) & 0xFF for i in range(n))


TREE = {"a.txt": b"alpha", "b/c.bin": pattern(70_000, 1), "d.json": b"{}"}
KEYED = {"x.bin": pattern(5_000, 2), "y.bin": pattern(5_000, 2), "z.bin": b"zed"}


def source_rows(scratch):
    with open(os.path.join(scratch, "source.json")) as f:
        return [tuple(r) for r in json.load(f)]


def materialize(store, who, rows, **kw):
    return store.materialize_source(who, rows, allowed_hosts=["127.0.0.1"], allow_local=True, **kw)["artifact"]


class Stopped(Exception):
    pass


def stop(present, total):
    raise Stopped()


def main():
    root, scratch, action = sys.argv[1:4]
    store = q.Store.open(root)
    if action == "import":
        data, files = tree(scratch, "tree", TREE)
        d = store.import_tree(owner(1), data, files)
        acks = [["tree-root", owner(1), d["manifest_digest"]]]
    elif action == "retain":
        d = store.retain_tree_root(owner(1), owner(2))
        acks = [["tree-root", owner(2), d["manifest_digest"]]]
    elif action == "keyed":
        data, files = tree(scratch, "keyed", KEYED)
        d = store.put_keyed_root("loras", KEY, data, files)
        acks = [["keyed-root", "loras", KEY, d["manifest_digest"]]]
    elif action == "checkpoint":
        with open(os.path.join(root, "repos", "acme", "m.json"), "rb") as f:
            manifest = json.load(f)["checkpoints"][0]["manifest"]
        d = store.retain_checkpoint_root(owner(3), "acme/m", manifest["sha256"], manifest["length"])
        acks = [["checkpoint-root", owner(3), d["manifest_digest"]]]
    elif action == "materialize":
        d = materialize(store, owner(4), source_rows(scratch))
        acks = [["tree-root", owner(4), d["manifest_digest"]]] + [["blob", r[1]] for r in source_rows(scratch)]
    elif action == "partial":
        try:
            materialize(store, owner(5), source_rows(scratch), progress=stop)
        except Stopped:
            pass
        acks = []
    elif action == "adopt":
        store.adopt_source_progress(owner(5), owner(6))
        d = materialize(store, owner(6), source_rows(scratch))
        acks = [["tree-root", owner(6), d["manifest_digest"]]] + [["blob", r[1]] for r in source_rows(scratch)]
    else:
        raise SystemExit(f"unknown action {action}")
    for a in acks:
        print(json.dumps(a))


if __name__ == "__main__":
    main()
