#!/usr/bin/env python3
"""Sends between two machines through a pair of bridges, measured on real processes beside local sends
and beside JetStream alone, in the same run. Both homes are on this machine, joined through a
nats-server with JetStream on loopback (its store in a temporary directory): what is measured is the
bridges' own cost, with no network between them.

latency: SENDS sends a round, to scout0@beta through the bridges and to a local listener, the two
    alternating message by message, each timed until its send answered and the receiving listener
    (`owl listen --json`) has printed its line; the median and p99 of all rounds. Twice: with `owl
    send` started for each message, and from a persistent sender (bench/send_loop.cpp: an agent's
    process calling send_message, as owl send does, message after message).
throughput: for each number of senders in SENDERS, that many persistent senders each sending one
    message after the other, MESSAGES in all, each to an agent of its own on beta (scout0, scout1,
    ...); messages per second from the first start to the last line printed.
    Beside it, the floor: JetStream alone (bench/jetstream_floor.cpp) on a nats-server of its own, the
    same stream and consumer, as many publishers, one consumer acknowledging each message.

Usage: bridge_bench.py --owl PATH --floor PATH --sender PATH [--rounds N] [--sends N] [--senders N,N,...] [--messages N]
Prints one JSON object: {"latency": {"process": {"bridge_median_ms", "bridge_p99_ms", "local_median_ms",
"local_p99_ms"}, "persistent": {...the same...}}, "throughput": [{"senders", "bridge_per_s",
"floor_per_s"}, ...]}.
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
    line = ""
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


def nats_server(store):
    return start([nats_server_program(), "-a", "127.0.0.1", "-p", "-1", "-js", "-sd", store], dict(os.environ),
                 "Listening for client connections on ")


class Listener:
    """`owl listen ID --json`, its lines counted as they come by a thread of its own."""

    def __init__(self, owl, id, env):
        self.process, self.address = start([owl, "listen", id, "--json"], env, f"listening as {id} on ", subprocess.PIPE)
        self.lines = 0
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for _ in self.process.stdout:
            with self.changed:
                self.lines += 1
                self.changed.notify_all()

    def wait_for(self, lines, timeout=120):
        with self.changed:
            if not self.changed.wait_for(lambda: self.lines >= lines, timeout):
                sys.exit(f"bridge_bench: a listener printed {self.lines} lines of {lines}")


class Pair:
    """A nats-server, the homes alpha and beta with a bridge each, AGENTS listeners on beta (scout0,
    scout1, ...) and one, local, on alpha."""

    def __init__(self, owl, agents):
        self.owl = owl
        self.dir = tempfile.mkdtemp(prefix="kiv-bridge-")
        self.server, address = nats_server(os.path.join(self.dir, "nats"))
        url = "nats://" + address
        self.alpha = dict(os.environ, KIV_HOME=os.path.join(self.dir, "alpha"))
        self.beta = dict(os.environ, KIV_HOME=os.path.join(self.dir, "beta"))
        self.scouts = [Listener(owl, f"scout{n}", self.beta) for n in range(agents)]
        self.local = Listener(owl, "local", self.alpha)
        self.bridges = [start([owl, "bridge", "--nats", url, "--host", host], env, "joined through")[0]
                        for host, env in [("alpha", self.alpha), ("beta", self.beta)]]

    def send(self, target):
        result = subprocess.run([self.owl, "send", target, unique_text().decode(), "--from", "boss"], env=self.alpha,
                                stdout=subprocess.PIPE, check=True)
        if not result.stdout.startswith(b"sent to"):
            sys.exit(f"bridge_bench: {target}: {result.stdout!r}")

    def close(self):
        for process in [*(listener.process for listener in [*self.scouts, self.local]), *self.bridges, self.server]:
            stop(process)
        shutil.rmtree(self.dir, ignore_errors=True)


_sent = iter(range(1 << 62))
_sent_lock = threading.Lock()


def unique_text():
    """A text no other message of the run has: the same message from the same sender to the same agent
    within 2 minutes is stored once."""
    with _sent_lock:
        return f"message {next(_sent)}".encode()


class Sender:
    """A persistent sender in alpha's home (bench/send_loop.cpp): one message at a time, answered."""

    def __init__(self, program, env):
        self.process = subprocess.Popen([program, "boss"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, target):
        self.process.stdin.write(target.encode() + b" " + unique_text() + b"\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if answer != b"sent\n":
            sys.exit(f"bridge_bench: {target}: {answer!r}")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def latency_round(pair, sender, sends, times):
    """Each kind of send, alternating, timed until its line is printed."""
    scout = pair.scouts[0]
    kinds = [
        ("process", "bridge", lambda: pair.send("scout0@beta"), scout),
        ("process", "local", lambda: pair.send("local"), pair.local),
        ("persistent", "bridge", lambda: sender.send("scout0@beta"), scout),
        ("persistent", "local", lambda: sender.send("local"), pair.local),
    ]
    for _ in range(sends):
        for how, where, send, listener in kinds:
            before = listener.lines
            start = time.perf_counter()
            send()
            listener.wait_for(before + 1)
            times[how][where].append((time.perf_counter() - start) * 1000)


def bridge_throughput(pair, program, senders, messages):
    each = messages // senders
    before = [scout.lines for scout in pair.scouts]
    processes = [Sender(program, pair.alpha) for _ in range(senders)]
    start = time.perf_counter()
    threads = [threading.Thread(target=lambda n=n: [processes[n].send(f"scout{n}@beta") for _ in range(each)])
               for n in range(senders)]
    for thread in threads:
        thread.start()
    for n in range(senders):
        pair.scouts[n].wait_for(before[n] + each)
    for thread in threads:
        thread.join()
    rate = each * senders / (time.perf_counter() - start)
    for process in processes:
        process.close()
    return rate


def floor_throughput(floor, senders, messages, tag):
    store = tempfile.mkdtemp(prefix="kiv-floor-")
    server, address = nats_server(store)
    try:
        result = subprocess.run([floor, "nats://" + address, str(senders), str(messages), tag], stdout=subprocess.PIPE,
                                check=True, timeout=600)
        return json.loads(result.stdout)["per_s"]
    finally:
        stop(server)
        shutil.rmtree(store, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--sender", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sends", type=int, default=100)
    parser.add_argument("--senders", default="1,4,16")
    parser.add_argument("--messages", type=int, default=1600)
    args = parser.parse_args()
    counts = [int(n) for n in args.senders.split(",")]
    times = {how: {"bridge": [], "local": []} for how in ["process", "persistent"]}
    rates = {n: {"bridge": [], "floor": []} for n in counts}
    for round in range(args.rounds):
        pair = Pair(args.owl, max(counts))
        try:
            pair.send("scout0@beta")  # untimed: the first message sets up what the others reuse
            pair.scouts[0].wait_for(1)
            sender = Sender(args.sender, pair.alpha)
            latency_round(pair, sender, args.sends, times)
            sender.close()
            for n in counts:
                rates[n]["bridge"].append(bridge_throughput(pair, args.sender, n, args.messages))
        finally:
            pair.close()
        for n in counts:
            rates[n]["floor"].append(floor_throughput(args.floor, n, args.messages, f"{round}-{n}"))
    summary = lambda samples: {"median_ms": statistics.median(samples), "p99_ms": percentile(samples, 0.99)}
    print(json.dumps({
        "latency": {how: {f"{where}_{key}": value for where in ["bridge", "local"] for key, value in summary(times[how][where]).items()}
                    for how in times},
        "throughput": [{"senders": n, "bridge_per_s": statistics.median(rates[n]["bridge"]),
                        "floor_per_s": statistics.median(rates[n]["floor"])} for n in counts],
    }))


if __name__ == "__main__":
    main()
