#!/usr/bin/env python3
"""What a long history costs the commands that read it, measured on real processes.

Two homes: in one, an agent whose spool holds ROWS messages taken from it and ROWS handed straight
over (each 200 bytes, 100 MB at 200,000), beside one in which that agent received one message. Each
command runs in both, in pairs (the long home, then the short one), and the figure is the median
of the ratios within a pair, with the long home's median time beside it. `owl log --json` over
everything also gives the peak resident size of its process in the long home.

Usage: history_bench.py --owl PATH [--rows N] [--pairs N]
Prints one JSON object: {"rows": N, "measures": {NAME: {"ratio": R, "long_ms": T}}, "log_all_peak_mb": MB}.
"""

import argparse
import json
import os
import resource
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from follow_bench import fill_history  # noqa: E402


def make_home(owl, rows):
    home = tempfile.mkdtemp(prefix="kiv-history-")
    env = dict(os.environ, KIV_HOME=home)
    env.pop("OWL", None)
    os.makedirs(os.path.join(home, "owlery", "scout"))
    subprocess.run([owl, "send", "scout", "the first", "--from", "bench"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    if rows:
        fill_history(os.path.join(home, "owlery", "scout", "spool.db"), rows)
    return home, env


def timed(command, env):
    started = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.perf_counter() - started) * 1000


def listener_start(owl, env):
    """From the start of `owl listen` to its line on standard error, then ended."""
    started = time.perf_counter()
    listener = subprocess.Popen([owl, "listen", "scout"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    listener.stderr.readline()
    took = (time.perf_counter() - started) * 1000
    listener.send_signal(signal.SIGINT)
    listener.wait(timeout=60)
    return took


def peak_mb(command, env):
    """The peak resident size of the command's process (its children's high-water mark, read after it
    alone has run as a child of a fresh process)."""
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, "
             "stderr=subprocess.DEVNULL, check=True); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    out = subprocess.run([sys.executable, "-c", probe, *command], env=env, check=True, capture_output=True, text=True)
    return int(out.stdout.strip()) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--pairs", type=int, default=9)
    args = parser.parse_args()
    owl = args.owl
    long_home, long_env = make_home(owl, args.rows)
    short_home, short_env = make_home(owl, 0)
    try:
        # The first look at the long spool makes its indexes (as a listener's forgetting does).
        subprocess.run([owl, "inbox", "scout", "--peek"], env=long_env, stdout=subprocess.DEVNULL, check=True)
        measures = {
            "list": lambda env: timed([owl, "list"], env),
            "listener start": lambda env: listener_start(owl, env),
            "log --limit 10": lambda env: timed([owl, "log", "--limit", "10"], env),
            "log --json, everything": lambda env: timed([owl, "log", "--json"], env),
        }
        figures = {}
        for name, measure in measures.items():
            pairs = args.pairs if name != "log --json, everything" else max(3, args.pairs // 3)
            ratios, longs = [], []
            for _ in range(pairs):
                long_ms = measure(long_env)
                short_ms = measure(short_env)
                ratios.append(long_ms / short_ms)
                longs.append(long_ms)
            figures[name] = {"ratio": statistics.median(ratios), "long_ms": statistics.median(longs)}
        peak = peak_mb([owl, "log", "--json"], long_env)
    finally:
        shutil.rmtree(long_home, ignore_errors=True)
        shutil.rmtree(short_home, ignore_errors=True)
    json.dump({"rows": args.rows, "measures": figures, "log_all_peak_mb": peak}, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
