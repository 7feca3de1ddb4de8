#!/usr/bin/env python3
"""How fast one listener takes what comes, beside the floors it stands on, in one run.

floor: SQLite commits per second in WAL mode with the project's pragmas (journal_mode WAL, busy
    timeout 5 s, the library's default synchronous), one row per transaction, on the disk the
    benchmark's home is on: what a listener that commits every message would be bound by.
raw: N threads each writing frames over connections of their own, one at a time (connect, frame,
    wait for the acknowledgement), to `owl listen --json`: acknowledged per second, and printed per
    second (lines read from the listener's standard output), until every frame is printed.
backlog: a spool holding M messages, then `owl listen --json` started: messages printed per second
    from the first line to the last.
sends: `owl send` processes, K at a time, to a listener: messages per second, beside the start-up
    floor of as many `owl --version` processes run K at a time.

Usage: listener_bench.py --owl PATH [--frames N] [--backlog M]
Prints one JSON object with the figures.
"""

import argparse
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ACK = b"\x06"


def commit_floor(directory, count=400):
    db = sqlite3.connect(os.path.join(directory, "floor.db"), isolation_level=None, timeout=5)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT)")
    started = time.perf_counter()
    for i in range(count):
        db.execute("BEGIN IMMEDIATE")
        db.execute("INSERT INTO t (body) VALUES (?)", (f"message {i}",))
        db.execute("COMMIT")
    took = time.perf_counter() - started
    db.close()
    return count / took


class Listener:
    """`owl listen ID --json` with its output's lines counted as they come."""

    def __init__(self, owl, env, agent):
        self.process = subprocess.Popen([owl, "listen", agent, "--json"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        line = self.process.stderr.readline().decode()
        if "listening as" not in line:
            raise SystemExit(f"the listener did not start: {line}")
        self.address = line.strip().rsplit(" ", 1)[-1]
        self.lines = 0
        self.first = None
        self.last = None
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._drain_err, daemon=True).start()

    def _read(self):
        for _ in self.process.stdout:
            now = time.perf_counter()
            with self.changed:
                self.lines += 1
                self.first = self.first or now
                self.last = now
                self.changed.notify_all()

    def _drain_err(self):
        for _ in self.process.stderr:
            pass

    def wait_for(self, count, timeout=600):
        deadline = time.monotonic() + timeout
        with self.changed:
            while self.lines < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"only {self.lines} of {count} lines were printed")
                self.changed.wait(left)
            return self.last

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def frame(sender, text):
    body = f"__REPLY_TO__:{sender}\n{text}\n".encode()
    return len(body).to_bytes(4, "big") + body


def raw_senders(owl, env, threads, per_thread):
    listener = Listener(owl, env, "raw")
    host, port = listener.address.rsplit(":", 1)
    acknowledged = [0]
    lock = threading.Lock()

    def send(index):
        for i in range(per_thread):
            with socket.create_connection((host, int(port)), timeout=30) as connection:
                connection.sendall(frame(f"s{index}", f"message {i} of sender {index}"))
                if connection.recv(1) == ACK:
                    with lock:
                        acknowledged[0] += 1

    started = time.perf_counter()
    workers = [threading.Thread(target=send, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    acked_at = time.perf_counter()
    printed_at = listener.wait_for(threads * per_thread)
    listener.stop()
    total = threads * per_thread
    return {"acknowledged_per_s": acknowledged[0] / (acked_at - started),
            "printed_per_s": total / (max(printed_at, acked_at) - started), "frames": total,
            "acknowledged": acknowledged[0]}


def backlog(owl, env, home, count):
    perch = os.path.join(home, "owlery", "backlog")
    os.makedirs(perch, exist_ok=True)
    # The spool as a sender makes it: owl send to an agent that is not running queues there.
    subprocess.run([owl, "send", "backlog", "the first", "--from", "filler"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    db = sqlite3.connect(os.path.join(perch, "spool.db"), isolation_level=None, timeout=5)
    db.execute("BEGIN")
    for i in range(count - 1):
        db.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?, ?, ?, 0, 0)",
                   ("filler", f"waiting {i}", int(time.time())))
    db.execute("COMMIT")
    db.close()
    listener = Listener(owl, env, "backlog")
    last = listener.wait_for(count)
    first = listener.first
    listener.stop()
    return {"printed_per_s": (count - 1) / (last - first) if last > first else float("inf"), "messages": count}


def processes_at_once(commands, at_once, env):
    started = time.perf_counter()
    running = []
    for command in commands:
        running.append(subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if len(running) >= at_once:
            running.pop(0).wait()
    for process in running:
        process.wait()
    return len(commands) / (time.perf_counter() - started)


def owl_sends(owl, env, at_once, count):
    listener = Listener(owl, env, f"sends{at_once}")
    rate = processes_at_once([[owl, "send", f"sends{at_once}", f"message {i}", "--from", "bench"]
                              for i in range(count)], at_once, env)
    listener.wait_for(count)
    listener.stop()
    floor = processes_at_once([[owl, "--version"] for _ in range(count)], at_once, env)
    return {"sent_per_s": rate, "version_per_s": floor}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--frames", type=int, default=40, help="frames per raw sender")
    parser.add_argument("--backlog", type=int, default=300)
    parser.add_argument("--sends", type=int, default=120)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="kiv-listener-bench-") as home:
        env = dict(os.environ, KIV_HOME=home)
        env.pop("OWL", None)
        figures = {"floor_commits_per_s": commit_floor(home)}
        figures["raw"] = {str(n): raw_senders(args.owl, env, n, args.frames) for n in (1, 16)}
        figures["backlog"] = backlog(args.owl, env, home, args.backlog)
        figures["sends"] = {str(n): owl_sends(args.owl, env, n, args.sends) for n in (1, 4, 16)}
    json.dump(figures, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
