#!/usr/bin/env python3
"""Sends between two machines through a pair of bridges, measured on real processes beside local sends
in the same run. Both homes are on this machine, joined through a nats-server with JetStream on
loopback (its store in a temporary directory): what is measured is the bridges' own cost, with no
network between them.

latency: `owl send` started until the receiving listener (`owl listen scout --json`) has printed the
    line, SENDS sends a round, to scout@beta through the bridges and to a local listener, the two
    alternating message by message; the median and p99 of all rounds.
throughput: SENDERS threads each sending one message after the other, MESSAGES in all, as owl send
    sends them but without starting a process for each (which would be most of what is measured):
    through the bridges, each a request to alpha's bridge on loopback answered "sent"; locally, each a
    frame to the local listener answered by its acknowledgement; in the same round. Messages per second
    from the first start to the last line printed.

Usage: bridge_bench.py --owl PATH [--rounds N] [--sends N] [--senders N] [--messages N]
Prints one JSON object: {"latency": {"bridge_median_ms", "bridge_p99_ms", "local_median_ms",
"local_p99_ms"}, "throughput": {"bridge_per_s", "local_per_s"}}.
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


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def nats_server_program():
    for path in [shutil.which("nats-server"), "/usr/sbin/nats-server", "/usr/bin/nats-server"]:
        if path and os.path.exists(path):
            return path
    sys.exit("bridge_bench: nats-server is not installed (scripts/install-deps linux installs it)")


def start(argv, env, expect, stdout=subprocess.DEVNULL):
    """A process that says `expect` on standard error once it is ready; the rest of that line."""
    process = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = process.stderr.readline().decode()
        if not line:
            break
        if expect in line:
            # Whatever it says later is drained, so that it never blocks on a full pipe.
            threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
            return process, line.split(expect, 1)[1].strip()
    process.kill()
    sys.exit(f"bridge_bench: {argv[0]} did not start: {line}")


def stop(process):
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Pair:
    """A nats-server, the homes alpha and beta with a bridge each, scout listening on beta and local
    listening on alpha."""

    def __init__(self, owl):
        self.owl = owl
        self.dir = tempfile.mkdtemp(prefix="kiv-bridge-")
        store = os.path.join(self.dir, "nats")
        self.server, address = start([nats_server_program(), "-a", "127.0.0.1", "-p", "-1", "-js", "-sd", store],
                                     dict(os.environ), "Listening for client connections on ")
        url = "nats://" + address
        self.alpha = dict(os.environ, KIV_HOME=os.path.join(self.dir, "alpha"))
        self.beta = dict(os.environ, KIV_HOME=os.path.join(self.dir, "beta"))
        self.scout, _ = start([owl, "listen", "scout", "--json"], self.beta, "listening as scout on ", subprocess.PIPE)
        self.local, address = start([owl, "listen", "local", "--json"], self.alpha, "listening as local on ", subprocess.PIPE)
        host, port = address.rsplit(":", 1)
        self.local_address = (host, int(port))
        self.bridges = [start([owl, "bridge", "--nats", url, "--host", host], env, "joined through")[0]
                        for host, env in [("alpha", self.alpha), ("beta", self.beta)]]

    def door(self):
        """Where alpha's bridge takes requests, as its lock file says."""
        with open(os.path.join(self.alpha["KIV_HOME"], "bridge", "bridge.lock")) as lock:
            host, port = json.load(lock)["address"].rsplit(":", 1)
        return host, int(port)

    def send(self, target):
        result = subprocess.run([self.owl, "send", target, "message", "--from", "boss"], env=self.alpha,
                                stdout=subprocess.PIPE, check=True)
        if not result.stdout.startswith(b"sent to"):
            sys.exit(f"bridge_bench: {target}: {result.stdout!r}")

    def close(self):
        for process in [self.scout, self.local, *self.bridges, self.server]:
            stop(process)
        shutil.rmtree(self.dir, ignore_errors=True)


def latency_round(pair, sends, bridge_times, local_times):
    for _ in range(sends):
        for target, listener, times in [("scout@beta", pair.scout, bridge_times), ("local", pair.local, local_times)]:
            start = time.perf_counter()
            pair.send(target)
            if not listener.stdout.readline():
                sys.exit("bridge_bench: a listener printed nothing")
            times.append((time.perf_counter() - start) * 1000)


def bridge_request(door):
    """One message to scout@beta as owl send hands it to its home's bridge."""
    text = b"message"
    head = json.dumps({"op": "send", "to": "scout", "host": "beta", "from": "boss", "length": len(text)})
    with socket.create_connection(door, timeout=30) as connection:
        connection.sendall(head.encode() + b"\n" + text)
        answer = connection.makefile("rb").readline()
    if b'"sent"' not in answer:
        sys.exit(f"bridge_bench: the bridge answered {answer!r}")


def local_frame(address):
    """One message to local as owl send writes it: the frame, then the listener's acknowledgement."""
    text = b"__REPLY_TO__:boss\nmessage\n"
    with socket.create_connection(address, timeout=30) as connection:
        connection.sendall(len(text).to_bytes(4, "big") + text)
        if connection.recv(1) != b"\x06":
            sys.exit("bridge_bench: the local listener did not acknowledge")


def throughput(send, listener, senders, messages):
    each = messages // senders
    start = time.perf_counter()
    threads = [threading.Thread(target=lambda: [send() for _ in range(each)]) for _ in range(senders)]
    for thread in threads:
        thread.start()
    for _ in range(each * senders):
        if not listener.stdout.readline():
            sys.exit("bridge_bench: a listener printed nothing")
    for thread in threads:
        thread.join()
    return each * senders / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sends", type=int, default=100)
    parser.add_argument("--senders", type=int, default=4)
    parser.add_argument("--messages", type=int, default=400)
    args = parser.parse_args()
    bridge_times, local_times, bridge_rates, local_rates = [], [], [], []
    for _ in range(args.rounds):
        pair = Pair(args.owl)
        try:
            pair.send("scout@beta")  # untimed: the first message sets up what the others reuse
            pair.scout.stdout.readline()
            latency_round(pair, args.sends, bridge_times, local_times)
            door = pair.door()
            local = pair.local_address
            bridge_rates.append(throughput(lambda: bridge_request(door), pair.scout, args.senders, args.messages))
            local_rates.append(throughput(lambda: local_frame(local), pair.local, args.senders, args.messages))
        finally:
            pair.close()
    print(json.dumps({
        "latency": {"bridge_median_ms": statistics.median(bridge_times), "bridge_p99_ms": percentile(bridge_times, 0.99),
                    "local_median_ms": statistics.median(local_times), "local_p99_ms": percentile(local_times, 0.99)},
        "throughput": {"bridge_per_s": statistics.median(bridge_rates), "local_per_s": statistics.median(local_rates)},
    }))


if __name__ == "__main__":
    main()
