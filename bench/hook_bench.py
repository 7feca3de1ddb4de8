#!/usr/bin/env python3
"""A coding agent's hook as its host runs it while the user's prompt waits, on real processes.

waiting: `owl hook user-prompt-submit` for an agent with MESSAGES messages waiting (it shows those that
    fit what the host takes and takes them), the agent's perch copied back before each run.
nothing: the same hook with nothing waiting: the floor, a process start and a look at the spool.

Rounds alternate the two. Every sample is one hook run; medians and 99th percentiles are over all
samples of a kind.

Usage: hook_bench.py --owl PATH [--rounds N] [--runs N] [--messages N]
Prints one JSON object: {"waiting": {"median_ms", "p99_ms", "shown"}, "nothing": {"median_ms", "p99_ms"}}.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def timed_hook(owl, env):
    start = time.perf_counter()
    run = subprocess.run([owl, "hook", "user-prompt-submit", "--id", "bench"], env=env, input=b"{}",
                         stdout=subprocess.PIPE, check=True)
    return (time.perf_counter() - start) * 1000, run.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--messages", type=int, default=200)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="kiv-hook-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        env.pop("OWL", None)
        perch = os.path.join(home, "owlery", "bench")
        os.makedirs(perch)  # an agent that has no listener: what is sent waits in its spool
        for i in range(args.messages):
            subprocess.run([args.owl, "send", "bench", f"message {i}: " + "x" * 100, "--from", "boss"], env=env,
                           check=True, stdout=subprocess.DEVNULL)
        filled = os.path.join(home, "filled")
        shutil.copytree(perch, filled)
        waiting, nothing, shown = [], [], 0
        for _ in range(args.rounds):
            for _ in range(args.runs):
                shutil.rmtree(perch)
                shutil.copytree(filled, perch)
                took, out = timed_hook(args.owl, env)
                waiting.append(took)
                shown = json.loads(out)["hookSpecificOutput"]["additionalContext"].count("--- from boss")
            for _ in range(args.runs):
                shutil.rmtree(perch)
                shutil.copytree(filled, perch)
                subprocess.run([args.owl, "inbox", "bench"], env=env, check=True, stdout=subprocess.DEVNULL)
                took, out = timed_hook(args.owl, env)
                if out:
                    sys.exit("hook_bench: the hook showed messages where none waited")
                nothing.append(took)
        print(json.dumps({
            "waiting": {"median_ms": statistics.median(waiting), "p99_ms": percentile(waiting, 0.99), "shown": shown},
            "nothing": {"median_ms": statistics.median(nothing), "p99_ms": percentile(nothing, 0.99)},
        }))
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
