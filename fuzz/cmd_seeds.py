#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_cmd into fuzz/corpus/cmd: for each kind of step (and for
tensor commands each form), a few inputs that start with that choice and go on with fixed
pseudo-random bytes, so that the first run already reaches every command word."""
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "cmd")
os.makedirs(out, exist_ok=True)
rng = random.Random(11)
seeds = []
# Step kinds 0 to 3: create, expr, rename, exists; 4 and up: a tensor command, whose second
# byte names the tensor and third picks the form (24 of them).
for kind in range(4):
    for _ in range(4):
        seeds.append(bytes([kind]) + bytes(rng.randrange(256) for _ in range(40)))
for form in range(24):
    for name in (0, 11):
        seeds.append(bytes([4, name, form]) + bytes(rng.randrange(256) for _ in range(40)))
for i, seed in enumerate(seeds):
    with open(os.path.join(out, "seed%02d" % i), "wb") as f:
        f.write(seed)
