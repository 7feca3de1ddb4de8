#!/usr/bin/env python3
"""Delivery end to end, measured on real processes, for one owl build or two side by side.

latency: `owl send` run as a process until `owl listen --json` has printed the message's line, the
    median of a round of sends; rounds alternate between the builds given, so that a slow spell of
    the machine falls on both.
frames: the listener's peak resident memory while 16 connections at once each bring a 16 MiB frame
    (written raw, as a sender does; the answer byte is read when the listener gives one).
exec: the listener's peak resident memory while it hands one message to `yes`, which writes without
    end, for 4 seconds.

Usage: delivery_bench.py --owl NAME=PATH [--owl NAME=PATH ...] [--rounds N] [--sends N]
Prints one JSON object: {"latency_ms": {NAME: [median per round, ...]}, "frames_peak_mb": {NAME: MB},
"exec_peak_mb": {NAME: MB}}.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FRAME_BYTES = 16 << 20
CONCURRENT_FRAMES = 16


def start_listener(owl, home, extra, stdout, variables=None):
    env = dict(os.environ, KIV_HOME=home, **(variables or {}))
    listener = subprocess.Popen([owl, "listen", "scout", *extra], env=env, stdout=stdout, stderr=subprocess.PIPE)
    line = listener.stderr.readline().decode()
    if not line.startswith("listening as scout on "):
        sys.exit(f"delivery_bench: {owl} did not listen: {line}")
    host, port = line.strip().rsplit(" ", 1)[1].rsplit(":", 1)
    return listener, (host, int(port)), env


def end_listener(listener):
    """Interrupts the listener and returns its peak resident memory in MB so far: its own high-water
    mark, read from /proc before the end (the rusage of a waited-for child would also count what the
    process that started it held before it was replaced by the program)."""
    with open(f"/proc/{listener.pid}/status") as status:
        peak_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    listener.send_signal(signal.SIGINT)
    listener.wait()
    return peak_kb / 1024


def latency_round(owl, sends, variables=None):
    """The median time from `owl send` started until the listener has printed the line; `variables`
    are set for the listener and the senders."""
    home = tempfile.mkdtemp(prefix="kiv-delivery-")
    try:
        listener, _, env = start_listener(owl, home, ["--json"], subprocess.PIPE, variables)
        times = []
        for i in range(sends):
            start = time.perf_counter()
            subprocess.run([owl, "send", "scout", f"message {i}", "--from", "boss"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            if not listener.stdout.readline():
                sys.exit("delivery_bench: the listener printed nothing")
            times.append((time.perf_counter() - start) * 1000)
        end_listener(listener)
        return statistics.median(times)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def send_raw_frame(address, text):
    # A frame the listener has no room for within its time limit is refused with a reset (a sender
    # then stores the message itself); that is part of what is measured.
    try:
        with socket.create_connection(address, timeout=120) as connection:
            connection.sendall(len(text).to_bytes(4, "big") + text)
            connection.recv(1)  # the answer, from a listener that gives one; the end otherwise
    except OSError:
        pass


def frames_peak(owl):
    home = tempfile.mkdtemp(prefix="kiv-delivery-")
    try:
        listener, address, _ = start_listener(owl, home, ["--json"], subprocess.DEVNULL)
        text = b"y" * FRAME_BYTES
        senders = [threading.Thread(target=send_raw_frame, args=(address, text)) for _ in range(CONCURRENT_FRAMES)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        time.sleep(1)  # what was handed over or stored settles
        return end_listener(listener)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def exec_peak(owl):
    home = tempfile.mkdtemp(prefix="kiv-delivery-")
    try:
        listener, address, _ = start_listener(owl, home, ["--exec-timeout", "4", "--exec", "yes"], subprocess.DEVNULL)
        send_raw_frame(address, b"go\n")
        time.sleep(5)  # the program's whole time limit
        return end_listener(listener)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", action="append", required=True, help="NAME=PATH of an owl program")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--sends", type=int, default=40)
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.owl]
    result = {"latency_ms": {name: [] for name, _ in builds}, "frames_peak_mb": {}, "exec_peak_mb": {}}
    for round_number in range(args.rounds):
        order = builds if round_number % 2 == 0 else list(reversed(builds))
        for name, owl in order:
            print(f"== round {round_number + 1}/{args.rounds} latency {name}", file=sys.stderr, flush=True)
            result["latency_ms"][name].append(latency_round(owl, args.sends))
    for name, owl in builds:
        print(f"== memory {name}", file=sys.stderr, flush=True)
        result["frames_peak_mb"][name] = frames_peak(owl)
        result["exec_peak_mb"][name] = exec_peak(owl)
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
