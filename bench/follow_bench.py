#!/usr/bin/env python3
"""How soon `owl log --follow` prints a message once it is kept, measured on real processes.

A home of PERCHES agents that are not running, each with a spool (made by `owl send`, which queues a
first message). `owl log --follow --json` runs on it; this program then commits one message at a
time into the spool of the next perch in turn, as a sender queues it (one transaction with the row,
then the ".has-messages" marker, as `owl send` does for an agent that is not running), and times
from just before the commit until the follow's line for that message has been read from its
standard output. A pause after each line, so that every message is measured on its own. With
--long-history N, the first perch's spool holds N messages taken from it and N handed straight over
(each 200 bytes, as a busy agent's history) and every message goes to it.

Usage: follow_bench.py --owl PATH [--messages N] [--perches N] [--long-history N]
Prints one JSON object: {"messages": N, "perches": N, "long_history": N, "median_ms": ..., "p95_ms": ...,
"max_ms": ...}.
"""

import argparse
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

PAUSE_S = 0.02
HISTORY_INDEXES = [
    "CREATE INDEX IF NOT EXISTS messages_by_state ON messages (delivered)",
    "CREATE INDEX IF NOT EXISTS messages_by_time ON messages (created_at)",
    "CREATE INDEX IF NOT EXISTS history_by_time ON history (created_at)",
    "CREATE INDEX IF NOT EXISTS history_by_arrival ON history (arrived_after)",
]


def fill_history(spool, rows):
    """Gives the spool `rows` delivered messages and as many handed straight over, indexed as a
    listener's forgetting leaves it."""
    db = sqlite3.connect(spool)
    db.execute("CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
               "body TEXT NOT NULL, created_at INTEGER NOT NULL, arrived_after INTEGER)")
    now, body = int(time.time()), "x" * 200
    db.executemany("INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('boss', ?, ?, 1)",
                   ((body, now) for _ in range(rows)))
    db.executemany("INSERT INTO history (from_id, body, created_at, arrived_after) VALUES ('ann', ?, ?, ?)",
                   ((body, now, i) for i in range(rows)))
    for index in HISTORY_INDEXES:
        db.execute(index)
    db.commit()
    db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--perches", type=int, default=10)
    parser.add_argument("--long-history", type=int, default=0)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="kiv-follow-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        owlery = os.path.join(home, "owlery")
        perches = [f"agent{i}" for i in range(args.perches)]
        for perch in perches:
            os.makedirs(os.path.join(owlery, perch))
            subprocess.run([args.owl, "send", perch, "the spool's first", "--from", "bench"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
        if args.long_history:
            fill_history(os.path.join(owlery, perches[0], "spool.db"), args.long_history)
        follow = subprocess.Popen([args.owl, "log", "--follow", "--json"], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        said = follow.stderr.readline().decode()
        if not said.startswith("following the log of every agent"):
            sys.exit(f"follow_bench: the follow did not start: {said}")

        times = []
        for i in range(args.messages):
            perch = os.path.join(owlery, perches[0 if args.long_history else i % len(perches)])
            body = f"message {i}"
            db = sqlite3.connect(os.path.join(perch, "spool.db"), isolation_level=None, timeout=5)
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?, ?, ?, 0, 0)",
                       ("bench", body, int(time.time())))
            start = time.perf_counter()
            db.execute("COMMIT")
            db.close()
            with open(os.path.join(perch, ".has-messages"), "w"):
                pass
            line = follow.stdout.readline()
            elapsed = (time.perf_counter() - start) * 1000
            if not line:
                sys.exit("follow_bench: the follow ended")
            record = json.loads(line)
            if record["body"] != body:
                sys.exit(f"follow_bench: expected {body!r}, the follow printed {record['body']!r}")
            times.append(elapsed)
            time.sleep(PAUSE_S)

        follow.send_signal(signal.SIGINT)
        if follow.wait(timeout=30) != 0:
            sys.exit(f"follow_bench: the follow exited with status {follow.returncode}")
        times.sort()
        json.dump({"messages": args.messages, "perches": args.perches, "long_history": args.long_history,
                   "median_ms": statistics.median(times),
                   "p95_ms": statistics.quantiles(times, n=20)[18], "max_ms": times[-1]}, sys.stdout)
        print()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
