"""One `Store.materialize_source` of a single member, for
bench/py_materialize.sh to set beside the core call of the same download
(bench/programs/source_download_run.cpp) and beside `curl -o` and `dd conv=fsync`.
The store is opened before the clock starts, as the core program opens its
own before it starts timing, so the two figures differ by what the binding
adds: argument conversion, the progress bridge taking the interpreter lock
for every report, and the result dict.

usage: PYTHONPATH=<build>/python python3 bench/py_materialize.py <store> <url> <sha256> <length>

Prints the bytes transferred, the seconds the call took and the number of
progress reports; exits 1 when the reports do not end at the total.
"""
import sys
import time

import morvelin._quill as q


def main():
    root, url, digest, length = sys.argv[1:]
    store = q.Store.ensure(root)
    reports = []

    def progress(present, total):
        reports.append((present, total))

    members = [("model.safetensors", "sha256:" + digest, int(length), url)]
    t0 = time.perf_counter()
    done = store.materialize_source("sha256:" + "b" * 64, members, allowed_hosts=["127.0.0.1"], allow_local=True,
                                    progress=progress)
    took = time.perf_counter() - t0
    if not reports or reports[-1] != (int(length), int(length)):
        print(f"progress ended at {reports[-1:]}, not at {length}", file=sys.stderr)
        sys.exit(1)
    print(done["transferred_bytes"], f"{took:.3f}", len(reports))


if __name__ == "__main__":
    main()
