#!/usr/bin/env python3
"""A coding agent's session as the receiving end, measured on real processes beside `owl listen`.

printed: `owl send` run as a process until `owl listen --json` has printed the message's line.
pushed: `owl send` run as a process until `owl mcp --channel` (its host having initialized) has written
    the message's channel notification.
ring: `owl ring` run as a process against `owl listen --exec cat` until it has printed the answer.
answered: the same program's answer without a ring: `owl send` from boss to `owl listen --exec cat`
    until boss's `owl listen --json` has printed the answer. What ring adds to it is the ring's own.

Rounds alternate the four, so that a slow spell of the machine falls on each. Every sample is one
send (or ring); the medians and 99th percentiles are over all samples of a kind.

Usage: session_bench.py --owl PATH [--rounds N] [--sends N]
Prints one JSON object: {"printed": {"median_ms", "p99_ms"}, "pushed": {...}, "ring": {...},
"answered": {...}}.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def wait_for_listening(process, id):
    line = process.stderr.readline().decode()
    if not line.startswith(f"listening as {id} on "):
        sys.exit(f"session_bench: the listener did not listen: {line}")


def timed_sends(owl, env, sends, read_line, command):
    times = []
    for i in range(sends):
        start = time.perf_counter()
        subprocess.run([owl, *command, f"message {i}"], env=env, check=True, stdout=subprocess.DEVNULL)
        if not read_line():
            sys.exit("session_bench: the receiving end wrote nothing")
        times.append((time.perf_counter() - start) * 1000)
    return times


def listener_round(owl, sends, listen_args, command, read_line):
    home = tempfile.mkdtemp(prefix="kiv-session-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        listener = subprocess.Popen([owl, "listen", "scout", *listen_args], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
        wait_for_listening(listener, "scout")
        times = timed_sends(owl, env, sends, read_line(listener), command)
        listener.send_signal(signal.SIGINT)
        listener.wait()
        return times
    finally:
        shutil.rmtree(home, ignore_errors=True)


def printed_round(owl, sends):
    return listener_round(owl, sends, ["--json"], ["send", "scout", "--from", "boss"],
                          lambda listener: listener.stdout.readline)


def pushed_round(owl, sends):
    home = tempfile.mkdtemp(prefix="kiv-session-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        session = subprocess.Popen([owl, "mcp", "--id", "scout", "--channel"], env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        hello = {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}}
        session.stdin.write((json.dumps(hello) + "\n").encode())
        session.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
        session.stdin.flush()
        session.stdout.readline()  # the initialize result

        def notification():
            while True:
                line = session.stdout.readline()
                if not line or b"notifications/claude/channel" in line:
                    return line

        times = timed_sends(owl, env, sends, notification, ["send", "scout", "--from", "boss"])
        session.stdin.close()
        session.wait()
        return times
    finally:
        shutil.rmtree(home, ignore_errors=True)


def ring_round(owl, sends):
    # `cat` answers each question with itself; the ring's process ends once it has printed the answer.
    return listener_round(owl, sends, ["--exec", "cat"], ["ring", "scout", "--from", "boss"],
                          lambda listener: (lambda: True))


def answered_round(owl, sends):
    home = tempfile.mkdtemp(prefix="kiv-session-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        asker = subprocess.Popen([owl, "listen", "boss", "--json"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        wait_for_listening(asker, "boss")
        answerer = subprocess.Popen([owl, "listen", "scout", "--exec", "cat"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE)
        wait_for_listening(answerer, "scout")
        times = timed_sends(owl, env, sends, asker.stdout.readline, ["send", "scout", "--from", "boss"])
        for listener in (answerer, asker):
            listener.send_signal(signal.SIGINT)
            listener.wait()
        return times
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sends", type=int, default=40)
    args = parser.parse_args()
    kinds = {"printed": printed_round, "pushed": pushed_round, "ring": ring_round, "answered": answered_round}
    samples = {kind: [] for kind in kinds}
    for round_number in range(args.rounds):
        order = list(kinds) if round_number % 2 == 0 else list(reversed(kinds))
        for kind in order:
            print(f"== round {round_number + 1}/{args.rounds} {kind}", file=sys.stderr, flush=True)
            samples[kind] += kinds[kind](args.owl, args.sends)
    result = {kind: {"median_ms": statistics.median(times), "p99_ms": percentile(times, 0.99)}
              for kind, times in samples.items()}
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
