"""Every writer of the table cut at its operations: a sample of cut points by
default, every one of them (in both modes) with MV_POWERCUT_ALL=1. A failing
cut names its writer, operation, mode and seed, and leaves its directory."""
import os
import random

import pytest

from powercut import Harness
from writers import WRITERS

SAMPLE = int(os.environ.get("MV_POWERCUT_SAMPLE", "2"))
EVERY = os.environ.get("MV_POWERCUT_ALL") == "1"


@pytest.mark.parametrize("writer", WRITERS, ids=lambda w: w.name)
def test_power_cut(writer, tmp_path):
    h = Harness(writer, tmp_path)
    total = h.count()
    seed = int(os.environ.get("MV_POWERCUT_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    if EVERY:
        cuts = [(at, garbage) for at in range(total + 1) for garbage in (False, True)]
    else:
        # The end of the run is always cut: what a whole run acknowledged
        # must already be durable when it returns.
        picks = sorted(rng.sample(range(total), min(SAMPLE, total))) + [total]
        cuts = [(at, bool(i % 2)) for i, at in enumerate(picks)]
    failures, checked = [], 0
    for at, garbage in cuts:
        bad, acked = h.cut(at, garbage, seed + at)
        checked += acked
        failures += [f"cut before operation {at} of {total} ({'garbage' if garbage else 'dropped'}): {b}"
                     for b in bad]
    print(f"powercut {writer.name}: {len(cuts)} cuts of {total} operations, "
          f"{checked} acknowledgements checked, seed {seed}")
    assert not failures, "\n".join([f"seed {seed}"] + failures)
