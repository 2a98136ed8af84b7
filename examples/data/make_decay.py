#!/usr/bin/env python3
"""Writes decay.dat, the demo's data: 41 readings y(t) of an exponential
decay with no background, y = A exp(-k t) + B with A = 8, k = 0.6, B = 0,
at t = 0, 0.25, ..., 10, plus Gaussian noise of standard deviation 0.05
from Python's own generator with a fixed seed, so that the file is the same
wherever it is made. The numbers are made up; they stand for a counter's
readings after the source was switched off.

    python3 examples/data/make_decay.py > examples/data/decay.dat
"""
import math
import random

A, K, B, SIGMA, SEED = 8.0, 0.6, 0.0, 0.05, 2027

rng = random.Random(SEED)
print("# Made-up readings of an exponential decay, y = A exp(-k t) + B, with Gaussian")
print("# noise (sigma = %g, Python's random.Random(%d)); make_decay.py writes them." % (SIGMA, SEED))
print("# known: A = %g, k = %g, B = %g" % (A, K, B))
print("#   t         y")
for i in range(41):
    t = 0.25 * i
    y = A * math.exp(-K * t) + B + rng.gauss(0.0, SIGMA)
    print("%5.2f  %9.5f" % (t, y))
