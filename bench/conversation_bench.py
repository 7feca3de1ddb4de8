#!/usr/bin/env python3
"""Conversations measured on real processes: a message to a group against single sends, and how soon
a waiting command returns once its message has arrived.

fan_out: `owl send @crowd` to MEMBERS agents (not running: each message is queued in its spool, which
    an untimed first message has made) as one process, beside MEMBERS single `owl send` processes to the
    same agents, in the same run, the order alternating from round to round.
inbox_wait: `owl inbox scout --wait` waiting; `owl send scout` queues a message; the time from the
    send's return (the message is in the spool) until the waiting command has printed it.
listen_once: the same for `owl listen scout --once --json`, the message arriving over TCP: the send
    returns once the listener has acknowledged it, so the line is often printed before.
keeping: the cost of the history: `owl send` started until `owl listen scout --json` has printed the
    line, the median of SENDS sends, with the history kept (the default) and with KIV_HISTORY_DAYS=0,
    rounds alternating between the two.
log: `owl log --grep` over AGENTS agents with MESSAGES delivered messages each, against `owl list` over
    the same owlery (medians of 5 runs each, after an untimed run of both).

Usage: conversation_bench.py --owl PATH [--rounds N] [--members N] [--waits N] [--sends N]
    [--agents N] [--messages N]
Prints one JSON object: {"fan_out": {"group_ms", "singles_ms"}, "inbox_wait": {"median_ms", "p99_ms"},
"listen_once": {...}, "keeping": {"kept_ms", "not_kept_ms"}, "log": {"log_ms", "list_ms"}}.
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from delivery_bench import latency_round


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def crowd(home, members):
    """MEMBERS agents that are not running, in the group crowd."""
    owlery = os.path.join(home, "owlery")
    for i in range(members):
        perch = os.path.join(owlery, f"agent{i:04d}")
        os.makedirs(perch)
        with open(os.path.join(perch, "info.json"), "w") as info:
            json.dump({"owl_id": f"agent{i:04d}", "started": "2026-01-01T00:00:00Z", "mode": "listen", "pid": 1,
                       "session_id": "s", "state": "listener", "groups": "crowd"}, info)


def fan_out_round(owl, members, group_first):
    home = tempfile.mkdtemp(prefix="kiv-conversation-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        crowd(home, members)
        # Every spool made first, untimed: both measures then add a message to spools that exist.
        subprocess.run([owl, "send", "@crowd", "warm-up", "--from", "boss"], env=env, check=True,
                       stdout=subprocess.DEVNULL)

        def group():
            start = time.perf_counter()
            subprocess.run([owl, "send", "@crowd", "to everyone", "--from", "boss"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            return (time.perf_counter() - start) * 1000

        def singles():
            start = time.perf_counter()
            for i in range(members):
                subprocess.run([owl, "send", f"agent{i:04d}", "to one", "--from", "boss"], env=env, check=True,
                               stdout=subprocess.DEVNULL)
            return (time.perf_counter() - start) * 1000

        if group_first:
            group_ms = group()
            singles_ms = singles()
        else:
            singles_ms = singles()
            group_ms = group()
        return group_ms, singles_ms
    finally:
        shutil.rmtree(home, ignore_errors=True)


def wait_round(owl, waits, command, ready):
    home = tempfile.mkdtemp(prefix="kiv-conversation-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        os.makedirs(os.path.join(home, "owlery", "scout"))
        samples = []
        for i in range(waits):
            waiter = subprocess.Popen([owl, *command], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            line = waiter.stderr.readline().decode()
            if not line.startswith(ready):
                sys.exit(f"conversation_bench: the waiter did not wait: {line}")
            subprocess.run([owl, "send", "scout", f"message {i}", "--from", "boss"], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            sent = time.perf_counter()
            if not waiter.stdout.readline():
                sys.exit("conversation_bench: the waiter printed nothing")
            samples.append((time.perf_counter() - sent) * 1000)
            if waiter.wait(timeout=60) != 0:
                sys.exit("conversation_bench: the waiter failed")
        return samples
    finally:
        shutil.rmtree(home, ignore_errors=True)


SPOOL_SCHEMA = """CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0,
            deferred INTEGER NOT NULL DEFAULT 0
        )"""


def log_round(owl, agents, messages):
    """AGENTS agents that have received MESSAGES messages each; one in a hundred mentions the needle."""
    home = tempfile.mkdtemp(prefix="kiv-conversation-")
    try:
        env = dict(os.environ, KIV_HOME=home)
        crowd(home, agents)
        now = int(time.time())
        for i in range(agents):
            db = sqlite3.connect(os.path.join(home, "owlery", f"agent{i:04d}", "spool.db"))
            db.execute("PRAGMA journal_mode=WAL")
            db.execute(SPOOL_SCHEMA)
            db.executemany("INSERT INTO messages (from_id, body, created_at, delivered) VALUES (?, ?, ?, 1)",
                           [(f"agent{(i + m) % agents:04d}",
                             f"status {m}: the build of branch b{m} " + ("found the Needle" if m % 100 == 7 else "is fine"),
                             now - (messages - m) * 60) for m in range(messages)])
            db.commit()
            db.close()

        def timed(command):
            runs = []
            for _ in range(6):
                start = time.perf_counter()
                subprocess.run([owl, *command], env=env, check=True, stdout=subprocess.DEVNULL)
                runs.append((time.perf_counter() - start) * 1000)
            return statistics.median(runs[1:])  # the first, untimed, settles every spool

        return timed(["log", "--grep", "needle"]), timed(["list"])
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--owl", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--members", type=int, default=1000)
    parser.add_argument("--waits", type=int, default=20)
    parser.add_argument("--sends", type=int, default=100)
    parser.add_argument("--agents", type=int, default=1000)
    parser.add_argument("--messages", type=int, default=100)
    args = parser.parse_args()
    group, singles, inbox, once, kept, not_kept, logs, lists = [], [], [], [], [], [], [], []
    for round_index in range(args.rounds):
        group_ms, singles_ms = fan_out_round(args.owl, args.members, round_index % 2 == 0)
        group.append(group_ms)
        singles.append(singles_ms)
        inbox += wait_round(args.owl, args.waits, ["inbox", "scout", "--json", "--wait", "60"], "waiting for")
        once += wait_round(args.owl, args.waits, ["listen", "scout", "--json", "--once", "--timeout", "60"],
                           "listening as scout")
        for keep in ([True, False] if round_index % 2 == 0 else [False, True]):
            (kept if keep else not_kept).append(latency_round(args.owl, args.sends, None if keep else {"KIV_HISTORY_DAYS": "0"}))
        log_ms, list_ms = log_round(args.owl, args.agents, args.messages)
        logs.append(log_ms)
        lists.append(list_ms)
    summary = lambda samples: {"median_ms": statistics.median(samples), "p99_ms": percentile(samples, 0.99)}
    print(json.dumps({"fan_out": {"group_ms": statistics.median(group), "singles_ms": statistics.median(singles)},
                      "inbox_wait": summary(inbox), "listen_once": summary(once),
                      "keeping": {"kept_ms": statistics.median(kept), "not_kept_ms": statistics.median(not_kept)},
                      "log": {"log_ms": statistics.median(logs), "list_ms": statistics.median(lists)}}))


if __name__ == "__main__":
    main()
