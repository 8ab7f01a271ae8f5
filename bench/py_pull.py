"""One Python `pull` of a model into a store, as a whole process for
bench/pull.sh to time beside `qor fetch` of the same model: the
interpreter's start and the module's import are part of what is timed,
as the program's start is on the other side.

usage: PYTHONPATH=<build>/python python3 bench/py_pull.py <store> <hub> <ref> <lane>

Prints the bytes moved and the streams used, so the caller can check that
both sides moved the same model.
"""
import sys

import morvelin._quill as q


def main():
    store, hub, ref, lane = sys.argv[1:]
    report = q.pull(q.Store.open(store), hub, ref, lane=lane)
    print(report["bytes_moved"], report["streams"])


if __name__ == "__main__":
    main()
