#!/usr/bin/env python3
"""How long owl takes to start, beside a C++ program that only prints a line (the floor), in pairs.

Each measure runs its command and the floor in turn, PAIRS times (after untimed warm-up runs), and
takes the median of the ratios within a pair, so that a slow spell of the machine falls on both.
version: `owl --version`. missing_perch: `owl send nobody hi --from boss` in a home with no such
agent (the home made, the message refused: no perch).

Usage: startup_bench.py --owl PATH --floor PATH [--pairs N]
Prints one JSON object: {"version": {"owl_ms", "floor_ms", "ratio"}, "missing_perch": {...}}.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def wall_ms(command, env):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000


def paired(command, floor, env, pairs):
    for _ in range(3):
        wall_ms(command, env)
        wall_ms([floor], env)
    owl_runs, floor_runs, ratios = [], [], []
    for _ in range(pairs):
        owl_ms = wall_ms(command, env)
        floor_ms = wall_ms([floor], env)
        owl_runs.append(owl_ms)
        floor_runs.append(floor_ms)
        ratios.append(owl_ms / floor_ms)
    return {"owl_ms": statistics.median(owl_runs), "floor_ms": statistics.median(floor_runs),
            "ratio": statistics.median(ratios)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--pairs", type=int, default=60)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="kiv-startup-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        subprocess.run([args.owl, "init"], env=env, check=True, stdout=subprocess.DEVNULL)
        figures = {
            "version": paired([args.owl, "--version"], args.floor, env, args.pairs),
            "missing_perch": paired([args.owl, "send", "nobody", "hi", "--from", "boss"], args.floor, env, args.pairs),
        }
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(json.dumps(figures))


if __name__ == "__main__":
    main()
